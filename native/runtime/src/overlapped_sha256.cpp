#include "overlapped_sha256.hpp"

#include <system_error>

#include "platform_thread.hpp"

namespace quillmere {

OverlappedSha256::~OverlappedSha256() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

bool OverlappedSha256::hand_over(std::span<const std::uint8_t> part) {
  if (!overlapping_ || part.size() < kOverlappedPartBytes) return false;
  if (!helper_.joinable()) {
    try {
      helper_ = start_named_thread("quillmere_runtime-hash", [this] { run_helper(); });
    } catch (const std::system_error&) {
      overlapping_ = false;
      return false;
    }
  }
  {
    std::lock_guard lock(mutex_);
    pending_ = part;
    owed_ = true;
  }
  changed_.notify_all();
  return true;
}

void OverlappedSha256::wait_for_helper() noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !owed_; });
}

void OverlappedSha256::run_helper() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return owed_ || stopping_; });
    if (!owed_) return;
    const std::span<const std::uint8_t> part = pending_;
    if (!failure_) {
      lock.unlock();
      std::exception_ptr failed;
      try {
        hash_.update(part);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      if (failed) failure_ = failed;
    }
    owed_ = false;
    pending_ = {};
    changed_.notify_all();
  }
}

wire::Sha256 OverlappedSha256::finish() {
  {
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
  }
  return hash_.finish();
}

}  // namespace quillmere
