// What every application object that runs SQL does before an operation: it takes its operation
// lock, and an object that owns an SQL connection then settles a transaction the application
// abandoned and gives SQLite a busy timeout that is still pending from the open.
//
// Order: an object's operation lock before its pending busy timeout's lock; the runtime's own
// locks beneath both. Nothing here waits for anything but these two locks and the runtime calls
// it makes. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "application_sdk/integrator/sql_owner.hpp"
#include "application_sdk/quillmere_error.hpp"

namespace quillmere::application_sdk {

// Serialises the operations of one object. An exception that leaves an operation while the lock
// is held may have left the object half changed, so it poisons the lock for good: every later
// operation on that object is refused, while other objects carry on.
class OperationLock {
 public:
  class Guard {
   public:
    ~Guard();
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    friend class OperationLock;
    explicit Guard(OperationLock& lock);

    OperationLock* lock_;
    // Exceptions already in flight when the lock was taken; more at release means one is
    // leaving the operation.
    int exceptions_in_flight_;
  };

  OperationLock() = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Waits for the lock. A poisoned lock is released at once and refused with "quillmere operation
  // lock is poisoned" (`internal_failure`, category 3).
  SdkResult<Guard> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

inline SdkResult<OperationLock::Guard> lock_operation(OperationLock& lock) { return lock.lock(); }

// The busy timeout still to be given to an object's SQL connection: pending from the object's
// making until the runtime accepted it, then settled for good. An operation that finds it settled
// skips the lock, which only keeps two operations from giving it twice.
class PendingBusyTimeout {
 public:
  explicit PendingBusyTimeout(std::optional<std::uint64_t> milliseconds)
      : milliseconds_(milliseconds.value_or(0)), pending_(milliseconds.has_value()) {}

 private:
  friend SdkResult<void> configure_pending_timeout(integrator::SqlOwner& owner,
                                                   PendingBusyTimeout& pending);
  std::mutex mutex_;
  const std::uint64_t milliseconds_;
  std::atomic<bool> pending_;  // cleared under mutex_, once the runtime accepted the value
};

// Rolls back what SQLite still holds of an abandoned application transaction. With `unsettled`
// clear nothing is asked; otherwise SQLite is asked whether it is inside a transaction, "ROLLBACK"
// runs when it is, and the mark is cleared. A failure is translated and keeps the mark, so the
// next operation settles again. The caller holds the object's operation lock.
SdkResult<void> settle_owner(integrator::SqlOwner& owner, std::atomic<bool>& unsettled);

// Gives a pending busy timeout to the owner's connection and clears it; a refusal is translated
// and keeps the value for the next operation. Without a pending value nothing is called.
SdkResult<void> configure_pending_timeout(integrator::SqlOwner& owner, PendingBusyTimeout& pending);

}  // namespace quillmere::application_sdk
