// Input: one mode byte, then the bytes of a local container file. With bit 0 of the mode set, the
// checksum of every whole record is made to match first, so that mutated payloads reach the
// decoders instead of stopping at the checksum.
//
// The directory local storage must either refuse the file cleanly (`Integrity`, the file
// untouched) or come up with a consistent state: every listed name reads back, a second open
// finds the same state with nothing left to repair, and a new group (which may compact) lands on
// top of that state and survives a further reopen.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "local_container.hpp"
#include "local_container_format.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::FilesystemLocalStorage;
using quillmere::LocalStorage;

// Flushes cost milliseconds and prove nothing here; every other call is the system's.
class UnsyncedFileOperations final : public quillmere::platform::FileOperations {
 public:
  using IoStatus = quillmere::platform::IoStatus;
  template <typename T>
  using IoResult = quillmere::platform::IoResult<T>;

  IoResult<int> open(const fs::path& path, int flags, mode_t mode) override {
    return real().open(path, flags, mode);
  }
  IoStatus close(int fd) override { return real().close(fd); }
  IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) override {
    return real().read_at(fd, buffer, offset);
  }
  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    return real().write(fd, bytes);
  }
  IoResult<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes,
                                 std::uint64_t offset) override {
    return real().write_at(fd, bytes, offset);
  }
  IoResult<std::size_t> write_pieces_at(int fd,
                                        std::span<const std::span<const std::uint8_t>> pieces,
                                        std::uint64_t offset) override {
    return real().write_pieces_at(fd, pieces, offset);
  }
  IoStatus sync(int, quillmere::platform::SyncKind) override { return {}; }
  IoStatus start_writeback(int, std::uint64_t, std::uint64_t) override { return {}; }
  IoStatus truncate(int fd, std::uint64_t length) override { return real().truncate(fd, length); }
  IoResult<struct stat> status(int fd) override { return real().status(fd); }
  IoStatus lock(int fd, int operation) override { return real().lock(fd, operation); }
  IoStatus set_mode(int fd, mode_t mode) override { return real().set_mode(fd, mode); }
  IoStatus set_owner(int fd, uid_t owner, gid_t group) override {
    return real().set_owner(fd, owner, group);
  }
  IoStatus make_directory(const fs::path& path, mode_t mode) override {
    return real().make_directory(path, mode);
  }
  IoStatus rename(const fs::path& from, const fs::path& to) override {
    return real().rename(from, to);
  }
  IoStatus remove(const fs::path& path) override { return real().remove(path); }

 private:
  static quillmere::platform::FileOperations& real() {
    return quillmere::platform::posix_file_operations();
  }
};

UnsyncedFileOperations operations;

const fs::path& root() {
  static const fs::path made = [] {
    std::string pattern = (fs::temp_directory_path() / "quillmere-fuzz-container-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root(), ignored);
    });
    return fs::path(pattern);
  }();
  return made;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::vector<std::uint8_t> content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::uint8_t buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    content.insert(content.end(), buffer, buffer + n);
  }
  ::close(fd);
  return content;
}

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// Walks the records by their declared lengths and rewrites each whole record's checksum.
void match_checksums(std::vector<std::uint8_t>& file) {
  namespace layout = quillmere::local_container_format;
  std::uint64_t position = layout::kHeaderBytes;
  while (position + layout::kRecordHeaderBytes <= file.size()) {
    const std::uint64_t length = layout::read_u64(file.data() + position + layout::kLengthOffset);
    const std::uint64_t payload = position + layout::kRecordHeaderBytes;
    if (length > file.size() - payload) return;
    const std::uint32_t crc = quillmere::container_crc32(
        std::span<const std::uint8_t>(file.data() + payload, static_cast<std::size_t>(length)));
    layout::write_u32(file.data() + position + layout::kCrcOffset, crc);
    position = payload + length;
  }
}

using State = std::map<std::string, std::vector<std::uint8_t>>;

State state_of(LocalStorage& storage) {
  State state;
  auto names = storage.list(quillmere::LocalPrefix::parse("").value());
  if (!names) std::abort();
  for (const quillmere::LocalName& name : *names) {
    auto value = storage.read(name);
    if (!value) std::abort();
    state.emplace(name.text(), std::move(*value));
  }
  return state;
}

std::unique_ptr<FilesystemLocalStorage> reopen(std::uint64_t threshold) {
  auto opened = FilesystemLocalStorage::open_with_threshold(root(), threshold, operations);
  if (!opened) std::abort();
  return std::move(*opened);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  if (size == 0) return -1;
  std::vector<std::uint8_t> input(data + 1, data + size);
  if ((data[0] & 1) != 0) match_checksums(input);
  const fs::path container = root() / FilesystemLocalStorage::kContainerFileName;
  write_bytes(container, input.data(), input.size());
  // A small threshold, so the commit below compacts whenever the file is twice its live size.
  constexpr std::uint64_t kThreshold = 64;

  auto opened = FilesystemLocalStorage::open_with_threshold(root(), kThreshold, operations);
  if (!opened) {
    if (opened.error().kind() != ErrorKind::Integrity) std::abort();
    if (file_bytes(container) != input) std::abort();
    return 0;
  }
  State state = state_of(**opened);
  opened->reset();

  auto storage = reopen(kThreshold);
  const LocalCounterSnapshot counters = storage->counters();
  if (counters.tail_repairs != 0 || counters.syncs != 0) std::abort();
  if (state_of(*storage) != state) std::abort();

  const GroupId group = GroupId::parse("fuzz-group").value();
  const LocalName name = LocalName::parse("fuzz/value").value();
  const std::vector<std::uint8_t> value{'v', 'a', 'l'};
  auto committed = storage->commit(group, {LocalOperation{LocalOperation::Append{name, value}}});
  if (committed && *committed) {
    auto& stored = state[name.text()];
    stored.insert(stored.end(), value.begin(), value.end());
  } else if (!committed && committed.error().kind() != ErrorKind::IdentityCollision) {
    std::abort();
  }
  if (state_of(*storage) != state) std::abort();
  storage.reset();
  if (state_of(*reopen(kThreshold)) != state) std::abort();
  return 0;
}
