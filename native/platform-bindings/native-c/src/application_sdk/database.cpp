/*
 * Carries an application's SQL, policy, connection and status calls to one runtime session, and
 * turns runtime failures into SDK errors. SQL calls take the operation lock, then pass through
 * `require_sql_owner`, which readies the session before the statement runs. Status and new
 * connections take only the state lock, so a long operation does not hold them up. Closing takes
 * both, the operation lock first, and swaps the live session for a recorded status that later
 * status calls answer from.
 */
#include "application_sdk/database.hpp"

#include <utility>

namespace quillmere::application_sdk {

namespace {

// Changes ASCII capitals only, by arithmetic, so the process locale cannot alter the text callers
// compare against: 'S' (83) becomes 83 - 65 + 97 = 115, 's'.
std::string lower_state_name(integrator::SyncState state) {
  std::string name(integrator::sync_state_name(state));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

QuillmereError database_closed() {
  return sdk_error("database is closed", code::kDatabaseClosed, remedy::kOpenDatabaseAgain,
                   ErrorCategory::ChangeRequired);
}

// `with_remote_` tests the `exchange` parameter, which a later initializer moves from. Members
// initialize in declaration order, so in the header `with_remote_` must stay declared ahead of
// `exchange_`, or it would read an emptied pointer. It is a separate flag because `close` drops
// `exchange_`, while the answer of `has_remote` must not change.
Database::Database(Private, std::shared_ptr<integrator::Session> session,
                   std::shared_ptr<integrator::Exchange> exchange,
                   ConnectionOptions connection_options,
                   std::optional<AnalyticalEnginePath> analytical_engine_path)
    : analytical_engine_path_(analytical_engine_path ? std::make_shared<const AnalyticalEnginePath>(
                                                           std::move(*analytical_engine_path))
                                                     : nullptr),
      connection_options_(connection_options),
      with_remote_(exchange != nullptr),
      session_(std::move(session)),
      exchange_(std::move(exchange)),
      pending_busy_timeout_(connection_options.timeout_ms) {}

// Takes neither lock, so no other thread may still be using the object. Unlike `close`, it does
// not settle an abandoned transaction first or record a final status.
Database::~Database() {
  // The session goes first: it reads from the exchange until it is closed.
  if (session_) (void)session_->close();
  session_.reset();
  exchange_.reset();
}

// Reads `session_` without the state lock, so the caller must hold the operation lock, which keeps
// `close` from resetting it. The pointer is borrowed and good only while that lock is held.
SdkResult<integrator::Session*> Database::open_session() const {
  if (!session_) return std::unexpected(database_closed());
  return session_.get();
}

SdkResult<integrator::Session*> Database::require_sql_owner(const OperationLock::Guard&) {
  auto session = open_session();
  if (!session) return session;
  if (auto settled = settle_owner(**session, unsettled_); !settled) {
    return std::unexpected(std::move(settled).error());
  }
  // The constructor only stores the configured timeout; it reaches the session here, so a failure
  // to apply it surfaces from an SQL call and not from opening. It is not tried when settling
  // failed.
  if (auto applied = configure_pending_timeout(**session, pending_busy_timeout_); !applied) {
    return std::unexpected(std::move(applied).error());
  }
  return session;
}

SdkResult<Rows> Database::query_with_engine(std::string_view sql,
                                            const integrator::Bindings& bindings,
                                            QueryEngine engine) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  // The row limit is the database's own, not the caller's. The engine path is lent as a raw
  // pointer, null when the database was opened without one; the const member keeps it alive
  // through the call.
  return query(**session, **session, sql,
               QueryRequest{bindings, connection_options_.maximum_rows, engine,
                            analytical_engine_path_.get()});
}

SdkResult<ExecuteResult> Database::execute(std::string_view sql,
                                           const integrator::Bindings& bindings) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  // The qualification is needed: inside the class a plain `execute` finds this member and hides
  // the namespace function.
  return application_sdk::execute(**session, sql, bindings);
}

SdkResult<DatabaseStatus> Database::set_sync_policy(const SyncPolicy& policy) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // Uses `open_session`, not `require_sql_owner`, because no SQL runs: an abandoned transaction or
  // a pending timeout is left for the next SQL call.
  auto session = open_session();
  if (!session) return std::unexpected(std::move(session).error());
  if (auto applied = (*session)->set_sync_policy(policy.runtime()); !applied) {
    return translated(std::move(applied));
  }
  return status();
}

SdkResult<std::unique_ptr<Connection>> Database::connect_with_options(
    const ConnectionOptions& options) {
  if (auto limits = options.validate_limits(); !limits) {
    return std::unexpected(std::move(limits).error());
  }
  // Held until the connection is built, so `close` cannot reset `session_` between the check and
  // its use.
  std::lock_guard state(state_mutex_);
  if (!session_) return std::unexpected(database_closed());
  auto runtime = session_->connect_with_options(runtime_connection_options(options, with_remote_));
  if (!runtime) return translated(std::move(runtime));
  return std::make_unique<Connection>(std::move(*runtime), session_, analytical_engine_path_,
                                      options);
}

SdkResult<void> Database::close() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // A repeated close ends here with success, leaving the first close's final status untouched.
  if (!session_) return {};
  if (auto settled = settle_owner(*session_, unsettled_); !settled) return settled;
  // Read while the session is still live, and before the state lock below, because `status` locks
  // that same non-recursive mutex and would deadlock under it.
  auto last = status();
  // Stopped before the state lock is taken: a running cycle's sync hook may ask for the status,
  // and the stop waits for that cycle to end.
  if (auto stopped = session_->stop_auto_sync_driver(); !stopped)
    return translated(std::move(stopped));
  std::lock_guard state(state_mutex_);
  // A failure returns before any member changes, so `session_` is still set and `close` can be
  // retried.
  if (auto closed = session_->close(); !closed) return translated(std::move(closed));
  final_status_ = last ? std::optional<DatabaseStatus>(std::move(*last)) : std::nullopt;
  session_.reset();
  exchange_.reset();
  return {};
}

SdkResult<DatabaseStatus> Database::live_status() const {
  auto report = session_->status();
  if (!report) return translated(std::move(report));
  return DatabaseStatus{
      .next_sync_delay_ms = report->sync.due_in_ms,
      .sync_state = lower_state_name(report->sync.state),
      .pending_commits = report->branch.pending_commits,
      .resident_piece_bytes = report->branch.resident_bytes,
      .local_budget_bytes = report->branch.local_budget_bytes,
      .connection_count = report->connection_count,
      .base_revision = report->branch.base_revision,
      .conflict_revision = report->sync.conflict_revision,
      .closed = false,
  };
}

// After a close, the figures recorded then are kept except those that no longer apply: a record
// with 3 pending commits and 2 connections answers 3 and 0, with no sync delay. With no record,
// the counts stay 0 and the revisions empty. Both paths end as "closed".
SdkResult<DatabaseStatus> Database::status() const {
  std::lock_guard state(state_mutex_);
  if (session_) return live_status();
  DatabaseStatus closed;
  if (final_status_) {
    closed = *final_status_;
    closed.next_sync_delay_ms.reset();
    closed.connection_count = 0;
  }
  closed.sync_state = "closed";
  closed.closed = true;
  return closed;
}

}  // namespace quillmere::application_sdk
