// One statement and one batch transaction on a connection: attached first, run as a foreground
// statement for the connection's prefetch, the checkpoint policy consulted before and after, and
// under the connection's capture, so that a committed transaction becomes a local commit.
#include <functional>

#include "captured_execution.hpp"
#include "owner_session_state.hpp"
#include "prepared_statement_cache.hpp"

namespace quillmere {

std::optional<std::uint64_t> SqliteSessionState::wal_committed_transactions() {
  if (RegisteredWalVfs* wal = storage_.wal()) return wal->capture().committed_transactions();
  return std::nullopt;
}

template <typename Statement>
Result<SqliteRows> SqliteSessionState::run_statement(std::string_view checkpoint_sql,
                                                     const SqliteBindings& checkpoint_bindings,
                                                     Statement&& statement) {
  return with_prefetch_foreground([&](SqliteSessionState& state) -> Result<SqliteRows> {
    QM_TRY_STATUS(state.checkpoint_before_statement(checkpoint_sql, checkpoint_bindings));
    const std::optional<std::uint64_t> committed_before = state.wal_committed_transactions();
    Result<SqliteRows> rows = state.connection_
                                  ? statement()
                                  : fail(ErrorKind::ContractViolation, "SQLite is not attached");
    const std::optional<std::uint64_t> committed_after = state.wal_committed_transactions();
    const bool committed =
        committed_before && committed_after && *committed_after > *committed_before;
    Status safe_point = state.observe_checkpoint_safe_point(committed);
    // A host told that a committed write failed would run it again: after a commit the safe
    // point's failure is dropped, as a soft checkpoint's are, and the next safe point tries again.
    if (rows && !safe_point && !committed) return std::unexpected(std::move(safe_point).error());
    return rows;
  });
}

Result<SqliteRows> SqliteSessionState::execute_attached(std::string_view sql,
                                                        const SqliteBindings& bindings,
                                                        SqliteRowSink* sink) {
  // A text the connection runs again, in this call or a later one, is prepared once while the
  // schema it holds stands, and judged once.
  return owner::execute_through(*connection_, storage_, sql, bindings,
                                &connection_->kept_statements(), sink,
                                &judged_text_.facts_of(sql));
}

Result<SqliteRows> SqliteSessionState::execute(std::string_view sql,
                                               const SqliteBindings& bindings,
                                               SqliteRowSink* sink) {
  return run_statement(sql, bindings, [&] { return execute_attached(sql, bindings, sink); });
}

Result<std::optional<SqliteRows>> SqliteSessionState::execute_reading(
    std::string_view sql, const SqliteBindings& bindings, SqliteRowSink* sink) {
  bool refused = false;
  auto rows = run_statement(sql, bindings, [&] {
    // Raised on the connection that runs the statement, only around it: the checkpoint and
    // attachment steps around a statement are the library's own.
    const WriteRefusal refusal(connection_->authorizer_state());
    auto ran = execute_attached(sql, bindings, sink);
    refused = refusal.refused();
    return ran;
  });
  if (refused) return std::nullopt;
  if (!rows) return std::unexpected(std::move(rows).error());
  return std::move(*rows);
}

namespace {

std::string_view begin_statement(TransactionMode mode) {
  return mode == TransactionMode::Immediate   ? "BEGIN IMMEDIATE"
         : mode == TransactionMode::Exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN DEFERRED";
}

Result<SqliteRows> transact_uncaptured(SqliteConnection& connection,
                                       const std::vector<StatementCall>& statements,
                                       TransactionMode mode) {
  return connection.transact(statements, mode);
}

Result<SqliteRows> transact_uncaptured(SqliteConnection& connection,
                                       const StatementBatch& statements, TransactionMode mode) {
  auto calls = statements.decode_all();
  if (!calls) return std::unexpected(std::move(calls).error());
  return connection.transact(*calls, mode);
}

}  // namespace

template <typename Statements>
Result<SqliteRows> SqliteSessionState::transact_statements(const Statements& statements,
                                                           TransactionMode mode) {
  return run_statement(begin_statement(mode), SqliteBindings::positional(),
                       [&]() -> Result<SqliteRows> {
                         if (RegisteredWalVfs* wal = storage_.wal()) {
                           return transact_captured(*connection_, *wal, statements, mode);
                         }
                         if (RegisteredRollbackVfs* rollback = storage_.rollback()) {
                           return transact_captured(*connection_, *rollback, statements, mode);
                         }
                         return transact_uncaptured(*connection_, statements, mode);
                       });
}

Result<SqliteRows> SqliteSessionState::transact(const std::vector<StatementCall>& statements,
                                                TransactionMode mode) {
  return transact_statements(statements, mode);
}

Result<SqliteRows> SqliteSessionState::transact(const StatementBatch& statements,
                                                TransactionMode mode) {
  return transact_statements(statements, mode);
}

}  // namespace quillmere
