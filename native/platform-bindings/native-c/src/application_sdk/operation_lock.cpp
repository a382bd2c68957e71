/*
 * Brackets each SQL operation with a lock that remembers a failed one, and brings the connection
 * into a usable state before new SQL runs. The guard carries the lock's ownership from `lock` to
 * its destructor, where an escaping exception is noticed. The two preparation steps share a
 * pattern: test an atomic flag, do the work, and clear the flag only on success, so a failure is
 * retried by the next operation.
 */
#include "application_sdk/operation_lock.hpp"

#include <utility>

namespace quillmere::application_sdk {

OperationLock::Guard::Guard(OperationLock& lock)
    : lock_(&lock), exceptions_in_flight_(std::uncaught_exceptions()) {}

// Emptying the source leaves exactly one guard that unlocks; the count travels along, so the
// comparison still starts from the moment of locking.
OperationLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      exceptions_in_flight_(other.exceptions_in_flight_) {}

OperationLock::Guard::~Guard() {
  if (lock_ == nullptr) return;
  // Taken during unwinding with a count of 1 and released at 1, the lock stays usable; a rise from
  // 0 to 1 poisons it. The mark is written before the unlock because the mutex guards it.
  if (std::uncaught_exceptions() > exceptions_in_flight_) lock_->poisoned_ = true;
  lock_->mutex_.unlock();
}

SdkResult<OperationLock::Guard> OperationLock::lock() {
  mutex_.lock();
  if (poisoned_) {
    mutex_.unlock();
    return std::unexpected(sdk_error("quillmere operation lock is poisoned", code::kInternalFailure,
                                     remedy::kReportFailure, ErrorCategory::Internal));
  }
  return Guard(*this);
}

SdkResult<void> settle_owner(integrator::SqlOwner& owner, std::atomic<bool>& unsettled) {
  if (!unsettled.load()) return {};
  auto in_transaction = owner.in_transaction_raw();
  if (!in_transaction) return std::unexpected(translate(std::move(in_transaction).error()));
  if (*in_transaction) {
    auto rolled_back = owner.execute_raw("ROLLBACK", integrator::Bindings::positional());
    if (!rolled_back) return std::unexpected(translate(std::move(rolled_back).error()));
  }
  unsettled.store(false);
  return {};
}

SdkResult<void> configure_pending_timeout(integrator::SqlOwner& owner,
                                          PendingBusyTimeout& pending) {
  if (!pending.pending_.load(std::memory_order_acquire)) return {};
  std::lock_guard guard(pending.mutex_);
  // Another operation may have applied the value while this one waited for the mutex. Relaxed
  // order is enough here, since the mutex already orders the two.
  if (!pending.pending_.load(std::memory_order_relaxed)) return {};
  if (auto applied = owner.initialize_busy_timeout_raw(pending.milliseconds_); !applied) {
    return std::unexpected(translate(std::move(applied).error()));
  }
  pending.pending_.store(false, std::memory_order_release);
  return {};
}

}  // namespace quillmere::application_sdk
