// The commit, rollback and last-insert hooks, managed transactions, read cursors, the busy
// timeout, the initializer mark and the TRUNCATE checkpoint.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "sqlite_connection.hpp"

namespace quillmere {

namespace {

// Room reserved up front for a batch; a larger batch grows as rows arrive.
constexpr std::size_t kBatchReserveLimit = 1024;

// The words are fixed literals, so transact can put them straight into its BEGIN. A value outside
// the enumerators falls through to DEFERRED.
std::string_view mode_text(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::Deferred:
      return "DEFERRED";
    case TransactionMode::Immediate:
      return "IMMEDIATE";
    case TransactionMode::Exclusive:
      return "EXCLUSIVE";
  }
  return "DEFERRED";
}

}  // namespace

// SQLite calls this just before a commit takes effect, and a nonzero return turns the commit into
// a rollback. Every refusing path that has a state also sets rollback_observed, so the flags agree
// with what SQLite will do. No exception may leave, because the caller is C code.
int commit_hook(void* user_data) {
  if (user_data == nullptr) return 1;
  auto& state = *static_cast<HookState*>(user_data);
  try {
    state.commit_observed->exchange(false);
    // The guard is tested before everything else, so the application's callback is not run for a
    // commit that the guard refuses. Its own flag separates this refusal from the ones below.
    if (state.replay_guard) {
      state.guard_refused_commit = true;
      state.rollback_observed->exchange(true);
      return 1;
    }
    // A hook failure that has not been cleared keeps refusing commits, even if the callback would
    // now agree.
    if (state.rollback_only || state.hook_failure) {
      state.rollback_observed->exchange(true);
      return 1;
    }
    state.rollback_observed->exchange(false);
    if (state.commit_callback) {
      SqliteCommitDecision decision = SqliteCommitDecision::Rollback;
      try {
        decision = state.commit_callback();
      } catch (...) {
        state.rollback_observed->exchange(true);
        state.hook_failure.emplace(ErrorKind::InternalFailure,
                                   "application SQLite commit hook panicked");
        return 1;
      }
      if (decision == SqliteCommitDecision::Rollback) {
        state.rollback_observed->exchange(true);
        return 1;
      }
    }
    // Set only once nothing here objects. It means the commit was let through, not that it reached
    // the disk; rollback_hook clears it if the transaction is rolled back after all.
    state.commit_observed->exchange(true);
    return 0;
  } catch (...) {
    // Only recording the failure can throw here (memory); refusing keeps the database as it was.
    state.rollback_observed->exchange(true);
    return 1;
  }
}

// Also runs after commit_hook has refused, since SQLite then rolls back. The flags are set before
// the application's callback, so they hold even if it throws.
void rollback_hook(void* user_data) {
  if (user_data == nullptr) return;
  auto& state = *static_cast<HookState*>(user_data);
  state.rollback_observed->exchange(true);
  state.commit_observed->exchange(false);
  if (!state.rollback_callback) return;
  try {
    state.rollback_callback();
  } catch (...) {
    try {
      // The first failure is kept: when a commit callback threw and the rollback it caused throws
      // too, the commit failure is the one reported.
      if (!state.hook_failure) {
        state.hook_failure.emplace(ErrorKind::InternalFailure,
                                   "application SQLite rollback hook panicked");
      }
    } catch (...) {
    }
  }
}

void preupdate_hook(void* user_data, sqlite3* handle, int operation, const char*, const char*,
                    sqlite3_int64, sqlite3_int64) {
  if (user_data == nullptr) return;
  auto& state = *static_cast<UpdateHookState*>(user_data);
  // Depth 0 means the row was inserted by the statement itself and not by a trigger. Each call
  // overwrites the mark, so one left by an earlier row does not carry over to an update or delete.
  state.pending_insert = operation == SQLITE_INSERT && sqlite3_preupdate_depth(handle) == 0;
}

// Completes what preupdate_hook began: the mark is consumed, then the insert must hit the target
// table with exactly the rowid held before. With rowid_before at 7, a direct insert of row 7 sets
// `matched` and one of row 8 does not. Nothing here clears `matched` again.
void update_hook(void* user_data, int operation, const char* database, const char* table,
                 sqlite3_int64 rowid) {
  if (user_data == nullptr || operation != SQLITE_INSERT) return;
  auto& state = *static_cast<UpdateHookState*>(user_data);
  const bool pending = std::exchange(state.pending_insert, false);
  if (pending && database != nullptr && table != nullptr && rowid == state.rowid_before &&
      state.target != nullptr && state.target->database == database &&
      state.target->table == table) {
    state.matched = true;
  }
}

Status SqliteConnection::set_commit_hook(SqliteCommitCallback callback) {
  QM_TRY_STATUS(check_owner_and_open());
  hook_state_->commit_callback = std::move(callback);
  // commit_hook refuses while a failure is recorded, so one left by the previous callback must not
  // outlive it.
  clear_hook_failure(*hook_state_);
  return {};
}

Status SqliteConnection::set_rollback_hook(SqliteRollbackCallback callback) {
  QM_TRY_STATUS(check_owner_and_open());
  hook_state_->rollback_callback = std::move(callback);
  clear_hook_failure(*hook_state_);
  return {};
}

// Runs the calls between one BEGIN and one COMMIT and joins their rows in call order. The first
// failing call stops the rest, and its error is returned whatever the ROLLBACK does. An empty list
// still begins and commits.
Result<SqliteRows> SqliteConnection::transact(const std::vector<StatementCall>& calls,
                                              TransactionMode mode) {
  auto inside = in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  // SQLite does not nest BEGIN, and a rollback here would also undo work the caller had begun.
  if (*inside) {
    return fail(ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode");
  }
  const SqliteBindings none = SqliteBindings::positional();
  if (auto begun = execute(fmt::format("BEGIN {}", mode_text(mode)), none); !begun) {
    return std::unexpected(std::move(begun).error());
  }
  SqliteRows combined;
  for (const StatementCall& call : calls) {
    auto rows = execute(call.sql, call.bindings);
    if (!rows) {
      (void)execute("ROLLBACK", none);
      return std::unexpected(std::move(rows).error());
    }
    combined.append(std::move(*rows));
  }
  if (auto committed = execute("COMMIT", none); !committed) {
    // A failed COMMIT can leave the transaction open, as when the database is busy, or already
    // rolled back, as when commit_hook refused. Asking first avoids a ROLLBACK with nothing to
    // undo.
    if (auto still = in_transaction(); still && *still) (void)execute("ROLLBACK", none);
    return std::unexpected(std::move(committed).error());
  }
  return combined;
}

TransactionCommand transaction_command(std::string_view sql) {
  // Every statement passes here: only a ROLLBACK needs the words after its first.
  const std::string_view first = leading_keyword(sql);
  if (keyword_is(first, "BEGIN") || keyword_is(first, "SAVEPOINT")) {
    return TransactionCommand::Begin;
  }
  if (keyword_is(first, "COMMIT") || keyword_is(first, "END")) return TransactionCommand::Commit;
  if (!keyword_is(first, "ROLLBACK")) return TransactionCommand::None;
  // Rolling back to a savepoint leaves the transaction open, so it must not count as Rollback.
  // "ROLLBACK TO sp" is settled by the second word and "ROLLBACK TRANSACTION TO sp" by the third,
  // so three words are enough.
  const std::vector<std::string> words = leading_keywords(sql, 3);
  if (words.size() >= 2 && words[1] == "TO") return TransactionCommand::None;
  if (words.size() >= 3 && words[1] == "TRANSACTION" && words[2] == "TO") {
    return TransactionCommand::None;
  }
  return TransactionCommand::Rollback;
}

Result<std::optional<std::int64_t>> SqliteConnection::last_insert() {
  QM_TRY_STATUS(check_owner_and_open());
  return last_insert_rowid_;
}

Result<SqliteChangeCounts> SqliteConnection::change_counts() {
  QM_TRY_STATUS(check_owner_and_open());
  return SqliteChangeCounts{sqlite3_changes64(handle_), sqlite3_total_changes64(handle_)};
}

Status SqliteConnection::set_busy_timeout(std::uint32_t milliseconds) {
  QM_TRY_STATUS(check_owner_and_open());
  // SQLite takes a signed int and treats zero or less as no waiting. Unclamped, 3000000000 would
  // turn negative and switch the timeout off; here it becomes 2147483647.
  const auto bounded = static_cast<int>(std::min<std::uint32_t>(milliseconds, INT_MAX));
  if (const int rc = sqlite3_busy_timeout(handle_, bounded); rc != SQLITE_OK) {
    return fail(sqlite_failure(handle_, "configure busy timeout", rc));
  }
  return {};
}

Status SqliteConnection::begin_initializer() {
  QM_TRY_STATUS(check_owner_and_open());
  if (authorizer_state_->initializer_active) {
    return fail(ErrorKind::ContractViolation, "connection initializer is already active");
  }
  // From here on authorize refuses changes to main and leaves no replay notes for context changes.
  // A second call while the mark is set is an error, so initializers do not nest.
  authorizer_state_->initializer_active = true;
  return {};
}

// Takes over the statement and remembers the creating thread, which the destructor checks. The
// bindings sit on the heap so that their address stays the same when the cursor is moved.
SqliteReadCursor::SqliteReadCursor(sqlite3* handle, sqlite3_stmt* statement,
                                   std::unique_ptr<SqliteBindings> bindings,
                                   std::weak_ptr<const void> connection)
    : open_(true),
      handle_(handle),
      statement_(statement),
      bindings_(std::move(bindings)),
      owner_thread_(std::this_thread::get_id()),
      connection_(std::move(connection)) {}

// The source is left closed and without a statement, so its destructor does nothing and the
// statement is not finalized twice.
SqliteReadCursor::SqliteReadCursor(SqliteReadCursor&& other) noexcept
    : open_(std::exchange(other.open_, false)),
      handle_(other.handle_),
      statement_(std::exchange(other.statement_, nullptr)),
      bindings_(std::move(other.bindings_)),
      owner_thread_(other.owner_thread_),
      connection_(std::move(other.connection_)) {}

SqliteReadCursor::~SqliteReadCursor() {
  if (!open_) return;
  if (std::this_thread::get_id() == owner_thread_) {
    // A closed connection has already taken the statement with it, so finalizing it again would
    // touch freed memory.
    if (!connection_closed()) sqlite3_finalize(statement_);
  } else {
    // Not finalized off its owner: the statement may still point into the bindings.
    (void)bindings_.release();
  }
}

// May be called again: once closed, it finalizes nothing and reports success. The bindings are
// released only after the finalize, since the statement may still refer to them.
Status SqliteReadCursor::finish() {
  Status result;
  if (open_) {
    open_ = false;
    sqlite3_stmt* statement = std::exchange(statement_, nullptr);
    if (!connection_closed()) {
      if (const int rc = sqlite3_finalize(statement); rc != SQLITE_OK) {
        result = fail(sqlite_failure(handle_, "finalize statement", rc));
      }
    }
  }
  bindings_.reset();
  return result;
}

Result<SqliteReadCursor> SqliteConnection::open_read_cursor(std::string_view sql,
                                                            SqliteBindings bindings) {
  QM_TRY_STATUS(check_owner_and_open());
  QM_TRY_STATUS(ensure_statement_allowed(sql));
  auto prepared = prepare_one(sql);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  sqlite3_stmt* statement = prepared->statement();
  // For an EXPLAIN, SQLite answers the read-only question as if the prefix were absent. The second
  // test therefore admits "EXPLAIN INSERT ...", which only lists the plan or program.
  if (sqlite3_stmt_readonly(statement) == 0 && sqlite3_stmt_isexplain(statement) == 0) {
    (void)prepared->finish();
    return fail(ErrorKind::ContractViolation, "read cursor requires a read-only SQLite statement");
  }
  SqliteReadCursor cursor(handle_, prepared->release(),
                          std::make_unique<SqliteBindings>(std::move(bindings)), cursor_token_);
  // Binding uses the copy the cursor already owns and not the parameter, which is gone when this
  // function returns.
  if (auto bound = bind(handle_, cursor.statement_, *cursor.bindings_); !bound) {
    (void)cursor.finish();
    return std::unexpected(std::move(bound).error());
  }
  return cursor;
}

namespace {

// Keeps each row as owned values: the batch a cursor read returns.
class BatchCollector final : public SqliteRowSink {
 public:
  explicit BatchCollector(std::size_t max_rows) {
    batch.rows.reserve(std::min(max_rows, kBatchReserveLimit));
  }
  Status accept(std::size_t, const SqliteCursorRow& values) override {
    SqliteRow row;
    row.reserve(values.width());
    SqliteValueRef value;
    for (std::size_t column = 0; column < values.width(); ++column) {
      // A column that cannot be read returns before the row is added, so the batch holds whole
      // rows only.
      QM_TRY_STATUS(values.read(column, value));
      row.push_back(owned_value(value));
    }
    batch.rows.push_back(std::move(row));
    return {};
  }
  SqliteCursorBatch batch;
};

}  // namespace

Result<SqliteCursorBatch> SqliteConnection::read_cursor_batch(SqliteReadCursor& cursor,
                                                              std::size_t max_rows) {
  BatchCollector collector(max_rows);
  auto filled = read_cursor_into(cursor, max_rows, collector);
  // Rows gathered before a failure are dropped with the collector, and the cursor has already
  // moved past them.
  if (!filled) return std::unexpected(std::move(filled).error());
  collector.batch.done = filled->done;
  return std::move(collector.batch);
}

// Steps until max_rows rows are delivered or the statement ends, without looking ahead. With three
// rows and max_rows 3, the first call returns three rows and done false, and the second returns
// none and done true. The cursor is closed by then, so a third call fails.
Result<SqliteCursorFill> SqliteConnection::read_cursor_into(SqliteReadCursor& cursor,
                                                            std::size_t max_rows,
                                                            SqliteRowSink& sink) {
  QM_TRY_STATUS(check_owner_and_open());
  if (max_rows == 0) {
    return fail(ErrorKind::ContractViolation, "read cursor batch size must be positive");
  }
  // A cursor whose connection closed lost its statement with it.
  if (cursor.connection_closed()) {
    return fail(ErrorKind::StorageUnavailable, "SQLite connection is closed");
  }
  if (!cursor.open_) return fail(ErrorKind::StorageUnavailable, "SQLite read cursor is closed");
  // An older failure is dropped first, so a hook failure reported below arose during this read.
  clear_hook_failure(*hook_state_);
  SqliteCursorFill fill;
  // A statement's width is fixed once prepared.
  const int width = sqlite3_column_count(cursor.statement_);
  if (width < 0) return fail(ErrorKind::InternalFailure, "negative SQLite column count");
  const SqliteCursorRow row(cursor.statement_, static_cast<std::size_t>(width));
  auto take_hook_failure = [&]() {
    std::optional<QuillmereRuntimeError> failure = std::move(hook_state_->hook_failure);
    hook_state_->hook_failure.reset();
    return failure;
  };
  while (true) {
    const int rc = sqlite3_step(cursor.statement_);
    if (rc == SQLITE_ROW) {
      // If the sink fails, the cursor stays open but its row is spent; another call would go on
      // with the following row.
      QM_TRY_STATUS(sink.accept(fill.rows, row));
      if (++fill.rows == max_rows) return fill;
      continue;
    }
    if (rc == SQLITE_DONE) {
      cursor.open_ = false;
      std::optional<QuillmereRuntimeError> finalize_error;
      if (const int finalized = sqlite3_finalize(std::exchange(cursor.statement_, nullptr));
          finalized != SQLITE_OK) {
        finalize_error = sqlite_failure(cursor.handle_, "finalize statement", finalized);
      }
      // The hook's failure comes first because it names the cause, while SQLite's own code only
      // shows the effect.
      if (auto failure = take_hook_failure()) return fail(std::move(*failure));
      if (finalize_error) return fail(std::move(*finalize_error));
      fill.done = true;
      return fill;
    }
    // Built before the finalize, while the connection's last error still belongs to this step.
    QuillmereRuntimeError error = sqlite_failure(cursor.handle_, "read SQLite cursor", rc);
    cursor.open_ = false;
    sqlite3_finalize(std::exchange(cursor.statement_, nullptr));
    if (auto failure = take_hook_failure()) return fail(std::move(*failure));
    return fail(std::move(error));
  }
}

Result<WalCheckpointFrames> SqliteConnection::checkpoint_truncate() {
  QM_TRY_STATUS(check_owner_and_open());
  if (sqlite3_get_autocommit(handle_) == 0) {
    return fail(ErrorKind::ContractViolation, "checkpoint requires no open transaction");
  }
  int log_frames = 0;
  int checkpointed_frames = 0;
  // The null name checkpoints every attached database. After a successful TRUNCATE the log is
  // empty, so both counts come back as 0; they are -1 when the database is not in WAL mode.
  if (const int rc = sqlite3_wal_checkpoint_v2(handle_, nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                               &log_frames, &checkpointed_frames);
      rc != SQLITE_OK) {
    return fail(sqlite_failure(handle_, "truncate SQLite WAL checkpoint", rc));
  }
  return WalCheckpointFrames{log_frames, checkpointed_frames};
}

}  // namespace quillmere
