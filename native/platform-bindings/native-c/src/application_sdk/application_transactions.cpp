// The transaction and statement-inspection operations of both SQL owners. Each runs under the
// owner's operation lock; all but `_active` and `_unsettled` run the owner's prelude first, so a
// mark left by an abandoned transaction rolls back before the operation's own statement.
#include "application_sdk/application_transactions.hpp"

#include <utility>

#include "application_sdk/connection.hpp"
#include "application_sdk/database.hpp"

namespace quillmere::application_sdk {

namespace {

// Runs a statement that takes no parameters and whose rows nobody needs, here BEGIN and ROLLBACK.
// It uses the raw path, unlike run_commit, and turns a runtime error into an SDK error.
SdkResult<void> run_discarding_rows(integrator::SqlOwner& owner, std::string_view sql) {
  auto rows = owner.execute_raw(sql, integrator::Bindings::positional());
  if (!rows) return std::unexpected(translate(std::move(rows).error()));
  return {};
}

// A template because the connection passes its runtime object and the database its session; both
// only need an execute that accepts the SQL and its bindings.
template <typename Client>
SdkResult<void> run_commit(Client& client) {
  // The client's plain execute wakes automatic sync afterwards and keeps the statement's result
  // when that wake fails: a COMMIT that ran is durable and must not be reported as failed.
  auto rows = client.execute("COMMIT", integrator::Bindings::positional());
  if (!rows) return std::unexpected(translate(std::move(rows).error()));
  return {};
}

// Carries the runtime's answer across unchanged and translates only its error, so a failed
// question never turns into false, which callers would read as "the transaction is over".
SdkResult<bool> ask_in_transaction(integrator::Expected<bool> answer) {
  if (!answer) return std::unexpected(translate(std::move(answer).error()));
  return *answer;
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------------

SdkResult<void> Connection::application_transaction_begin(TransactionMode mode) {
  // The prelude hands back the operation lock, and keeping it in a local holds the lock until
  // BEGIN has run. A failed prelude returns first, so no transaction is opened.
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  return run_discarding_rows(runtime_, begin_statement(mode));
}

// Inside a transaction a statement takes the plain path: the transaction lives in SQLite.
SdkResult<Rows> Connection::application_transaction_query(std::string_view sql,
                                                          const integrator::Bindings& bindings,
                                                          QueryEngine engine) {
  // No guard is taken here, unlike in begin and commit: locking and the prelude are left to the
  // ordinary query path.
  return query_with_engine(sql, bindings, engine);
}

SdkResult<ExecuteResult> Connection::application_transaction_execute(
    std::string_view sql, const integrator::Bindings& bindings) {
  // As with queries, the ordinary execute does its own locking, so taking the operation lock here
  // first would mean taking it twice.
  return execute(sql, bindings);
}

// An empty optional means the statement was not attempted because an unsettled mark is set.
// Failures of the lock or the prelude come back as a TransactionExecution carrying the error, so
// the caller can tell the two apart.
std::optional<TransactionExecution> Connection::application_transaction_execute_in_one_trip(
    std::string_view sql, const integrator::Bindings& bindings) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return TransactionExecution{false, std::unexpected(std::move(guard).error()), {}};
  // Must come before the prelude. The prelude would roll the marked transaction back, and the
  // statement would then run outside the transaction it was meant for.
  if (unsettled_.load()) return std::nullopt;
  // The lock is already held, so this form of the prelude works under the existing guard instead
  // of acquiring it again.
  if (auto ready = prelude_under(*guard); !ready) {
    return TransactionExecution{false, std::unexpected(std::move(ready).error()), {}};
  }
  return execute_in_transaction(runtime_, sql, bindings);
}

SdkResult<bool> Connection::application_transaction_active() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // A marked transaction counts as active without asking SQLite, and this is tested before the
  // closed flag, so a closed connection with a mark still answers true.
  if (unsettled_.load()) return true;
  // The prelude is skipped here because it would settle the mark, so the closed check has to be
  // made explicitly.
  if (closed_.load()) return std::unexpected(connection_closed());
  return ask_in_transaction(runtime_.in_transaction());
}

SdkResult<void> Connection::application_transaction_commit() {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  // COMMIT goes through the client's execute rather than the raw path that BEGIN and ROLLBACK use,
  // since committed changes are what automatic sync has to pick up.
  return run_commit(runtime_);
}

SdkResult<void> Connection::application_transaction_rollback() {
  auto guard = prelude();
  if (!guard) return std::unexpected(std::move(guard).error());
  return run_discarding_rows(runtime_, "ROLLBACK");
}

SdkResult<void> Connection::application_transaction_unsettled() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // Only sets the mark; no SQL runs. The rollback happens later, in the prelude of the next
  // operation that runs one.
  unsettled_.store(true);
  return {};
}

// --- Database -----------------------------------------------------------------------------------

SdkResult<void> Database::application_transaction_begin(TransactionMode mode) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // This is the database's prelude: it works under the guard passed in and yields the session to
  // run on. The guard must outlive every use of that session.
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  return run_discarding_rows(**session, begin_statement(mode));
}

SdkResult<Rows> Database::application_transaction_query(std::string_view sql,
                                                        const integrator::Bindings& bindings,
                                                        QueryEngine engine) {
  // Same arrangement as on the connection: the ordinary query path takes the lock, so none is held
  // on entry to it.
  return query_with_engine(sql, bindings, engine);
}

SdkResult<ExecuteResult> Database::application_transaction_execute(
    std::string_view sql, const integrator::Bindings& bindings) {
  return execute(sql, bindings);
}

std::optional<TransactionExecution> Database::application_transaction_execute_in_one_trip(
    std::string_view sql, const integrator::Bindings& bindings) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return TransactionExecution{false, std::unexpected(std::move(guard).error()), {}};
  // Checked before require_sql_owner for the same reason as on the connection: settling the mark
  // first would leave the statement running outside its transaction.
  if (unsettled_.load()) return std::nullopt;
  auto session = require_sql_owner(*guard);
  if (!session) return TransactionExecution{false, std::unexpected(std::move(session).error()), {}};
  return execute_in_transaction(**session, sql, bindings);
}

SdkResult<bool> Database::application_transaction_active() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (unsettled_.load()) return true;
  // Uses open_session rather than require_sql_owner, so that asking whether a transaction is
  // active does not itself roll one back. A session that cannot be had is reported as an error,
  // not as false.
  auto session = open_session();
  if (!session) return std::unexpected(std::move(session).error());
  return ask_in_transaction((*session)->in_transaction());
}

SdkResult<void> Database::application_transaction_commit() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  // A success here means COMMIT ran. A failure does not say whether SQLite is still inside the
  // transaction; that takes a separate call to application_transaction_active.
  return run_commit(**session);
}

SdkResult<void> Database::application_transaction_rollback() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  // Success is likewise only the statement's own result, and the transaction handle's state is
  // settled by the caller.
  return run_discarding_rows(**session, "ROLLBACK");
}

SdkResult<void> Database::application_transaction_unsettled() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // The mark is set under the operation lock, so it cannot appear halfway through another
  // operation that holds the lock. No session is needed, so a missing one does not prevent
  // marking.
  unsettled_.store(true);
  return {};
}

// Inspection goes through the prelude as well, so even a call that only describes a statement
// first rolls back an abandoned transaction.
SdkResult<StatementInfo> Database::application_statement_info(std::string_view sql) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  return statement_info(**session, sql);
}

SdkResult<bool> Database::application_statement_kind(std::string_view sql) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  // The boolean is the helper's "is a query" answer; a statement that cannot be examined should be
  // looked for in the error, not in false.
  return statement_is_query(**session, sql);
}

SdkResult<StatementMetadata> Database::application_statement_metadata(std::string_view sql) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  // The session is dereferenced twice: once for the result wrapper, once for the session pointer
  // it holds. Both are valid only after the check above.
  return statement_metadata(**session, sql);
}

// Follows the same order as the other inspections: lock, prelude, then the helper, with the first
// failure returned and the later steps skipped.
SdkResult<StatementAdmission> Database::application_statement_admission(std::string_view sql) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = require_sql_owner(*guard);
  if (!session) return std::unexpected(std::move(session).error());
  return statement_admission(**session, sql);
}

}  // namespace quillmere::application_sdk
