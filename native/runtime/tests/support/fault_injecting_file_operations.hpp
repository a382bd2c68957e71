// A `FileOperations` table for tests: every call goes to the real POSIX table, is recorded, and
// may be made to fail (or to write only part of its bytes) by an injected fault. Descriptors are
// traced back to the paths they were opened with, so a test can tell which file was flushed or
// written; a call relative to a directory descriptor is matched and recorded under the directory's
// path joined with the name. Safe to use from several threads.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform.hpp"

namespace quillmere::testing {

class FaultInjectingFileOperations final : public platform::FileOperations {
 public:
  enum class Call {
    Open,
    Close,
    ReadAt,
    Write,
    WriteAt,
    Sync,
    StartWriteback,
    Truncate,
    Status,
    Lock,
    SetMode,
    SetOwner,
    MakeDirectory,
    Rename,
    Remove,
    OpenAt,
    MakeDirectoryAt,
    RenameAt,
    RemoveAt,
    StatusAt,
    ReadDirectory,
  };

  // Makes the matching calls, after the first `after` of them, fail with `error`. A matching
  // call is one of kind `call` on a path that ends with `path_end`, where '*' stands for any run of
  // characters (the source path for a
  // rename). A write fault may first write `partial` bytes for real (a torn write); with error 0
  // the call then succeeds as a short write.
  struct Fault {
    Call call;
    std::string path_end;
    std::size_t after = 0;
    int error = EIO;
    std::optional<std::size_t> partial;
    bool once = true;  // false: every later matching call fails too
    // A write that answers success and writes nothing, as a device that lost it does.
    bool lost = false;
    // When set, the matching call runs this instead of failing, then goes ahead as if no fault
    // were armed: a crash test stops the process at that call.
    std::function<void()> before;
  };

  // One flush, with the path its descriptor was opened with.
  struct SyncRecord {
    std::filesystem::path path;
    platform::SyncKind kind;
    bool operator==(const SyncRecord&) const = default;
  };

  explicit FaultInjectingFileOperations(
      platform::FileOperations& inner = platform::posix_file_operations())
      : inner_(inner) {}

  void inject(Fault fault);
  // Removes every fault not yet spent.
  void clear_faults();
  // How many calls of this kind were made (failed ones included).
  std::size_t count(Call call) const;
  // Every flush asked for, in order (failed ones included).
  std::vector<SyncRecord> syncs() const;
  // One write (WriteAt, for write_at and write_pieces_at alike), writeback hint or flush (length
  // 0), with the path its descriptor was opened with and the bytes it was asked to cover.
  struct RangeRecord {
    Call call;
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const RangeRecord&) const = default;
  };
  // Every write, writeback hint and flush asked for, in order (failed ones included).
  std::vector<RangeRecord> ranges() const;
  // Every path opened, in order, with the flags asked for (failed opens included).
  std::vector<std::pair<std::filesystem::path, int>> opens() const;
  // Bytes that reads answered, over every file.
  std::uint64_t bytes_read() const;
  // How many injected faults have fired.
  std::size_t faults_fired() const;
  // While on, directory listings report every entry's type as unknown, as some file systems do,
  // so that callers must ask `status_at`.
  void hide_entry_types(bool hide);
  // Called on the flushing thread with each flush's path before the flush is made (and before a
  // fault may fail it), outside the table's lock: a test can hold a flush back until other
  // threads have got somewhere.
  void before_sync(std::function<void(const std::filesystem::path&)> hook);

  platform::IoResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override;
  platform::IoStatus close(int fd) override;
  platform::IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer,
                                          std::uint64_t offset) override;
  platform::IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  platform::IoResult<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes,
                                           std::uint64_t offset) override;
  // Counted and failed as a WriteAt.
  platform::IoResult<std::size_t> write_pieces_at(
      int fd, std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t offset) override;
  platform::IoStatus sync(int fd, platform::SyncKind kind) override;
  platform::IoStatus start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override;
  platform::IoStatus truncate(int fd, std::uint64_t length) override;
  platform::IoResult<struct stat> status(int fd) override;
  platform::IoStatus lock(int fd, int operation) override;
  platform::IoStatus set_mode(int fd, mode_t mode) override;
  platform::IoStatus set_owner(int fd, uid_t owner, gid_t group) override;
  platform::IoStatus make_directory(const std::filesystem::path& path, mode_t mode) override;
  platform::IoStatus rename(const std::filesystem::path& from,
                            const std::filesystem::path& to) override;
  platform::IoStatus remove(const std::filesystem::path& path) override;
  platform::IoResult<int> open_at(int directory, const std::filesystem::path& name, int flags,
                                  mode_t mode) override;
  platform::IoStatus make_directory_at(int directory, const std::filesystem::path& name,
                                       mode_t mode) override;
  platform::IoStatus rename_at(int from_directory, const std::filesystem::path& from,
                               int to_directory, const std::filesystem::path& to) override;
  platform::IoStatus remove_at(int directory, const std::filesystem::path& name) override;
  platform::IoResult<struct stat> status_at(int directory,
                                            const std::filesystem::path& name) override;
  platform::IoResult<std::vector<platform::DirectoryEntry>> read_directory(
      int directory) override;

 private:
  struct Armed {
    Fault fault;
    std::size_t seen = 0;
    bool spent = false;
  };

  // Counts the call and answers the fault that fires for it, if any.
  std::optional<Fault> record(Call call, const std::filesystem::path& path);
  std::filesystem::path path_of(int fd) const;
  void note_range(Call call, const std::filesystem::path& path, std::uint64_t offset,
                  std::uint64_t length);

  platform::FileOperations& inner_;
  mutable std::mutex mutex_;
  std::vector<Armed> faults_;
  std::unordered_map<int, std::filesystem::path> paths_;
  std::unordered_map<int, std::size_t> counts_;
  std::vector<SyncRecord> syncs_;
  std::vector<RangeRecord> ranges_;
  std::vector<std::pair<std::filesystem::path, int>> opens_;
  std::size_t fired_ = 0;
  std::uint64_t bytes_read_ = 0;
  bool hide_entry_types_ = false;
  std::function<void(const std::filesystem::path&)> before_sync_;
};

}  // namespace quillmere::testing
