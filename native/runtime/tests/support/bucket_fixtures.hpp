// Small helpers for bucket tests: byte strings from text, keys and digests from literals, a
// one-line form of any result ("ok" or "Kind: message") so tables of cases compare plain strings,
// and a fresh directory bucket in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "byte_text.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::testing {

inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline BucketKey key(std::string_view text) {
  auto parsed = BucketKey::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "not a bucket key: " << text;
    std::abort();
  }
  return std::move(*parsed);
}

inline std::string outcome(const QuillmereRuntimeError& error) {
  return std::string(error_kind_name(error.kind())) + ": " + error.message();
}

template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : outcome(result.error());
}

inline std::shared_ptr<FilesystemBucketStorage> open_bucket(
    const std::filesystem::path& root,
    platform::FileOperations& operations = platform::posix_file_operations()) {
  auto storage = FilesystemBucketStorage::open(root, operations);
  if (!storage) {
    ADD_FAILURE() << "bucket open failed: " << storage.error().message();
    std::abort();
  }
  return std::move(*storage);
}

}  // namespace quillmere::testing
