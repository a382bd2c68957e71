// The built-in bucket: a whole remote bucket (immutable objects and the head and floor cells) in
// one directory of the local file system, laid out as filesystem_bucket_names.hpp draws it.
//
// Behaves like any remote object store, for many threads of one process and for many processes
// on one directory at once:
// - objects are written once: a second `put` of the same bytes succeeds without writing, of other
//   bytes is a Conflict; writers of one stripe exclude each other through its lock file;
// - a cell changes only by compare-and-swap, read, compared and written under the cell's lock;
// - every write goes to "staging" first, is flushed and renamed onto its target, whose directory
//   is then flushed, so a reader sees the old bytes or the new ones and never part of them; a
//   dead writer's staging file is removed by the next `open`; writers of one process that rename
//   into one directory together share its flush (DirectoryFlushes), each returning only after a
//   flush that began after its rename;
// - readers take no lock.
//
// Whoever can write the directory must not be able to make the library read or write outside
// it: the four directories are held open from `open` on and every call is made relative to them;
// no symbolic link below the root is followed (objects, cells, locks and shards alike). Cells are
// read with a 4096-byte cap, so a planted huge cell costs nothing to refuse.
//
// Every failure is a QuillmereRuntimeError without detail; a failed file-system call is
// Unavailable "bucket filesystem {label} failed: {system text}", with the root's path before the
// system text when it concerns the root. A refused access (EACCES, EPERM, EROFS: permission bits
// or a read-only mount) is InvalidArgument "bucket filesystem {label} failed: {path}: {system
// text}", naming the directory or file refused: no retry ends it. A failed `put` or swap leaves
// the previous object or cell untouched. After `close` every call fails with "bucket is closed".
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/directory_flushes.hpp"
#include "adapters/filesystem_bucket_names.hpp"
#include "error.hpp"
#include "platform.hpp"
#include "seams.hpp"

namespace quillmere {

class FilesystemBucketStorage final : public BucketStorage {
 public:
  // The most bytes a cell may hold; a longer one is refused as Integrity with the cell codec's
  // own message, without reading the rest.
  static constexpr std::size_t kCellLimit = 4096;

  // Opens the bucket in `root` (made absolute; created with its missing ancestors when absent;
  // the root itself may be a symbolic link to a directory), creates the four directories and the
  // lock files, and removes the staging leftovers of dead writers. `operations` must outlive the
  // storage.
  static Result<std::shared_ptr<FilesystemBucketStorage>> open(
      const std::filesystem::path& root,
      platform::FileOperations& operations = platform::posix_file_operations());

  Result<std::vector<std::uint8_t>> get(const BucketKey& key) override;
  // Reads the file through one buffer of at most `part_bytes`; counted as one object read.
  Status read_parts(const BucketKey& key, std::size_t part_bytes,
                    const ObjectPartConsumer& consume) override;
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override;
  // Reads the whole object, as `get` does.
  Result<bool> exists(const BucketKey& key) override;
  Result<std::vector<BucketKey>> list(const BucketPrefix& prefix) override;
  // Removing an absent object succeeds; an emptied shard directory stays.
  Status remove(const BucketKey& key) override;
  Result<std::vector<std::uint8_t>> head_get() override;
  Result<bool> head_swap(std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement) override;
  Result<std::vector<std::uint8_t>> floor_get() override;
  Result<bool> floor_swap(std::optional<std::span<const std::uint8_t>> expected,
                          std::span<const std::uint8_t> replacement) override;
  // Nothing on disk changes; the flag never clears. A new `open` gives a fresh storage.
  void close() override;
  BucketCounterSnapshot counters() override;

  const std::filesystem::path& root() const { return root_; }

  // Positions in the counter snapshot.
  enum Counter : std::size_t {
    kObjectReads = 0,
    kObjectWrites = 1,
    kIdenticalWrites = 2,
    kExistenceChecks = 3,
    kListings = 4,
    kDeletions = 5,
    kCellReads = 6,
    kCellSwaps = 7,
    kCellsReplaced = 8,
  };

 private:
  struct Directories {
    platform::File objects;
    platform::File cells;
    platform::File locks;
    platform::File staging;
  };

  FilesystemBucketStorage(std::filesystem::path root, Directories directories,
                          platform::FileOperations& operations);

  Status refuse_when_closed() const;
  Result<platform::FileLock> exclusive_lock(const std::string& name);
  Status recover_staging();
  // The shard directory below "objects", or nothing when it does not exist (and `create` is
  // off). `label` names the failure of opening it.
  Result<std::optional<platform::File>> open_shard(const std::string& shard, bool create,
                                                   std::string_view label);
  // A regular file below `directory` (at `directory_path`, which a refused access names), opened
  // for reading without following a link, and its size when opened: Missing when absent,
  // Integrity when not a regular file.
  struct OpenedFile {
    platform::File file;
    std::size_t size;
  };
  Result<OpenedFile> open_regular_file(const platform::File& directory,
                                       const std::filesystem::path& directory_path,
                                       const std::string& name, std::string_view key);
  // The object's file: fails as `get` does before reading.
  Result<OpenedFile> open_object(const BucketKey& key);
  // Every byte of the file, or `limit` + 1 of them when it holds more than `limit`.
  Result<std::vector<std::uint8_t>> read_whole(OpenedFile& opened,
                                               std::optional<std::size_t> limit);
  Result<std::vector<std::uint8_t>> read_file(const platform::File& directory,
                                              const std::filesystem::path& directory_path,
                                              const std::string& name, std::string_view key,
                                              std::optional<std::size_t> limit);
  // `flushes` is the group of `directory` (at `directory_path`), which flushes it for this write
  // and for the writes renamed into it alongside.
  Status atomic_write(platform::File& directory, const std::filesystem::path& directory_path,
                      DirectoryFlushes& flushes, const std::string& name,
                      std::span<const std::uint8_t> bytes);
  // The flush group of the shard directory `shard` below "objects" ("objects" itself when empty).
  DirectoryFlushes& object_flushes(const std::string& shard);
  Result<std::vector<std::uint8_t>> cell_get(std::string_view cell);
  Result<bool> cell_swap(std::string_view cell,
                         std::optional<std::span<const std::uint8_t>> expected,
                         std::span<const std::uint8_t> replacement);
  // The path of the shard directory `shard` below "objects" ("objects" itself when empty), which
  // the failures of calls on it name.
  std::filesystem::path objects_path(std::string_view shard) const;
  // Lists the object files of one directory below "objects" (`shard` empty for "objects").
  Status list_directory(const platform::File& directory, const std::string& shard,
                        const BucketPrefix& prefix, std::vector<BucketKey>& keys);
  void count(Counter counter);

  std::filesystem::path root_;
  Directories directories_;
  platform::FileOperations& operations_;
  std::atomic<bool> closed_{false};
  std::mutex counters_mutex_;
  BucketCounterSnapshot counters_;
  DirectoryFlushes cell_flushes_;
  // Made on a shard's first write and kept: shard directories are never removed.
  std::mutex object_flushes_mutex_;
  std::map<std::string, std::unique_ptr<DirectoryFlushes>, std::less<>> object_flushes_;
};

}  // namespace quillmere
