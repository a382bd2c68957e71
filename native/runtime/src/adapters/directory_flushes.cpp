/*
 * Lets writers that rename into one directory share its flushes: `rename` hands out rising tickets
 * under the mutex, and `flush_through` lets one thread flush at a time while the others wait until
 * an ended flush covers their ticket.
 */
#include "adapters/directory_flushes.hpp"

#include <utility>

namespace quillmere {

platform::IoResult<std::uint64_t> DirectoryFlushes::rename(
    const std::function<platform::IoStatus()>& rename) {
  std::lock_guard lock(mutex_);
  if (auto renamed = rename(); !renamed) return std::unexpected(std::move(renamed).error());
  return ++renamed_;
}

platform::IoStatus DirectoryFlushes::flush_through(
    std::uint64_t ticket, const std::function<platform::IoStatus()>& flush) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (settled_ >= ticket) return result_for(ticket);
    if (!flushing_) break;
    settled_changed_.wait(lock);
  }
  flushing_ = true;
  // The covered range is fixed before unlocking: with settled_ 3 and renamed_ 5 this flush answers
  // for tickets 4 and 5, while a rename that lands during it gets 6 and needs the next one.
  const std::uint64_t after = settled_;
  const std::uint64_t through = renamed_;
  lock.unlock();
  platform::IoStatus flushed;
  try {
    flushed = flush();
  } catch (...) {
    lock.lock();
    flushing_ = false;
    settled_changed_.notify_all();
    throw;
  }
  lock.lock();
  if (!flushed) failures_.push_back(Failure{after, through, flushed.error()});
  settled_ = through;
  flushing_ = false;
  settled_changed_.notify_all();
  return flushed;
}

platform::IoStatus DirectoryFlushes::result_for(std::uint64_t ticket) const {
  for (const Failure& failure : failures_) {
    if (failure.after < ticket && ticket <= failure.through) return std::unexpected(failure.error);
  }
  return {};
}

}  // namespace quillmere
