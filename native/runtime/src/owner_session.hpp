// One open database (`QuillmereSessionRuntime`): its database owner, the thread
// "quillmere_runtime-database-owner" that holds the `LocalBranch`; its admission gate; the
// registry of its connections; the remote-reader template of a sparse session; at most one held
// publication; the pool of idle analytical readers; and what all its connections share (the SQLite
// materialization lock, the initialization observation flag and, in the write-ahead-log profile,
// the WAL database and the WAL-index coordinator).
//
// The session opens connections (each a connection owner of its own, `SqliteSessionRuntime`),
// runs the session-wide local operations that need every connection quiet, reports the branch's
// status and closes everything in a fixed order. Any thread may call it, except the database owner
// and a connection owner the call would wait for ("recursive local-owner entry is refused"). No
// wait has a time-out but the turn of a local operation and the drain of an analytical snapshot
// beside the caller's own open transaction, each bounded by kLocalOperationTurnBound.
//
// Locks, in the order they are taken: admission (a permit or the barrier), then the connection
// registry, then the remote-reader template; the held-publication lock is taken alone. The
// registry lock is held while a connect starts its connection owner, but never while waiting on a
// job of an existing connection. The admission, reader-pool and database-owner locks are used even
// when poisoned; a poisoned registry, template or held-publication lock is reported
// (InternalFailure "session connection registry was poisoned", "session remote-reader template was
// poisoned", "held publication lock was poisoned").
//
// Once closed, the gate refuses every call and the registry every connect and local operation
// with StorageUnavailable "quillmere session is closed"; every owner has been shut down and the
// branch's storage released. `status` then fails with "local owner is closed". Dropping the
// session closes it and discards the result.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <typeinfo>
#include <utility>
#include <vector>

#include "branch.hpp"
#include "checkpoint.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "error.hpp"
#include "owner_connection.hpp"
#include "owner_session_state.hpp"
#include "poisonable_mutex.hpp"
#include "prefetch.hpp"
#include "publication.hpp"
#include "publication_plan.hpp"
#include "rebase_orchestration.hpp"
#include "rebase_prepare.hpp"
#include "remote_reader.hpp"
#include "session_admission.hpp"
#include "sql.hpp"
#include "step_counts.hpp"
#include "sync_orchestration.hpp"
#include "wal_capture.hpp"
#include "wal_index.hpp"

namespace quillmere {

class AnalyticalReadSnapshot;

// A publication that reached the bucket and is not yet recorded in the branch. The session keeps
// at most one and records it at the start of its next local operation, or at its close, by running
// the recording the publication was held with on the database owner. Copies share one immutable
// publication; two holds are equal when they hold publications of one type that compare equal,
// whatever records them.
class HeldPublication {
 public:
  // `record(branch, publication)` records it in the branch on the database owner; it answers a
  // Status or a Result whose value is dropped.
  template <std::equality_comparable Publication, typename Record>
    requires std::invocable<const Record&, LocalBranch&, const Publication&>
  static HeldPublication hold(Publication publication, Record record) {
    return HeldPublication(std::make_shared<const Held<Publication, Record>>(std::move(publication),
                                                                             std::move(record)));
  }

  bool operator==(const HeldPublication& other) const { return held_->equals(*other.held_); }

  // The job that records the publication on the database owner.
  BranchJob<void> recording_job() const {
    return [held = held_](LocalBranch& branch) { return held->record(branch); };
  }

 private:
  struct Model {
    virtual ~Model() = default;
    virtual bool equals(const Model& other) const = 0;
    virtual Status record(LocalBranch& branch) const = 0;
    // The held publication's type and address, for comparisons across recorders.
    virtual const std::type_info& type() const = 0;
    virtual const void* address() const = 0;
  };

  template <typename Publication, typename Record>
  struct Held final : Model {
    Held(Publication publication, Record record)
        : publication(std::move(publication)), recorder(std::move(record)) {}
    bool equals(const Model& other) const override {
      return other.type() == typeid(Publication) &&
             *static_cast<const Publication*>(other.address()) == publication;
    }
    Status record(LocalBranch& branch) const override {
      auto recorded = std::invoke(recorder, branch, publication);
      if (!recorded) return std::unexpected(std::move(recorded).error());
      return {};
    }
    const std::type_info& type() const override { return typeid(Publication); }
    const void* address() const override { return &publication; }

    Publication publication;
    Record recorder;
  };

  explicit HeldPublication(std::shared_ptr<const Model> held) : held_(std::move(held)) {}

  std::shared_ptr<const Model> held_;
};

// The idle analytical reader connections of a session and whether the session closed them for
// good; the analytical bridge fills the list, the session's close takes it. Its lock is used even
// when a holder failed: the flag and the list are sound whatever it left.
struct AnalyticalReaderPool {
  std::mutex mutex;
  bool closed = false;                     // guarded by `mutex`
  std::vector<SqliteSessionRuntime> idle;  // guarded by `mutex`

  // Takes the last min(`count`, idle) idle readers off the end of the list, in list order, so
  // the most recently returned are reused first. StorageUnavailable "quillmere session is
  // closed" once closed.
  Result<std::vector<SqliteSessionRuntime>> checkout(std::uint64_t count);
};

// Shuts down the owner of every reader, in order, without admission; the first failure. Every
// reader is closed whatever an earlier one answered.
Status close_analytical_readers(std::vector<SqliteSessionRuntime> readers);

// Every connection opened through a session, by identifier, as weak references: a connection
// lives as long as one of its handles does. Entries are pruned lazily, by the next registration
// (gone connections) or the next walk (gone or closed ones). Used under the session's registry
// lock only.
class SessionConnectionRegistry {
 public:
  // Stores `connection` under the next identifier (1, 2, 3 ...), `analytical` for the reader of
  // an analytical snapshot. InternalFailure "session connection identity space is exhausted" once
  // the identifiers ran out, and nothing changes.
  Status register_connection(const SqliteSessionRuntime& connection, bool analytical);

  // Removes the entries of connections that are gone or closed and returns the others in
  // identifier order: user connections alone, or analytical readers too. Every reference the walk
  // took (the returned ones and those of closed connections) goes into `taken`, for the caller to
  // drop once it let go of the registry lock: a last reference shuts its owner down.
  std::vector<std::shared_ptr<ConnectionOwner>> open_connections(
      bool with_analytical, std::vector<std::shared_ptr<ConnectionOwner>>& taken);

  // Marks the registry closed and returns every connection that still exists, closed or not.
  std::vector<std::shared_ptr<ConnectionOwner>> close();

  bool closed() const { return closed_; }
  // Whether `count` more connections can still be registered.
  bool has_room(std::uint64_t count) const;

 private:
  friend struct SessionRuntimeProbe;  // tests reach the identifier's end

  struct Entry {
    std::weak_ptr<ConnectionOwner> connection;
    bool analytical = false;
  };

  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  bool closed_ = false;
};

// What `begin_local_operation_with_publication` hands out: every live, open connection of the
// session when the operation began (drained and quiescent then), the raised barrier that keeps new
// calls out, and whether a held publication was recorded while the operation began. Dropping it
// releases the connections, then lowers the barrier.
class LocalOperationGuard {
 public:
  LocalOperationGuard(LocalOperationGuard&&) noexcept = default;
  LocalOperationGuard& operator=(LocalOperationGuard&&) noexcept = default;

  const std::vector<std::shared_ptr<ConnectionOwner>>& connections() const { return connections_; }
  bool recorded_publication() const { return recorded_publication_; }

 private:
  friend class QuillmereSessionRuntime;
  LocalOperationGuard(SessionBarrier barrier,
                      std::vector<std::shared_ptr<ConnectionOwner>> connections,
                      bool recorded_publication)
      : barrier_(std::move(barrier)),
        connections_(std::move(connections)),
        recorded_publication_(recorded_publication) {}

  // Declared first, released last.
  SessionBarrier barrier_;
  std::vector<std::shared_ptr<ConnectionOwner>> connections_;
  bool recorded_publication_;
  [[no_unique_address]] step_counts::Hold counted_hold_;
};

// How long a local operation holds back new calls while open transactions finish before it gives
// up. A writer's call waits at most this plus one step; a transaction is usually far shorter.
inline constexpr std::chrono::milliseconds kLocalOperationTurnBound{200};

class QuillmereSessionRuntime final : public RebaseLocalPort {
 public:
  // Starts the database owner (`start_database_owner`: the checks of the SQLite configuration,
  // the absolute path, the thread that opens the storage and the branch, checks its engine
  // profile and binds the opener's sparse remote, if any) and assembles the session around it;
  // its refusals come back unchanged and leave nothing running. The binding's reader becomes the
  // remote-reader template. No connection exists yet.
  static Result<std::unique_ptr<QuillmereSessionRuntime>> spawn_captured(
      DatabaseOwnerOpener opener, SqliteConfig sqlite, SqliteEngineProfile profile);

  QuillmereSessionRuntime(const QuillmereSessionRuntime&) = delete;
  QuillmereSessionRuntime& operator=(const QuillmereSessionRuntime&) = delete;
  ~QuillmereSessionRuntime() override;

  // ---- Connections -------------------------------------------------------------------------

  // A new connection, registered with the session; `connect_with_owned_busy_timeout` without an
  // owned busy timeout. Refusals, in order: ContractViolation "owned busy timeout exceeds one
  // day"; the admission gate's (its permit is held until the call returns, so a close waits for a
  // connect in flight); the registry's (poisoned, closed); StorageUnavailable while the WAL reset
  // of a rebase stays pending (retried first); ContractViolation "checkpointing is available only
  // for the WAL engine profile", "checkpointing is unavailable for an
  // exact-revision session"; the template's; ContractViolation "prefetch requires a sparse remote
  // source"; the branch's answer to whether it is pristine; the owner's start; the registration.
  // Connects of one session run one after another. On a pristine write-ahead-log branch a
  // connection without an initializer attaches at its first use instead of at its start.
  Result<SqliteSessionRuntime> connect_with_prefetch_options(
      bool wal_validation, std::optional<CheckpointOptions> checkpoint,
      std::unique_ptr<ConnectionInitializer> initializer, std::optional<PrefetchOptions> prefetch);
  Result<SqliteSessionRuntime> connect_with_owned_busy_timeout(
      bool wal_validation, std::optional<CheckpointOptions> checkpoint,
      std::unique_ptr<ConnectionInitializer> initializer, std::optional<PrefetchOptions> prefetch,
      std::optional<std::uint64_t> owned_busy_timeout);

  // The live, open user connections; analytical readers are not counted. No admission: it
  // answers during a local operation.
  Result<std::uint64_t> connection_count();

  // The branch's status, read on the database owner; no admission.
  Result<BranchStatus> status() const;

  // Replaces the remote-reader template (the old reader is dropped); none leaves it as it is.
  // Connections already open keep their own reader; later ones get a copy of the new one.
  // InternalFailure "session remote-reader template was poisoned".
  Status install_remote_reader_template(std::optional<RemoteReader> reader);
  // A copy of the template; none for a session without a remote.
  std::optional<RemoteReader> remote_reader_template() const;

  // ---- Local operations ------------------------------------------------------------------------

  // Takes the gate's turn (`take_turn` with kLocalOperationTurnBound; when it gives up,
  // ContractViolation "local synchronization requires SQLite autocommit mode"), retries a WAL
  // reset a rebase left pending (StorageUnavailable while it fails) and then reopens the
  // connections that rebase closed, drains every live connection (a no-op job on its maintenance
  // lane, behind the prefetch installs and soft checkpoints queued there), requires each to be
  // quiescent (no transaction, no open capture bracket, no
  // ambiguous prefetch, no attachment needing a reopen), then records the held publication.
  // The first failure releases the barrier and every reference and is returned. When the
  // failure came before the recording and `publication` is given (on a session that may write),
  // `publication` becomes the held one if none or an equal one is held; after a success the
  // caller records it itself.
  Result<LocalOperationGuard> begin_local_operation_with_publication(
      std::optional<HeldPublication> publication);

  // Begins and ends a local operation: whether a held publication was recorded.
  Result<bool> record_held_publication();
  // Whether a publication is held; no local operation.
  bool holds_publication() const;
  // Takes the held publication out and records it on the database owner; false when none is
  // held. A failed recording loses the publication. The caller holds the barrier or is closing.
  Result<bool> record_held_publication_unchecked();

  // Inside a local operation: the number of quarantine records discarded. ReadOnlyRevision
  // "exact-revision session cannot mutate local publication state" on an exact-revision session.
  Result<std::uint64_t> clear_quarantines();

  // Raises the barrier (success at once when the session is already closed), closes the gate,
  // closes the reader pool, closes the registry, shuts every registered connection and reader
  // down, records the held publication (its result dropped) and shuts the database owner down.
  // Every step runs; the first failure is returned. A poisoned registry is reported
  // ("session connection registry was poisoned") after every step has run on what it holds.
  Status close();

  // ---- Sync and rebase ports (owner_session_sync.cpp) ------------------------------------------
  // Each call is one local operation: the barrier is up, every connection drained and quiescent and
  // the held publication recorded before its own work, and lowered before it returns. On an
  // exact-revision session each fails, after the barrier was raised, with ReadOnlyRevision
  // "exact-revision session cannot mutate local publication state". Callers are host threads; a
  // call from the database owner is refused ("recursive local-owner entry is refused").

  // `LocalSyncPort`. Resumes an interrupted replay first, then freezes (or reuses) the first
  // `count` pending commits, all without a count; nothing when none is pending.
  Result<std::optional<PreparedSync>> prepare_sync(std::optional<std::uint64_t> count);
  // Records a publication the bucket accepted: true when this call recorded it (directly, or as
  // the held publication while it began), false when the branch had recorded it before. A failure
  // before the held publication was recorded keeps `published` held for the next local operation.
  Result<bool> apply_sync(const PublishedSync& published);

  // `RebaseLocalPort`: each runs the branch method of its name as one database-owner job; the two
  // inspections resume an interrupted replay first.
  Result<std::optional<RebaseState>> inspect_conflict(const Digest& sync_identifier,
                                                      const std::optional<Digest>& base) override;
  Result<ResyncInspection> inspect_resync() override;
  Result<std::uint64_t> retire_quarantine_tombstones(
      const std::set<Digest>& retained_revisions) override;
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& rebase_identifier,
                                                       std::vector<Digest> candidates) override;
  Result<bool> stage_rebase_piece_batch(const Digest& rebase_identifier, std::uint64_t ordinal,
                                        rebase::PageBatch pages) override;
  Result<bool> abandon_rebase_stage(const Digest& rebase_identifier) override;
  Result<bool> finish_rebase_stage(RebaseState state) override;

  // `RebaseApplyPort`. Closes every connection's SQLite, moves the branch onto the staged state,
  // resets the shared WAL to the new main file, reattaches every connection and replays the local
  // transactions the remote lacks on the first attached writer (or a temporary connection). What
  // each failure leaves:
  // - before the branch moved: connections reopened (best effort), the state still staged;
  // - resetting the WAL: the branch moved and the connections stay closed; the reset stays
  //   pending and is retried first by the next local operation or connect, which are refused with
  //   StorageUnavailable while it fails;
  // - reattaching: connections closed again (best effort);
  // - the replay: the rebase stays "replaying", the connections suspend, and the next local
  //   operation that resumes replays finishes it.
  // A replay that succeeded is reported as such even when the temporary connection's shutdown
  // failed; the shutdown failure rides in the result. Connections are given the prepared rebase's
  // reader, and on success it becomes the session's remote-reader template (a recovered rebase
  // has none, and the template stays).
  Result<RebaseResult> apply_rebase(PreparedRebase& prepared);
  // The staged rebase the branch kept, rebuilt without a reader; nothing without a stored state
  // or with one that is replaying (the next local operation resumes that). Nothing staged and no
  // publication held: answered without a local operation.
  Result<std::optional<PreparedRebase>> recover_prepared_rebase();

  // ---- Quarantine reports (owner_session_sync.cpp) ---------------------------------------------
  // For a host that reads rebase results: every quarantine is named by one of them at least once,
  // even one that a resumed replay made or whose result the process did not live to hand over.
  // Each stays unreported in the branch until a reporting call of this session follows the one
  // that named it (the host, calling again, has read the result). The acknowledgement comes first
  // and a failure of it only leaves those quarantines to be named again.

  // `apply_rebase`, its result naming, beside its own quarantines, every other one still
  // unreported, all in quarantine order.
  Result<RebaseResult> apply_rebase_reporting(PreparedRebase& prepared);
  // Whether a report of its own is due: a quarantine is unreported and no rebase is stored.
  Result<bool> quarantine_report_due() const;
  // Inside a local operation, moving nothing: the base, the local commits not yet published and
  // every unreported quarantine. Refusals as `clear_quarantines`'s.
  Result<RebaseResult> report_quarantines();

  // Test hook: how long a local operation's turn, or an analytical snapshot beside its thread's
  // own transaction, waits before giving up (kLocalOperationTurnBound otherwise), so that a test
  // of either outcome does not depend on how fast the machine runs its transactions.
  void set_turn_bound_for_testing(std::chrono::milliseconds bound) {
    turn_bound_ms_.store(bound.count(), std::memory_order_relaxed);
  }

  // Test hook: runs once the branch stands durably in phase "replaying", just before its replay
  // (crash tests kill the process there).
  void set_before_replay_for_testing(std::function<void()> hook) {
    before_replay_for_testing_ = std::move(hook);
  }

  // ---- Analytical reads (owner_analytical_snapshot) -----------------------------------------

  // 1 to 64 readers pinned on one committed state, taken from the end of the reader pool first
  // and started for the rest. Refusals, in order: ContractViolation "analytical reader count must
  // be between 1 and 64" (before the barrier); the barrier's; when the calling thread holds an
  // open transaction and calls still in flight outlast kLocalOperationTurnBound (one may wait for
  // that transaction), Sqlite busy "analytical snapshot waits for calls that may wait for this
  // thread's open transaction"; the registry's (poisoned, closed);
  // StorageUnavailable while the WAL reset of a rebase stays pending (retried first); the
  // database owner's (recursive entry, closed) and ContractViolation "analytical reads require
  // completed local replay" while a rebase is replaying; the template's; the pool's
  // (closed); InternalFailure "session connection identity space is exhausted"; a reader's start;
  // a reader's pin; the registration. After the checkout a failure shuts every reader taken down.
  Result<AnalyticalReadSnapshot> open_analytical_read_snapshot(std::uint64_t reader_count);

  // ---- Replay ----------------------------------------------------------------------------------
  // Called with the connections of a local operation (barrier raised, each connection drained and
  // quiescent); neither takes the gate or the barrier, and every job they run skips the gate,
  // which the caller holds.

  // Finishes the branch's interrupted replay, if it has one: on the first listed connection that
  // is attached and writable, or else on a temporary connection that is never registered and is
  // closed, its thread joined, before the call returns. A replay that fails on a listed connection
  // tells every listed connection to suspend, then its failure is returned; on the temporary
  // connection its failure wins over the close's. Refusals: ContractViolation "recursive
  // local-owner entry is refused", StorageUnavailable "local owner is closed", InternalFailure
  // "session remote-reader template was poisoned", the temporary connection's start failure.
  Status resume_active_replay(const std::vector<std::shared_ptr<ConnectionOwner>>& connections);
  // Tells each connection, in order, to close SQLite while the branch's replay is incomplete, so
  // that its next use reattaches under the materialization lock and replays first. Every failure
  // is dropped and every connection is visited.
  void suspend_incomplete_replay(const std::vector<std::shared_ptr<ConnectionOwner>>& connections);

  // ---- For the parts that open connections of their own (analytical readers, replay) -------

  // The session's shared parts (database owner, gate, configuration, WAL state, materialization
  // lock, initialization observation) with every per-connection choice at its plain value: no
  // checkpoint, initializer, prefetch, reader or owned busy timeout, and every flag false.
  SharedConnectionOptions shared_connection_options() const;
  // Registers a connection started from those options. Refusals as a connect's registry steps.
  Status register_connection(const SqliteSessionRuntime& connection, bool analytical);

  const DatabaseOwnerClient& branch_client() const { return branch_.client; }
  const std::shared_ptr<SessionAdmission>& admission() const { return admission_; }
  std::chrono::milliseconds turn_bound() const {
    return std::chrono::milliseconds(turn_bound_ms_.load(std::memory_order_relaxed));
  }
  const std::shared_ptr<AnalyticalReaderPool>& analytical_readers() const {
    return analytical_readers_;
  }
  const std::shared_ptr<InitializationObservation>& initialization_observation() const {
    return initialization_observation_;
  }
  const SqliteConfig& config() const { return config_; }
  SqliteEngineProfile profile() const { return profile_; }
  bool exact_revision() const { return exact_revision_; }

 private:
  friend struct SessionRuntimeProbe;  // tests poison the registry and read the held publication
  friend struct SessionSyncProbe;     // tests make a session exact-revision and block its WAL reset

  explicit QuillmereSessionRuntime(StartedDatabaseOwner started);

  // One local operation that runs `job` on the database owner: the barrier, the exact-revision
  // refusal, the replay resumption when `resume_replay`, then the job.
  template <typename T, typename Job>
  Result<T> local_branch_operation(bool resume_replay, Job job);
  // Reads the new base's pages, resets the shared WAL to them and hands the view to the branch; a
  // failure leaves the reset pending.
  Status reset_wal_after_rebase();
  // Retries a pending WAL reset (StorageUnavailable while it fails); success at once when none is
  // pending.
  Status finish_pending_wal_reset();

  // `begin_local_operation_with_publication` without its last step; `reached_recording` tells
  // whether a failure came at or after the recording of the held publication.
  Result<LocalOperationGuard> begin_local_operation(bool& reached_recording);
  // Keeps `publication` unless a different one is held.
  void hold_publication(HeldPublication publication);
  // Acknowledges the quarantines the last reporting result named.
  void acknowledge_named_quarantines();
  // Remembers the quarantines `result` names, for the next reporting call to acknowledge.
  void name_quarantines(const RebaseResult& result);

  DatabaseOwner branch_;
  SqliteConfig config_;
  std::shared_ptr<WalDatabase> wal_database_;
  std::shared_ptr<WalIndexCoordinator> wal_index_;
  mutable struct {
    PoisonableMutex mutex;
    std::optional<RemoteReader> reader;  // guarded by `mutex`
  } remote_reader_template_;
  std::shared_ptr<SessionAdmission> admission_;
  std::shared_ptr<AnalyticalReaderPool> analytical_readers_;
  struct {
    PoisonableMutex mutex;
    SessionConnectionRegistry registry;  // guarded by `mutex`
  } connections_;
  std::shared_ptr<SqliteMaterializationLock> materialization_lock_;
  std::shared_ptr<InitializationObservation> initialization_observation_;
  mutable struct {
    PoisonableMutex mutex;
    std::optional<HeldPublication> publication;  // guarded by `mutex`
  } held_publication_;
  // Set when a rebase moved the branch but the shared WAL could not be reset to the new base: no
  // connection may attach to the old main file until a retry succeeds. Written under the barrier,
  // read under a permit or the barrier.
  std::atomic<bool> wal_reset_pending_ = false;
  std::atomic<std::chrono::milliseconds::rep> turn_bound_ms_ = kLocalOperationTurnBound.count();
  struct {
    std::mutex mutex;
    std::vector<std::uint64_t> sequences;  // guarded by `mutex`
  } named_quarantines_;
  // Tests make the shutdown of a temporary replay connection report this failure.
  std::optional<QuillmereRuntimeError> temporary_shutdown_failure_;
  std::function<void()> before_replay_for_testing_;
  SqliteEngineProfile profile_;
  bool exact_revision_;
};

static_assert(LocalSyncPort<QuillmereSessionRuntime>);
static_assert(RebaseApplyPort<QuillmereSessionRuntime>);

// InternalFailure "session connection registry was poisoned".
QuillmereRuntimeError session_registry_poisoned_error();

}  // namespace quillmere
