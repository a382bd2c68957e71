#include "fault_injecting_file_operations.hpp"

#include <algorithm>

namespace quillmere::testing {

using platform::IoError;
using platform::IoResult;
using platform::IoStatus;

void FaultInjectingFileOperations::inject(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Armed{std::move(fault)});
}

void FaultInjectingFileOperations::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::size_t FaultInjectingFileOperations::count(Call call) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(static_cast<int>(call));
  return found == counts_.end() ? 0 : found->second;
}

std::vector<FaultInjectingFileOperations::SyncRecord> FaultInjectingFileOperations::syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

std::vector<std::pair<std::filesystem::path, int>> FaultInjectingFileOperations::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::size_t FaultInjectingFileOperations::faults_fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

std::optional<FaultInjectingFileOperations::Fault> FaultInjectingFileOperations::record(
    Call call, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  ++counts_[static_cast<int>(call)];
  for (Armed& armed : faults_) {
    if (armed.spent || armed.fault.call != call) continue;
    if (!path.native().ends_with(armed.fault.path_end)) continue;
    if (armed.seen++ < armed.fault.after) continue;
    if (armed.fault.once) armed.spent = true;
    ++fired_;
    return armed.fault;
  }
  return std::nullopt;
}

std::filesystem::path FaultInjectingFileOperations::path_of(int fd) const {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(fd);
  return found == paths_.end() ? std::filesystem::path() : found->second;
}

IoResult<int> FaultInjectingFileOperations::open(const std::filesystem::path& path, int flags,
                                                 mode_t mode) {
  {
    std::lock_guard lock(mutex_);
    opens_.emplace_back(path, flags);
  }
  if (auto fault = record(Call::Open, path)) return std::unexpected(IoError(fault->error));
  auto fd = inner_.open(path, flags, mode);
  if (fd) {
    std::lock_guard lock(mutex_);
    paths_[*fd] = path;
  }
  return fd;
}

IoStatus FaultInjectingFileOperations::close(int fd) {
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
  return inner_.read_at(fd, buffer, offset);
}

IoResult<std::size_t> FaultInjectingFileOperations::write(int fd,
                                                          std::span<const std::uint8_t> bytes) {
  if (auto fault = record(Call::Write, path_of(fd))) {
    if (fault->partial) {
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
  if (auto fault = record(Call::WriteAt, path_of(fd))) {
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

IoStatus FaultInjectingFileOperations::sync(int fd, platform::SyncKind kind) {
  const std::filesystem::path path = path_of(fd);
  {
    std::lock_guard lock(mutex_);
    syncs_.push_back({path, kind});
  }
  if (auto fault = record(Call::Sync, path)) return std::unexpected(IoError(fault->error));
  return inner_.sync(fd, kind);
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
  if (auto fault = record(Call::Rename, from)) return std::unexpected(IoError(fault->error));
  return inner_.rename(from, to);
}

IoStatus FaultInjectingFileOperations::remove(const std::filesystem::path& path) {
  if (auto fault = record(Call::Remove, path)) return std::unexpected(IoError(fault->error));
  return inner_.remove(path);
}

}  // namespace quillmere::testing
