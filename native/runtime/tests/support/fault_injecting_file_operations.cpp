/*
 * Each call is counted under a kind, checked against the armed faults and, unless one makes it
 * fail, passed on to `inner_`. `record` makes that decision; the overrides differ in what they log
 * before it and in what a fired fault does after it. `open` and `open_at` enter descriptors in
 * `paths_`, `close` takes them out, and calls given a descriptor look up their path there for
 * matching. `mutex_` guards the shared records but is not held during inner calls, hooks or
 * `before` actions, so a blocked call does not hold up other threads.
 */
#include "fault_injecting_file_operations.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace quillmere::testing {

namespace {

// `pattern` ends the path; '*' stands for any run of characters, slashes included.
bool path_matches(const std::filesystem::path& path, const std::string& pattern) {
  // The added star makes this a match on the end of the path: "b.db" fits "/a/b.db" but also
  // "/a/xb.db", while "/b.db" fits only the first. Flags of 0 let '*' cross slashes, and '?' and
  // '[' keep their fnmatch meaning.
  const std::string anywhere = "*" + pattern;
  return ::fnmatch(anywhere.c_str(), path.c_str(), 0) == 0;
}

}  // namespace

using platform::IoError;
using platform::IoResult;
using platform::IoStatus;

// The fault's `seen` starts at zero here, so `after` counts matching calls from this point on, not
// those made before it.
void FaultInjectingFileOperations::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Armed{std::move(fault)});
}

// The call counts, the logs and the number of faults fired are kept; only the armed list is
// emptied.
void FaultInjectingFileOperations::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::size_t FaultInjectingFileOperations::count(Call call) const {
  std::lock_guard lock(mutex_);
  // A kind gets its entry on its first call, so a missing entry means zero.
  auto found = counts_.find(static_cast<int>(call));
  return found == counts_.end() ? 0 : found->second;
}

// The answer is a copy made under the lock, so a test can walk it while other threads go on
// recording.
std::vector<FaultInjectingFileOperations::SyncRecord> FaultInjectingFileOperations::syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

std::vector<FaultInjectingFileOperations::RangeRecord> FaultInjectingFileOperations::ranges()
    const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

// Takes `mutex_` itself, and the mutex is not recursive, so callers must not hold it. They call
// this before `record`, which is how a write that then fails still has its range logged.
void FaultInjectingFileOperations::note_range(Call call, const std::filesystem::path& path,
                                              std::uint64_t offset, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  ranges_.push_back({call, path, offset, length});
}

std::vector<std::pair<std::filesystem::path, int>> FaultInjectingFileOperations::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::uint64_t FaultInjectingFileOperations::bytes_read() const {
  std::lock_guard lock(mutex_);
  return bytes_read_;
}

std::size_t FaultInjectingFileOperations::faults_fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void FaultInjectingFileOperations::hide_entry_types(bool hide) {
  std::lock_guard lock(mutex_);
  hide_entry_types_ = hide;
}

// With `after` 2 and `once` set, the first two matching calls find `seen` at 0 and 1 and pass, the
// third finds 2 and fires, and the fourth skips the spent fault. With `once` false the fourth
// fires too.
std::optional<FaultInjectingFileOperations::Fault> FaultInjectingFileOperations::record(
    Call call, const std::filesystem::path& path) {
  std::function<void()> before;
  {
    std::lock_guard lock(mutex_);
    ++counts_[static_cast<int>(call)];
    for (Armed& armed : faults_) {
      if (armed.spent || armed.fault.call != call) continue;
      if (!path_matches(path, armed.fault.path_end)) continue;
      // A call let through here is still offered to the faults injected later. The first fault to
      // fire ends the search, so the ones behind it do not count that call.
      if (armed.seen++ < armed.fault.after) continue;
      // Marked before any `before` action runs, so an action that makes the same kind of call on
      // the same path does not set off a `once` fault again.
      if (armed.fault.once) armed.spent = true;
      ++fired_;
      if (!armed.fault.before) return armed.fault;
      // Copied because the action runs after the lock is released, when another thread may already
      // have changed `faults_`.
      before = armed.fault.before;
      break;
    }
  }
  // Outside the lock: the action may never return.
  if (before) before();
  // Reached when no fault fired and also after a `before` action has returned; in both cases the
  // caller goes ahead with the real call.
  return std::nullopt;
}

// A descriptor not opened through this table, or already closed by it, gives an empty path.
std::filesystem::path FaultInjectingFileOperations::path_of(int fd) const {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(fd);
  return found == paths_.end() ? std::filesystem::path() : found->second;
}

IoResult<int> FaultInjectingFileOperations::open(const std::filesystem::path& path, int flags,
                                                 mode_t mode) {
  {
    std::lock_guard lock(mutex_);
    // Logged ahead of `record`, so an open that a fault refuses is listed as well.
    opens_.emplace_back(path, flags);
  }
  if (auto fault = record(Call::Open, path)) return std::unexpected(IoError(fault->error));
  auto fd = inner_.open(path, flags, mode);
  if (fd) {
    std::lock_guard lock(mutex_);
    // Assignment rather than insertion, because the system reuses descriptor numbers and an older
    // path under this number must be replaced.
    paths_[*fd] = path;
  }
  return fd;
}

IoStatus FaultInjectingFileOperations::close(int fd) {
  // The path is read and its entry erased before the real close. Once the number is free, another
  // thread's open may receive it, and erasing afterwards would drop that thread's entry.
  const std::filesystem::path path = path_of(fd);
  {
    std::lock_guard lock(mutex_);
    paths_.erase(fd);
  }
  auto fault = record(Call::Close, path);
  // The descriptor is closed either way, as the system does.
  auto closed = inner_.close(fd);
  if (fault) return std::unexpected(IoError(fault->error));
  return closed;
}

IoResult<std::size_t> FaultInjectingFileOperations::read_at(int fd, std::span<std::uint8_t> buffer,
                                                            std::uint64_t offset) {
  if (auto fault = record(Call::ReadAt, path_of(fd))) return std::unexpected(IoError(fault->error));
  auto got = inner_.read_at(fd, buffer, offset);
  if (got) {
    std::lock_guard lock(mutex_);
    // Adds what the read returned, not the size of the buffer, so a short read counts only its own
    // bytes.
    bytes_read_ += *got;
  }
  return got;
}

IoResult<std::size_t> FaultInjectingFileOperations::write(int fd,
                                                          std::span<const std::uint8_t> bytes) {
  if (auto fault = record(Call::Write, path_of(fd))) {
    if (fault->partial) {
      // The minimum keeps `first` within the span when `partial` is larger than the write. If the
      // real write fails, its own error is returned instead of the injected one.
      auto written = inner_.write(fd, bytes.first(std::min(*fault->partial, bytes.size())));
      if (!written) return written;
      if (fault->error == 0) return written;
    }
    return std::unexpected(IoError(fault->error));
  }
  return inner_.write(fd, bytes);
}

IoResult<std::size_t> FaultInjectingFileOperations::write_at(int fd,
                                                             std::span<const std::uint8_t> bytes,
                                                             std::uint64_t offset) {
  note_range(Call::WriteAt, path_of(fd), offset, bytes.size());
  if (auto fault = record(Call::WriteAt, path_of(fd))) {
    // Tested before `partial`, so a lost write puts no bytes in the file even when both are set.
    if (fault->lost) return bytes.size();
    if (fault->partial) {
      auto written =
          inner_.write_at(fd, bytes.first(std::min(*fault->partial, bytes.size())), offset);
      if (!written) return written;
      if (fault->error == 0) return written;
    }
    return std::unexpected(IoError(fault->error));
  }
  return inner_.write_at(fd, bytes, offset);
}

IoResult<std::size_t> FaultInjectingFileOperations::write_pieces_at(
    int fd, std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t offset) {
  std::uint64_t length = 0;
  // The pieces are logged as one range with their total length, just as a single `write_at` of the
  // same bytes would be.
  for (const auto& piece : pieces) length += piece.size();
  note_range(Call::WriteAt, path_of(fd), offset, length);
  auto fault = record(Call::WriteAt, path_of(fd));
  if (!fault) return inner_.write_pieces_at(fd, pieces, offset);
  if (fault->lost) return static_cast<std::size_t>(length);
  if (fault->partial) {
    // Only the first `partial` bytes of the pieces reach the file.
    std::vector<std::span<const std::uint8_t>> cut;
    // With `partial` 5 and pieces of 3 and 4 bytes, the first is kept whole, leaving 2, and the
    // second is cut to 2 bytes.
    for (std::size_t left = *fault->partial; const auto& piece : pieces) {
      if (left == 0) break;
      cut.push_back(piece.first(std::min(left, piece.size())));
      left -= cut.back().size();
    }
    auto written = inner_.write_pieces_at(fd, cut, offset);
    if (!written || fault->error == 0) return written;
  }
  return std::unexpected(IoError(fault->error));
}

void FaultInjectingFileOperations::before_sync(
    std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(mutex_);
  before_sync_ = std::move(hook);
}

IoStatus FaultInjectingFileOperations::sync(int fd, platform::SyncKind kind) {
  const std::filesystem::path path = path_of(fd);
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Logged before the hook and the fault, so a flush that is held back or refused is already
    // visible to other threads.
    syncs_.push_back({path, kind});
    ranges_.push_back({Call::Sync, path, 0, 0});
    hook = before_sync_;
  }
  // Called on a copy with the lock released, so the hook may wait for other threads or query this
  // object without deadlock.
  if (hook) hook(path);
  if (auto fault = record(Call::Sync, path)) return std::unexpected(IoError(fault->error));
  return inner_.sync(fd, kind);
}

IoStatus FaultInjectingFileOperations::start_writeback(int fd, std::uint64_t offset,
                                                       std::uint64_t length) {
  note_range(Call::StartWriteback, path_of(fd), offset, length);
  if (auto fault = record(Call::StartWriteback, path_of(fd))) {
    return std::unexpected(IoError(fault->error));
  }
  return inner_.start_writeback(fd, offset, length);
}

IoStatus FaultInjectingFileOperations::truncate(int fd, std::uint64_t length) {
  if (auto fault = record(Call::Truncate, path_of(fd)))
    return std::unexpected(IoError(fault->error));
  return inner_.truncate(fd, length);
}

IoResult<struct stat> FaultInjectingFileOperations::status(int fd) {
  if (auto fault = record(Call::Status, path_of(fd))) return std::unexpected(IoError(fault->error));
  return inner_.status(fd);
}

IoStatus FaultInjectingFileOperations::lock(int fd, int operation) {
  if (auto fault = record(Call::Lock, path_of(fd))) return std::unexpected(IoError(fault->error));
  return inner_.lock(fd, operation);
}

IoStatus FaultInjectingFileOperations::set_mode(int fd, mode_t mode) {
  if (auto fault = record(Call::SetMode, path_of(fd)))
    return std::unexpected(IoError(fault->error));
  return inner_.set_mode(fd, mode);
}

IoStatus FaultInjectingFileOperations::set_owner(int fd, uid_t owner, gid_t group) {
  if (auto fault = record(Call::SetOwner, path_of(fd)))
    return std::unexpected(IoError(fault->error));
  return inner_.set_owner(fd, owner, group);
}

IoStatus FaultInjectingFileOperations::make_directory(const std::filesystem::path& path,
                                                      mode_t mode) {
  if (auto fault = record(Call::MakeDirectory, path)) return std::unexpected(IoError(fault->error));
  return inner_.make_directory(path, mode);
}

IoStatus FaultInjectingFileOperations::rename(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  // Matched on the source path only. `paths_` is not changed, so a descriptor already open on the
  // file keeps the path it was opened with.
  if (auto fault = record(Call::Rename, from)) return std::unexpected(IoError(fault->error));
  return inner_.rename(from, to);
}

IoStatus FaultInjectingFileOperations::remove(const std::filesystem::path& path) {
  if (auto fault = record(Call::Remove, path)) return std::unexpected(IoError(fault->error));
  return inner_.remove(path);
}

IoResult<int> FaultInjectingFileOperations::open_at(int directory,
                                                    const std::filesystem::path& name, int flags,
                                                    mode_t mode) {
  // A name opened as "x" under a directory opened as "/d" is recorded as "/d/x", which later
  // becomes the base for names opened under it.
  const std::filesystem::path path = path_of(directory) / name;
  {
    std::lock_guard lock(mutex_);
    opens_.emplace_back(path, flags);
  }
  if (auto fault = record(Call::OpenAt, path)) return std::unexpected(IoError(fault->error));
  auto fd = inner_.open_at(directory, name, flags, mode);
  if (fd) {
    std::lock_guard lock(mutex_);
    paths_[*fd] = path;
  }
  return fd;
}

IoStatus FaultInjectingFileOperations::make_directory_at(int directory,
                                                         const std::filesystem::path& name,
                                                         mode_t mode) {
  if (auto fault = record(Call::MakeDirectoryAt, path_of(directory) / name)) {
    return std::unexpected(IoError(fault->error));
  }
  return inner_.make_directory_at(directory, name, mode);
}

IoStatus FaultInjectingFileOperations::rename_at(int from_directory,
                                                 const std::filesystem::path& from,
                                                 int to_directory,
                                                 const std::filesystem::path& to) {
  // Only the source side is matched; a fault naming the destination does not fire.
  if (auto fault = record(Call::RenameAt, path_of(from_directory) / from)) {
    return std::unexpected(IoError(fault->error));
  }
  return inner_.rename_at(from_directory, from, to_directory, to);
}

IoStatus FaultInjectingFileOperations::remove_at(int directory, const std::filesystem::path& name) {
  if (auto fault = record(Call::RemoveAt, path_of(directory) / name)) {
    return std::unexpected(IoError(fault->error));
  }
  return inner_.remove_at(directory, name);
}

IoResult<struct stat> FaultInjectingFileOperations::status_at(int directory,
                                                              const std::filesystem::path& name) {
  if (auto fault = record(Call::StatusAt, path_of(directory) / name)) {
    return std::unexpected(IoError(fault->error));
  }
  return inner_.status_at(directory, name);
}

IoResult<std::vector<platform::DirectoryEntry>> FaultInjectingFileOperations::read_directory(
    int directory) {
  if (auto fault = record(Call::ReadDirectory, path_of(directory))) {
    return std::unexpected(IoError(fault->error));
  }
  auto entries = inner_.read_directory(directory);
  bool hide = false;
  {
    std::lock_guard lock(mutex_);
    hide = hide_entry_types_;
  }
  // A failed listing is passed on as it is. Only the types are overwritten; the number and order
  // of the entries stay the same.
  if (entries && hide) {
    for (platform::DirectoryEntry& entry : *entries) entry.type = platform::EntryType::Unknown;
  }
  return entries;
}

}  // namespace quillmere::testing
