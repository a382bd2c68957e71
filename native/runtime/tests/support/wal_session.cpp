/*
 * Builds the pieces of a WAL test session and runs SQLite connections over them. A session is
 * bootstrapped once through a rollback capture, after which each connection stacks a WAL capture,
 * a VFS registered for it and a SQLite connection, joined to the others by the session's shared
 * database and coordinator. Teardown goes the other way, SQLite before its VFS.
 * WalConnectionThread keeps one such connection on a thread of its own and makes callers wait for
 * each job.
 */
#include "wal_session.hpp"

#include <utility>

#include "captured_execution.hpp"
#include "rollback_capture.hpp"
#include "rollback_vfs.hpp"

namespace quillmere::testing {

// `path` is built from `directory`, which works because `directory` is declared first and so
// constructed first. `branch` is set only for the double and stays null otherwise.
WalTestSession::WalTestSession(BranchKind kind) : path(directory.file("session.db")) {
  if (kind == BranchKind::Double) {
    branch = std::make_shared<TestLocalBranch>(SqliteEngineProfile::WalExclusiveV1);
    under_test = BranchUnderTest::of_double(branch, owner);
  } else {
    under_test = BranchUnderTest::create(kind, SqliteEngineProfile::WalExclusiveV1);
  }
}

std::unique_ptr<BranchAccess> WalTestSession::access() const { return under_test->access(); }

Status WalTestSession::bootstrap() {
  auto capture = RollbackCapture::with_shared_branch(access());
  if (!capture) return std::unexpected(std::move(capture).error());
  auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), path);
  if (!vfs) return std::unexpected(std::move(vfs).error());
  auto connection =
      SqliteConnection::open_unconfigured_with_access(SqliteConfig{path, std::string(vfs->name())}, false);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto params = encode_bindings(SqliteBindings::positional());
  if (!params) return std::unexpected(std::move(params).error());

  // From here on nothing returns early except a failed begin(): the bracket is ended and both
  // connection and VFS are closed even if configuring fails.
  RollbackCapture& bracket = vfs->capture();
  QM_TRY_STATUS(bracket.begin());
  Status configured = connection->configure_with(true, &bracket, *params);
  // Its own result is dropped, since the configuring error is the one returned below.
  if (!configured) (void)bracket.mark_rollback_only();
  Status ended = bracket.end(configured.has_value());
  Status closed = connection->close();
  Status unregistered = vfs->close();
  // Reports the earliest failure, because a later one may only follow from it.
  if (!configured) return configured;
  if (!ended) return ended;
  if (!closed) return closed;
  return unregistered;
}

std::vector<std::string> WalTestSession::query_branch_image(const std::string& sql) const {
  // Reads the branch's image and not the file at `path`, so the answer shows what the branch
  // itself holds.
  return query_database_image(directory, under_test->image(), sql);
}

Result<std::unique_ptr<WalTestConnection>> WalTestConnection::open(WalTestSession& session) {
  return open(session, Options{});
}

Result<std::unique_ptr<WalTestConnection>> WalTestConnection::open(WalTestSession& session,
                                                                   Options options) {
  auto capture =
      WalCapture::with_shared_branch(session.access(), options.validate_checksums, session.database);
  if (!capture) return std::unexpected(std::move(capture).error());
  (*capture)->set_exact_revision(options.exact_revision);
  // The capture moves into the VFS, so from here it is reached through the VFS and lives as long
  // as it does.
  auto vfs = RegisteredWalVfs::register_shared(std::move(*capture), session.path, session.coordinator);
  if (!vfs) return std::unexpected(std::move(vfs).error());
  auto connection = SqliteConnection::open_with_access(
      SqliteConfig{session.path, std::string(vfs->name())}, true, options.exact_revision);
  if (!connection) return std::unexpected(std::move(connection).error());
  QM_TRY_STATUS(connection->set_busy_timeout(options.busy_timeout_ms));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WalTestConnection>(
      new WalTestConnection(std::move(*vfs), std::move(*connection)));
}

WalTestConnection::~WalTestConnection() {
  const Status closed = close();
  // After an explicit close() this gets a plain success, so an error already returned there is not
  // reported twice. The message is evaluated only on failure, when there is an error to read.
  EXPECT_TRUE(closed.has_value()) << closed.error().debug_string();
}

Result<SqliteRows> WalTestConnection::execute(std::string_view sql, const SqliteBindings& bindings) {
  return execute_captured(connection_, vfs_, sql, bindings);
}

Status WalTestConnection::rollback() { return rollback_captured(connection_, vfs_); }

Result<WalCheckpointFrames> WalTestConnection::checkpoint() {
  WalCapture& capture = vfs_.capture();
  QM_TRY_STATUS(capture.begin_kind(WalBracketKind::Checkpoint));
  // Drops an error left by earlier work, which would otherwise be blamed on this checkpoint.
  vfs_.clear_error();
  auto frames = connection_.checkpoint_truncate();
  std::optional<QuillmereRuntimeError> vfs_error = vfs_.take_error();
  // SQLite's success is not enough: an error recorded by the VFS also ends the bracket as failed,
  // and is returned ahead of the others.
  const Status ended = capture.end(frames.has_value() && !vfs_error);
  if (vfs_error) return fail(std::move(*vfs_error));
  if (!frames) return frames;
  if (!ended) return std::unexpected(ended.error());
  return frames;
}

Status WalTestConnection::close() {
  if (closed_) return {};
  // Set before the work, so a close that fails is not tried again by the destructor.
  closed_ = true;
  Status ended;
  // A bracket still open is ended as unsuccessful before SQLite closes.
  if (vfs_.capture().active()) ended = vfs_.capture().end(false);
  Status closed = connection_.close();
  Status unregistered = vfs_.close();
  if (!ended) return ended;
  if (!closed) return closed;
  return unregistered;
}

WalConnectionThread::WalConnectionThread(WalTestSession& session,
                                         WalTestConnection::Options options) {
  std::promise<void> done;
  thread_.submit([&] {
    auto connection = WalTestConnection::open(session, options);
    if (connection) {
      connection_ = std::move(*connection);
    } else {
      open_error_ = std::move(connection).error();
    }
    done.set_value();
  });
  // Waiting here keeps `session` and `options`, captured by reference, alive for the job, and
  // means the outcome is known once the constructor returns.
  done.get_future().get();
}

WalConnectionThread::~WalConnectionThread() {
  std::promise<void> done;
  thread_.submit([&] {
    // Must run on the owning thread. `thread_` is declared before `connection_` and so is
    // destroyed after it.
    connection_.reset();
    done.set_value();
  });
  done.get_future().get();
}

Status WalConnectionThread::opened() {
  if (open_error_) return fail(*open_error_);
  return {};
}

SqliteRows WalConnectionThread::must(std::string sql, SqliteBindings bindings) {
  // run() dereferences the connection, so a failed open has to be caught first.
  if (connection_ == nullptr) {
    ADD_FAILURE() << "connection did not open: " << open_error_->debug_string();
    return {};
  }
  auto rows = run([&](WalTestConnection& connection) { return connection.execute(sql, bindings); });
  EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug_string();
  return rows ? std::move(*rows) : SqliteRows{};
}

std::vector<std::int64_t> integers(const SqliteRows& rows) {
  std::vector<std::int64_t> values;
  for (const SqliteRow& row : rows.rows) {
    // Rows without an integer in front are left out, so three rows of which the second has none
    // give two values.
    if (!row.empty() && row.front().as_integer() != nullptr) values.push_back(*row.front().as_integer());
  }
  return values;
}

}  // namespace quillmere::testing
