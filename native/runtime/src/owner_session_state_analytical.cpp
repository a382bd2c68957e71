// Statements and cursors of an analytical reader: a read-only connection that holds one read
// transaction open as its pinned snapshot. Each statement is judged read-only before it runs, runs
// through the ordinary statement path, and is then withdrawn from the capture's recipe, so the
// reader's bracket only ever holds its "BEGIN" and is rolled back when the snapshot is released.
#include <limits>
#include <utility>

#include "captured_execution.hpp"
#include "owner_session_state.hpp"

namespace quillmere {

namespace {

constexpr std::size_t kMaxAnalyticalCursors = 64;

QuillmereRuntimeError reader_closed() {
  return QuillmereRuntimeError(ErrorKind::StorageUnavailable, "analytical reader is closed");
}

QuillmereRuntimeError read_only_statements() {
  return QuillmereRuntimeError(ErrorKind::ReadOnlyRevision,
                               "analytical reader accepts read-only statements only");
}

QuillmereRuntimeError lost_snapshot() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "analytical reader lost its pinned snapshot");
}

}  // namespace

Status SqliteSessionState::require_analytical_statement(std::string_view sql) {
  // Refused before anything is prepared: a reader's transaction is its snapshot.
  if (transaction_command(sql) != TransactionCommand::None) return fail(read_only_statements());
  if (!storage_.captured()) {
    return fail(ErrorKind::InternalFailure, "analytical reader has no capture profile");
  }
  QM_TRY_STATUS(storage_.clear_analytical_error());
  SqliteConnection* connection = open_connection();
  if (connection == nullptr) return fail(reader_closed());
  auto description = connection->statement_description(sql, false);
  // A page the reader could not read while preparing explains SQLite's failure.
  auto recorded = storage_.take_analytical_error();
  if (!recorded) return std::unexpected(std::move(recorded).error());
  if (*recorded) return fail(std::move(**recorded));
  if (!description) return std::unexpected(std::move(description).error());
  if (!description->info.readonly) return fail(read_only_statements());
  return {};
}

Result<SqliteRows> SqliteSessionState::execute_analytical(std::string_view sql,
                                                          const SqliteBindings& bindings) {
  if (!analytical_cursors_.empty()) {
    return fail(ErrorKind::ContractViolation,
                "analytical reader cannot execute while its cursors are open");
  }
  QM_TRY_STATUS(require_analytical_statement(sql));
  auto rows = execute(sql, bindings);
  if (!rows) return rows;

  auto statement = captured_execution::recipe_statement(sql, bindings);
  if (!statement) return std::unexpected(std::move(statement).error());
  QM_TRY_STATUS(storage_.unrecord_analytical_statement(*statement));

  SqliteConnection* connection = open_connection();
  if (connection == nullptr) return fail(reader_closed());
  auto inside = connection->in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  if (!*inside || !storage_.capture_active()) return fail(lost_snapshot());
  return rows;
}

Result<std::uint64_t> SqliteSessionState::open_analytical_cursor(std::string_view sql,
                                                                 const SqliteBindings& bindings) {
  if (analytical_cursors_.size() >= kMaxAnalyticalCursors) {
    return fail(ErrorKind::ContractViolation, "analytical reader permits at most {} open cursors",
                kMaxAnalyticalCursors);
  }
  QM_TRY_STATUS(require_analytical_statement(sql));
  QM_TRY_STATUS(require_active_analytical_snapshot());
  QM_TRY_STATUS(storage_.clear_analytical_error());
  SqliteConnection* connection = open_connection();
  if (connection == nullptr) return fail(reader_closed());

  auto cursor = connection->open_read_cursor(sql, bindings);
  auto recorded = storage_.take_analytical_error();
  if (!recorded) return std::unexpected(std::move(recorded).error());
  if (*recorded) return fail(std::move(**recorded));
  if (!cursor) return std::unexpected(std::move(cursor).error());

  const std::uint64_t id = next_cursor_id_;
  if (id == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "analytical cursor identity space is exhausted");
  }
  next_cursor_id_ = id + 1;
  // The new cursor takes the id in any case; one found there already is dropped.
  const bool reused = analytical_cursors_.erase(id) != 0;
  analytical_cursors_.emplace(id, AnalyticalCursorState{std::move(*cursor)});
  if (reused) return fail(ErrorKind::InternalFailure, "analytical cursor identity was reused");
  return id;
}

Status SqliteSessionState::require_active_analytical_snapshot() {
  SqliteConnection* connection = open_connection();
  if (connection == nullptr) return fail(reader_closed());
  auto inside = connection->in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  if (!*inside || !storage_.captured() || !storage_.capture_active()) return fail(lost_snapshot());
  return {};
}

}  // namespace quillmere
