// A mutex that remembers being released while an exception unwound through its holder. The
// state it guarded may be half-changed, so every later lock attempt reports "{} lock is
// poisoned" instead of handing that state out.
//
// It also records which thread holds it (the process-unique identity of platform_thread), so a
// thread can ask whether it already holds the lock, and a try-lock by the holder itself is refused
// deterministically instead of being undefined as it is for std::mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "platform_thread.hpp"

namespace quillmere {

class PoisonableMutex {
 public:
  // The lock as std::condition_variable_any waits on it: it keeps the holder's identity right
  // across the wait.
  class Waitable {
   public:
    void lock() {
      owner_->mutex_.lock();
      owner_->holder_.store(current_thread_identity(), std::memory_order_relaxed);
    }
    void unlock() {
      owner_->holder_.store(0, std::memory_order_relaxed);
      owner_->mutex_.unlock();
    }

   private:
    friend class PoisonableMutex;
    explicit Waitable(PoisonableMutex* owner) : owner_(owner) {}
    PoisonableMutex* owner_;
  };

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    // Unlocks early; the guard is then empty.
    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
      owner_->waitable_.unlock();
      owner_ = nullptr;
    }

    // The lock this guard holds, for condition-variable waits (std::condition_variable_any).
    Waitable& native() { return owner_->waitable_; }
    // Whether another holder poisoned the lock while this one waited on a condition variable.
    bool poisoned() const { return owner_->poisoned_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_at_entry_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // For a lock whose data stays sound whatever a holder left behind (a flag that is only ever
  // set, say): the guard, poisoned or not.
  Guard lock_even_if_poisoned() {
    waitable_.lock();
    return Guard(this);
  }

  // `what` names the lock in the error: "{what} lock is poisoned".
  Result<Guard> lock(std::string_view what) {
    waitable_.lock();
    if (poisoned_) {
      waitable_.unlock();
      return fail(ErrorKind::InternalFailure, "{} lock is poisoned", what);
    }
    return Guard(this);
  }

  // Takes the lock only if that needs no wait: nothing when another thread holds it, and nothing
  // when the calling thread holds it itself. A poisoned lock fails as `lock` does.
  Result<std::optional<Guard>> try_lock(std::string_view what) {
    if (held_by_current_thread() || !mutex_.try_lock()) return std::optional<Guard>();
    holder_.store(current_thread_identity(), std::memory_order_relaxed);
    if (poisoned_) {
      waitable_.unlock();
      return fail(ErrorKind::InternalFailure, "{} lock is poisoned", what);
    }
    return std::optional<Guard>(Guard(this));
  }

  // Whether the calling thread holds the lock. Only the holder writes its identity, so no other
  // thread can read its own identity here.
  bool held_by_current_thread() const {
    return holder_.load(std::memory_order_relaxed) == current_thread_identity();
  }

 private:
  std::mutex mutex_;
  Waitable waitable_{this};
  std::atomic<std::uint64_t> holder_{0};  // the holder's identity; 0 while free
  bool poisoned_ = false;                 // written and read only under mutex_
};

}  // namespace quillmere
