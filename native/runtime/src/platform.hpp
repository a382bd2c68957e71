// The few POSIX file operations that the directory stores build durability and exclusion on:
// opening files, flushing files and directories to stable storage, and whole-file locks, all
// reached through one replaceable table of system calls (`FileOperations`).
//
// The helpers keep no state and may be called from any thread. They return the operating
// system's error unchanged (as an `IoError`); the storage that called them turns it into a
// QuillmereRuntimeError with its own message. Every descriptor they open is close-on-exec, so a
// child the host starts never inherits a file or a lock, and none of them is ever 0, 1 or 2:
// each open first runs the standard-descriptor guard, which parks "/dev/null" on whichever of
// those the host process has closed. Paths may come from the host, so nothing here blocks on
// opening a FIFO or device, and locks never follow a symbolic link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::platform {

class IoError {
 public:
  // An error number from the system; the message is the system's text for it.
  explicit IoError(int code);
  // An error found by a helper itself, with its own text.
  IoError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // The lock is held elsewhere (a non-waiting lock attempt).
  bool would_block() const;
  // Permission bits, a read-only mount or an immutable file refused the call: it fails the same
  // way until someone grants the access.
  bool refuses_access() const;

  bool operator==(const IoError&) const = default;

 private:
  int code_;
  std::string message_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

// The text of the refusal when a lock path is not a regular file (or is a symbolic link).
inline constexpr std::string_view kLockAnchorNotRegular = "lock anchor is not a regular file";

// The kind of a directory entry as the directory itself records it (a link is never followed).
enum class EntryType : std::uint8_t {
  Regular,
  Directory,
  SymbolicLink,
  Other,
  Unknown,  // the file system does not say; ask `status_at`
};

struct DirectoryEntry {
  std::string name;
  EntryType type = EntryType::Unknown;
  bool operator==(const DirectoryEntry&) const = default;
};

// How much of a file a flush makes durable.
enum class SyncKind {
  Data,  // the data and the metadata needed to read it back (fdatasync)
  All,   // data and all metadata (fsync; F_FULLFSYNC where the platform offers it)
};

// The system calls beneath every file the helpers and the directory stores touch. The POSIX table
// (`posix_file_operations()`) is the default everywhere; tests hand in one that counts flushes or
// makes chosen calls fail. Each call does exactly one thing and reports the system's error; calls
// interrupted by a signal are repeated inside. Implementations must accept calls from any thread.
class FileOperations {
 public:
  virtual ~FileOperations() = default;

  // The new descriptor; close-on-exec is always added to `flags`.
  virtual IoResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) = 0;
  // The descriptor is gone afterwards even when an error is reported.
  virtual IoStatus close(int fd) = 0;
  // Up to `buffer.size()` bytes from `offset`; fewer only at the end of the file.
  virtual IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer,
                                        std::uint64_t offset) = 0;
  // May write fewer bytes than given; the caller resumes.
  virtual IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes,
                                         std::uint64_t offset) = 0;
  // The pieces back to back from `offset` in one call (pwritev); may write fewer bytes.
  virtual IoResult<std::size_t> write_pieces_at(
      int fd, std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t offset) = 0;
  virtual IoStatus sync(int fd, SyncKind kind) = 0;
  // Asks the system to start writing the range to the device without waiting for it, so the
  // write overlaps with work done before the flush; a hint that guarantees nothing (a no-op where
  // the platform has no such call).
  virtual IoStatus start_writeback(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  virtual IoStatus truncate(int fd, std::uint64_t length) = 0;
  virtual IoResult<struct stat> status(int fd) = 0;
  // flock with LOCK_EX, LOCK_EX | LOCK_NB or LOCK_UN.
  virtual IoStatus lock(int fd, int operation) = 0;
  virtual IoStatus set_mode(int fd, mode_t mode) = 0;
  virtual IoStatus set_owner(int fd, uid_t owner, gid_t group) = 0;
  virtual IoStatus make_directory(const std::filesystem::path& path, mode_t mode) = 0;
  virtual IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual IoStatus remove(const std::filesystem::path& path) = 0;

  // Calls relative to an open directory descriptor, so that a directory renamed or replaced by a
  // link after it was opened cannot redirect them. `name` is resolved below `directory` as
  // openat and its siblings do. Tables that predate these calls answer ENOSYS.
  //
  // The new descriptor; close-on-exec is always added to `flags`.
  virtual IoResult<int> open_at(int directory, const std::filesystem::path& name, int flags,
                                mode_t mode);
  virtual IoStatus make_directory_at(int directory, const std::filesystem::path& name,
                                     mode_t mode);
  // Replaces whatever `to` names (a link is replaced, never followed).
  virtual IoStatus rename_at(int from_directory, const std::filesystem::path& from,
                             int to_directory, const std::filesystem::path& to);
  // Unlinks a non-directory entry (a link is removed, never followed).
  virtual IoStatus remove_at(int directory, const std::filesystem::path& name);
  // The entry's own metadata: a link is described, not followed.
  virtual IoResult<struct stat> status_at(int directory, const std::filesystem::path& name);
  // Every entry but "." and "..", in the order the system lists them. The descriptor's own
  // position is left alone, so several threads may list one directory at once.
  virtual IoResult<std::vector<DirectoryEntry>> read_directory(int directory);
};

// The process-wide POSIX table; it lives as long as the process.
FileOperations& posix_file_operations();

// What `open_file` asks of the system. Without `write` or `append` the file opens read-only, and
// then neither `create`, `create_new` nor `truncate` is accepted.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;        // create when missing
  bool create_new = false;    // create, failing when the path exists
  bool no_follow = false;     // a symbolic link as the last component fails the open (ELOOP)
  bool non_blocking = false;  // a FIFO or device never makes the open wait
  mode_t mode = 0666;         // permission bits of a created file, before the umask
};

// An open descriptor, owned; closed when destroyed. Every call goes through the `FileOperations`
// the file was opened with, which must outlive it.
class File {
 public:
  File() = default;
  File(int fd, FileOperations& operations) : fd_(fd), operations_(&operations) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership; the caller closes the descriptor.
  int release();
  // Closes now, reporting the close's own error; the file is closed afterwards either way.
  IoStatus close();

  // Writes every byte at the current position, resuming after short writes and signals.
  IoStatus write_all(std::span<const std::uint8_t> bytes);
  // Writes every byte from `offset` on, resuming after short writes.
  IoStatus write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // Writes every byte of the pieces, back to back from `offset`, resuming after short writes.
  IoStatus write_pieces_at(std::span<const std::span<const std::uint8_t>> pieces,
                           std::uint64_t offset);
  // Fills as much of `buffer` as the file holds from `offset` on; fewer bytes only at its end.
  IoResult<std::size_t> read_at(std::span<std::uint8_t> buffer, std::uint64_t offset);
  // Flushes the file's data and metadata to stable storage.
  IoStatus sync_all();
  // Flushes the file's data (and the metadata needed to read it back) to stable storage.
  IoStatus sync_data();
  IoStatus start_writeback(std::uint64_t offset, std::uint64_t length);
  IoStatus set_length(std::uint64_t length);
  IoResult<struct stat> status();
  FileOperations& operations() const { return *operations_; }

 private:
  int fd_ = -1;
  FileOperations* operations_ = nullptr;
};

namespace implementation {

// Makes sure descriptors 0, 1 and 2 are open, filling holes with "/dev/null", so that no file
// opened afterwards lands on a standard descriptor.
void guard_standard_descriptors();

IoResult<File> open_file(const OpenOptions& options, const std::filesystem::path& path,
                         FileOperations& operations = posix_file_operations());

// Flushes a directory's entries to stable storage; used after a file in it was created,
// renamed or removed. A path that is not a directory fails (ENOTDIR) without blocking.
IoStatus sync_directory(const std::filesystem::path& path,
                        FileOperations& operations = posix_file_operations());

// Opens `name` below the open directory `directory`, with the same rules as `open_file`.
IoResult<File> open_file_at(const OpenOptions& options, const File& directory,
                            const std::filesystem::path& name);

// Opens a directory for reading its entries and flushing it; never waits on a FIFO. With
// `no_follow`, a symbolic link as the last component fails (ELOOP); anything but a directory
// fails with ENOTDIR.
IoResult<File> open_directory(const std::filesystem::path& path, bool no_follow,
                              FileOperations& operations = posix_file_operations());
IoResult<File> open_directory_at(const File& directory, const std::filesystem::path& name,
                                 bool no_follow);

// Best effort: flushes the absolute form of `path` and each ancestor up to the root, skipping
// what cannot be opened as a directory and ignoring failed flushes. Used after directories were
// created.
void sync_directory_chain(const std::filesystem::path& path,
                          FileOperations& operations = posix_file_operations());

// An exclusive advisory lock on a whole file (flock), held for the object's life. It excludes
// every other open of the same file, in this process or another; the system drops it when the
// holding process dies.
class FileLock {
 public:
  // Opens `path` for reading and writing, creating it (0666 before the umask) when missing, and
  // locks it: blocking when `wait`, else failing at once with the would-block error when the
  // lock is held. A path that is a symbolic link, or not a regular file, fails with
  // `kLockAnchorNotRegular` and is never followed, created elsewhere or waited on. A file that
  // was unlinked before the lock was won fails with the would-block error as well, as its name
  // may meanwhile lead to another file. A failure leaves nothing open.
  static IoResult<FileLock> acquire(const std::filesystem::path& path, bool wait,
                                    FileOperations& operations = posix_file_operations());
  // As `acquire`, for the file `name` below the open directory `directory`, through the
  // directory's own `FileOperations`.
  static IoResult<FileLock> acquire_at(const File& directory, const std::filesystem::path& name,
                                       bool wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlocks and closes the file.
  ~FileLock();

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  // Checks and locks a descriptor just opened for the lock file.
  static IoResult<FileLock> lock_opened(IoResult<int> fd, bool wait, FileOperations& operations);
  void unlock();

  File file_;
};

}  // namespace implementation

using implementation::FileLock;
using implementation::guard_standard_descriptors;
using implementation::open_directory;
using implementation::open_directory_at;
using implementation::open_file;
using implementation::open_file_at;
using implementation::sync_directory;
using implementation::sync_directory_chain;

}  // namespace quillmere::platform
