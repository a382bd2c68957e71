// Attachment: the first one, from the options, with the bootstrap of an empty write-ahead-log
// branch; reattachment after a suspension; the reopen of SQLite on the registered capture VFS.
#include <memory>
#include <string>
#include <utility>

#include "database_owner_jobs.hpp"
#include "local_branch_access.hpp"
#include "owner_session_state.hpp"
#include "reopen_required_texts.hpp"
#include "rollback_capture.hpp"
#include "session_prefetch.hpp"
#include "rollback_vfs.hpp"
#include "utf8.hpp"
#include "wal_capture.hpp"
#include "wal_vfs.hpp"

namespace quillmere {

namespace {

// Moves a session's attachment_ from one phase to the next, with ensure_attached choosing the path
// from the phase it finds. The first attachment consumes its options: it bootstraps the branch
// where needed, installs a capture VFS in storage_, joins the remote reader, opens SQLite and runs
// the initialization steps. A reattachment keeps the installed VFS and opens only SQLite again,
// replaying the saved settings. Both work under the materialization lock, and both mark the
// attachment Attached as soon as a connection exists, so the failure paths know whether there is
// something to close or suspend.
QuillmereRuntimeError requires_reopen() {
  return QuillmereRuntimeError(ErrorKind::StorageUnavailable,
                               std::string(reopen_required::kSqliteAttachment));
}

QuillmereRuntimeError materialization_poisoned() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "SQLite materialization lock was poisoned");
}

QuillmereRuntimeError lost_vfs() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "captured attachment lost its registered VFS");
}

// `failure`, its message extended with the cleanup's failure when there is one.
QuillmereRuntimeError with_cleanup(QuillmereRuntimeError failure, const Status& cleanup) {
  if (cleanup) return failure;
  return std::move(failure).with_cleanup_failure(cleanup.error());
}

std::unique_ptr<BranchAccess> through_owner(const OwnerClient<LocalBranch>& branch_owner) {
  return std::make_unique<DatabaseOwnerBranchAccess>(branch_owner);
}

}  // namespace

// ---- Phases -------------------------------------------------------------------------------------

Status SqliteSessionState::ensure_attached() {
  // Attached returns at once, Suspended reopens, Pending attaches for the first time; the
  // remaining phases, such as Broken and Closed, are refused until the connection is reopened.
  if (std::holds_alternative<AttachmentAttached>(attachment_)) return {};
  if (auto* suspended = std::get_if<AttachmentSuspended>(&attachment_)) {
    return reattach(suspended->lock);
  }
  if (auto* pending = std::get_if<AttachmentPending>(&attachment_)) {
    // Moved to a local first, because attach_first begins by overwriting attachment_, which
    // destroys the Pending alternative that held the options.
    std::unique_ptr<SharedConnectionOptions> options = std::move(pending->options);
    return attach_first(std::move(options));
  }
  return fail(requires_reopen());
}

Status SqliteSessionState::attach_first(std::unique_ptr<SharedConnectionOptions> options) {
  // Set before anything can fail: the options are already consumed, so an early return such as a
  // poisoned lock must leave a phase that ensure_attached refuses.
  attachment_ = AttachmentBroken{};
  const std::shared_ptr<SqliteMaterializationLock> lock = options->materialization_lock;
  auto guard = lock->lock("SQLite materialization");
  if (!guard) return fail(materialization_poisoned());

  Status materialized = materialize(*options);
  if (materialized) return {};

  QuillmereRuntimeError failure = std::move(materialized).error();
  // A failure after SQLite opened may still be recoverable. If the suspension reaches Suspended,
  // the original failure is reported but the next ensure_attached goes through reattach; otherwise
  // everything is closed below.
  if (attached()) {
    Status suspended = suspend_for_incomplete_replay(lock);
    if (std::holds_alternative<AttachmentSuspended>(attachment_)) {
      return fail(with_cleanup(std::move(failure), suspended));
    }
  }
  Status closed = close();
  // materialize may already have set Attached and close() does not reset it, so without this line
  // the next ensure_attached would report success on a closed connection.
  attachment_ = AttachmentBroken{};
  return fail(with_cleanup(std::move(failure), closed));
}

// Takes the lock by value because the caller passes the one stored in attachment_, which the
// reopen overwrites; this copy keeps the mutex alive while the guard holds it. A poisoned lock
// returns before any change, leaving the session Suspended.
Status SqliteSessionState::reattach(std::shared_ptr<SqliteMaterializationLock> lock) {
  auto guard = lock->lock("SQLite materialization");
  if (!guard) return fail(materialization_poisoned());

  Status reopened = open_captured_connection();
  if (reopened) {
    reopened = with_prefetch_foreground(
        [](SqliteSessionState& state) { return state.resume_active_replay(); });
  }
  if (reopened) return {};

  Status closed = close_connection_only();
  // connection_ survives the close only when SQLite's handle could not be released or the close
  // gave up early. Opening a second connection over it is refused, so the phase becomes Broken;
  // with no connection left, Suspended lets a later call try again.
  if (connection_) {
    attachment_ = AttachmentBroken{};
  } else {
    attachment_ = AttachmentSuspended{std::move(lock)};
  }
  return fail(with_cleanup(std::move(reopened).error(), closed));
}

// ---- First attachment ---------------------------------------------------------------------------

Status SqliteSessionState::materialize(SharedConnectionOptions& options) {
  // The bootstrap comes first because it registers a temporary rollback VFS of its own and must
  // fill the branch before the session's capture is installed. The VFS name read further down
  // exists only after register_capture.
  QM_TRY_STATUS(bootstrap_if_empty(options));
  QM_TRY_STATUS(register_capture(options));

  // The initialization steps run as a foreground statement when they may read the branch's pages
  // for a reason of their own: an initializer's statements, or a replay to resume.
  bool needs_foreground = initializer_ != nullptr;
  if (!needs_foreground) {
    auto replaying = storage_.branch_read(database_owner_jobs::replay_in_progress());
    if (!replaying) return std::unexpected(std::move(replaying).error());
    needs_foreground = *replaying;
  }
  QM_TRY_STATUS(attach_remote(options, needs_foreground));

  auto name = storage_.vfs_name();
  if (!name) return std::unexpected(std::move(name).error());
  if (!*name) return fail(lost_vfs());
  const SqliteConfig config{options.config.path, std::move(**name)};
  const SqliteEngineProfile profile =
      options.wal_profile ? SqliteEngineProfile::WalExclusiveV1 : SqliteEngineProfile::RollbackV1;
  auto opened = open_sqlite(config, profile, options.read_only);
  if (!opened) return std::unexpected(std::move(opened).error());
  connection_.emplace(std::move(*opened));
  // Set before the initialization steps, so that attach_first can tell a failed initializer or
  // replay, with SQLite open, from a failure to open at all.
  attachment_ = AttachmentAttached{};

  const bool resume_replay = options.resume_replay_on_attach;
  if (needs_foreground) {
    return with_prefetch_foreground([resume_replay](SqliteSessionState& state) {
      return state.run_initialization_steps(resume_replay);
    });
  }
  return run_initialization_steps(resume_replay);
}

Status SqliteSessionState::bootstrap_if_empty(SharedConnectionOptions& options) {
  if (!options.wal_profile || !options.may_write) return {};
  auto empty = storage_.branch_read(database_owner_jobs::manifest_is_empty());
  if (!empty) return std::unexpected(std::move(empty).error());
  if (!*empty) return {};

  auto before = storage_.branch_read(database_owner_jobs::outbox_length());
  if (!before) return std::unexpected(std::move(before).error());
  Status booted = bootstrap_shared_wal_branch(options.branch_owner, options.config);
  // Measured even when the bootstrap failed, since its configuration may have been committed
  // before the closing step failed. Lengths 0 then 1 give one initialization commit; an outbox
  // that did not grow gives 0 instead of a wrapped difference.
  auto after = storage_.branch_read(database_owner_jobs::outbox_length());
  if (after) {
    initialization_commits_ = *after > *before ? *after - *before : 0;
    // The handles report these commits once, on behalf of the whole session.
    if (*after > *before) initialization_observation_->raise();
  }
  // The bootstrap's own failure takes precedence over a failure to measure the outbox afterwards.
  if (!booted) return booted;
  if (!after) return std::unexpected(std::move(after).error());
  return {};
}

// Ownership runs one way: the capture moves into the VFS, and the VFS into storage_. The WAL
// profile also needs the database's shared WAL state and index, both checked before a capture is
// created.
Status SqliteSessionState::register_capture(SharedConnectionOptions& options) {
  if (options.wal_profile) {
    if (!options.wal_database) {
      return fail(ErrorKind::InternalFailure,
                  "shared WAL connection has no database-scoped WAL state");
    }
    if (!options.wal_index) {
      return fail(ErrorKind::InternalFailure,
                  "shared WAL connection has no database-scoped WAL-index");
    }
    auto capture = WalCapture::with_shared_branch(through_owner(options.branch_owner),
                                                  options.wal_validation, options.wal_database);
    if (!capture) return std::unexpected(std::move(capture).error());
    (*capture)->set_exact_revision(options.read_only);
    auto vfs = RegisteredWalVfs::register_shared(std::move(*capture), options.config.path,
                                                 options.wal_index);
    if (!vfs) return std::unexpected(std::move(vfs).error());
    return storage_.install(std::move(*vfs));
  }
  auto capture = RollbackCapture::with_shared_branch(through_owner(options.branch_owner));
  if (!capture) return std::unexpected(std::move(capture).error());
  (*capture)->set_exact_revision(options.read_only);
  auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), options.config.path);
  if (!vfs) return std::unexpected(std::move(vfs).error());
  return storage_.install(std::move(*vfs));
}

Status SqliteSessionState::attach_remote(SharedConnectionOptions& options, bool foreground) {
  if (!options.remote_reader) {
    remote_reader_.reset();
    options.prefetch.reset();
    return {};
  }
  RemoteReader reader = std::move(*options.remote_reader);
  // A moved-from optional still holds a value, so it is reset explicitly; otherwise the options
  // would still claim to have a reader. The prefetch options below are treated the same way.
  options.remote_reader.reset();
  Result<RemoteReader> kept = [&]() -> Result<RemoteReader> {
    if (!options.prefetch) return storage_.attach_remote_reader(std::move(reader));
    if (!queue_) {
      return fail(ErrorKind::InternalFailure, "prefetching connection has no owner queue");
    }
    std::optional<PrefetchOptions> prefetch = std::move(options.prefetch);
    options.prefetch.reset();
    return storage_.attach_sparse_remote(std::move(reader), std::move(prefetch), *queue_,
                                         foreground);
  }();
  if (!kept) return std::unexpected(std::move(kept).error());
  remote_reader_.emplace(std::move(*kept));
  return {};
}

// The busy timeout is in place before the initializer's statements run, and replay comes last, on
// a connection that is already initialized.
Status SqliteSessionState::run_initialization_steps(bool resume_replay) {
  QM_TRY_STATUS(apply_owned_busy_timeout());
  QM_TRY_STATUS(run_initializer());
  if (resume_replay) QM_TRY_STATUS(resume_active_replay());
  return {};
}

Status SqliteSessionState::bootstrap_shared_wal_branch(const OwnerClient<LocalBranch>& branch_owner,
                                                       const SqliteConfig& config) {
  auto capture = RollbackCapture::with_shared_branch(through_owner(branch_owner));
  if (!capture) return std::unexpected(std::move(capture).error());
  // Dropped last, after SQLite: the VFS is unregistered whatever happens below.
  auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), config.path);
  if (!vfs) return std::unexpected(std::move(vfs).error());
  const std::string name(vfs->name());
  if (!is_valid_utf8(name)) {
    return fail(ErrorKind::InternalFailure, "generated SQLite VFS name is not UTF-8");
  }
  const SqliteConfig bootstrap_config{config.path, name};
  RollbackCapture& bracket = vfs->capture();

  // The bracket opens before SQLite does, so file traffic during the open is captured too.
  // Opening, configuring and committing share this bracket; closing gets a second one.
  QM_TRY_STATUS(bracket.begin());
  vfs->clear_error();
  auto connection = SqliteConnection::open_unconfigured_with_access(bootstrap_config, false);
  if (!connection) {
    (void)bracket.end(false);
    if (std::optional<QuillmereRuntimeError> recorded = vfs->take_error()) {
      return fail(std::move(*recorded));
    }
    return std::unexpected(std::move(connection).error());
  }

  Status configured;
  if (auto params = encode_bindings(SqliteBindings::positional()); !params) {
    configured = std::unexpected(std::move(params).error());
  } else {
    configured = connection->configure_with(true, &bracket, *params);
  }
  // An error recorded by the VFS replaces SQLite's result, even a success, because it names the
  // underlying cause and must keep the bracket from being committed.
  if (std::optional<QuillmereRuntimeError> recorded = vfs->take_error()) {
    configured = fail(std::move(*recorded));
  }
  if (!configured) {
    (void)bracket.mark_rollback_only();
    vfs->clear_error();
    (void)connection->close();
    (void)bracket.end(false);
    return configured;
  }
  // The configuration's transaction is now the branch's first local commit.
  QM_TRY_STATUS(bracket.end(true));

  // Closing SQLite may still touch the files; inside a bracket of its own, like any traffic.
  QM_TRY_STATUS(bracket.begin());
  vfs->clear_error();
  Status closed = connection->close();
  std::optional<QuillmereRuntimeError> recorded = vfs->take_error();
  // Commits only if SQLite closed and the VFS recorded nothing. A clean close with a recorded
  // error therefore ends the bracket with false, and the recorded error is the one returned.
  Status ended = bracket.end(closed.has_value() && !recorded);
  if (recorded) return fail(std::move(*recorded));
  if (!closed) return closed;
  return ended;
}

// ---- Reopen -------------------------------------------------------------------------------------

Status SqliteSessionState::open_captured_connection() {
  QM_TRY_STATUS(open_captured_connection_under(connection_settings_));
  owned_settings_active_ = true;
  return {};
}

Status SqliteSessionState::open_captured_connection_under(std::vector<std::string> settings) {
  if (connection_) {
    return fail(ErrorKind::InternalFailure, "replacement SQLite connection is already present");
  }
  // Stays false until the saved settings are applied. If initialization fails,
  // close_connection_only would otherwise replace connection_settings_ with those of a
  // half-configured connection, and the next reopen would lose the application's changes.
  owned_settings_active_ = false;
  auto name = storage_.vfs_name();
  if (!name) return std::unexpected(std::move(name).error());
  if (!*name) return fail(lost_vfs());
  // Read from the branch because the options that named the profile were consumed by the first
  // attachment.
  auto profile = storage_.branch_read(database_owner_jobs::engine_profile());
  if (!profile) return std::unexpected(std::move(profile).error());
  const SqliteConfig config{config_.path, std::move(**name)};

  attachment_ = AttachmentBroken{};
  busy_timeout_applied_ = false;
  auto opened = open_sqlite(config, *profile, read_only_);
  if (!opened) return std::unexpected(std::move(opened).error());
  connection_.emplace(std::move(*opened));
  attachment_ = AttachmentAttached{};

  Status initialized = apply_owned_busy_timeout();
  if (initialized) initialized = run_initializer();
  if (initialized) initialized = apply_connection_settings(settings);
  // The initialization failure is what gets returned; the close's own status is dropped. A
  // successful close empties connection_, which lets reattach go back to Suspended.
  if (!initialized) (void)close_connection_only();
  return initialized;
}

Result<SqliteConnection> SqliteSessionState::open_sqlite(const SqliteConfig& config,
                                                         SqliteEngineProfile profile,
                                                         bool read_only) {
  // Clears any older error so that the one taken after the open belongs to this open. A recorded
  // error wins over SQLite's result, and a connection that did open is then discarded.
  QM_TRY_STATUS(storage_.clear_analytical_error());
  auto opened = SqliteConnection::open_with_access(
      config, profile == SqliteEngineProfile::WalExclusiveV1, read_only);
  auto recorded = storage_.take_analytical_error();
  if (!recorded) return std::unexpected(std::move(recorded).error());
  if (*recorded) return fail(std::move(**recorded));
  return opened;
}

}  // namespace quillmere
