// The handle of one SQLite connection of a session (`SqliteSessionRuntime`): the session's default
// connection, each further connection, each analytical reader, and the connections replay and
// rebase open for themselves. The connection's `SqliteSessionState` lives on its own thread,
// "quillmere_runtime-connection-owner"; the handle turns each operation into one job on that
// thread's foreground lane and blocks the calling thread, without a time-out, until the reply.
//
// Copies of a handle share one `ConnectionOwnerInner` (the owner loop, its client and the
// session's admission gate) and one initialization observation flag. The session's registry holds
// only weak references, so the owner is shut down, with the state's close as its final job, when
// the last handle goes; that close's failure is reported nowhere.
//
// Every operation but `close` and `observe_initialization_commit` runs, in this order:
// - on the connection's own owner thread it is refused at once (ContractViolation "recursive
//   local-owner entry is refused"): a job calling its own handle would otherwise wait on the
//   session's barrier, which waits for the permit of the call that runs that very job;
// - the session's admission gate: waits while a barrier is up; StorageUnavailable "quillmere
//   session is closed" once the session closed; InternalFailure "session active-call count
//   overflowed";
// - the job on the foreground lane: StorageUnavailable "local owner is closed" once the owner no
//   longer accepts jobs, "local owner stopped before completing the submitted operation" when the
//   job was dropped unrun;
// - the permit is released once the reply is in.
// The admission mutex is released before the owner queue's mutex is taken, and nothing is held
// while waiting for the reply. The session's own maintenance, which holds the barrier, reaches the
// owner through `inner()` (`call_unchecked`, `close_unchecked`) and never through the gate.
//
// Errors of the state, of SQLite and of the branch come back unchanged. A failed call leaves the
// owner running and later calls are served.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checkpoint.hpp"
#include "error.hpp"
#include "owner_handles.hpp"
#include "owner_session_state.hpp"
#include "prefetch_native.hpp"
#include "rows_buffer_writer.hpp"
#include "sql.hpp"
#include "sqlite_connection.hpp"
#include "statement_batch.hpp"

namespace quillmere {

using ConnectionOwner = ConnectionOwnerInner<SqliteSessionState>;

// The rows of an observed execution and whether the call left at least one local commit of its
// own, beyond the commits an attachment made during the call.
struct ObservedRows {
  SqliteRows rows;
  bool observed = false;
};

// The rows of an observed query as `RowsBufferWriter` took them while SQLite stepped the
// statement, with its column names, and whether the call left a local commit of its own.
struct ObservedRowsBuffer {
  std::vector<std::string> columns;
  RowsBufferWriter rows;
  bool observed = false;
};

// An observed mutation with SQLite's change summary: `changes` is 0 unless total_changes() moved
// during the statement (changes() keeps an earlier statement's count otherwise), and the row ID is
// present only when rows changed and the connection keeps one.
struct ObservedMutation {
  ObservedRows ran;
  std::int64_t changes = 0;
  std::optional<std::int64_t> last_insert_rowid;
};

// A mutation inside a transaction with SQLite's transaction state read around it in the same job:
// nothing is classified or run unless SQLite was inside a transaction; `inside_after` is true
// also when the state could not be read after the statement.
struct TransactionMutation {
  bool inside_before = false;
  std::optional<ObservedMutation> ran;
  bool inside_after = false;
};

// What an initialization-commit observation calls to report the commits: the runtime interface
// wakes the session's automatic sync with it.
template <typename Notify>
concept InitializationNotification =
    std::invocable<Notify&> && std::same_as<std::invoke_result_t<Notify&>, Status>;

class SqliteSessionRuntime {
 public:
  // One day: the largest owned busy timeout, in milliseconds.
  static constexpr std::uint64_t kMaxOwnedBusyTimeout = 86'400'000;

  // Starts a connection owner over a state built from `options` and, unless they defer it,
  // attached at once; returns once the thread has reported. Fails with the attachment's own error
  // (no thread left), InternalFailure "local owner stopped during construction" or
  // StorageUnavailable "local owner could not start: {}". The caller registers the handle with
  // its session.
  static Result<SqliteSessionRuntime> spawn_shared_captured(SharedConnectionOptions options);

  // 0 to 86,400,000 inclusive; ContractViolation "owned busy timeout exceeds one day" above.
  static Result<std::uint32_t> validate_owned_busy_timeout(std::uint64_t milliseconds);

  SqliteSessionRuntime(const SqliteSessionRuntime&) = default;
  SqliteSessionRuntime& operator=(const SqliteSessionRuntime&) = default;
  SqliteSessionRuntime(SqliteSessionRuntime&&) noexcept = default;
  SqliteSessionRuntime& operator=(SqliteSessionRuntime&&) noexcept = default;

  // ---- Statement inspection ----------------------------------------------------------------
  // Foreground statements: they refuse an ambiguous prefetch installation (StorageUnavailable
  // "ambiguous local prefetch installation requires close and reopen"), attach a connection not
  // yet attached, and then refuse one without SQLite (ContractViolation "SQLite is not attached").
  // Under a capture the statement is prepared inside the capture's bracket, as an executed one
  // would be; `statement_pragma` never prepares and always reads the plain connection.

  Result<SqliteStatementInfo> statement_info(std::string sql) const;
  Result<StatementDescription> statement_metadata(std::string sql) const;
  Result<bool> statement_readonly(std::string sql) const;
  Result<std::optional<InspectedPragma>> statement_pragma(std::string sql) const;

  // ---- Observed execution ------------------------------------------------------------------
  // The branch's pending local commits are counted before and after the statement, through the
  // connection's route to the branch; when the first count fails the statement does not run, and
  // when the second fails the rows are dropped.

  // The calls that take a statement's text as `std::string_view` and its bindings by reference
  // lend them to their job, which reads them only while the call waits for it.
  Result<ObservedRows> execute_observed(std::string_view sql,
                                        const SqliteBindings& bindings) const;
  Result<ObservedRows> transact_observed(std::vector<StatementCall> statements,
                                         TransactionMode mode) const;
  Result<ObservedRows> transact_observed(StatementBatch statements, TransactionMode mode) const;
  // The statement with the change counts taken before and after it and the row ID it inserted,
  // all in the one job that runs it, each step a foreground statement as above.
  Result<ObservedMutation> execute_mutation_observed(std::string_view sql,
                                                     const SqliteBindings& bindings) const;
  // The two above, run only when SQLite's read-only flag for the statement is `readonly`: the
  // flag is read as `statement_readonly` reads it (its failure returned) and the statement runs in
  // the same job, or nothing runs and the answer is empty. One trip to the owner where asking
  // first and running after took two. A statement run for a set flag never writes: when SQLite
  // prepares it anew at its first step as one that would (another connection changed the schema
  // the flag was read against), it runs nothing and the answer is empty too.
  Result<std::optional<ObservedRows>> execute_observed_if_readonly_is(
      bool readonly, std::string_view sql, const SqliteBindings& bindings) const;
  Result<std::optional<ObservedMutation>> execute_mutation_observed_if_readonly_is(
      bool readonly, std::string_view sql, const SqliteBindings& bindings) const;
  // `execute_mutation_observed_if_readonly_is(false, ...)` inside an application transaction,
  // with the transaction state asked as `in_transaction` asks it before and after the statement,
  // in the same job: one trip where the two questions and the statement took three calls. A
  // failure of the question before is returned and nothing runs.
  Result<TransactionMutation> execute_mutation_in_transaction(
      std::string_view sql, const SqliteBindings& bindings) const;
  // `execute_observed_if_readonly_is(true, ...)` with the rows written into their "BRR2" buffer
  // as SQLite yields them, never built as values: finishing it gives the buffer `encode_rows`
  // writes of the rows that call returns.
  Result<std::optional<ObservedRowsBuffer>> query_observed_if_readonly(
      std::string_view sql, const SqliteBindings& bindings) const;

  // ---- Checkpoints, transaction state, last insert -----------------------------------------

  // The host's checkpoint (`SqliteSessionState::checkpoint_manual`).
  Result<WalCheckpointFrames> checkpoint() const;
  // A foreground statement as above; the row ID the latest statement inserted, if any.
  Result<std::optional<std::int64_t>> last_insert() const;
  // These four never attach: they answer on a connection that has not attached yet. The
  // transaction state is the one the owner published after its latest job (SQLite changes it only
  // inside jobs), admitted like any call but without a job of its own; a job asks the owner only
  // while nothing is published.
  Result<bool> in_transaction() const;
  // Whether an attachment failed and left the connection without SQLite for good: every later
  // statement would fail with "SQLite attachment requires close and reopen".
  Result<bool> needs_reopen() const;
  Result<std::optional<CheckpointStatus>> checkpoint_status() const;
  Result<std::optional<PrefetchStatus>> prefetch_status() const;

  // Checked before admission as `validate_owned_busy_timeout`, then on the owner: a connection
  // that already owns a different timeout refuses (ContractViolation "connection already has a
  // different owned busy timeout") and keeps its own; otherwise the value is recorded for good,
  // so that every later opening of SQLite applies it, and applied now as a foreground statement.
  Status initialize_busy_timeout(std::uint64_t milliseconds) const;

  // Shuts the owner down with the state's close as the final job: queued maintenance is
  // discarded, queued foreground jobs run first, the thread is joined; the final job's failure,
  // or "local owner terminated after an internal panic", is the result. Success at once when the
  // owner is already shut down. On the owner's own thread: ContractViolation "local owner cannot
  // join itself", before admission. It waits at the gate while a barrier is up; once the session
  // has closed its gate the session is about to shut this owner too, so it is shut down here
  // without the gate instead of refusing a close that happens anyway.
  Status close() const;

  // Reports, once for the whole session, the local commits some connection's attachment made:
  // while the session's flag is raised, `notify` is called under the flag's lock and the flag is
  // cleared when it succeeds; its failure is returned and the flag stays raised for the next
  // observation. InternalFailure "initialization observation lock was poisoned".
  template <InitializationNotification Notify>
  Status observe_initialization_commit(Notify&& notify) const;

  // The shared core, for the session's maintenance under its barrier.
  const std::shared_ptr<ConnectionOwner>& inner() const { return inner_; }
  const std::shared_ptr<InitializationObservation>& initialization_observation() const {
    return initialization_observation_;
  }

 private:
  SqliteSessionRuntime(std::shared_ptr<ConnectionOwner> inner,
                       std::shared_ptr<InitializationObservation> initialization_observation,
                       std::shared_ptr<const PublishedTransactionState> published_transaction)
      : inner_(std::move(inner)),
        initialization_observation_(std::move(initialization_observation)),
        published_transaction_(std::move(published_transaction)) {}

  // The recursion refusal and the session's admission, as every call passes them; the permit is
  // held until the call's reply is in.
  Result<std::optional<SessionCallPermit>> admit() const;
  // An admitted call: the job on the foreground lane, waited for.
  template <typename Job>
  Result<OwnerJobValue<Job, SqliteSessionState>> call(Job job) const;

  std::shared_ptr<ConnectionOwner> inner_;
  std::shared_ptr<InitializationObservation> initialization_observation_;
  std::shared_ptr<const PublishedTransactionState> published_transaction_;
};

namespace owner {

// The initialization-commit observation on a flag itself; the session-level calls use it on the
// session's flag.
template <InitializationNotification Notify>
Status observe_initialization_commit(InitializationObservation& observation, Notify&& notify) {
  PoisonableMutex::Guard guard = observation.mutex.lock_even_if_poisoned();
  if (guard.poisoned()) {
    return fail(ErrorKind::InternalFailure, "initialization observation lock was poisoned");
  }
  if (!observation.pending) return {};
  // Under the lock, so that the notifications of one session never run at once.
  QM_TRY_STATUS(std::invoke(notify));
  observation.pending = false;
  return {};
}

}  // namespace owner

template <InitializationNotification Notify>
Status SqliteSessionRuntime::observe_initialization_commit(Notify&& notify) const {
  if (!initialization_observation_) return {};
  return owner::observe_initialization_commit(*initialization_observation_, notify);
}

}  // namespace quillmere
