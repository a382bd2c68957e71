// Small helpers for the directory local storage tests: building groups, opening a root, reading
// the whole visible state back, and reading or writing container bytes directly.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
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
#include "local_container.hpp"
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

// A record built by hand, with a correct CRC (computed apart from the format's own code) over
// whatever payload it is given.
inline Bytes hand_record(std::string_view tag, const Bytes& payload) {
  Bytes length(8), crc(4);
  for (int i = 0; i < 8; ++i) length[7 - i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
  const auto sum = static_cast<std::uint32_t>(::crc32(0, payload.data(), payload.size()));
  for (int i = 0; i < 4; ++i) crc[3 - i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return concat({bytes(tag), length, crc, payload});
}

// The image of an intact group record as any value may hold it: a known tag, its length, the
// matching checksum and a payload that decodes. Anyone can compute one.
inline Bytes record_image() {
  return hand_record("GRP1", local_codec::encode_group("image", {put("x", "forged")}).value());
}

// `value` with `image` written over it from `offset` on.
inline std::string with_image(std::string value, std::size_t offset, const Bytes& image) {
  std::copy(image.begin(), image.end(), value.begin() + static_cast<std::ptrdiff_t>(offset));
  return value;
}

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

// Where the records of a container's bytes end: past the header, record after record while the
// tag is known and the declared length fits. An open storage keeps zeros written ahead after
// them; a closed one leaves nothing there.
inline std::size_t records_end(const Bytes& file) {
  std::size_t end = std::min<std::size_t>(file.size(), 22);
  while (file.size() - end >= 16) {
    const std::string tag(file.begin() + static_cast<std::ptrdiff_t>(end),
                          file.begin() + static_cast<std::ptrdiff_t>(end) + 4);
    if (tag != "GRP1" && tag != "SNP1") break;
    std::uint64_t length = 0;
    for (std::size_t i = 4; i < 12; ++i) length = length << 8 | file[end + i];
    if (length > file.size() - end - 16) break;
    end += 16 + static_cast<std::size_t>(length);
  }
  return end;
}

// The records of the container at `path`, after checking that only zeros follow them.
inline Bytes container_records(const std::filesystem::path& path) {
  Bytes file = read_file(path);
  const std::size_t end = records_end(file);
  EXPECT_TRUE(std::all_of(file.begin() + static_cast<std::ptrdiff_t>(end), file.end(),
                          [](std::uint8_t byte) { return byte == 0; }))
      << "bytes other than zeros follow the records at " << end;
  file.resize(end);
  return file;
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
