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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "byte_text.hpp"
#include "domain.hpp"
#include "local_container.hpp"
#include "platform.hpp"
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

// A container file as recovery should find it: opened with `state`, cut back to `cut_to`, or
// refused with `message` and left as it was.
struct RecoveryCase {
  std::string name;
  Bytes file;
  std::optional<State> state;  // nullopt: refused with `message`
  std::size_t cut_to = 0;      // the file length after a repair
  std::string message;
};

inline void expect_recovery(const std::vector<RecoveryCase>& cases,
                            const std::filesystem::path& directory) {
  int index = 0;
  for (const RecoveryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path case_root = directory / ("case" + std::to_string(index++));
    std::filesystem::create_directories(case_root);
    write_file(container_path(case_root), c.file);
    auto opened = FilesystemLocalStorage::open_with_threshold(case_root, 1u << 20);
    if (!c.state) {
      expect_failure(opened, ErrorKind::Integrity, c.message);
      EXPECT_EQ(read_file(container_path(case_root)), c.file) << "a refused open changed the file";
      continue;
    }
    if (!opened) {
      ADD_FAILURE() << "refused: " << opened.error().message();
      continue;
    }
    EXPECT_EQ(state_of(**opened), *c.state);
    const bool repaired = c.cut_to != c.file.size();
    EXPECT_EQ((*opened)->counters().tail_repairs, repaired ? 1u : 0u);
    EXPECT_EQ((*opened)->counters().syncs, repaired ? 1u : 0u);
    EXPECT_EQ(read_file(container_path(case_root)),
              Bytes(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(c.cut_to)));
    // What was kept is a container the storage goes on with.
    EXPECT_EQ((*opened)->commit(group("after"), {put("z", "1")}), true);
    opened->reset();
    auto reopened = open_storage(case_root);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->counters().tail_repairs, 0u);
  }
}

// What the recovery scan makes of the first `length` bytes of the file at `path`: the groups it
// accepts and where the valid part ends ("g1 up to 99"), or its refusal.
inline std::string scan_of(const std::filesystem::path& path, std::uint64_t length) {
  auto file = platform::open_file(platform::OpenOptions{.read = true}, path);
  if (!file) return "I/O failure: " + file.error().message();
  std::string accepted;
  auto scanned = recover_file(*file, length, [&](ContainerRecord&& record) -> Status {
    accepted += std::get<GroupRecord>(record).group.text() + " ";
    return {};
  });
  if (!scanned) {
    if (const auto* refusal = std::get_if<QuillmereRuntimeError>(&scanned.error())) {
      return "refused: " + refusal->message();
    }
    return "I/O failure: " + std::get<platform::IoError>(scanned.error()).message();
  }
  return accepted + "up to " + std::to_string(scanned->valid_end);
}

// A file written once and then changed in place, for a table of cases that each differ from the
// last by a few bytes (rewriting it whole each time makes the system flush it).
class ByteWriter {
 public:
  ByteWriter(std::filesystem::path path, const Bytes& content) : path_(std::move(path)) {
    write_file(path_, content);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~ByteWriter() { ::close(fd_); }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void set(std::size_t offset, std::uint8_t byte) const {
    ASSERT_EQ(::pwrite(fd_, &byte, 1, static_cast<off_t>(offset)), 1);
  }
  void set(std::size_t offset, std::span<const std::uint8_t> run) const {
    ASSERT_EQ(::pwrite(fd_, run.data(), run.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(run.size()));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace quillmere::testing
