#include "owner_connection.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "captured_execution.hpp"
#include "database_owner_jobs.hpp"

namespace quillmere {

namespace {

using owner::not_attached;

// Runs `inspect(connection, sql)` as the connection's storage requires: inside the capture's
// bracket under a capture, on the plain connection otherwise.
template <typename Inspect>
auto inspect_through(SqliteSessionState& state, std::string_view sql, Inspect inspect)
    -> decltype(inspect(std::declval<SqliteConnection&>(), sql)) {
  SqliteConnection* connection = state.connection();
  if (connection == nullptr) return fail(not_attached());
  OwnedLocalStorage& storage = state.storage();
  const SqliteBindings none = SqliteBindings::positional();
  if (RegisteredWalVfs* wal = storage.wal()) {
    return metadata_captured_with(*connection, *wal, sql, none, inspect);
  }
  if (RegisteredRollbackVfs* rollback = storage.rollback()) {
    return metadata_captured_with(*connection, *rollback, sql, none, inspect);
  }
  return inspect(*connection, sql);
}

// The body of a foreground statement that inspects the statement `sql`.
template <typename Inspect>
auto inspect_statement(SqliteSessionState& state, std::string_view sql, Inspect inspect) {
  return state.with_prefetch_foreground(
      [&](SqliteSessionState& attached) { return inspect_through(attached, sql, inspect); });
}

// A foreground statement whose body inspects the statement `sql`.
template <typename Inspect>
auto inspection_job(std::string sql, Inspect inspect) {
  return [sql = std::move(sql), inspect](SqliteSessionState& state) {
    return inspect_statement(state, sql, inspect);
  };
}

Result<bool> readonly_flag(SqliteConnection& connection, std::string_view sql) {
  return connection.statement_readonly(sql);
}

// A statement's text and bindings as a job borrows them from its caller. `call` waits for the
// reply and a job dropped unrun never reads them, so nothing is copied for the job, what the
// caller allocated is freed on the caller's thread (freed on the owner, each block would drain the
// caller's allocator cache and fill the owner's), and a job of a pointer or two is boxed without
// an allocation.
struct BorrowedStatement {
  std::string_view sql;
  const SqliteBindings& bindings;
};

// The number of local commits the branch holds unpublished.
Result<std::uint64_t> pending_commits(SqliteSessionState& state) {
  return state.storage().pending_commit_count();
}

// `run(state)` between two counts of the pending commits. Commits an attachment made during the
// run are the session's, reported once through the initialization observation; only growth
// beyond them is this call's own.
template <typename Run>
Result<ObservedRows> observed(SqliteSessionState& state, Run run) {
  auto before = pending_commits(state);
  if (!before) return std::unexpected(std::move(before).error());
  const std::uint64_t initialization_before = state.initialization_commits();
  auto rows = run(state);
  if (!rows) return std::unexpected(std::move(rows).error());
  auto after = pending_commits(state);
  if (!after) return std::unexpected(std::move(after).error());
  const std::uint64_t growth = *after > *before ? *after - *before : 0;
  const std::uint64_t initialization = state.initialization_commits() - initialization_before;
  return ObservedRows{std::move(*rows), growth > initialization};
}

// `read(connection)` on the attached connection, as a foreground statement.
template <typename Read>
auto read_attached(SqliteSessionState& state, Read read)
    -> decltype(read(std::declval<SqliteConnection&>())) {
  using Answer = decltype(read(std::declval<SqliteConnection&>()));
  return state.with_prefetch_foreground([&](SqliteSessionState& attached) -> Answer {
    SqliteConnection* connection = attached.connection();
    if (connection == nullptr) return fail(not_attached());
    return read(*connection);
  });
}

// SQLite's change counts, read as a foreground statement.
Result<SqliteChangeCounts> change_counts(SqliteSessionState& state) {
  return read_attached(state, [](SqliteConnection& connection) {
    return connection.change_counts();
  });
}

// What a mutation leaves to read after it: the row ID the latest statement inserted and SQLite's
// change counts, read in one foreground statement.
struct AfterMutation {
  std::optional<std::int64_t> last_insert;
  SqliteChangeCounts counts;
};

Result<AfterMutation> after_mutation(SqliteSessionState& state) {
  return read_attached(state, [](SqliteConnection& connection) -> Result<AfterMutation> {
    auto last_insert = connection.last_insert();
    if (!last_insert) return std::unexpected(std::move(last_insert).error());
    auto counts = connection.change_counts();
    if (!counts) return std::unexpected(std::move(counts).error());
    return AfterMutation{*last_insert, *counts};
  });
}

// The row ID the latest statement inserted, read as a foreground statement.
Result<std::optional<std::int64_t>> last_insert_of(SqliteSessionState& state) {
  return read_attached(state, [](SqliteConnection& connection) {
    return connection.last_insert();
  });
}

// SQLite's change summary of one mutation: `changes` is 0 unless total_changes() moved during it.
struct MutationSummary {
  std::int64_t changes = 0;
  std::optional<std::int64_t> last_insert_rowid;
};

// The mutation's rows, its summary left in `summary`; the commit observation is the caller's.
Result<SqliteRows> run_mutation(SqliteSessionState& state, std::string_view sql,
                                const SqliteBindings& bindings, MutationSummary& summary) {
  auto before = change_counts(state);
  if (!before) return std::unexpected(std::move(before).error());
  auto rows = state.execute(sql, bindings);
  if (!rows) return rows;
  auto after = after_mutation(state);
  if (!after) return std::unexpected(std::move(after).error());
  if (after->counts.total_changes != before->total_changes) summary.changes = after->counts.changes;
  if (summary.changes > 0) summary.last_insert_rowid = after->last_insert;
  return rows;
}

Result<ObservedRows> execute_body(SqliteSessionState& state, std::string_view sql,
                                  const SqliteBindings& bindings) {
  return observed(state,
                  [&](SqliteSessionState& running) { return running.execute(sql, bindings); });
}

// The rows go straight into the observation: each hand-over of a result leaves one more emptied
// result to destroy, and a bulk load runs this once per row.
Result<ObservedMutation> execute_mutation_body(SqliteSessionState& state, std::string_view sql,
                                               const SqliteBindings& bindings) {
  MutationSummary summary;
  auto observation = observed(state, [&](SqliteSessionState& running) {
    return run_mutation(running, sql, bindings, summary);
  });
  if (!observation) return std::unexpected(std::move(observation).error());
  return ObservedMutation{std::move(*observation), summary.changes, summary.last_insert_rowid};
}

// Whether the open bracket has passed its commit point: an inspection then stays recorded, so
// it must run.
bool capture_signaled(SqliteSessionState& state) {
  OwnedLocalStorage& storage = state.storage();
  if (RegisteredWalVfs* wal = storage.wal()) return wal->capture_mut().transaction_signaled();
  if (RegisteredRollbackVfs* rollback = storage.rollback()) {
    return rollback->capture_mut().transaction_signaled();
  }
  return false;
}

// The connection whose remembered flags may stand for an inspection now, if any.
SqliteConnection* remembering_connection(SqliteSessionState& state) {
  SqliteConnection* connection = state.connection();
  if (connection == nullptr || capture_signaled(state)) return nullptr;
  if (connection->authorizer_state().host_judges()) return nullptr;
  return connection;
}

// The read-only flag an inspection of `sql` gives, prepared only when the connection has not
// inspected the text under the schema it holds now. An inspection changes none of what decides
// whether the connection may remember, so that is decided once.
Result<bool> inspected_readonly_flag(SqliteSessionState& state, std::string_view sql) {
  SqliteConnection* remembering = remembering_connection(state);
  if (remembering != nullptr) {
    if (auto known = remembering->readonly_flags().find(sql, remembering->schema_stamp())) {
      return *known;
    }
  }
  auto flag = inspect_statement(state, sql, readonly_flag);
  // Only the inspection of a text that leaves no trace unrecords itself, so only its flag
  // remains. The stamp is taken after the inspection, which may have loaded the schema it judged
  // against.
  if (flag && remembering != nullptr && preparation_leaves_no_trace(sql)) {
    remembering->readonly_flags().remember(sql, *flag, remembering->schema_stamp());
  }
  return flag;
}

// `run(state)` when the statement's read-only flag is clear; nothing otherwise.
template <typename Run>
auto run_unless_readonly(SqliteSessionState& state, std::string_view sql, Run run)
    -> Result<std::optional<typename decltype(run(state))::value_type>> {
  auto flag = inspected_readonly_flag(state, sql);
  if (!flag) return std::unexpected(std::move(flag).error());
  if (*flag) return std::nullopt;
  auto ran = run(state);
  if (!ran) return std::unexpected(std::move(ran).error());
  return std::move(*ran);
}

// A query's statement, run when its read-only flag is set, with the rows going to `sink` when
// there is one. Nothing when the flag is clear, nor when SQLite prepared the statement anew as
// one that writes (`execute_reading`): either way it ran nothing.
Result<std::optional<ObservedRows>> run_if_readonly(SqliteSessionState& state, std::string_view sql,
                                                    const SqliteBindings& bindings,
                                                    SqliteRowSink* sink = nullptr) {
  auto flag = inspected_readonly_flag(state, sql);
  if (!flag) return std::unexpected(std::move(flag).error());
  if (!*flag) return std::nullopt;
  bool refused = false;
  auto observation = observed(state, [&](SqliteSessionState& running) -> Result<SqliteRows> {
    auto rows = running.execute_reading(sql, bindings, sink);
    if (!rows) return std::unexpected(std::move(rows).error());
    refused = !*rows;
    return refused ? SqliteRows{} : std::move(**rows);
  });
  if (!observation) return std::unexpected(std::move(observation).error());
  if (refused) return std::nullopt;
  return std::move(*observation);
}

}  // namespace

// ---- Start -------------------------------------------------------------------------------------

Result<SqliteSessionRuntime> SqliteSessionRuntime::spawn_shared_captured(
    SharedConnectionOptions options) {
  std::shared_ptr<SessionAdmission> admission = options.admission;
  std::shared_ptr<InitializationObservation> observation = options.initialization_observation;
  const bool attach = !options.lazy_attach;
  auto published = std::make_shared<PublishedTransactionState>(admission);
  auto spawned = OwnerLoop<SqliteSessionState>::spawn_with_client(
      std::string(kConnectionOwnerThreadName),
      [options = std::move(options), attach, published](
          OwnerClient<SqliteSessionState> queue) mutable -> Result<SqliteSessionState> {
        SqliteSessionState state(std::move(options), std::move(queue));
        if (attach) QM_TRY_STATUS(state.ensure_attached());
        state.publish_transaction_state_to(std::move(published));
        return state;
      });
  if (!spawned) return std::unexpected(std::move(spawned).error());
  return SqliteSessionRuntime(
      std::make_shared<ConnectionOwner>(std::move(*spawned), std::move(admission)),
      std::move(observation), std::move(published));
}

Result<std::uint32_t> SqliteSessionRuntime::validate_owned_busy_timeout(
    std::uint64_t milliseconds) {
  if (milliseconds > kMaxOwnedBusyTimeout) {
    return fail(ErrorKind::ContractViolation, "owned busy timeout exceeds one day");
  }
  return static_cast<std::uint32_t>(milliseconds);
}

// ---- Calls -------------------------------------------------------------------------------------

Result<std::optional<SessionCallPermit>> SqliteSessionRuntime::admit() const {
  // Before the gate: a job of this owner waiting there could hold up a barrier for ever.
  if (inner_->client().is_owner()) return fail(owner_errors::recursive_entry());
  std::optional<SessionCallPermit> permit;
  if (const std::shared_ptr<SessionAdmission>& admission = inner_->admission()) {
    auto entered =
        admission->enter(published_transaction_ ? &published_transaction_->mark() : nullptr);
    if (!entered) return std::unexpected(std::move(entered).error());
    permit.emplace(std::move(*entered));
  }
  return permit;
}

template <typename Job>
Result<OwnerJobValue<Job, SqliteSessionState>> SqliteSessionRuntime::call(Job job) const {
  auto permit = admit();
  if (!permit) return std::unexpected(std::move(permit).error());
  return inner_->client().call(OwnerLane::Foreground, std::move(job));
}

Result<SqliteStatementInfo> SqliteSessionRuntime::statement_info(std::string sql) const {
  return call(
      inspection_job(std::move(sql), [](SqliteConnection& connection, std::string_view text) {
        return connection.statement_info(text);
      }));
}

Result<StatementDescription> SqliteSessionRuntime::statement_metadata(std::string sql) const {
  return call(
      inspection_job(std::move(sql), [](SqliteConnection& connection, std::string_view text) {
        return connection.statement_metadata(text);
      }));
}

Result<bool> SqliteSessionRuntime::statement_readonly(std::string sql) const {
  return call(inspection_job(std::move(sql), readonly_flag));
}

Result<std::optional<InspectedPragma>> SqliteSessionRuntime::statement_pragma(
    std::string sql) const {
  return call([sql = std::move(sql)](SqliteSessionState& state) {
    // Reading the PRAGMA's name prepares nothing, so the capture has nothing to judge.
    return read_attached(state, [&](SqliteConnection& connection) {
      return connection.statement_pragma(sql);
    });
  });
}

Result<ObservedRows> SqliteSessionRuntime::execute_observed(
    std::string_view sql, const SqliteBindings& bindings) const {
  const BorrowedStatement statement{sql, bindings};
  return call([&statement](SqliteSessionState& state) {
    return execute_body(state, statement.sql, statement.bindings);
  });
}

Result<std::optional<ObservedRows>> SqliteSessionRuntime::execute_observed_if_readonly_is(
    bool readonly, std::string_view sql, const SqliteBindings& bindings) const {
  const BorrowedStatement statement{sql, bindings};
  return call([readonly, &statement](SqliteSessionState& state) {
    if (readonly) return run_if_readonly(state, statement.sql, statement.bindings);
    return run_unless_readonly(state, statement.sql, [&](SqliteSessionState& running) {
      return execute_body(running, statement.sql, statement.bindings);
    });
  });
}

Result<std::optional<ObservedRowsBuffer>> SqliteSessionRuntime::query_observed_if_readonly(
    std::string_view sql, const SqliteBindings& bindings) const {
  const BorrowedStatement statement{sql, bindings};
  return call([&statement](SqliteSessionState& state) -> Result<std::optional<ObservedRowsBuffer>> {
    RowsBufferWriter writer;
    auto ran = run_if_readonly(state, statement.sql, statement.bindings, &writer);
    if (!ran) return std::unexpected(std::move(ran).error());
    if (!*ran) return std::nullopt;
    return ObservedRowsBuffer{std::move((*ran)->rows.columns), std::move(writer),
                              (*ran)->observed};
  });
}

Result<ObservedRows> SqliteSessionRuntime::transact_observed(std::vector<StatementCall> statements,
                                                             TransactionMode mode) const {
  return call([statements = std::move(statements), mode](SqliteSessionState& state) {
    return observed(
        state, [&](SqliteSessionState& running) { return running.transact(statements, mode); });
  });
}

Result<ObservedRows> SqliteSessionRuntime::transact_observed(StatementBatch statements,
                                                             TransactionMode mode) const {
  return call([statements = std::move(statements), mode](SqliteSessionState& state) {
    return observed(
        state, [&](SqliteSessionState& running) { return running.transact(statements, mode); });
  });
}

Result<ObservedMutation> SqliteSessionRuntime::execute_mutation_observed(
    std::string_view sql, const SqliteBindings& bindings) const {
  const BorrowedStatement statement{sql, bindings};
  return call([&statement](SqliteSessionState& state) {
    return execute_mutation_body(state, statement.sql, statement.bindings);
  });
}

Result<std::optional<ObservedMutation>>
SqliteSessionRuntime::execute_mutation_observed_if_readonly_is(
    bool readonly, std::string_view sql, const SqliteBindings& bindings) const {
  const BorrowedStatement statement{sql, bindings};
  return call([readonly, &statement](
                  SqliteSessionState& state) -> Result<std::optional<ObservedMutation>> {
    if (!readonly) {
      return run_unless_readonly(state, statement.sql, [&](SqliteSessionState& running) {
        return execute_mutation_body(running, statement.sql, statement.bindings);
      });
    }
    auto ran = run_if_readonly(state, statement.sql, statement.bindings);
    if (!ran) return std::unexpected(std::move(ran).error());
    if (!*ran) return std::nullopt;
    // A statement that cannot write changed no row.
    return ObservedMutation{std::move(**ran), 0, std::nullopt};
  });
}

Result<TransactionMutation> SqliteSessionRuntime::execute_mutation_in_transaction(
    std::string_view sql, const SqliteBindings& bindings) const {
  const BorrowedStatement statement{sql, bindings};
  return call([&statement](SqliteSessionState& state) -> Result<TransactionMutation> {
    auto before = state.in_transaction();
    if (!before) return std::unexpected(std::move(before).error());
    if (!*before) return TransactionMutation{};
    auto ran = run_unless_readonly(state, statement.sql, [&](SqliteSessionState& running) {
      return execute_mutation_body(running, statement.sql, statement.bindings);
    });
    if (!ran) return std::unexpected(std::move(ran).error());
    // A state that cannot be read leaves the transaction as the caller knew it: inside.
    const bool after = state.in_transaction().value_or(true);
    return TransactionMutation{true, std::move(*ran), after};
  });
}

Result<WalCheckpointFrames> SqliteSessionRuntime::checkpoint() const {
  return call([](SqliteSessionState& state) { return state.checkpoint_manual(); });
}

Result<std::optional<std::int64_t>> SqliteSessionRuntime::last_insert() const {
  return call([](SqliteSessionState& state) { return last_insert_of(state); });
}

Result<bool> SqliteSessionRuntime::in_transaction() const {
  // A closed owner answers through its queue, as before, with its refusal.
  if (published_transaction_ && inner_->is_open()) {
    auto permit = admit();
    if (!permit) return std::unexpected(std::move(permit).error());
    if (const std::optional<bool> inside = published_transaction_->read()) return *inside;
  }
  return call([](SqliteSessionState& state) { return state.in_transaction(); });
}

Result<bool> SqliteSessionRuntime::needs_reopen() const {
  return call([](SqliteSessionState& state) -> Result<bool> {
    return std::holds_alternative<AttachmentBroken>(state.attachment());
  });
}

Result<std::optional<CheckpointStatus>> SqliteSessionRuntime::checkpoint_status() const {
  return call([](SqliteSessionState& state) { return state.checkpoint_status(); });
}

Result<std::optional<PrefetchStatus>> SqliteSessionRuntime::prefetch_status() const {
  return call([](SqliteSessionState& state) { return state.prefetch_status(); });
}

Status SqliteSessionRuntime::initialize_busy_timeout(std::uint64_t milliseconds) const {
  auto validated = validate_owned_busy_timeout(milliseconds);
  if (!validated) return std::unexpected(std::move(validated).error());
  return call([value = *validated](SqliteSessionState& state) -> Status {
    if (const auto owned = state.owned_busy_timeout(); owned && *owned != value) {
      return fail(ErrorKind::ContractViolation,
                  "connection already has a different owned busy timeout");
    }
    // Recorded before anything can fail: every later opening of SQLite applies it.
    state.set_owned_busy_timeout(value);
    return state.with_prefetch_foreground(
        [](SqliteSessionState& attached) { return attached.apply_owned_busy_timeout(); });
  });
}

// ---- Close -------------------------------------------------------------------------------------

Status SqliteSessionRuntime::close() const {
  if (!inner_->is_open()) return {};
  if (inner_->client().is_owner()) return fail(owner_errors::cannot_join_itself());
  std::optional<SessionCallPermit> permit;
  if (const std::shared_ptr<SessionAdmission>& admission = inner_->admission()) {
    // Passed like any call's: closing ends the connection's transaction, which a step may await.
    auto entered =
        admission->enter(published_transaction_ ? &published_transaction_->mark() : nullptr);
    if (entered) {
      permit.emplace(std::move(*entered));
    } else if (entered.error().kind() != ErrorKind::StorageUnavailable) {
      return std::unexpected(std::move(entered).error());
    }
    // A closed gate: the session's close is shutting its connections down; this one goes now.
  }
  return inner_->close_unchecked();
}

}  // namespace quillmere
