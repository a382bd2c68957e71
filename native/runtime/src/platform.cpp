/*
 * Wraps POSIX file calls in one table object and builds owning file handles, directory flushes and
 * advisory file locks on top of it. The table's methods turn a -1 result into an `IoError` read
 * from `errno`, which the handles pass upward. `File` adds the loops that finish short reads and
 * writes and closes its descriptor exactly once. The open helpers validate the options first, then
 * fill closed standard descriptors, then call the table. The lock code opens its file through the
 * table, wraps the descriptor in a `File`, and checks the file both before and after taking the
 * lock.
 */
#include "platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <vector>
#include <system_error>

#include <fmt/format.h>

namespace quillmere::platform {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); accept either.
[[maybe_unused]] std::string text_of(int result, const char* buffer, int code) {
  // Overload resolution on the return type of strerror_r picks one of the two functions at compile
  // time, which leaves the other unused. An int result means the text is in `buffer`, and nonzero
  // means the lookup failed.
  return result == 0 ? std::string(buffer) : fmt::format("os error {}", code);
}
// The returned text may live outside the caller's buffer, so the buffer is ignored here.
[[maybe_unused]] std::string text_of(const char* result, const char*, int) {
  return std::string(result);
}

std::string system_text(int code) {
  char buffer[256] = {};
  return text_of(strerror_r(code, buffer, sizeof buffer), buffer, code);
}

// Must run directly after the failed call, since any later library call may overwrite `errno`.
IoError last_error() { return IoError(errno); }

std::unexpected<IoError> unexpected_last_error() { return std::unexpected(last_error()); }

// Repeats a call that a signal interrupted; -1 with errno otherwise.
template <typename Call>
auto retry_interrupted(Call call) {
  // `errno` is consulted only for a negative result, because a successful call leaves it
  // unspecified. The call runs again with the same arguments, so it must be one that can be
  // repeated after EINTR.
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// For calls that answer 0 on success. It reads `errno`, so nothing may run between the system call
// and this conversion.
IoStatus status_of(int rc) {
  if (rc != 0) return unexpected_last_error();
  return {};
}

// For calls that answer a byte count. Zero is passed on as a success, and the callers decide
// whether it means end of file or a lack of progress.
IoResult<std::size_t> count_of(ssize_t rc) {
  if (rc < 0) return unexpected_last_error();
  return static_cast<std::size_t>(rc);
}

// The strongest flush the platform offers: F_FULLFSYNC also empties the drive's write cache
// where it exists. A file system that refuses it still gets an ordinary fsync.
int full_sync(int fd) {
#ifdef F_FULLFSYNC
  int rc = retry_interrupted([&] { return ::fcntl(fd, F_FULLFSYNC); });
  // Only errors that say the request is unsupported lead to the weaker flush. Anything else, such
  // as EIO, is returned, so that a later fsync cannot hide it.
  if (rc != 0 && (errno == ENOTSUP || errno == ENOTTY || errno == EINVAL)) {
    rc = retry_interrupted([&] { return ::fsync(fd); });
  }
  return rc;
#else
  return retry_interrupted([&] { return ::fsync(fd); });
#endif
}

// Where F_FULLFSYNC exists, a data flush costs as much as a full one, because both take the same
// path.
int data_sync(int fd) {
#ifdef F_FULLFSYNC
  return full_sync(fd);
#else
  return retry_interrupted([&] { return ::fdatasync(fd); });
#endif
}

// off_t is signed, so a larger value would turn negative in the casts below. With a 64-bit off_t,
// 2^63 - 1 passes and 2^63 is refused.
bool offset_fits(std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

class PosixFileOperations final : public FileOperations {
 public:
  IoResult<int> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    // Setting O_CLOEXEC in the open itself leaves no moment in which another thread could fork and
    // exec with the descriptor still inheritable. `mode` matters only when the flags can create a
    // file.
    const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return unexpected_last_error();
    return fd;
  }

  IoStatus close(int fd) override {
    // The descriptor is gone after close() even when it reports an error, so never retry it.
    if (::close(fd) != 0 && errno != EINTR) return unexpected_last_error();
    return {};
  }

  // pread leaves the descriptor's position alone, so positioned reads on one descriptor do not
  // disturb each other. A count of 0 for a nonempty buffer means the offset is at or past the end.
  IoResult<std::size_t> read_at(int fd, std::span<std::uint8_t> buffer,
                                std::uint64_t offset) override {
    if (!offset_fits(offset)) return std::unexpected(IoError(EINVAL));
    return count_of(retry_interrupted(
        [&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); }));
  }

  IoResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override {
    return count_of(retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); }));
  }

  IoResult<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes,
                                 std::uint64_t offset) override {
    if (!offset_fits(offset)) return std::unexpected(IoError(EFBIG));
    return count_of(retry_interrupted(
        [&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); }));
  }

  IoResult<std::size_t> write_pieces_at(int fd,
                                        std::span<const std::span<const std::uint8_t>> pieces,
                                        std::uint64_t offset) override {
    if (!offset_fits(offset)) return std::unexpected(IoError(EFBIG));
    // pwritev rejects more than IOV_MAX vectors, so the surplus is left out and shows up as a
    // short write. With a limit of 1024, 3000 pieces need at least three calls from the caller's
    // loop.
    std::vector<iovec> vectors(std::min<std::size_t>(pieces.size(), IOV_MAX));
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      // iovec has a non-const base because reads use the same struct; pwritev only reads from the
      // memory.
      vectors[i] = iovec{const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
    }
    return count_of(retry_interrupted([&] {
      return ::pwritev(fd, vectors.data(), static_cast<int>(vectors.size()),
                       static_cast<off_t>(offset));
    }));
  }

  IoStatus sync(int fd, SyncKind kind) override {
    return status_of(kind == SyncKind::Data ? data_sync(fd) : full_sync(fd));
  }

  IoStatus start_writeback(int fd, std::uint64_t offset, std::uint64_t length) override {
#ifdef SYNC_FILE_RANGE_WRITE
    // A length of 0 is valid and means everything from `offset` to the end of the file, as
    // sync_file_range defines it.
    if (!offset_fits(offset) || !offset_fits(length)) return std::unexpected(IoError(EINVAL));
    return status_of(retry_interrupted([&] {
      return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                               SYNC_FILE_RANGE_WRITE);
    }));
#else
    (void)fd, (void)offset, (void)length;
    return {};
#endif
  }

  // A length beyond the current size extends the file with zero bytes instead of failing.
  IoStatus truncate(int fd, std::uint64_t length) override {
    if (!offset_fits(length)) return std::unexpected(IoError(EFBIG));
    return status_of(
        retry_interrupted([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }));
  }

  IoResult<struct stat> status(int fd) override {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return unexpected_last_error();
    return info;
  }

  // A blocking LOCK_EX interrupted by a signal goes back to waiting, so a signal does not end the
  // wait for a lock.
  IoStatus lock(int fd, int operation) override {
    return status_of(retry_interrupted([&] { return ::flock(fd, operation); }));
  }

  IoStatus set_mode(int fd, mode_t mode) override {
    return status_of(retry_interrupted([&] { return ::fchmod(fd, mode); }));
  }

  IoStatus set_owner(int fd, uid_t owner, gid_t group) override {
    return status_of(retry_interrupted([&] { return ::fchown(fd, owner, group); }));
  }

  IoStatus make_directory(const std::filesystem::path& path, mode_t mode) override {
    return status_of(::mkdir(path.c_str(), mode));
  }

  IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return status_of(::rename(from.c_str(), to.c_str()));
  }

  // unlink does not follow a symbolic link: the link itself is removed.
  IoStatus remove(const std::filesystem::path& path) override {
    return status_of(::unlink(path.c_str()));
  }

  IoResult<int> open_at(int directory, const std::filesystem::path& name, int flags,
                        mode_t mode) override {
    const int fd = retry_interrupted(
        [&] { return ::openat(directory, name.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return unexpected_last_error();
    return fd;
  }

  IoStatus make_directory_at(int directory, const std::filesystem::path& name,
                             mode_t mode) override {
    return status_of(::mkdirat(directory, name.c_str(), mode));
  }

  IoStatus rename_at(int from_directory, const std::filesystem::path& from, int to_directory,
                     const std::filesystem::path& to) override {
    return status_of(::renameat(from_directory, from.c_str(), to_directory, to.c_str()));
  }

  IoStatus remove_at(int directory, const std::filesystem::path& name) override {
    // Flag 0 means no AT_REMOVEDIR, so this removes files and links but does not remove
    // directories.
    return status_of(::unlinkat(directory, name.c_str(), 0));
  }

  IoResult<struct stat> status_at(int directory, const std::filesystem::path& name) override {
    struct stat info {};
    if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return unexpected_last_error();
    }
    return info;
  }

  // Opens "." relative to `directory` instead of using dup, because a duplicate would share the
  // original's read position. Entries are gathered in full before returning, and a failure midway
  // discards those already read.
  IoResult<std::vector<DirectoryEntry>> read_directory(int directory) override {
    // A descriptor of its own: readdir moves the position of the descriptor it is given.
    const int fd = retry_interrupted(
        [&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return unexpected_last_error();
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      // fdopendir takes over the descriptor only on success, so it is still ours to close here.
      // The error is captured first because close may change `errno`.
      IoError error = last_error();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    std::vector<DirectoryEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on failure, and only a changed `errno` tells them
      // apart. It is reset on each pass because push_back or an earlier call may have left a value
      // behind.
      errno = 0;
      const struct dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          IoError error = last_error();
          ::closedir(stream);
          return std::unexpected(std::move(error));
        }
        break;
      }
      // This view points into storage that the next readdir may overwrite, which is why the entry
      // stores its own copy of the name.
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back(DirectoryEntry{std::string(name), entry_type_of(entry->d_type)});
    }
    ::closedir(stream);
    return entries;
  }

 private:
  // DT_UNKNOWN stays separate from `Other`: the first means the type was not reported, the second
  // that it is something like a FIFO, socket or device.
  static EntryType entry_type_of(unsigned char type) {
    switch (type) {
      case DT_REG:
        return EntryType::Regular;
      case DT_DIR:
        return EntryType::Directory;
      case DT_LNK:
        return EntryType::SymbolicLink;
      case DT_UNKNOWN:
        return EntryType::Unknown;
      default:
        return EntryType::Other;
    }
  }
};

}  // namespace

// This and the following defaults let a table that implements only the pure virtual calls still
// compile. Callers then get ENOSYS as an ordinary error.
IoResult<int> FileOperations::open_at(int, const std::filesystem::path&, int, mode_t) {
  return std::unexpected(IoError(ENOSYS));
}

IoStatus FileOperations::make_directory_at(int, const std::filesystem::path&, mode_t) {
  return std::unexpected(IoError(ENOSYS));
}

IoStatus FileOperations::rename_at(int, const std::filesystem::path&, int,
                                   const std::filesystem::path&) {
  return std::unexpected(IoError(ENOSYS));
}

IoStatus FileOperations::remove_at(int, const std::filesystem::path&) {
  return std::unexpected(IoError(ENOSYS));
}

IoResult<struct stat> FileOperations::status_at(int, const std::filesystem::path&) {
  return std::unexpected(IoError(ENOSYS));
}

IoResult<std::vector<DirectoryEntry>> FileOperations::read_directory(int) {
  return std::unexpected(IoError(ENOSYS));
}

IoError::IoError(int code) : code_(code), message_(system_text(code)) {}

// POSIX allows the two codes to be equal or distinct, so both are tested.
bool IoError::would_block() const { return code_ == EWOULDBLOCK || code_ == EAGAIN; }

bool IoError::refuses_access() const {
  return code_ == EACCES || code_ == EPERM || code_ == EROFS;
}

FileOperations& posix_file_operations() {
  // Never destroyed, so files closed during static destruction still find it.
  static PosixFileOperations* const operations = new PosixFileOperations();
  return *operations;
}

// The source is left with -1, so its destructor closes nothing. It keeps its table pointer, so
// `operations()` still works on it.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), operations_(other.operations_) {}

// The descriptor held so far is closed first and its close error is dropped; call `close()`
// beforehand if that error matters. The self-check keeps a self-move from closing the file.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    operations_ = other.operations_;
  }
  return *this;
}

File::~File() { (void)close(); }

int File::release() { return std::exchange(fd_, -1); }

// `fd_` becomes -1 before the table is called, so a second close or the destructor does nothing
// even if this one fails. The early return also covers a default-constructed file, whose table
// pointer is null.
IoStatus File::close() {
  if (fd_ < 0) return {};
  return operations_->close(std::exchange(fd_, -1));
}

IoStatus File::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = operations_->write(fd_, bytes);
    if (!written) return std::unexpected(written.error());
    // `bytes` is not empty here, so a count of 0 means no progress and would otherwise loop
    // forever.
    if (*written == 0) return std::unexpected(IoError(EIO, "failed to write whole buffer"));
    bytes = bytes.subspan(*written);
  }
  return {};
}

// Each short write advances the data and the offset together: 10 bytes at offset 100 with 4
// written continue as 6 bytes at 104. After an error, an earlier part may already be in the file.
IoStatus File::write_all_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    auto written = operations_->write_at(fd_, bytes, offset);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) return std::unexpected(IoError(EIO, "failed to write whole buffer"));
    bytes = bytes.subspan(*written);
    offset += *written;
  }
  return {};
}

IoStatus File::write_pieces_at(std::span<const std::span<const std::uint8_t>> pieces,
                               std::uint64_t offset) {
  // A private copy of the views, not of the bytes, that can be trimmed as data is written. The
  // caller's memory must stay valid until the return.
  std::vector<std::span<const std::uint8_t>> rest(pieces.begin(), pieces.end());
  std::size_t first = 0;
  // Leading empty pieces are skipped before each call. Otherwise a batch made up solely of empty
  // pieces would write 0 bytes and be taken for a failure.
  for (;;) {
    while (first < rest.size() && rest[first].empty()) ++first;
    if (first == rest.size()) return {};
    auto written = operations_->write_pieces_at(fd_, std::span(rest).subspan(first), offset);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) return std::unexpected(IoError(EIO, "failed to write whole buffer"));
    offset += *written;
    // Consumes the written count across the pieces. For pieces of 3 and 5 bytes with 4 written,
    // the first is used up, the second keeps 4 bytes, and the next call starts 4 bytes further on.
    // An empty piece in between takes 0 and is stepped over.
    for (std::size_t left = *written; left > 0;) {
      const std::size_t taken = std::min(left, rest[first].size());
      rest[first] = rest[first].subspan(taken);
      left -= taken;
      if (rest[first].empty()) ++first;
    }
  }
}

// Repeats until the buffer is full or a read returns 0. In a 10-byte file, 8 bytes asked at offset
// 6 yield 4, then 0 at offset 10, so the result is 4. An error drops the count gathered so far.
IoResult<std::size_t> File::read_at(std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = operations_->read_at(fd_, buffer.subspan(filled), offset + filled);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  return filled;
}

IoStatus File::sync_all() { return operations_->sync(fd_, SyncKind::All); }

IoStatus File::sync_data() { return operations_->sync(fd_, SyncKind::Data); }

IoStatus File::start_writeback(std::uint64_t offset, std::uint64_t length) {
  return operations_->start_writeback(fd_, offset, length);
}

IoStatus File::set_length(std::uint64_t length) { return operations_->truncate(fd_, length); }

IoResult<struct stat> File::status() { return operations_->status(fd_); }

namespace implementation {

void guard_standard_descriptors() {
  bool all_open = true;
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD changes nothing and fails on a closed descriptor, which makes it a cheap probe.
    if (::fcntl(fd, F_GETFD) == -1) all_open = false;
  }
  if (all_open) return;
  // Each open takes the lowest free descriptor, so holes among 0..2 fill first.
  for (;;) {
    const int fd = retry_interrupted([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); });
    // Gives up silently, for instance when "/dev/null" cannot be opened; the caller's own open
    // still goes ahead.
    if (fd < 0) return;
    // A number above 2 shows that no hole is left, and this extra descriptor is not needed. If
    // only 1 was closed, the first open returns 1 and stays, and the second lands above 2 and is
    // closed.
    if (fd > 2) {
      ::close(fd);
      return;
    }
  }
}

namespace {

// The open(2) flags for `options`, or the refusal of a combination that would harm the file.
IoResult<int> open_flags(const OpenOptions& options) {
  // `append` alone counts as write access, so it may be combined with `create` or `truncate`.
  const bool writes = options.write || options.append;
  // O_RDONLY | O_TRUNC would empty the file that a "read-only" open was asked for.
  if (!writes && (options.truncate || options.create || options.create_new)) {
    return std::unexpected(
        IoError(EINVAL, "a file opened without write access cannot be created or truncated"));
  }
  int flags = 0;
  if (writes) {
    flags = options.read ? O_RDWR : O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  // `create_new` wins over `create` when both are set, so an existing path still fails.
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.non_blocking) flags |= O_NONBLOCK;
  return flags;
}

// A directory opened as one: O_DIRECTORY refuses anything else, O_NONBLOCK keeps a FIFO from
// waiting for a writer before that refusal can happen.
int directory_flags(bool no_follow) {
  return O_RDONLY | O_DIRECTORY | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
}

}  // namespace

IoResult<File> open_file(const OpenOptions& options, const std::filesystem::path& path,
                         FileOperations& operations) {
  // Refused options return before any descriptor is touched. The guard has to come before the
  // open, or the new file could receive a number from 0 to 2.
  auto flags = open_flags(options);
  if (!flags) return std::unexpected(flags.error());
  guard_standard_descriptors();
  auto fd = operations.open(path, *flags, options.mode);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, operations);
}

IoResult<File> open_file_at(const OpenOptions& options, const File& directory,
                            const std::filesystem::path& name) {
  auto flags = open_flags(options);
  if (!flags) return std::unexpected(flags.error());
  guard_standard_descriptors();
  // The directory's own table is used, so the new file goes through the same implementation.
  // `directory` must therefore have been opened with a table, not default-constructed.
  auto fd = directory.operations().open_at(directory.fd(), name, *flags, options.mode);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, directory.operations());
}

IoResult<File> open_directory(const std::filesystem::path& path, bool no_follow,
                              FileOperations& operations) {
  guard_standard_descriptors();
  // Mode 0 is a placeholder, since the flags never include O_CREAT.
  auto fd = operations.open(path, directory_flags(no_follow), 0);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, operations);
}

IoResult<File> open_directory_at(const File& directory, const std::filesystem::path& name,
                                 bool no_follow) {
  guard_standard_descriptors();
  auto fd = directory.operations().open_at(directory.fd(), name, directory_flags(no_follow), 0);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, directory.operations());
}

IoStatus sync_directory(const std::filesystem::path& path, FileOperations& operations) {
  auto directory = open_directory(path, false, operations);
  if (!directory) return std::unexpected(directory.error());
  // On a failed flush the `File` destructor closes the directory.
  if (auto synced = directory->sync_all(); !synced) return synced;
  // Nothing was written through this descriptor, so its close has nothing left to report.
  (void)directory->close();
  return {};
}

void sync_directory_chain(const std::filesystem::path& path, FileOperations& operations) {
  if (path.empty()) return;
  std::error_code error;
  // Makes the path absolute so that the walk upward can reach the root; links and ".." components
  // are not resolved.
  std::filesystem::path current = std::filesystem::absolute(path, error);
  if (error) return;
  // "a/b/" names the same directory as "a/b".
  if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
  for (;;) {
    // The directory is closed at the end of this statement, so the walk holds one descriptor at a
    // time.
    if (auto directory = open_directory(current, false, operations)) (void)directory->sync_all();
    std::filesystem::path parent = current.parent_path();
    // The root is its own parent, which ends the walk: "/a/b" flushes "/a/b", "/a" and "/".
    if (parent.empty() || parent == current) return;
    current = std::move(parent);
  }
}

namespace {

// O_NOFOLLOW: a planted link must not make us create or lock a file elsewhere. O_NONBLOCK: a
// FIFO or device is refused below instead of being waited on.
constexpr int kLockOpenFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;

}  // namespace

IoResult<FileLock> FileLock::acquire(const std::filesystem::path& path, bool wait,
                                     FileOperations& operations) {
  guard_standard_descriptors();
  return lock_opened(operations.open(path, kLockOpenFlags, 0666), wait, operations);
}

IoResult<FileLock> FileLock::acquire_at(const File& directory, const std::filesystem::path& name,
                                        bool wait) {
  guard_standard_descriptors();
  FileOperations& operations = directory.operations();
  return lock_opened(operations.open_at(directory.fd(), name, kLockOpenFlags, 0666), wait,
                     operations);
}

// Shared by both ways of acquiring. It takes the open's result unexamined, so that path and
// directory-relative opens report refusals alike.
IoResult<FileLock> FileLock::lock_opened(IoResult<int> fd, bool wait,
                                         FileOperations& operations) {
  if (!fd) {
    // Directories refuse a read-write open, and links refuse O_NOFOLLOW, before their type can be
    // checked.
    if (fd.error().code() == EISDIR || fd.error().code() == ELOOP) {
      return std::unexpected(IoError(EINVAL, std::string(kLockAnchorNotRegular)));
    }
    return std::unexpected(fd.error());
  }
  // Ownership starts here, so each return below closes the descriptor, and closing also drops a
  // lock already won.
  File file(*fd, operations);
  auto info = file.status();
  if (!info) return std::unexpected(info.error());
  // The type is read from the open descriptor, not from the path, so it describes the very file
  // that will be locked.
  if (!S_ISREG(info->st_mode)) {
    return std::unexpected(IoError(EINVAL, std::string(kLockAnchorNotRegular)));
  }
  if (auto locked = operations.lock(file.fd(), wait ? LOCK_EX : LOCK_EX | LOCK_NB); !locked) {
    return std::unexpected(locked.error());
  }
  // A holder may unlink the file (removing its directory) between our open and our lock; a lock on
  // a file that no longer has a name excludes nobody who opens the name afresh, so it counts as
  // held elsewhere.
  auto linked = file.status();
  if (!linked) return std::unexpected(linked.error());
  if (linked->st_nlink == 0) return std::unexpected(IoError(EWOULDBLOCK));
  return FileLock(std::move(file));
}

FileLock::FileLock(FileLock&& other) noexcept : file_(std::move(other.file_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far before taking over the other one; the moved-from object holds
    // no open file, so its own unlock does nothing.
    unlock();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  // A moved-from lock stops here. Otherwise LOCK_UN comes before the close, because a flock
  // belongs to the open file description: a copy of the descriptor in a forked child would keep
  // the lock alive after a close alone.
  if (!file_.is_open()) return;
  (void)file_.operations().lock(file_.fd(), LOCK_UN);
  (void)file_.close();
}

}  // namespace implementation
}  // namespace quillmere::platform
