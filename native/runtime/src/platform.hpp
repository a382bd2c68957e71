// The few POSIX file operations that the directory stores build durability and exclusion on:
// opening files, flushing files and directories to stable storage, and whole-file locks.
//
// The helpers keep no state and may be called from any thread. They return the operating
// system's error unchanged (as an `IoError`); the storage that called them turns it into a
// QuillmereRuntimeError with its own message. Every descriptor they open is close-on-exec, so a
// child the host starts never inherits a file or a lock, and none of them is ever 0, 1 or 2:
// each open first runs the standard-descriptor guard, which parks "/dev/null" on whichever of
// those the host process has closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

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

  bool operator==(const IoError&) const = default;

 private:
  int code_;
  std::string message_;
};

template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = IoResult<void>;

// What `open_file` asks of the system. Without `write` or `append` the file opens read-only.
struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;      // create when missing
  bool create_new = false;  // create, failing when the path exists
  mode_t mode = 0666;       // permission bits of a created file, before the umask
};

// An open descriptor, owned; closed when destroyed.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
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
  // Flushes the file's data and metadata to stable storage.
  IoStatus sync_all();
  // Flushes the file's data (and the metadata needed to read it back) to stable storage.
  IoStatus sync_data();

 private:
  int fd_ = -1;
};

namespace implementation {

// Makes sure descriptors 0, 1 and 2 are open, filling holes with "/dev/null", so that no file
// opened afterwards lands on a standard descriptor.
void guard_standard_descriptors();

IoResult<File> open_file(const OpenOptions& options, const std::filesystem::path& path);

// Flushes a directory's entries to stable storage; used after a file in it was created,
// renamed or removed.
IoStatus sync_directory(const std::filesystem::path& path);

// Best effort: flushes the absolute form of `path` and each ancestor up to the root, skipping
// what cannot be opened and ignoring failed flushes. Used after directories were created.
void sync_directory_chain(const std::filesystem::path& path);

// An exclusive advisory lock on a whole file (flock), held for the object's life. It excludes
// every other open of the same file, in this process or another; the system drops it when the
// holding process dies.
class FileLock {
 public:
  // Opens `path` for reading and writing, creating it (0666 before the umask) when missing, and
  // locks it: blocking when `wait`, else failing at once with the would-block error when the
  // lock is held. A path that is not a regular file fails with "lock anchor is not a regular
  // file". A failure leaves nothing open.
  static IoResult<FileLock> acquire(const std::filesystem::path& path, bool wait);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlocks and closes the file.
  ~FileLock();

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  void unlock();

  File file_;
};

}  // namespace implementation

using implementation::FileLock;
using implementation::guard_standard_descriptors;
using implementation::open_file;
using implementation::sync_directory;
using implementation::sync_directory_chain;

}  // namespace quillmere::platform
