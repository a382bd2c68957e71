// Closing a connection: the final close of the state, the close of SQLite alone (the capture VFS
// stays registered for a reopen), the analytical cursors, the rollback of whatever is open, and
// the close of a WAL connection whose close-time checkpoint must run under capture. Every step
// runs; the first failure, in step order, is reported.
#include <optional>

#include "captured_execution.hpp"
#include "owner_session_state.hpp"
#include "recycled_vectors.hpp"

namespace quillmere {
namespace owner {

Status rollback_active_connection(SqliteConnection& connection, OwnedLocalStorage& storage) {
  auto inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  const auto captured = [&](auto& vfs) -> Status {
    if (*inside) return rollback_captured(connection, vfs);
    auto& capture = vfs.capture();
    if (!capture.active()) return {};
    QM_TRY_STATUS(capture.mark_rollback_only());  // a closed capture refuses here
    return capture.end(false);
  };
  if (RegisteredWalVfs* wal = storage.wal()) return captured(*wal);
  if (RegisteredRollbackVfs* rollback = storage.rollback()) return captured(*rollback);
  if (*inside) {
    auto rows = connection.execute("ROLLBACK", SqliteBindings::positional());
    if (!rows) return std::unexpected(std::move(rows).error());
  }
  return {};
}

Status close_wal_sqlite(SqliteConnection& connection, RegisteredWalVfs& vfs) {
  auto inside = connection.in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  const Status rolled_back = *inside ? rollback_captured(connection, vfs) : Status{};
  WalCapture& capture = vfs.capture();
  if (capture.active()) {
    if (!rolled_back) return rolled_back;
    return fail(ErrorKind::InternalFailure,
                "WAL capture bracket remained active before close checkpoint");
  }
  if (capture.exact_revision()) {
    if (!rolled_back) return rolled_back;
    return fail(ErrorKind::ReadOnlyRevision,
                "exact-revision session cannot write the main database");
  }
  if (Status begun = capture.begin_kind(WalBracketKind::Checkpoint); !begun) {
    if (!rolled_back) return rolled_back;
    return begun;
  }
  // The last connection of a WAL database checkpoints the WAL into the main file as it closes;
  // those writes pass through the capture inside this bracket and are verified against the branch.
  vfs.clear_error();
  const Status closed = connection.close();
  std::optional<QuillmereRuntimeError> recorded = vfs.take_error();
  const Status ended = capture.end(closed.has_value() && !recorded);

  FirstFailure first;
  first.add(rolled_back);
  if (recorded) first.add(fail(std::move(*recorded)));
  first.add(closed);
  first.add(ended);
  return std::move(first).result();
}

}  // namespace owner

Status SqliteSessionState::close_analytical_cursors() {
  std::map<std::uint64_t, AnalyticalCursorState> cursors = std::move(analytical_cursors_);
  analytical_cursors_.clear();
  FirstFailure first;
  for (auto& [id, state] : cursors) first.add(state.cursor.finish());
  return std::move(first).result();
}

Status SqliteSessionState::close_capture_storage() {
  if (sqlite_open()) return {};
  return storage_.close();
}

Status SqliteSessionState::close() {
  FirstFailure first;
  first.add(storage_.stop_prefetch());
  // A soft checkpoint still queued finds itself stale.
  if (checkpoint_runtime_) first.add(checkpoint_runtime_->retire_commands());
  first.add(close_analytical_cursors());
  first.add(read_only_ ? close_read_only_sqlite() : close_writable_sqlite());
  first.add(close_capture_storage());
  // Storage kept for the next bulk transaction is not held past a session's end.
  release_recycled_vectors();
  return std::move(first).result();
}

Status SqliteSessionState::close_read_only_sqlite() {
  if (!sqlite_open()) return {};
  Status closed = owner::rollback_active_connection(*connection_, storage_);
  if (closed) closed = connection_->close();
  return closed;
}

Status SqliteSessionState::close_writable_sqlite() {
  FirstFailure first;
  if (RegisteredRollbackVfs* rollback = storage_.rollback(); rollback != nullptr && sqlite_open()) {
    // SQLite rolls back first, while the capture still holds the journal that rollback reads.
    auto inside = connection_->in_transaction();
    if (!inside) {
      first.add(std::unexpected(std::move(inside).error()));
    } else if (*inside) {
      first.add(rollback_captured(*connection_, *rollback));
    }
  }
  if (sqlite_open()) {
    if (RegisteredWalVfs* wal = storage_.wal()) {
      first.add(owner::close_wal_sqlite(*connection_, *wal));
    } else {
      first.add(connection_->close());
    }
  }
  first.add(storage_.abandon_open_bracket());
  return std::move(first).result();
}

Status SqliteSessionState::close_connection_only() {
  const Status cursors = close_analytical_cursors();
  if (!connection_) return cursors;
  // A setting the application changed after the open survives the reopen.
  if (owned_settings_active_) connection_settings_ = connection_->rendered_settings();

  Status closed;
  if (read_only_) {
    closed = owner::rollback_active_connection(*connection_, storage_);
    if (closed) closed = connection_->close();
  } else if (RegisteredWalVfs* wal = storage_.wal()) {
    closed = owner::close_wal_sqlite(*connection_, *wal);
  } else if (RegisteredRollbackVfs* rollback = storage_.rollback()) {
    auto inside = connection_->in_transaction();
    if (!inside) return std::unexpected(std::move(inside).error());
    RollbackCapture& capture = rollback->capture();
    Status rolled_back;
    if (*inside) {
      rolled_back = rollback_captured(*connection_, *rollback);
    } else if (capture.active()) {
      rolled_back = capture.mark_rollback_only();
      if (rolled_back) rolled_back = capture.end(false);
    }
    const Status sqlite_closed = connection_->close();
    closed = rolled_back ? sqlite_closed : rolled_back;
  } else {
    closed = connection_->close();
  }

  if (connection_->handle() == nullptr) {
    connection_.reset();
    attachment_ = AttachmentClosed{};
    busy_timeout_applied_ = false;
  }
  if (!cursors) return cursors;
  return closed;
}

}  // namespace quillmere
