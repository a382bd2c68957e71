// The state of one connection-owner thread (`SqliteSessionState`): one SQLite connection of a
// session, the capture storage through which it reaches the session's local branch, and the
// bookkeeping of attaching, detaching and reattaching it. Every SQLite connection of a session has
// one: the default connection, further connections, analytical readers, the temporary connection
// that resumes a replay, the connections reopened after a rebase.
//
// A state is built unattached from its `SharedConnectionOptions`. `ensure_attached` turns the
// options into a working connection: the capture over the session's branch, a capture VFS of its
// own under a generated name, the first pages of a brand-new write-ahead-log branch, SQLite opened
// on that VFS with the engine profile applied and verified, and the initialization steps (owned
// busy timeout, connection initializer). SQLite only ever runs on the capture VFS, so nothing
// writes the main database file uncaptured. Every operation that uses SQLite attaches first, so
// attachment happens at the owner's start or on the first call that needs it.
//
// Ownership and threads: the state is built, used and dropped on its connection-owner thread only;
// other threads reach it by submitting jobs to that owner. Nothing here locks, except attachment,
// which holds the session's SQLite materialization lock so that one connection of a session at a
// time creates captures, bootstraps the branch and opens SQLite. Branch reads block on the
// database owner, which never waits on a connection owner.
//
// Failures: errors of SQLite, of the captures and of the branch pass through unchanged. A failed
// first attachment closes the state (its capture VFS unregistered) and leaves it `Broken`: every
// later attachment fails with StorageUnavailable "SQLite attachment requires close and reopen".
// Multi-step closes run every step and report the first failure; a failure whose cleanup fails too
// reads "{}; attachment cleanup also failed: {}". Dropping the state closes SQLite before the
// capture storage, so SQLite's own rollback still finds the capture it needs.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "checkpoint.hpp"
#include "checkpoint_runner.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "owner.hpp"
#include "owner_local_storage.hpp"
#include "poisonable_mutex.hpp"
#include "prefetch.hpp"
#include "remote_reader.hpp"
#include "replay_runner.hpp"
#include "session_admission.hpp"
#include "sql.hpp"
#include "sqlite_connection.hpp"
#include "statement_batch.hpp"
#include "statement_text_facts.hpp"
#include "wal_capture.hpp"
#include "wal_index.hpp"

namespace quillmere {

// The session's initialization observation flag, shared by the session and all its connections:
// raised while a local commit that some connection's attachment made has not been reported to
// automatic sync. Attachment only raises it, with the lock taken even when poisoned.
struct InitializationObservation {
  PoisonableMutex mutex;
  bool pending = false;  // guarded by `mutex`

  void raise() {
    PoisonableMutex::Guard guard = mutex.lock_even_if_poisoned();
    pending = true;
  }
};

// The session's SQLite materialization lock: held by a connection for the whole of its first
// attachment and of each reattachment.
using SqliteMaterializationLock = PoisonableMutex;

// Everything a connection owner is started with. The session fills it; the shared members are
// references the session and all its connections hold together.
struct SharedConnectionOptions {
  // The session's database owner, over its `LocalBranch`.
  OwnerClient<LocalBranch> branch_owner;
  // The session's admission gate; the connection handle passes it, the state never does.
  std::shared_ptr<SessionAdmission> admission;
  // The database path; a VFS named here is never used, SQLite opens on the capture VFS.
  SqliteConfig config;
  std::unique_ptr<ConnectionInitializer> initializer;
  std::optional<RemoteReader> remote_reader;
  std::optional<PrefetchOptions> prefetch;
  // The session's shared WAL state and WAL index; present in the write-ahead-log profile.
  std::shared_ptr<WalDatabase> wal_database;
  std::shared_ptr<WalIndexCoordinator> wal_index;
  std::shared_ptr<SqliteMaterializationLock> materialization_lock =
      std::make_shared<SqliteMaterializationLock>();
  std::shared_ptr<InitializationObservation> initialization_observation =
      std::make_shared<InitializationObservation>();
  std::optional<CheckpointOptions> checkpoint;
  std::optional<std::uint32_t> owned_busy_timeout;
  // The engine profile is write-ahead-log ("wal-exclusive-v1"); otherwise rollback journal.
  bool wal_profile = false;
  // Handed to the WAL capture: verify frame checksums.
  bool wal_validation = true;
  // Attachment resumes a replay the branch holds (connections do, analytical readers do not).
  bool resume_replay_on_attach = true;
  // A connection of a session pinned to an exact revision, or an analytical reader: its capture
  // refuses every write.
  bool read_only = false;
  // The owner does not attach at its start; the first call that needs SQLite does.
  bool lazy_attach = false;
  // The session may write, so the first attachment may bootstrap an empty WAL branch.
  bool may_write = true;
};

// The phase of a connection.
struct AttachmentPending {
  // Consumed by the first attachment.
  std::unique_ptr<SharedConnectionOptions> options;
};
struct AttachmentAttached {};
struct AttachmentSuspended {
  // Reattachment takes it again.
  std::shared_ptr<SqliteMaterializationLock> lock;
};
struct AttachmentClosed {};
struct AttachmentBroken {};
// `Pending`: never attached. `Attached`: SQLite open on the capture VFS, initialization steps run.
// `Suspended`: SQLite closed while the branch's replay is incomplete; the next call reattaches.
// `Closed`: SQLite closed by `close_connection_only`; only an explicit reopen opens it again.
// `Broken`: an attachment failed part-way, or is under way.
using AttachmentState = std::variant<AttachmentPending, AttachmentAttached, AttachmentSuspended,
                                     AttachmentClosed, AttachmentBroken>;

// One open cursor of an analytical reader.
struct AnalyticalCursorState {
  SqliteReadCursor cursor;
};

// ContractViolation "local synchronization requires SQLite autocommit mode": the refusal of a
// local operation while some connection of the session is inside a transaction.
QuillmereRuntimeError autocommit_required_error();

// Whether a connection's SQLite is inside a transaction, as its owner last published it, for the
// handle to answer without a job. Nothing is known before the first publication or while the
// owner's own answer is a failure: the handle then asks the owner. The session's gate learns of
// every entry into and exit from a transaction through the connection's mark (a failed answer
// counts as outside: SQLite is gone or unusable), and the owner's state publishes "outside" when
// it goes, so a closed connection never keeps the gate believing it holds a transaction.
class PublishedTransactionState {
 public:
  // `gate`: the session's admission gate; none for a connection that skips admission.
  explicit PublishedTransactionState(std::shared_ptr<SessionAdmission> gate = nullptr)
      : gate_(std::move(gate)) {}
  PublishedTransactionState(const PublishedTransactionState&) = delete;
  PublishedTransactionState& operator=(const PublishedTransactionState&) = delete;

  std::optional<bool> read() const;
  // Owner thread only (and the state's destruction).
  void publish(const Result<bool>& inside);
  // The connection's part of the gate, passed with each of its admitted calls.
  SessionTransactionMark& mark() const { return mark_; }

 private:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kOutside = 1;
  static constexpr std::uint8_t kInside = 2;
  std::atomic<std::uint8_t> state_{kUnknown};
  std::shared_ptr<SessionAdmission> gate_;
  mutable SessionTransactionMark mark_;  // guarded by the gate's mutex
};

class SqliteSessionState final : public ReplayPort {
 public:
  // Unattached, in phase `Pending` with the options; the initializer moves into the state for
  // its whole life. `queue`: the connection's own owner, for work the state queues for itself.
  explicit SqliteSessionState(SharedConnectionOptions options,
                              std::optional<OwnerClient<SqliteSessionState>> queue = std::nullopt);
  SqliteSessionState(SqliteSessionState&& other) noexcept;
  SqliteSessionState& operator=(SqliteSessionState&&) = delete;
  SqliteSessionState(const SqliteSessionState&) = delete;
  ~SqliteSessionState() override;

  // ---- Attachment --------------------------------------------------------------------------

  // Attaches or reattaches as the phase requires; nothing to do once `Attached`. `Closed` and
  // `Broken` fail with StorageUnavailable "SQLite attachment requires close and reopen". The
  // first attachment and every reattachment hold the session's materialization lock
  // (InternalFailure "SQLite materialization lock was poisoned").
  Status ensure_attached();

  // Reopens SQLite on the registered capture VFS with the connection's own settings; on success
  // they are in force again.
  Status open_captured_connection();
  // Opens SQLite on the registered capture VFS and runs the initialization steps with `settings`.
  // Refuses a state that still has SQLite (InternalFailure "replacement SQLite connection is
  // already present") and leaves it open. A failed open leaves the phase `Broken`; a failed step
  // closes SQLite again (phase `Closed`).
  Status open_captured_connection_under(std::vector<std::string> settings);
  // SQLite on a capture VFS with the profile applied and verified; an error the VFS recorded
  // during the open wins over the open's result. Refuses a storage without capture (InternalFailure
  // "analytical reader has no capture profile").
  Result<SqliteConnection> open_sqlite(const SqliteConfig& config, SqliteEngineProfile profile,
                                       bool read_only);
  // Writes the first pages of a write-ahead-log branch that has none (the database switched to
  // WAL format) as one local commit, through a temporary rollback capture of its own.
  static Status bootstrap_shared_wal_branch(const OwnerClient<LocalBranch>& branch_owner,
                                            const SqliteConfig& config);

  // Before a local operation that changes publication state: no transaction open, no capture
  // bracket open. A never-attached or suspended connection is quiescent. Refusals:
  // StorageUnavailable "ambiguous local prefetch installation requires close and reopen",
  // StorageUnavailable "SQLite attachment requires close and reopen", ContractViolation "local
  // synchronization requires SQLite autocommit mode", ContractViolation "local synchronization
  // requires a terminal transaction bracket".
  Status require_quiescent();

  // ---- Replay --------------------------------------------------------------------------------
  // After a rebase the branch holds a durable queue of local transactions to replay from their
  // recipes. The state is the replay runner's port: it reads the queue, executes each recipe under
  // capture on its own SQLite connection, and records each outcome on the branch through the
  // database owner. No lock is held; an attachment replays under the materialization lock.

  // One run of the replay runner over this state. SQLite runs the connection's own settings again
  // afterwards: a connection that switched to a recipe's settings is reopened, unless the run
  // failed and left the replay incomplete (the suspension that follows closes it anyway).
  Result<RebaseResult> run_replay(const std::vector<TransactionId>& published_transaction_ids,
                                  bool connections_reset);
  // A replay the branch holds in its "replaying" phase is resumed on this connection; success at
  // once when there is none.
  Status resume_active_replay();
  // While the branch's replay is incomplete, closes SQLite (phase `Suspended` with `lock`, or
  // `Broken` when SQLite stays open); a read-only or unattached connection is left alone. A
  // replay whose state cannot be read counts as incomplete.
  Status suspend_for_incomplete_replay(std::shared_ptr<SqliteMaterializationLock> lock);
  // After a rebase closed SQLite alone: reopens it with the connection's own settings; nothing to
  // do in any other phase.
  Status reopen_if_closed();

  // The port. Reads and changes go to the database owner as foreground jobs, with its refusals.
  Result<std::optional<RebaseState>> rebase_state() override;
  Result<std::optional<ReplayItem>> next_replay() override;
  Result<bool> has_pending_transaction(const TransactionId& transaction_id) override;
  // Executes the recipe under capture, the commit guard armed for every statement but the last,
  // each statement held to its recorded outcome. SQLite is reopened under the recipe's settings
  // when the connection's differ. True when the recipe left a transaction or capture bracket
  // open, which has been rolled back. Refusals (ReplayMismatch unless said otherwise):
  // "unreplayable connection context: {}"; "statement {}: expected={}; actual=not executed";
  // ContractViolation "durable replay requires captured SQLite I/O"; "replay could not apply the
  // recipe's settings: {}"; "replay connection did not reproduce the recipe's settings"; Integrity
  // "replay transaction ID is invalid"; "statement {}: expected={}; actual={}; commit_guard={}";
  // ContractViolation "SQLite is not attached"; InternalFailure "incomplete replay rollback
  // failed: {}" and "replay rollback failed after {}: {}".
  Result<bool> execute_replay(const Recipe& recipe) override;
  Result<TransactionId> complete_replay_commit() override;
  Result<TransactionId> satisfy_replay_without_commit() override;
  Result<QuarantineRecord> quarantine_replay(bool has_sqlite_code,
                                             std::uint32_t sqlite_extended_code,
                                             std::string_view error_name,
                                             std::string_view error_message) override;

  // ---- Initialization steps ----------------------------------------------------------------

  // Sets SQLite's busy timeout to the owned one, once per open connection.
  Status apply_owned_busy_timeout();
  // Runs the initializer in initializer mode; whatever it left open is rolled back and refused
  // (ContractViolation "connection initializer must leave SQLite in autocommit mode"). The
  // initializer stays in the state whatever happened.
  Status run_initializer();
  // Runs each settings statement in order, in initializer mode; the first failure stops the list.
  Status apply_connection_settings(const std::vector<std::string>& settings);

  // ---- Statements ---------------------------------------------------------------------------

  // StorageUnavailable "ambiguous local prefetch installation requires close and reopen" once a
  // prefetch installation ended ambiguously.
  Status require_prefetch_healthy() const;

  // `operation(*this)` as a foreground statement: refuses an ambiguous prefetch, attaches, tells
  // the prefetch a foreground statement begins, runs, and tells it the statement ended. The
  // operation's error wins over the leave step's.
  template <typename Operation>
    requires std::invocable<Operation, SqliteSessionState&>
  std::invoke_result_t<Operation, SqliteSessionState&> with_prefetch_foreground(
      Operation&& operation);

  // One statement, under capture; a committed transaction becomes a local commit of the branch.
  // With a `sink`, the rows go to it as SQLite yields them and the result carries only the
  // column names.
  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings,
                             SqliteRowSink* sink = nullptr);
  // `execute` of a query's statement, which never changes the main database: nothing when SQLite
  // prepared it anew at a step as one that would (another connection changed the schema it was
  // judged against) and the authorizer refused that, so that it ran nothing.
  Result<std::optional<SqliteRows>> execute_reading(std::string_view sql,
                                                    const SqliteBindings& bindings,
                                                    SqliteRowSink* sink = nullptr);
  // BEGIN in `mode`, the statements, COMMIT, rolled back at the first failure.
  Result<SqliteRows> transact(const std::vector<StatementCall>& statements, TransactionMode mode);
  // The same, each statement decoded from the batch as it runs.
  Result<SqliteRows> transact(const StatementBatch& statements, TransactionMode mode);

  // ---- Analytical reads ----------------------------------------------------------------------
  // On an analytical reader: a read-only connection whose snapshot is pinned by an open read
  // transaction (and so an open capture bracket). Statements are run and then withdrawn from the
  // bracket's recipe; the reader never commits. An error the capture VFS recorded while a
  // statement was prepared (a page the reader cannot read) wins over SQLite's own result.

  // One read-only statement inside the pinned snapshot. Refusals, in order: ContractViolation
  // "analytical reader cannot execute while its cursors are open"; ReadOnlyRevision "analytical
  // reader accepts read-only statements only" (transaction commands before anything is prepared,
  // then writing statements); InternalFailure "analytical reader has no capture profile";
  // StorageUnavailable "analytical reader is closed"; InternalFailure "analytical reader lost its
  // pinned snapshot" when the statement ended the snapshot.
  Result<SqliteRows> execute_analytical(std::string_view sql, const SqliteBindings& bindings);
  // A read cursor inside the pinned snapshot, under a new id (1, 2, 3 … for the life of the state,
  // never reused). At most 64 are open (ContractViolation "analytical reader permits at most 64
  // open cursors"); otherwise the refusals of `execute_analytical` and of the snapshot check.
  Result<std::uint64_t> open_analytical_cursor(std::string_view sql,
                                               const SqliteBindings& bindings);
  // SQLite is open inside a transaction and the capture's bracket is open. StorageUnavailable
  // "analytical reader is closed" without SQLite, InternalFailure "analytical reader lost its
  // pinned snapshot" otherwise.
  Status require_active_analytical_snapshot();

  // ---- WAL checkpoints -----------------------------------------------------------------------
  // Only a writable WAL connection opened with checkpoint options has a checkpoint runtime; it
  // checkpoints on its own before a writing statement once the WAL reaches the forced threshold,
  // and in a maintenance job it queues for itself once a statement leaves the WAL at or above the
  // soft limit. Every connection of a writable WAL session takes the manual checkpoint.

  // The session's WAL size in bytes: 0 before the first attachment; InternalFailure "checkpoint
  // runtime requires WAL capture" without a WAL capture.
  Result<std::uint64_t> wal_bytes();
  // No SQLite transaction and no capture bracket open. ContractViolation "SQLite is not attached"
  // without SQLite.
  Result<bool> checkpoint_quiescent();
  // One checkpoint through the connection's runner, with no bookkeeping.
  Result<CheckpointReport> run_checkpoint_once();
  // One checkpoint with bookkeeping: a failure is counted and leaves the checkpoint wanted; a
  // success counts the verified pages and the reclaimed bytes.
  Result<WalCheckpointFrames> run_policy_checkpoint();
  // The host's checkpoint, as a foreground statement. Refusals: ReadOnlyRevision "exact-revision
  // session cannot mutate local publication state", ContractViolation "checkpoint is available only
  // in WAL mode", ContractViolation "checkpoint requires no open transaction".
  Result<WalCheckpointFrames> checkpoint_manual();
  // The body of the soft checkpoint job queued with `generation`. Reports nothing: its failures
  // show only in the failure counter and the wanted flag.
  void run_soft_checkpoint(std::uint64_t generation);

  // ---- Reads that never attach ---------------------------------------------------------------
  // They answer on a connection that has not attached yet, and leave it unattached.

  // Whether SQLite is inside a transaction: false before the first attachment and while
  // suspended; InternalFailure "attached owner lost SQLite" when attached without SQLite;
  // StorageUnavailable "SQLite attachment requires close and reopen" when closed or broken.
  Result<bool> in_transaction();
  // From now on `in_transaction` is published into `published` after every job of the owner.
  void publish_transaction_state_to(std::shared_ptr<PublishedTransactionState> published);
  void publish_after_job();
  // The checkpoint runtime's status with the current WAL size; none without a checkpoint runtime.
  Result<std::optional<CheckpointStatus>> checkpoint_status();
  // Before the first attachment: built from the prefetch options alone (none without them), every
  // counter zero. Afterwards: the capture's prefetch runtime's status, none without one.
  Result<std::optional<PrefetchStatus>> prefetch_status();

  // ---- Prefetch installs ---------------------------------------------------------------------
  // The bodies of the maintenance jobs the connection's prefetch queues on its owner. A failed
  // install leaves the branch as it was, but the prefetch can no longer tell what reached it: the
  // connection becomes ambiguous and refuses work until it is closed and reopened.

  // A background batch: StorageUnavailable "ambiguous local prefetch installation requires close
  // and reopen" once ambiguous; installed on the database owner when the capture's prefetch
  // runtime still has the batch's generation current; otherwise a stale report that installed
  // nothing. A failure makes the connection ambiguous.
  Result<PrefetchInstallReport> install_prefetch_batch(PrefetchInstallBatch batch);
  // The demand buffer's pages, installed in one batch and the report handed to the capture; a
  // batch without a current generation gets a stale report. Any failure (and an ambiguous
  // connection) empties the buffer and stops background prefetch as failed; a failed install
  // makes the connection ambiguous. Nothing without a capture whose sparse remote prefetches.
  void install_prefetch_demand();

  // ---- Rebase ---------------------------------------------------------------------------------

  // After a rebase moved the branch: an attached connection's capture takes `reader` (its sparse
  // remote, if any, switches reader and rebinds once) or, without a reader, its sparse remote
  // rebinds to the moved branch; SQLite closed by the rebase is reopened. A connection not yet
  // attached keeps `reader` for its first attachment.
  Status reattach_remote(std::optional<RemoteReader> reader);

  // ---- Close ---------------------------------------------------------------------------------

  // The final job of the connection owner: prefetch stopped, queued soft checkpoints made stale,
  // cursors finished, SQLite rolled back and closed (a WAL connection checkpointing through its
  // capture), an open bracket ended without commit, the capture VFS unregistered. Every step runs;
  // the first failure is reported.
  Status close();
  // Closes SQLite and keeps the capture storage registered (phase `Closed` once SQLite closed).
  // While SQLite runs the connection's own settings, the settings in effect become the ones the
  // next reopen applies.
  Status close_connection_only();
  // Finishes every open analytical cursor, in id order; the first failure is reported.
  Status close_analytical_cursors();

  // ---- Reads for the handle, the session and tests -------------------------------------------

  const AttachmentState& attachment() const { return attachment_; }
  bool attached() const { return std::holds_alternative<AttachmentAttached>(attachment_); }
  SqliteConnection* connection() { return connection_ ? &*connection_ : nullptr; }
  OwnedLocalStorage& storage() { return storage_; }
  const SqliteConfig& config() const { return config_; }
  std::map<std::uint64_t, AnalyticalCursorState>& analytical_cursors() {
    return analytical_cursors_;
  }
  const std::vector<std::string>& connection_settings() const { return connection_settings_; }
  std::optional<std::uint32_t> owned_busy_timeout() const { return owned_busy_timeout_; }
  void set_owned_busy_timeout(std::uint32_t milliseconds) { owned_busy_timeout_ = milliseconds; }
  bool busy_timeout_applied() const { return busy_timeout_applied_; }
  const std::optional<CheckpointRuntime>& checkpoint_runtime() const { return checkpoint_runtime_; }
  // Tests resume the bookkeeping from chosen counters and stand in a failing runner.
  std::optional<CheckpointRuntime>& checkpoint_runtime() { return checkpoint_runtime_; }
  void set_checkpointer(std::unique_ptr<CheckpointRunner> checkpointer) {
    checkpointer_ = std::move(checkpointer);
  }
  std::uint64_t initialization_commits() const { return initialization_commits_; }
  bool read_only() const { return read_only_; }
  bool owned_settings_active() const { return owned_settings_active_; }
  bool prefetch_ambiguous() const { return prefetch_ambiguous_; }
  void mark_prefetch_ambiguous() { prefetch_ambiguous_ = true; }
  const std::shared_ptr<InitializationObservation>& initialization_observation() const {
    return initialization_observation_;
  }
  const std::optional<RemoteReader>& remote_reader() const { return remote_reader_; }

 private:
  // The first attachment, under the materialization lock, and its steps after the lock.
  Status attach_first(std::unique_ptr<SharedConnectionOptions> options);
  Status materialize(SharedConnectionOptions& options);
  Status bootstrap_if_empty(SharedConnectionOptions& options);
  Status register_capture(SharedConnectionOptions& options);
  // The remote reader into the capture: a sparse remote with a prefetch runtime when the options
  // carry prefetch options (entering the foreground at once when `foreground`), the reader alone
  // otherwise.
  Status attach_remote(SharedConnectionOptions& options, bool foreground);
  Status run_initialization_steps(bool resume_replay);
  Status reattach(std::shared_ptr<SqliteMaterializationLock> lock);

  // The steps of `execute_replay`: SQLite under the recipe's settings, then the statements.
  Status adopt_recipe_settings(const Recipe& recipe);
  Status run_replay_statements(const Recipe& recipe, const std::vector<SqliteBindings>& bindings);
  // Rolls back what a replayed recipe left open; whether anything was.
  Result<bool> roll_back_replay();

  // The checkpoint policy around each statement (a connection without a checkpoint runtime never
  // checkpoints on its own). Before: a forced checkpoint when the WAL reached the forced threshold
  // and the statement writes or opens a transaction; SQLite busy lets the statement go on, any
  // other failure stops it. After: the wanted flag follows the WAL, and a soft job is queued when
  // wanted.
  Status checkpoint_before_statement(std::string_view sql, const SqliteBindings& bindings);
  Status observe_checkpoint_safe_point(bool committed);
  Result<bool> statement_reads_only(std::string_view sql, const SqliteBindings& bindings);
  Status queue_soft_checkpoint(std::uint64_t generation);
  // Steps shared by `execute_analytical` and `open_analytical_cursor`: the statement is a read-only
  // one, judged without running it.
  Status require_analytical_statement(std::string_view sql);
  // SQLite, when it is open.
  SqliteConnection* open_connection() { return sqlite_open() ? &*connection_ : nullptr; }
  // The capture's committed-transaction counter; none without a WAL capture.
  std::optional<std::uint64_t> wal_committed_transactions();
  // What `execute` and `transact` share around the statement itself. A template, defined beside
  // its two callers, so that the statement is called in place rather than boxed per call.
  template <typename Statement>
  Result<SqliteRows> run_statement(std::string_view checkpoint_sql,
                                   const SqliteBindings& checkpoint_bindings, Statement&& statement);
  // The statement of `execute` and `execute_reading` on the attached connection, under capture.
  Result<SqliteRows> execute_attached(std::string_view sql, const SqliteBindings& bindings,
                                      SqliteRowSink* sink);
  // Both forms of `transact`: under the capture the storage has, else on SQLite alone.
  template <typename Statements>
  Result<SqliteRows> transact_statements(const Statements& statements, TransactionMode mode);

  // `close`'s SQLite part: a read-only connection rolled back and closed; a writable one rolled
  // back through its capture, closed (a WAL connection checkpointing) and its open bracket ended.
  Status close_read_only_sqlite();
  Status close_writable_sqlite();
  // The capture storage is closed only once SQLite no longer has its VFS open.
  Status close_capture_storage();
  bool sqlite_open() const { return connection_ && connection_->handle() != nullptr; }

  std::map<std::uint64_t, AnalyticalCursorState> analytical_cursors_;
  std::optional<SqliteConnection> connection_;
  AttachmentState attachment_;
  std::shared_ptr<InitializationObservation> initialization_observation_;
  std::shared_ptr<PublishedTransactionState> published_transaction_;
  std::optional<RemoteReader> remote_reader_;
  OwnedLocalStorage storage_;
  SqliteConfig config_;
  std::unique_ptr<ConnectionInitializer> initializer_;
  std::vector<std::string> connection_settings_;
  std::optional<OwnerClient<SqliteSessionState>> queue_;
  std::optional<std::uint32_t> owned_busy_timeout_;
  // The text `execute` judged last: an application's bulk load runs one text per call.
  LastJudgedText judged_text_;
  bool busy_timeout_applied_ = false;
  std::optional<CheckpointRuntime> checkpoint_runtime_;
  std::unique_ptr<CheckpointRunner> checkpointer_ = std::make_unique<SqliteCheckpointRunner>();
  std::uint64_t next_cursor_id_ = 1;
  std::uint64_t initialization_commits_ = 0;
  bool read_only_ = false;
  bool owned_settings_active_ = true;
  bool prefetch_ambiguous_ = false;
};

// The connection the initializer acts on, for the length of one call: statements run under the
// connection's capture, callbacks go to its SQLite connection.
class SessionInitializerConnection final : public InitializerConnection {
 public:
  SessionInitializerConnection(SqliteConnection& connection, OwnedLocalStorage& storage)
      : connection_(connection), storage_(storage) {}

  Result<SqliteRows> execute(std::string_view sql, const SqliteBindings& bindings) override;
  Status set_authorizer(SqliteAuthorizerCallback callback) override;
  Status set_commit_hook(SqliteCommitCallback callback) override;
  Status set_rollback_hook(SqliteRollbackCallback callback) override;

 private:
  SqliteConnection& connection_;
  OwnedLocalStorage& storage_;
};

namespace owner {

// The refusal of a step that needs the owner's SQLite connection before it was attached.
inline QuillmereRuntimeError not_attached() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation, "SQLite is not attached");
}

// One statement on `connection`, captured when `storage` has a capture, plain otherwise. Under a
// capture, with `kept`, a statement it keeps for the text is used instead of a fresh preparation,
// and with `facts`, those of this very text stand in for judging it again.
// With a `sink`, the rows go to it as SQLite yields them.
Result<SqliteRows> execute_through(SqliteConnection& connection, OwnedLocalStorage& storage,
                                   std::string_view sql, const SqliteBindings& bindings,
                                   PreparedStatementCache* kept = nullptr,
                                   SqliteRowSink* sink = nullptr,
                                   const StatementTextFacts* facts = nullptr);

// Rolls back an open transaction (under capture when there is one) or abandons an open capture
// bracket; success when neither is open. A closed capture with a bracket open refuses
// (StorageUnavailable "rollback capture is closed" or "WAL capture is closed").
Status rollback_active_connection(SqliteConnection& connection, OwnedLocalStorage& storage);

// Closes a WAL-capture SQLite connection inside a checkpoint bracket, so that the checkpoint
// SQLite runs as the last connection closes is written through the capture and verified against
// the branch. An open transaction is rolled back under capture first. SQLite stays open when a
// bracket is still open (InternalFailure "WAL capture bracket remained active before close
// checkpoint"), when the capture is read-only (ReadOnlyRevision "exact-revision session cannot
// write the main database") or when the checkpoint bracket cannot open.
Status close_wal_sqlite(SqliteConnection& connection, RegisteredWalVfs& vfs);

}  // namespace owner

// ---- Implementation ---------------------------------------------------------------------------

template <typename Operation>
  requires std::invocable<Operation, SqliteSessionState&>
std::invoke_result_t<Operation, SqliteSessionState&> SqliteSessionState::with_prefetch_foreground(
    Operation&& operation) {
  QM_TRY_STATUS(require_prefetch_healthy());
  QM_TRY_STATUS(ensure_attached());
  QM_TRY_STATUS(storage_.enter_prefetch_foreground());
  auto result = std::invoke(std::forward<Operation>(operation), *this);
  Status left = storage_.leave_prefetch_foreground();
  if (result && !left) return std::unexpected(std::move(left).error());
  return result;
}

}  // namespace quillmere
