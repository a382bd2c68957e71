// Application transaction handles: the bookkeeping between a `TransactionEntry` and its owner (a
// database or an explicit connection) that the transaction exports and the statement-inspection
// exports on a transaction share.
//
// Invariant: while a transaction entry is in state 0 (active) its owner's active transaction is
// that handle; whenever the state leaves 0 or the handle is released, the owner's active
// transaction is cleared in the same step, under the owner's entry lock. An owner therefore has
// at most one active transaction, and its own operations are refused only while one is active.
//
// Locks: the caller holds the transaction's entry lock; the owner's entry lock is taken beneath
// it (transaction, then connection, then database), never the other way round. The SDK calls run
// under both.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "application_abi/errors.hpp"
#include "application_abi/handles.hpp"
#include "application_sdk/connection.hpp"
#include "application_sdk/database.hpp"

namespace quillmere::application_abi {

inline constexpr std::uint8_t kTransactionActive = 0;
inline constexpr std::uint8_t kTransactionCommitted = 1;
inline constexpr std::uint8_t kTransactionRolledBack = 2;
inline constexpr std::uint8_t kTransactionEnded = 3;

// The entry lock of a transaction's owner, with the owner's SDK object.
class LockedOwner {
 public:
  // Takes the owner's entry lock ("database lock is poisoned" or "connection lock is poisoned").
  static AbiResult<LockedOwner> lock(const TransactionOwner& owner);

  // "database" or "connection".
  std::string_view name() const;
  std::optional<std::uint64_t>& transaction();
  bool released() const;
  bool closed() const;

  // Runs `call` on the owner's SDK object (a `Database&` or a `Connection&`).
  template <typename Call>
  decltype(auto) sdk(Call&& call) {
    return std::visit(
        [&](auto& lock) -> decltype(auto) { return call(sdk_object(*lock)); }, lock_);
  }

  // Unlocks early; the owner must not be used afterwards.
  void release();

 private:
  using DatabaseLock = Guarded<DatabaseEntry>::Lock;
  using ConnectionLock = Guarded<ConnectionEntry>::Lock;
  explicit LockedOwner(std::variant<DatabaseLock, ConnectionLock> lock) : lock_(std::move(lock)) {}

  static application_sdk::Database& sdk_object(DatabaseEntry& entry) { return *entry.database; }
  static application_sdk::Connection& sdk_object(ConnectionEntry& entry) {
    return *entry.connection;
  }

  std::variant<DatabaseLock, ConnectionLock> lock_;
};

// "{owner} transaction ownership disagrees" unless the owner's active transaction is `handle`.
AbiStatus check_ownership(LockedOwner& owner, std::uint64_t handle);

// Moves the entry out of state 0 and clears the owner's active transaction.
void end_transaction(TransactionEntry& entry, LockedOwner& owner, std::uint64_t handle,
                     std::uint8_t state);

// Whether the transaction is still active: a released entry fails ("transaction is released",
// "Pass a live transaction handle."); a state other than 0 answers false; otherwise, under the
// owner's entry lock, the ownership check and then the SDK's answer, a false answer ending the
// entry (state 3). The owner's lock is released again before returning.
AbiResult<bool> transaction_active(std::uint64_t handle, TransactionEntry& entry);

// An answer's error passes through and true passes; false ends the entry (state 3) and fails with
// "SQLite has ended the transaction". The caller holds the owner's lock.
AbiStatus require_transaction_active(AbiResult<bool> answer, TransactionEntry& entry,
                                     LockedOwner& owner, std::uint64_t handle);

// "SQLite has ended the transaction" (invalid_state).
QuillmereError sqlite_ended_transaction();

// After an operation inside the transaction: asks the SDK again and ends the entry (state 3)
// when SQLite has left the transaction. The answer's error is dropped: the operation's own result
// is what the caller reports.
void follow_up(TransactionEntry& entry, LockedOwner& owner, std::uint64_t handle);

// The result of an operation inside a transaction: its own value or error, whatever the
// follow-up answer said.
template <typename T>
AbiResult<T> transaction_result(application_sdk::SdkResult<T> operation) {
  if (!operation) return failed(std::move(operation).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*operation);
  }
}

// The end of a transaction by COMMIT (success state 1) or ROLLBACK (2), settled from the
// statement's result and the follow-up answer:
//   succeeded, SQLite outside or the answer failed -> the success state, success;
//   succeeded, SQLite still inside                 -> stays active, an internal failure;
//   failed, SQLite outside                         -> state 3, the statement's error;
//   failed, otherwise                              -> stays active, the statement's error.
AbiStatus end_transaction_result(application_sdk::SdkResult<void> statement,
                                 const application_sdk::SdkResult<bool>& answer,
                                 std::uint8_t success_state, TransactionEntry& entry,
                                 LockedOwner& owner, std::uint64_t handle);

// Ends an active transaction by rollback, as the rollback and release exports do: a released
// entry fails; states 2 and 3 succeed without a statement; state 1 fails ("transaction was
// already committed"); state 0 asks SQLite first and, when it still holds the transaction, runs
// ROLLBACK and settles by the end table. The caller holds the transaction's entry lock.
AbiStatus rollback_transaction(std::uint64_t handle, TransactionEntry& entry);

}  // namespace quillmere::application_abi
