// A mutex that remembers being released while an exception unwound through its holder. The
// state it guarded may be half-changed, so every later lock attempt reports "{} lock is
// poisoned" instead of handing that state out.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace quillmere {

class PoisonableMutex {
 public:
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
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    // The mutex this guard holds, for condition-variable waits (std::condition_variable_any).
    std::mutex& native() { return owner_->mutex_; }
    // Whether another holder poisoned the lock while this one waited on a condition variable.
    bool poisoned() const { return owner_->poisoned_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_at_entry_;
  };

  // For a lock whose data stays sound whatever a holder left behind (a flag that is only ever
  // set, say): the guard, poisoned or not.
  Guard lock_even_if_poisoned() {
    mutex_.lock();
    return Guard(this);
  }

  // `what` names the lock in the error: "{what} lock is poisoned".
  Result<Guard> lock(std::string_view what) {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return fail(ErrorKind::InternalFailure, "{} lock is poisoned", what);
    }
    return Guard(this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
};

}  // namespace quillmere
