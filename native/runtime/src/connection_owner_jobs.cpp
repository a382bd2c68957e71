/*
 * Builds jobs that do nothing until they are called with a session state. For analytical reads,
 * `snapshot_pin` opens a transaction and fixes its snapshot, `cursor_batch` and `cursor_fill` read
 * from cursors kept in the state, and `snapshot_release` closes those cursors and rolls the
 * transaction back. The remaining jobs serve checkpoints, replay and rebase, mostly by handing
 * their captured arguments to the state. Failures come back as a status or result.
 */
#include "connection_owner_jobs.hpp"

#include <optional>
#include <utility>

#include "captured_execution.hpp"

namespace quillmere::connection_owner_jobs {

namespace {

QuillmereRuntimeError reader_closed() {
  return QuillmereRuntimeError(ErrorKind::StorageUnavailable, "analytical reader is closed");
}

QuillmereRuntimeError no_capture_profile() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "analytical reader has no capture profile");
}

// Keeps the snapshot jobs off a writing session, where the release's rollback would discard the
// writer's open transaction.
Status require_reader(const SqliteSessionState& state) {
  if (!state.read_only()) {
    return fail(ErrorKind::InternalFailure, "analytical reader is not read-only");
  }
  return {};
}

// SQLite, when it is open.
SqliteConnection* open_sqlite(SqliteSessionState& state) {
  SqliteConnection* connection = state.connection();
  // A connection object can exist with a null handle; both cases come back as null, so callers
  // test one pointer.
  return connection != nullptr && connection->handle() != nullptr ? connection : nullptr;
}

// Removes `sql`, run without bindings, from what the capture recorded.
Status unrecord(SqliteSessionState& state, std::string_view sql) {
  // Rebuilds the statement with the same text and the same empty positional bindings it ran with,
  // so that it describes the execution to be removed.
  auto statement = captured_execution::recipe_statement(sql, SqliteBindings::positional());
  if (!statement) return std::unexpected(std::move(statement).error());
  return state.storage().unrecord_analytical_statement(*statement);
}

}  // namespace

ConnectionJob<void> snapshot_pin() {
  return [](SqliteSessionState& state) -> Status {
    QM_TRY_STATUS(require_reader(state));
    // Checked before BEGIN, because SQLite refuses to start a transaction inside another one.
    QM_TRY_STATUS(state.require_quiescent());
    auto begun = state.execute("BEGIN", SqliteBindings::positional());
    if (!begun) return std::unexpected(std::move(begun).error());
    // The BEGIN belongs to the pin rather than to a caller's query, so it is taken out of the
    // capture's record.
    QM_TRY_STATUS(unrecord(state, "BEGIN"));
    // A deferred transaction takes its snapshot at its first read.
    auto read = state.execute_analytical("SELECT count(*) FROM sqlite_schema",
                                         SqliteBindings::positional());
    // The count itself is not used; only the act of reading matters, since it fixes the snapshot.
    if (!read) return std::unexpected(std::move(read).error());
    return {};
  };
}

ConnectionJob<void> snapshot_release() {
  return [](SqliteSessionState& state) -> Status {
    QM_TRY_STATUS(require_reader(state));
    std::optional<QuillmereRuntimeError> first;
    // Remembers the first failure and lets the later steps run. If both the cursor close and the
    // rollback fail, the caller gets the cursor's error, yet the rollback was still tried.
    const auto keep = [&first](Status status) {
      if (!status && !first) first = std::move(status).error();
    };
    // Cursors close before the rollback, so that their statements are not still reading when the
    // transaction ends.
    keep(state.close_analytical_cursors());
    if (SqliteConnection* connection = open_sqlite(state)) {
      keep(owner::rollback_active_connection(*connection, state.storage()));
    } else {
      // A closed reader is noted as a failure without returning, so the capture error below is
      // still cleared.
      keep(fail(reader_closed()));
    }
    if (state.storage().captured()) {
      keep(state.storage().clear_analytical_error());
    } else {
      keep(fail(no_capture_profile()));
    }
    // Comes last, because the pin's transaction is expected to be open until the rollback above.
    keep(state.require_quiescent());
    if (first) return fail(std::move(*first));
    return {};
  };
}

namespace {

// One read of cursor `cursor_id` through `read` (connection, cursor, batch size), which answers a
// batch or a fill; the cursor goes back to the state only while it has rows left and neither the
// read, the capture VFS nor the snapshot failed.
template <typename Read>
auto read_cursor(SqliteSessionState& state, std::uint64_t cursor_id, std::size_t batch_size,
                 Read read) -> decltype(read(std::declval<SqliteConnection&>(),
                                             std::declval<SqliteReadCursor&>(), batch_size)) {
  // Tested before the cursor is taken, so a batch size of 0 is refused and leaves the cursor open
  // for another try.
  if (batch_size < 1 || batch_size > kMaxAnalyticalBatch) {
    return fail(ErrorKind::ContractViolation, "analytical batch size must be between 1 and {}",
                kMaxAnalyticalBatch);
  }
  OwnedLocalStorage& storage = state.storage();
  if (!storage.captured()) return fail(no_capture_profile());
  // Clears any older capture error, so that the one taken after the read belongs to this read.
  QM_TRY_STATUS(storage.clear_analytical_error());
  SqliteConnection* connection = open_sqlite(state);
  if (connection == nullptr) return fail(reader_closed());
  auto& cursors = state.analytical_cursors();
  // Moves the map node out, so this call owns the cursor during the read. Every path that does not
  // insert it again ends the cursor, and a later read with the same id gets "analytical cursor is
  // closed".
  auto taken = cursors.extract(cursor_id);
  if (taken.empty()) return fail(ErrorKind::StorageUnavailable, "analytical cursor is closed");

  auto batch = read(*connection, taken.mapped().cursor, batch_size);
  // The capture error and the snapshot are examined even when the read succeeded: rows read
  // through a failing file layer or outside the snapshot must not reach the caller.
  auto recorded = storage.take_analytical_error();
  Status snapshot = state.require_active_analytical_snapshot();
  Status returned;
  if (batch && !batch->done && recorded && !*recorded && snapshot) {
    auto inserted = cursors.insert(std::move(taken));
    // When the id is already present, the refused node stays in `inserted` and its cursor ends
    // with this block.
    if (!inserted.inserted) {
      returned = fail(ErrorKind::InternalFailure, "active analytical cursor identity was reused");
    }
  }
  // A cursor not put back is finished as it goes out of scope here.
  if (!recorded) return std::unexpected(std::move(recorded).error());
  // A capture error outranks a lost snapshot, and both outrank the read's own error. If the read
  // failed and the capture also recorded an error, the caller sees the recorded one.
  if (*recorded) return fail(std::move(**recorded));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  if (!batch) return batch;
  if (!returned) return std::unexpected(std::move(returned).error());
  return batch;
}

}  // namespace

ConnectionJob<SqliteCursorBatch> cursor_batch(std::uint64_t cursor_id, std::size_t batch_size) {
  return [cursor_id, batch_size](SqliteSessionState& state) {
    return read_cursor(state, cursor_id, batch_size,
                       [](SqliteConnection& connection, SqliteReadCursor& cursor, std::size_t rows) {
                         return connection.read_cursor_batch(cursor, rows);
                       });
  };
}

ConnectionJob<SqliteCursorFill> cursor_fill(std::uint64_t cursor_id, std::size_t batch_size,
                                            SqliteRowSink* sink) {
  // Only the pointer is captured: the sink must be non-null and must outlive the job's run.
  return [cursor_id, batch_size, sink](SqliteSessionState& state) {
    return read_cursor(state, cursor_id, batch_size,
                       [sink](SqliteConnection& connection, SqliteReadCursor& cursor,
                              std::size_t rows) {
                         return connection.read_cursor_into(cursor, rows, *sink);
                       });
  };
}

ConnectionJob<void> cursor_close(std::uint64_t cursor_id) {
  return [cursor_id](SqliteSessionState& state) -> Status {
    auto taken = state.analytical_cursors().extract(cursor_id);
    // An unknown id is a success, so closing twice, or closing a cursor that a read already
    // exhausted, does no harm.
    if (taken.empty()) return {};
    // The cursor has left the map by now, so it is gone even if `finish` fails; that failure is
    // returned to the caller.
    return taken.mapped().cursor.finish();
  };
}

ConnectionJob<WalCheckpointFrames> manual_checkpoint() {
  return [](SqliteSessionState& state) { return state.checkpoint_manual(); };
}

// ---- Replay and rebase ---------------------------------------------------------------------

namespace {

bool attached_writer(const SqliteSessionState& state) {
  return state.attached() && !state.read_only();
}

}  // namespace

ConnectionJob<bool> replay_eligibility() {
  return [](SqliteSessionState& state) -> Result<bool> { return attached_writer(state); };
}

ConnectionJob<void> resume_replay_in_foreground() {
  return [](SqliteSessionState& state) {
    // Does the same work as `resume_replay`, but inside the state's prefetch-foreground scope.
    return state.with_prefetch_foreground(
        [](SqliteSessionState& attached) { return attached.resume_active_replay(); });
  };
}

ConnectionJob<void> resume_replay() {
  return [](SqliteSessionState& state) { return state.resume_active_replay(); };
}

ConnectionJob<void> suspend_for_incomplete_replay(std::shared_ptr<SqliteMaterializationLock> lock) {
  // Running the job moves the lock out of it, so it is good for one run; a second would pass a
  // null lock.
  return [lock = std::move(lock)](SqliteSessionState& state) mutable {
    return state.suspend_for_incomplete_replay(std::move(lock));
  };
}

ConnectionJob<std::pair<bool, bool>> rebase_participation() {
  return [](SqliteSessionState& state) -> Result<std::pair<bool, bool>> {
    // First is attachment, second is write access, reported separately: a detached writer gives
    // {false, true}, where `replay_eligibility` answers just false.
    return std::pair<bool, bool>(state.attached(), !state.read_only());
  };
}

ConnectionJob<void> close_for_rebase() {
  return [](SqliteSessionState& state) -> Status {
    // A soft checkpoint queued before the rebase must not run against the new base.
    if (std::optional<CheckpointRuntime>& checkpoint = state.checkpoint_runtime()) {
      // A failure to retire the commands returns here, before the connection is closed.
      QM_TRY_STATUS(checkpoint->retire_commands());
    }
    return state.close_connection_only();
  };
}

ConnectionJob<RebaseResult> run_replay(std::vector<TransactionId> published_transaction_ids,
                                       bool connections_reset) {
  return [published = std::move(published_transaction_ids),
          connections_reset](SqliteSessionState& state) {
    // The job keeps its own list of IDs and passes it on without moving it, so the list survives
    // the run.
    return state.run_replay(published, connections_reset);
  };
}

ConnectionJob<void> reopen_if_closed() {
  return [](SqliteSessionState& state) { return state.reopen_if_closed(); };
}

ConnectionJob<void> reattach(std::optional<RemoteReader> reader) {
  // `mutable` allows the reader to be moved out, which makes this job good for one run as well.
  return [reader = std::move(reader)](SqliteSessionState& state) mutable {
    return state.reattach_remote(std::move(reader));
  };
}

}  // namespace quillmere::connection_owner_jobs
