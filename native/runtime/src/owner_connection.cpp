#include "owner_connection.hpp"

#include <string_view>
#include <variant>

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

// A foreground statement whose body inspects the statement `sql`.
template <typename Inspect>
auto inspection_job(std::string sql, Inspect inspect) {
  return [sql = std::move(sql), inspect](SqliteSessionState& state) {
    return state.with_prefetch_foreground(
        [&](SqliteSessionState& attached) { return inspect_through(attached, sql, inspect); });
  };
}

// The number of local commits the branch holds unpublished, read on the database owner.
Result<std::uint64_t> pending_commits(SqliteSessionState& state) {
  return state.storage().branch_read(database_owner_jobs::outbox_length());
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

}  // namespace

// ---- Start -------------------------------------------------------------------------------------

Result<SqliteSessionRuntime> SqliteSessionRuntime::spawn_shared_captured(
    SharedConnectionOptions options) {
  std::shared_ptr<SessionAdmission> admission = options.admission;
  std::shared_ptr<InitializationObservation> observation = options.initialization_observation;
  const bool attach = !options.lazy_attach;
  auto spawned = OwnerLoop<SqliteSessionState>::spawn_with_client(
      std::string(kConnectionOwnerThreadName),
      [options = std::move(options),
       attach](OwnerClient<SqliteSessionState> queue) mutable -> Result<SqliteSessionState> {
        SqliteSessionState state(std::move(options), std::move(queue));
        if (attach) QM_TRY_STATUS(state.ensure_attached());
        return state;
      });
  if (!spawned) return std::unexpected(std::move(spawned).error());
  return SqliteSessionRuntime(
      std::make_shared<ConnectionOwner>(std::move(*spawned), std::move(admission)),
      std::move(observation));
}

Result<std::uint32_t> SqliteSessionRuntime::validate_owned_busy_timeout(
    std::uint64_t milliseconds) {
  if (milliseconds > kMaxOwnedBusyTimeout) {
    return fail(ErrorKind::ContractViolation, "owned busy timeout exceeds one day");
  }
  return static_cast<std::uint32_t>(milliseconds);
}

// ---- Calls -------------------------------------------------------------------------------------

template <typename Job>
Result<OwnerJobValue<Job, SqliteSessionState>> SqliteSessionRuntime::call(Job job) const {
  // Before the gate: a job of this owner waiting there could hold up a barrier for ever.
  if (inner_->client().is_owner()) return fail(owner_errors::recursive_entry());
  std::optional<SessionCallPermit> permit;
  if (const std::shared_ptr<SessionAdmission>& admission = inner_->admission()) {
    auto entered = admission->enter();
    if (!entered) return std::unexpected(std::move(entered).error());
    permit.emplace(std::move(*entered));
  }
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
  return call(
      inspection_job(std::move(sql), [](SqliteConnection& connection, std::string_view text) {
        return connection.statement_readonly(text);
      }));
}

Result<std::optional<InspectedPragma>> SqliteSessionRuntime::statement_pragma(
    std::string sql) const {
  return call([sql = std::move(sql)](SqliteSessionState& state) {
    return state.with_prefetch_foreground(
        [&](SqliteSessionState& attached) -> Result<std::optional<InspectedPragma>> {
          SqliteConnection* connection = attached.connection();
          if (connection == nullptr) return fail(not_attached());
          // Reading the PRAGMA's name prepares nothing, so the capture has nothing to judge.
          return connection->statement_pragma(sql);
        });
  });
}

Result<ObservedRows> SqliteSessionRuntime::execute_observed(std::string sql,
                                                            SqliteBindings bindings) const {
  return call([sql = std::move(sql), bindings = std::move(bindings)](SqliteSessionState& state) {
    return observed(state,
                    [&](SqliteSessionState& running) { return running.execute(sql, bindings); });
  });
}

Result<ObservedRows> SqliteSessionRuntime::transact_observed(std::vector<StatementCall> statements,
                                                             TransactionMode mode) const {
  return call([statements = std::move(statements), mode](SqliteSessionState& state) {
    return observed(
        state, [&](SqliteSessionState& running) { return running.transact(statements, mode); });
  });
}

Result<WalCheckpointFrames> SqliteSessionRuntime::checkpoint() const {
  return call([](SqliteSessionState& state) { return state.checkpoint_manual(); });
}

Result<std::optional<std::int64_t>> SqliteSessionRuntime::last_insert() const {
  return call([](SqliteSessionState& state) {
    return state.with_prefetch_foreground(
        [](SqliteSessionState& attached) -> Result<std::optional<std::int64_t>> {
          SqliteConnection* connection = attached.connection();
          if (connection == nullptr) return fail(not_attached());
          return connection->last_insert();
        });
  });
}

Result<bool> SqliteSessionRuntime::in_transaction() const {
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
    auto entered = admission->enter();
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
