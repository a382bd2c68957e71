/*
 * Keeps a transaction entry's recorded state in step with what SQLite reports, asking through the
 * owner's SDK object and clearing the owner's active handle once the transaction is over.
 * LockedOwner holds either kind of owner lock in one variant, so the rest is written once for
 * databases and connections. transaction_active and rollback_transaction take that lock
 * themselves; functions that receive a LockedOwner rely on the caller already holding it. The
 * entry's state is written here by end_transaction alone, and a failed question to SQLite by
 * itself leaves the state as it was.
 */
#include "application_abi/transactions.hpp"

#include <string>

namespace quillmere::application_abi {

AbiResult<LockedOwner> LockedOwner::lock(const TransactionOwner& owner) {
  return std::visit(
      [](const auto& shared) -> AbiResult<LockedOwner> {
        using Entry = std::decay_t<decltype(*shared)>;
        // The pointed-to type picks the lock label at compile time; whatever is not a guarded
        // database entry gets the connection label.
        constexpr bool is_database = std::is_same_v<Entry, Guarded<DatabaseEntry>>;
        auto locked = shared->lock(is_database ? kDatabaseLock : kConnectionLock);
        if (!locked) return failed(std::move(locked).error());
        // The held lock moves into the result, so the owner's entry stays locked until that
        // LockedOwner is destroyed or release() is called.
        return LockedOwner(std::variant<DatabaseLock, ConnectionLock>(std::move(*locked)));
      },
      owner);
}

std::string_view LockedOwner::name() const {
  return std::holds_alternative<DatabaseLock>(lock_) ? "database" : "connection";
}

// The reference points into the locked entry itself, so a reset or assignment through it changes
// the owner. It must not be used once the lock is gone.
std::optional<std::uint64_t>& LockedOwner::transaction() {
  return std::visit([](auto& lock) -> std::optional<std::uint64_t>& { return lock->transaction; },
                    lock_);
}

bool LockedOwner::released() const {
  return std::visit([](const auto& lock) { return lock->released; }, lock_);
}

bool LockedOwner::closed() const {
  return std::visit([](const auto& lock) { return lock->closed; }, lock_);
}

void LockedOwner::release() {
  std::visit([](auto& lock) { lock.release(); }, lock_);
}

// An empty optional never equals a value, so an owner without an active transaction fails too:
// with handle 7, an owner holding 7 passes, while one holding 9 or nothing fails.
AbiStatus check_ownership(LockedOwner& owner, std::uint64_t handle) {
  if (owner.transaction() == handle) return {};
  return failed(internal_failure(std::string(owner.name()) + " transaction ownership disagrees"));
}

void end_transaction(TransactionEntry& entry, LockedOwner& owner, std::uint64_t handle,
                     std::uint8_t state) {
  entry.state = state;
  // The state changes regardless, but the owner is cleared only if it still names this handle, so
  // another transaction's registration survives.
  if (owner.transaction() == handle) owner.transaction().reset();
}

QuillmereError sqlite_ended_transaction() {
  return caller("SQLite has ended the transaction", "Begin a new transaction and retry.");
}

AbiResult<bool> transaction_active(std::uint64_t handle, TransactionEntry& entry) {
  if (entry.released) {
    return failed(invalid_argument("transaction is released", "Pass a live transaction handle."));
  }
  // Finished entries are answered from the recorded state, without locking the owner or asking
  // SQLite.
  if (entry.state != kTransactionActive) return false;
  auto owner = LockedOwner::lock(entry.owner);
  if (!owner) return failed(std::move(owner).error());
  if (auto owned = check_ownership(*owner, handle); !owned) return failed(std::move(owned).error());
  auto answer = owner->sdk([](auto& sdk) { return sdk.application_transaction_active(); });
  if (!answer) return failed(std::move(answer).error());
  if (!*answer) end_transaction(entry, *owner, handle, kTransactionEnded);
  return *answer;
}

AbiStatus require_transaction_active(AbiResult<bool> answer, TransactionEntry& entry,
                                     LockedOwner& owner, std::uint64_t handle) {
  if (!answer) return failed(std::move(answer).error());
  if (*answer) return {};
  end_transaction(entry, owner, handle, kTransactionEnded);
  return failed(sqlite_ended_transaction());
}

void follow_up(TransactionEntry& entry, LockedOwner& owner, std::uint64_t handle) {
  auto answer = owner.sdk([](auto& sdk) { return sdk.application_transaction_active(); });
  // An error and a true answer both leave the entry active; only a definite "no" ends it.
  if (answer && !*answer) end_transaction(entry, owner, handle, kTransactionEnded);
}

AbiStatus end_transaction_result(application_sdk::SdkResult<void> statement,
                                 const application_sdk::SdkResult<bool>& answer,
                                 std::uint8_t success_state, TransactionEntry& entry,
                                 LockedOwner& owner, std::uint64_t handle) {
  // Both flags are false when the question failed. That third case is why a failed statement with
  // no usable answer leaves the entry active instead of guessing.
  const bool still_inside = answer && *answer;
  const bool left = answer && !*answer;
  if (statement) {
    if (still_inside) {
      return failed(internal_failure("SQLite transaction remained active after a successful end"));
    }
    // Also when the follow-up question failed: the statement ran, so the transaction is over.
    end_transaction(entry, owner, handle, success_state);
    return {};
  }
  if (left) end_transaction(entry, owner, handle, kTransactionEnded);
  return failed(std::move(statement).error());
}

AbiStatus rollback_transaction(std::uint64_t handle, TransactionEntry& entry) {
  if (entry.released) {
    return failed(invalid_argument("transaction is released", remedy::kPassLiveHandle));
  }
  // Repeating a rollback is harmless: these states return before the owner is locked.
  if (entry.state == kTransactionRolledBack || entry.state == kTransactionEnded) return {};
  if (entry.state == kTransactionCommitted) {
    return failed(caller("transaction was already committed",
                         "Begin a new transaction instead of rolling back this one."));
  }
  auto owner = LockedOwner::lock(entry.owner);
  if (!owner) return failed(std::move(owner).error());
  if (auto owned = check_ownership(*owner, handle); !owned) return owned;
  auto active = owner->sdk([](auto& sdk) { return sdk.application_transaction_active(); });
  if (!active) return failed(std::move(active).error());
  // SQLite can roll back by itself after some errors, and a ROLLBACK outside a transaction is an
  // error, so this case succeeds without running one and records state 3, not 2.
  if (!*active) {
    end_transaction(entry, *owner, handle, kTransactionEnded);
    return {};
  }
  auto statement = owner->sdk([](auto& sdk) { return sdk.application_transaction_rollback(); });
  // Asked after the statement and even when it failed, because the outcome depends on where SQLite
  // stands now, not on the earlier answer.
  auto answer = owner->sdk([](auto& sdk) { return sdk.application_transaction_active(); });
  return end_transaction_result(std::move(statement), answer, kTransactionRolledBack, entry,
                                *owner, handle);
}

}  // namespace quillmere::application_abi
