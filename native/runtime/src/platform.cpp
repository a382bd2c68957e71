#include "platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace quillmere::platform {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); accept either.
[[maybe_unused]] std::string text_of(int result, const char* buffer, int code) {
  return result == 0 ? std::string(buffer) : fmt::format("os error {}", code);
}
[[maybe_unused]] std::string text_of(const char* result, const char*, int) {
  return std::string(result);
}

std::string system_text(int code) {
  char buffer[256] = {};
  return text_of(strerror_r(code, buffer, sizeof buffer), buffer, code);
}

IoError last_error() { return IoError(errno); }

// Opens with close-on-exec always, repeating an open interrupted by a signal.
int open_cloexec(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The strongest flush the platform offers: F_FULLFSYNC also empties the drive's write cache
// where it exists. A file system that refuses it still gets an ordinary fsync.
int full_sync(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int rc = ::fcntl(fd, F_FULLFSYNC);
    if (rc != 0 && (errno == ENOTSUP || errno == ENOTTY || errno == EINVAL)) rc = ::fsync(fd);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0 || errno != EINTR) return rc;
  }
}

int data_sync(int fd) {
#ifdef F_FULLFSYNC
  return full_sync(fd);
#else
  for (;;) {
    const int rc = ::fdatasync(fd);
    if (rc == 0 || errno != EINTR) return rc;
  }
#endif
}

}  // namespace

IoError::IoError(int code) : code_(code), message_(system_text(code)) {}

bool IoError::would_block() const { return code_ == EWOULDBLOCK || code_ == EAGAIN; }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { (void)close(); }

int File::release() { return std::exchange(fd_, -1); }

IoStatus File::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close() even when it reports an error, so never retry it.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

IoStatus File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (written == 0) return std::unexpected(IoError(EIO, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

IoStatus File::sync_all() {
  if (full_sync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

IoStatus File::sync_data() {
  if (data_sync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

namespace implementation {

void guard_standard_descriptors() {
  bool all_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) all_open = false;
  }
  if (all_open) return;
  // Each open takes the lowest free descriptor, so holes among 0..2 fill first.
  for (;;) {
    const int fd = open_cloexec("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      ::close(fd);
      return;
    }
  }
}

IoResult<File> open_file(const OpenOptions& options, const std::filesystem::path& path) {
  guard_standard_descriptors();
  int flags = 0;
  const bool writes = options.write || options.append;
  if (writes) {
    flags = options.read ? O_RDWR : O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  const int fd = open_cloexec(path.c_str(), flags, options.mode);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

IoStatus sync_directory(const std::filesystem::path& path) {
  guard_standard_descriptors();
  const int fd = open_cloexec(path.c_str(), O_RDONLY);
  if (fd < 0) return std::unexpected(last_error());
  File directory(fd);
  if (full_sync(directory.fd()) != 0) return std::unexpected(last_error());
  // Nothing was written through this descriptor, so its close has nothing left to report.
  (void)directory.close();
  return {};
}

void sync_directory_chain(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::path current = std::filesystem::absolute(path, error);
  if (error) return;
  // "a/b/" names the same directory as "a/b".
  if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
  for (;;) {
    guard_standard_descriptors();
    const int fd = open_cloexec(current.c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return;
    current = std::move(parent);
  }
}

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path, bool wait) {
  guard_standard_descriptors();
  const int fd = open_cloexec(path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    // Directories refuse a read-write open before their type can be checked.
    if (errno == EISDIR) return std::unexpected(IoError(EINVAL, "lock anchor is not a regular file"));
    return std::unexpected(last_error());
  }
  File file(fd);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(IoError(EINVAL, "lock anchor is not a regular file"));
  }
  const int operation = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (::flock(file.fd(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return FileLock(std::move(file));
}

FileLock::FileLock(FileLock&& other) noexcept : file_(std::move(other.file_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (!file_.is_open()) return;
  (void)::flock(file_.fd(), LOCK_UN);
  (void)file_.close();
}

}  // namespace implementation
}  // namespace quillmere::platform
