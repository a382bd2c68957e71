/*
 * Runs one hash job at a time on a lazily started helper thread, through a single slot guarded by
 * one mutex. A job goes from posted to running to done, and the caller then sets the slot back to
 * none. Each successful hand_over must be followed by one take or abandon before the next, because
 * posting overwrites the slot unchecked.
 */
#include "sha256_beside.hpp"

#include <system_error>

#include "platform_thread.hpp"

namespace quillmere {

Sha256Beside::~Sha256Beside() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the helper cannot miss the wake-up between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

wire::Sha256 Sha256Beside::hash_inline(const Pieces& pieces) {
  wire::Sha256Stream stream;
  for (const auto& piece : pieces) stream.update(piece);
  return stream.finish();
}

bool Sha256Beside::hand_over(const Pieces& pieces) {
  if (!helper_usable_) return false;
  if (!helper_.joinable()) {
    try {
      helper_ = start_named_thread("quillmere_runtime-hash", [this] { run_helper(); });
    } catch (const std::system_error&) {
      // Remembered for the object's lifetime: later jobs do not try to start a thread again.
      helper_usable_ = false;
      return false;
    }
  }
  {
    std::lock_guard lock(mutex_);
    job_ = Job::kPosted;
    pieces_ = &pieces;
  }
  changed_.notify_all();
  return true;
}

wire::Sha256 Sha256Beside::take(const Pieces& pieces) {
  std::unique_lock lock(mutex_);
  // Still posted means the helper has not read `pieces_`; clearing the slot under the lock keeps
  // it from starting.
  if (job_ == Job::kPosted) {
    job_ = Job::kNone;
    pieces_ = nullptr;
    lock.unlock();
    return hash_inline(pieces);
  }
  changed_.wait(lock, [this] { return job_ == Job::kDone; });
  job_ = Job::kNone;
  // The exchange empties `failure_`, so the next job does not inherit this exception.
  if (std::exception_ptr failed = std::exchange(failure_, nullptr)) std::rethrow_exception(failed);
  return digest_;
}

void Sha256Beside::abandon() noexcept {
  std::unique_lock lock(mutex_);
  if (job_ == Job::kPosted) {
    pieces_ = nullptr;
  } else {
    // A running helper is still reading the caller's pieces, so returning earlier could leave it
    // with dangling spans.
    changed_.wait(lock, [this] { return job_ == Job::kDone; });
  }
  job_ = Job::kNone;
  failure_ = nullptr;
}

void Sha256Beside::run_helper() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return job_ == Job::kPosted || stopping_; });
    // A posted job is run even when a stop was requested; the helper exits only with nothing
    // posted.
    if (job_ != Job::kPosted) return;
    job_ = Job::kRunning;
    const Pieces& pieces = *pieces_;
    lock.unlock();
    wire::Sha256 digest{};
    std::exception_ptr failed;
    try {
      digest = hash_inline(pieces);
    } catch (...) {
      // An exception leaving the thread's function would terminate the process, so it is carried
      // to the caller.
      failed = std::current_exception();
    }
    lock.lock();
    digest_ = digest;
    failure_ = failed;
    pieces_ = nullptr;
    job_ = Job::kDone;
    changed_.notify_all();
  }
}

}  // namespace quillmere
