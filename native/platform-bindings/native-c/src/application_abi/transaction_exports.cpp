// The transaction exports: begin on a database or an explicit connection, execute and query
// through the handle, commit, rollback, state and release. Every call on a handle holds the
// transaction's entry lock throughout and takes its owner's entry lock beneath it; a begin holds
// the owner's lock and registers the handle beneath it (transaction registry last).
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/parsers.hpp"
#include "application_abi/sql_outputs.hpp"
#include "application_abi/transactions.hpp"
#include "application_sdk/application_transactions.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;
namespace sdk = quillmere::application_sdk;

namespace {

constexpr std::string_view kFinishedOrReleased = "transaction is already finished or released";
constexpr std::string_view kBeginNewTransaction = "Begin a new transaction and retry.";

// Begins on an owner entry of either kind: the released, closed and active-transaction checks
// under its lock, the SDK's begin, then the registration and the owner's mark.
template <typename Entry>
abi::AbiStatus begin_on(const std::shared_ptr<abi::Guarded<Entry>>& shared, std::string_view kind,
                        sdk::TransactionMode mode, std::uint64_t* transaction) {
  // Held until the function returns, so a second begin on the same owner cannot pass the checks
  // between this one's SDK begin and its mark on the entry.
  auto entry = shared->lock(kind);
  if (!entry) return abi::failed(std::move(entry).error());
  if (auto live = abi::ensure_not_released((*entry)->released, kind); !live) return live;
  if (auto open = abi::ensure_not_closed((*entry)->closed, kind); !open) return open;
  // An owner has at most one transaction at a time: a handle still recorded here refuses the
  // begin.
  if (auto free = abi::ensure_no_transaction((*entry)->transaction, kind); !free) return free;
  // Picks the database or the connection by entry type. The result is a reference into the locked
  // entry and is used only while `entry` is held.
  auto& object = [&]() -> auto& {
    if constexpr (std::is_same_v<Entry, abi::DatabaseEntry>) {
      return *(*entry)->database;
    } else {
      return *(*entry)->connection;
    }
  }();
  // SQLite begins before the handle exists, so a begin that fails here leaves nothing to
  // unregister.
  if (auto begun = object.application_transaction_begin(mode); !begun) {
    return abi::failed(std::move(begun).error());
  }
  // The registered entry carries its owner, which is how later calls on the handle get from the
  // transaction back to the database or connection to lock.
  auto handle = abi::insert_transaction(abi::TransactionOwner(shared));
  if (!handle) {
    // No handle can end it, so nothing may stay open on the owner. Should the rollback fail too,
    // the owner's next operation rolls back first: its statements must not run inside a
    // transaction nobody can commit.
    if (!object.application_transaction_rollback()) {
      (void)object.application_transaction_unsettled();
    }
    return abi::failed(std::move(handle).error());
  }
  (*entry)->transaction = *handle;
  *transaction = *handle;
  // The owner's entry and the host's output now hold the same number. Release later compares the
  // two before it clears the owner's mark.
  return {};
}

// The host's modes 1 to 3 become the enum values 0 to 2, so mode 2 gives 1. The range is tested
// first because subtracting 1 from an unsigned 0 would wrap to the largest value; 0 and 4 are both
// refused.
abi::AbiResult<sdk::TransactionMode> begin_mode(std::uint32_t mode) {
  if (mode >= 1 && mode <= 3) return static_cast<sdk::TransactionMode>(mode - 1);
  return abi::failed(abi::invalid_argument(
      "transaction mode is invalid", "Use deferred, immediate, or exclusive transaction mode."));
}

// Writing 0 first means that a begin that fails later leaves no stale number that could be taken
// for a transaction.
abi::AbiStatus prepare_transaction_output(std::uint64_t* transaction) {
  if (transaction == nullptr) {
    return abi::failed(abi::invalid_argument("transaction output is null",
                                             "Pass a writable transaction output and retry."));
  }
  *transaction = 0;
  return {};
}

// Either owner's begin: the output and the mode are checked before the owner is looked up.
template <typename Shared>
abi::AbiStatus begin_body(abi::AbiResult<Shared> (*lookup)(std::uint64_t), std::uint64_t owner,
                          std::string_view kind, std::uint32_t mode, std::uint64_t* transaction) {
  // With several bad arguments the first in this order is reported: the output, the mode, the
  // owner's handle. `lookup` and `kind` must belong to the same sort of owner, because `kind`
  // names the lock and the refusals.
  if (auto prepared = prepare_transaction_output(transaction); !prepared) return prepared;
  auto selected = begin_mode(mode);
  if (!selected) return abi::failed(std::move(selected).error());
  auto shared = lookup(owner);
  if (!shared) return abi::failed(std::move(shared).error());
  return begin_on(*shared, kind, *selected, transaction);
}

// The finished check and the ownership check every statement of the transaction passes first;
// the owner comes back locked.
abi::AbiResult<abi::LockedOwner> owner_of_active(std::uint64_t handle,
                                                 abi::TransactionEntry& entry) {
  // Looks only at what the entry has recorded; SQLite is not asked here. A transaction that SQLite
  // ended by itself can still pass, which is why callers ask SQLite as well.
  if (entry.released || entry.state != abi::kTransactionActive) {
    return abi::failed(abi::caller(std::string(kFinishedOrReleased), kBeginNewTransaction));
  }
  auto owner = abi::LockedOwner::lock(entry.owner);
  if (!owner) return abi::failed(std::move(owner).error());
  // The entry alone is not enough: the locked owner is also checked against this handle, so that a
  // statement does not run on an owner that no longer counts this transaction as its own.
  if (auto owned = abi::check_ownership(*owner, handle); !owned) {
    return abi::failed(std::move(owned).error());
  }
  // The lock moves out with the result. The caller keeps it through its statement, so the checks
  // above still hold while the statement runs.
  return owner;
}

// Runs `operation(sdk_object)` on the locked owner between SQLite's answer before and the
// follow-up answer after; the operation's own result is the result.
template <typename Operation>
auto between_state_questions(std::uint64_t handle, abi::TransactionEntry& entry,
                             abi::LockedOwner& owner, Operation&& operation)
    -> abi::AbiResult<typename std::invoke_result_t<Operation, sdk::Database&>::value_type> {
  // SQLite can roll a transaction back by itself after certain errors, such as a full disk. A
  // statement sent after that would run outside any transaction and commit on its own, so SQLite
  // is asked before the operation.
  auto active = owner.sdk([](auto& object) { return object.application_transaction_active(); });
  if (auto required = abi::require_transaction_active(std::move(active), entry, owner, handle);
      !required) {
    return abi::failed(std::move(required).error());
  }
  auto result = owner.sdk(operation);
  // Runs after a failed operation too, since the failing statement may be the very one that made
  // SQLite end the transaction.
  abi::follow_up(entry, owner, handle);
  return abi::transaction_result(std::move(result));
}

// Runs `operation(sdk_object)` inside an active transaction: the finished check, the ownership
// check and SQLite's answer before, the follow-up answer after.
template <typename Operation>
auto within_transaction(std::uint64_t handle, abi::TransactionEntry& entry, Operation&& operation)
    -> abi::AbiResult<typename std::invoke_result_t<Operation, sdk::Database&>::value_type> {
  // `owner` stays alive until the return, so one hold of the owner's lock covers the checks, the
  // operation and the follow-up.
  auto owner = owner_of_active(handle, entry);
  if (!owner) return abi::failed(std::move(owner).error());
  return between_state_questions(handle, entry, *owner, operation);
}

// An execute inside an active transaction. Where the SDK takes the statement and both state
// questions in one trip to the owner, their answers settle the entry as `within_transaction`'s
// would; when the trip failed the follow-up is asked on its own.
abi::AbiResult<sdk::ExecuteResult> execute_within_transaction(
    std::uint64_t handle, abi::TransactionEntry& entry, std::string_view sql,
    const sdk::integrator::Bindings& bindings) {
  auto owner = owner_of_active(handle, entry);
  if (!owner) return abi::failed(std::move(owner).error());
  // Asks the SDK to run the statement and answer both state questions in one call, instead of the
  // three calls that `between_state_questions` makes.
  auto execution = owner->sdk([&](auto& object) {
    return object.application_transaction_execute_in_one_trip(sql, bindings);
  });
  // An empty answer has to mean that the statement did not run, because this path runs it from the
  // start. The owner is already locked and checked, so only the questions and the statement are
  // left to do.
  if (!execution) {
    return between_state_questions(handle, entry, *owner, [&](auto& object) {
      return object.application_transaction_execute(sql, bindings);
    });
  }
  // Passing false stands in for SQLite's answer, so the entry is settled and the error made by the
  // same function as on the other path. The error is taken without a test, which relies on false
  // being refused.
  if (execution->ended_before) {
    auto ended = abi::require_transaction_active(false, entry, *owner, handle);
    return abi::failed(std::move(ended).error());
  }
  // `inside_after` has three cases. No value means the question went unanswered, so it is asked
  // now; a value of false means the statement ended the transaction, which is recorded; a value of
  // true needs nothing more.
  if (!execution->inside_after) {
    abi::follow_up(entry, *owner, handle);
  } else if (!*execution->inside_after) {
    abi::end_transaction(entry, *owner, handle, abi::kTransactionEnded);
  }
  // The statement's own result is returned even when it ended the transaction; the end is on
  // record for the next call.
  return abi::transaction_result(std::move(execution->result));
}

// `shared` is declared before `entry` and so destroyed after it. The lock is let go while this
// function still holds its reference to the entry, also when release has just erased the handle
// from the registry.
template <typename Body>
abi::AbiStatus on_transaction(std::uint64_t handle, Body&& body) {
  auto shared = abi::lookup_transaction(handle);
  if (!shared) return abi::failed(std::move(shared).error());
  auto entry = (*shared)->lock(abi::kTransactionLock);
  if (!entry) return abi::failed(std::move(entry).error());
  return body(**entry);
}

// Used by commit and release, which treat a released handle differently from a finished
// transaction; `owner_of_active` gives one message for both.
abi::AbiStatus transaction_released_live(const abi::TransactionEntry& entry) {
  if (!entry.released) return {};
  return abi::failed(abi::invalid_argument("transaction is released", abi::remedy::kPassLiveHandle));
}

abi::AbiStatus transaction_query_body(std::uint64_t transaction, const std::uint8_t* sql,
                                      std::uint64_t sql_len, const QuillmereBindingsV1* bindings,
                                      std::uint32_t engine, std::uint64_t* rows) {
  // Sets `*rows` to 0 and checks all arguments before the handle is looked up, so malformed input
  // is refused without waiting for the transaction's lock.
  auto request = abi::parse_query(rows, engine, sql, sql_len, bindings);
  if (!request) return abi::failed(std::move(request).error());
  return on_transaction(transaction, [&](abi::TransactionEntry& entry) -> abi::AbiStatus {
    auto result = within_transaction(transaction, entry, [&](auto& object) {
      return object.application_transaction_query(request->statement.sql,
                                                  request->statement.bindings, request->engine);
    });
    // The owner's lock was given up when `within_transaction` returned; only the transaction's
    // lock is held from here on.
    if (!result) return abi::failed(std::move(result).error());
    // Registered while the transaction's entry lock is still held.
    auto handle = abi::register_rows(std::move(*result));
    // The query has already run by now. A failed registration loses its rows and leaves `*rows` at
    // 0.
    if (!handle) return abi::failed(std::move(handle).error());
    *rows = *handle;
    return {};
  });
}

}  // namespace

extern "C" {

QUILLMERE_API std::uint32_t quillmere_database_transaction_begin_v1(std::uint64_t database,
                                                                   std::uint32_t mode,
                                                                   std::uint64_t* transaction,
                                                                   QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return begin_body(&abi::lookup_database, database, abi::kDatabaseLock, mode, transaction);
  });
}

QUILLMERE_API std::uint32_t quillmere_connection_transaction_begin_v1(std::uint64_t connection,
                                                                     std::uint32_t mode,
                                                                     std::uint64_t* transaction,
                                                                     QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return begin_body(&abi::lookup_connection, connection, abi::kConnectionLock, mode, transaction);
  });
}

QUILLMERE_API std::uint32_t quillmere_transaction_execute_v1(
    std::uint64_t transaction, const std::uint8_t* sql, std::uint64_t sql_len,
    const QuillmereBindingsV1* bindings, QuillmereExecuteResultV1* result,
    std::uint32_t result_size, QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    // The output record is emptied before the statement is parsed, so a parse error or an unknown
    // handle also leaves it with its size and zeros.
    if (auto prepared = abi::prepare_execute_result(result, result_size); !prepared) return prepared;
    auto statement = abi::parse_statement(sql, sql_len, bindings);
    if (!statement) return abi::failed(std::move(statement).error());
    return on_transaction(transaction, [&](abi::TransactionEntry& entry) -> abi::AbiStatus {
      auto executed =
          execute_within_transaction(transaction, entry, statement->sql, statement->bindings);
      if (!executed) return abi::failed(std::move(executed).error());
      // Reached only after a successful execute; a failed one leaves the emptied record as it is.
      abi::write_execute_result(*result, *executed);
      return {};
    });
  });
}

QUILLMERE_API std::uint32_t quillmere_transaction_query_with_engine_v1(
    std::uint64_t transaction, const std::uint8_t* sql, std::uint64_t sql_len,
    const QuillmereBindingsV1* bindings, std::uint32_t engine, std::uint64_t* rows,
    QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return transaction_query_body(transaction, sql, sql_len, bindings, engine, rows);
  });
}

// The same body with the engine fixed to SQLite, for hosts that do not choose one.
QUILLMERE_API std::uint32_t quillmere_transaction_query_v1(std::uint64_t transaction,
                                                          const std::uint8_t* sql,
                                                          std::uint64_t sql_len,
                                                          const QuillmereBindingsV1* bindings,
                                                          std::uint64_t* rows,
                                                          QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return transaction_query_body(transaction, sql, sql_len, bindings, QUILLMERE_QUERY_SQLITE_V1,
                                  rows);
  });
}

QUILLMERE_API std::uint32_t quillmere_transaction_commit_v1(std::uint64_t transaction,
                                                           QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return on_transaction(transaction, [&](abi::TransactionEntry& entry) -> abi::AbiStatus {
      if (auto live = transaction_released_live(entry); !live) return live;
      // Committing again after a successful commit succeeds without touching the owner, so a host
      // may repeat the call when it missed the first answer.
      if (entry.state == abi::kTransactionCommitted) return {};
      // A transaction that ended in any other way is refused, so a repeated commit cannot report
      // success for changes that were rolled back.
      if (entry.state != abi::kTransactionActive) {
        return abi::failed(
            abi::caller("transaction has already ended without a successful commit",
                        "Begin a new transaction instead of committing this one."));
      }
      // The owner is locked once for the whole commit: the question before, the commit itself and
      // the question after all run without another call on that owner in between.
      auto owner = abi::LockedOwner::lock(entry.owner);
      if (!owner) return abi::failed(std::move(owner).error());
      if (auto owned = abi::check_ownership(*owner, transaction); !owned) return owned;
      auto active =
          owner->sdk([](auto& object) { return object.application_transaction_active(); });
      // If SQLite no longer has the transaction open, the commit is not attempted and this refusal
      // is the export's result.
      if (auto required =
              abi::require_transaction_active(std::move(active), entry, *owner, transaction);
          !required) {
        return required;
      }
      // The outcome is kept and not returned at once, because a failed COMMIT does not settle the
      // matter: SQLite can refuse it as busy and leave the transaction open.
      auto statement =
          owner->sdk([](auto& object) { return object.application_transaction_commit(); });
      // Asked whether or not the commit succeeded, so that the entry is settled from both the
      // commit's outcome and SQLite's state after it.
      auto answer =
          owner->sdk([](auto& object) { return object.application_transaction_active(); });
      return abi::end_transaction_result(std::move(statement), answer,
                                         abi::kTransactionCommitted, entry, *owner, transaction);
    });
  });
}

QUILLMERE_API std::uint32_t quillmere_transaction_rollback_v1(std::uint64_t transaction,
                                                             QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    // Checks nothing about the entry itself; `rollback_transaction` gets the handle and the locked
    // entry and gives the export's status. Release uses the same function.
    return on_transaction(transaction, [&](abi::TransactionEntry& entry) {
      return abi::rollback_transaction(transaction, entry);
    });
  });
}

QUILLMERE_API std::uint32_t quillmere_transaction_state_v1(std::uint64_t transaction,
                                                          std::uint32_t* state,
                                                          QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    if (state == nullptr) {
      return abi::failed(abi::invalid_argument("transaction state output is null",
                                               "Pass a writable transaction state output."));
    }
    *state = 0;
    // The state is 1 for an active transaction and 0 for an ended one. A failed call leaves 0 as
    // well, so the status has to be read before the state.
    return on_transaction(transaction, [&](abi::TransactionEntry& entry) -> abi::AbiStatus {
      auto active = abi::transaction_active(transaction, entry);
      if (!active) return abi::failed(std::move(active).error());
      *state = *active ? 1 : 0;
      return {};
    });
  });
}

QUILLMERE_API std::uint32_t quillmere_transaction_release_v1(std::uint64_t transaction,
                                                            QuillmereErrorV1* error) {
  return abi::run_object_export(error, [&]() -> abi::AbiStatus {
    return on_transaction(transaction, [&](abi::TransactionEntry& entry) -> abi::AbiStatus {
      // A second release that was already waiting for the entry's lock arrives here after the
      // first one finished and is refused.
      if (auto live = transaction_released_live(entry); !live) return live;
      // Starts out as success, so releasing a transaction that has already ended reports no error.
      abi::AbiStatus rolled_back;
      if (entry.state == abi::kTransactionActive) {
        // A failed rollback is kept instead of returned, since the handle must still be taken
        // apart below.
        rolled_back = abi::rollback_transaction(transaction, entry);
      }
      {
        // Locked only after the rollback, which is given the entry and no locked owner. The
        // surrounding block ends this lock before the registry is locked.
        auto owner = abi::LockedOwner::lock(entry.owner);
        if (!owner) return abi::failed(std::move(owner).error());
        // The state is read again because the rollback may have changed it; still active here
        // means that the rollback did not end the transaction.
        if (entry.state == abi::kTransactionActive) {
          // SQLite may still hold what the rollback could not end: the owner's next operation
          // rolls it back before its own work.
          auto marked =
              owner->sdk([](auto& object) { return object.application_transaction_unsettled(); });
          // Returning here leaves the handle registered and not marked as released, so the host
          // can call release again.
          if (!marked) return abi::failed(std::move(marked).error());
        }
        // The owner may have moved on: if transaction 7 ended and the owner has since begun 9,
        // releasing 7 must leave the mark 9 alone, or the owner would look free while 9 is still
        // open.
        if (owner->transaction() == transaction) owner->transaction().reset();
      }
      auto registry = abi::transactions().lock();
      if (!registry) return abi::failed(std::move(registry).error());
      // Set only once the registry is locked, so a failure there leaves the handle usable for
      // another release. The flag is for calls that found the entry before it was erased and are
      // waiting for its lock: they get a released entry, not a live one.
      entry.released = true;
      registry->map().erase(transaction);
      // A rollback error is reported only now, with the handle already gone. The host must not
      // take this error as a reason to release again.
      return rolled_back;
    });
  });
}

}  // extern "C"
