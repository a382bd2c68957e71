// Small helpers for the directory local storage tests: building groups, opening a root, reading
// the whole visible state back, and reading or writing container bytes directly.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "byte_text.hpp"
#include "domain.hpp"
#include "seams.hpp"

namespace quillmere::testing {

// Bytes written out by hand as hexadecimal pairs.
inline Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline LocalName name(std::string_view text) { return LocalName::parse(text).value(); }
inline GroupId group(std::string_view text) { return GroupId::parse(text).value(); }

inline LocalOperation put(std::string_view key, std::string_view value) {
  return {LocalOperation::Put{name(key), bytes(value)}};
}
inline LocalOperation append(std::string_view key, std::string_view value) {
  return {LocalOperation::Append{name(key), bytes(value)}};
}
inline LocalOperation erase(std::string_view key) { return {LocalOperation::Delete{name(key)}}; }

inline std::filesystem::path container_path(const std::filesystem::path& root) {
  return root / FilesystemLocalStorage::kContainerFileName;
}

// Every name with its value, as the storage answers them.
using State = std::map<std::string, std::string>;

inline State state_of(LocalStorage& storage) {
  State state;
  auto names = storage.list(LocalPrefix::parse("").value());
  EXPECT_TRUE(names.has_value()) << names.error().message();
  if (!names) return state;
  for (const LocalName& key : *names) {
    auto value = storage.read(key);
    EXPECT_TRUE(value.has_value()) << key.text() << ": " << value.error().message();
    if (value) state[key.text()] = std::string(value->begin(), value->end());
  }
  return state;
}

inline Bytes read_file(const std::filesystem::path& path) {
  Bytes content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    content.insert(content.end(), buffer, buffer + n);
  }
  ::close(fd);
  return content;
}

inline void write_file(const std::filesystem::path& path, const Bytes& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

inline std::unique_ptr<FilesystemLocalStorage> open_storage(
    const std::filesystem::path& root, std::uint64_t threshold = 1u << 20,
    platform::FileOperations& operations = platform::posix_file_operations()) {
  auto opened = FilesystemLocalStorage::open_with_threshold(root, threshold, operations);
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

// A result without its value.
template <typename T>
Status outcome_of(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// The error of a failed result, checked for its kind and message.
template <typename T>
void expect_failure(const Result<T>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().kind(), kind) << result.error().message();
  EXPECT_EQ(result.error().message(), message);
}

}  // namespace quillmere::testing
