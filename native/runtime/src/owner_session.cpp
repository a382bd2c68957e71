/*
 * Runs one session on top of its database owner: it starts connections that share the branch,
 * gives local operations a turn of their own, resumes an interrupted replay and shuts everything
 * down in order. A connect enters the admission, then holds the registry lock from its checks to
 * its registration, and takes the remote-reader template's lock inside that. A local operation
 * takes a turn from the same admission, drains and checks the open connections, records a held
 * publication and hands back a guard. The registry keeps weak references, so a connection lives as
 * long as its handles do. Closing marks the admission first and shuts the branch owner last.
 */
#include "owner_session.hpp"

#include <limits>

#include "connection_owner_jobs.hpp"
#include "step_counts.hpp"

namespace quillmere {

QuillmereRuntimeError session_registry_poisoned_error() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure,
                               "session connection registry was poisoned");
}

// ---- Readers and registry ----------------------------------------------------------------------

Status close_analytical_readers(std::vector<SqliteSessionRuntime> readers) {
  // One reader's failure does not stop the loop: each reader is closed and the outcomes are
  // gathered into a single status.
  FirstFailure first;
  for (const SqliteSessionRuntime& reader : readers) first.add(reader.inner()->close_unchecked());
  return std::move(first).result();
}

// Takes no lock itself: the session calls it with the registry mutex held and after checking that
// the registry is not closed.
Status SessionConnectionRegistry::register_connection(const SqliteSessionRuntime& connection,
                                                      bool analytical) {
  // Identifiers only count upwards and are not reused. Refusing at the largest value keeps the
  // increment below from wrapping to 0 and overwriting an older entry.
  if (next_id_ == std::numeric_limits<std::uint64_t>::max()) {
    return fail(ErrorKind::InternalFailure, "session connection identity space is exhausted");
  }
  const std::uint64_t id = next_id_++;
  // Entries hold weak references, so a connection whose handles are all gone leaves an expired
  // entry behind. Sweeping on each registration keeps the map from growing with every connection
  // ever made.
  std::erase_if(entries_, [](const auto& entry) { return entry.second.connection.expired(); });
  entries_[id] = Entry{connection.inner(), analytical};
  return {};
}

// Tells in advance whether `count` more registrations can succeed. With `next_id_` two below the
// maximum, a count of 2 fits, using that value and the next, while 3 is refused. The subtraction
// cannot underflow, and adding `count` to `next_id_` instead could overflow.
bool SessionConnectionRegistry::has_room(std::uint64_t count) const {
  // Registration stops one short of the largest identifier.
  return count <= std::numeric_limits<std::uint64_t>::max() - next_id_;
}

// Returns the open connections and, on the way, erases entries that are expired or closed. Every
// strong reference obtained here also goes into `taken`, which the caller must keep until it has
// released the registry lock, because dropping a last reference shuts its owner down.
std::vector<std::shared_ptr<ConnectionOwner>> SessionConnectionRegistry::open_connections(
    bool with_analytical, std::vector<std::shared_ptr<ConnectionOwner>>& taken) {
  std::vector<std::shared_ptr<ConnectionOwner>> open;
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    std::shared_ptr<ConnectionOwner> connection = entry->second.connection.lock();
    if (!connection || !connection->is_open()) {
      // A closed connection leaves the map but its reference still goes to the caller; letting it
      // go here could destroy the owner under the registry lock.
      if (connection) taken.push_back(std::move(connection));
      entry = entries_.erase(entry);
      continue;
    }
    // This copy has to come before the move into `taken` below, which leaves `connection` empty.
    // Analytical connections that are not asked for stay registered and are only left out of the
    // result.
    if (with_analytical || !entry->second.analytical) open.push_back(connection);
    taken.push_back(std::move(connection));
    ++entry;
  }
  return open;
}

// Sets the flag and collects the connections in one step under the caller's lock, so no
// registration can slip in between. Analytical connections are included, and so are ones that have
// closed but still have a handle.
std::vector<std::shared_ptr<ConnectionOwner>> SessionConnectionRegistry::close() {
  closed_ = true;
  std::vector<std::shared_ptr<ConnectionOwner>> existing;
  for (const auto& [id, entry] : entries_) {
    if (std::shared_ptr<ConnectionOwner> connection = entry.connection.lock()) {
      existing.push_back(std::move(connection));
    }
  }
  return existing;
}

// ---- Construction ------------------------------------------------------------------------------

Result<std::unique_ptr<QuillmereSessionRuntime>> QuillmereSessionRuntime::spawn_captured(
    DatabaseOwnerOpener opener, SqliteConfig sqlite, SqliteEngineProfile profile) {
  auto started = start_database_owner(std::move(opener), std::move(sqlite), profile);
  if (!started) return std::unexpected(std::move(started).error());
  return std::unique_ptr<QuillmereSessionRuntime>(new QuillmereSessionRuntime(std::move(*started)));
}

QuillmereSessionRuntime::QuillmereSessionRuntime(StartedDatabaseOwner started)
    : branch_(std::move(started.owner)),
      config_(std::move(started.sqlite)),
      admission_(SessionAdmission::create()),
      analytical_readers_(std::make_shared<AnalyticalReaderPool>()),
      materialization_lock_(std::make_shared<SqliteMaterializationLock>()),
      initialization_observation_(std::make_shared<InitializationObservation>()),
      profile_(started.engine_profile),
      exact_revision_(started.exact_revision) {
  remote_reader_template_.reader = std::move(started.remote_reader);
  // Only the WAL profile gets these two shared objects. Under the rollback profile both pointers
  // stay null and are passed on as null in the connection options.
  if (profile_ == SqliteEngineProfile::WalExclusiveV1) {
    wal_database_ = std::make_shared<WalDatabase>();
    wal_index_ = std::make_shared<WalIndexCoordinator>();
  }
}

// A destructor cannot report a status, so it is dropped here; a caller that needs the outcome
// calls `close` first, and this second call then finds the admission closed and returns at once.
QuillmereSessionRuntime::~QuillmereSessionRuntime() { (void)close(); }

// The options common to every connection of the session, with the cautious defaults: no writes, no
// replay on attach, no lazy attach. `connect_with_owned_busy_timeout` overrides these for ordinary
// connections, while the temporary replay connection adds only a remote reader.
SharedConnectionOptions QuillmereSessionRuntime::shared_connection_options() const {
  SharedConnectionOptions options{
      .branch_owner = branch_.client.owner_client(),
      .admission = admission_,
      .config = config_,
  };
  options.wal_database = wal_database_;
  options.wal_index = wal_index_;
  options.materialization_lock = materialization_lock_;
  options.initialization_observation = initialization_observation_;
  options.wal_profile = profile_ == SqliteEngineProfile::WalExclusiveV1;
  options.wal_validation = false;
  options.resume_replay_on_attach = false;
  options.read_only = false;
  options.lazy_attach = false;
  options.may_write = false;
  return options;
}

// ---- Connections -------------------------------------------------------------------------------

Result<SqliteSessionRuntime> QuillmereSessionRuntime::connect_with_prefetch_options(
    bool wal_validation, std::optional<CheckpointOptions> checkpoint,
    std::unique_ptr<ConnectionInitializer> initializer, std::optional<PrefetchOptions> prefetch) {
  return connect_with_owned_busy_timeout(wal_validation, std::move(checkpoint),
                                         std::move(initializer), std::move(prefetch), std::nullopt);
}

Result<SqliteSessionRuntime> QuillmereSessionRuntime::connect_with_owned_busy_timeout(
    bool wal_validation, std::optional<CheckpointOptions> checkpoint,
    std::unique_ptr<ConnectionInitializer> initializer, std::optional<PrefetchOptions> prefetch,
    std::optional<std::uint64_t> owned_busy_timeout) {
  std::optional<std::uint32_t> busy_timeout;
  if (owned_busy_timeout) {
    // Checked before the admission is entered, so a bad value is refused without waiting for
    // anything. The check also narrows the 64-bit argument to the 32 bits the options carry.
    auto validated = SqliteSessionRuntime::validate_owned_busy_timeout(*owned_busy_timeout);
    if (!validated) return std::unexpected(std::move(validated).error());
    busy_timeout = *validated;
  }
  // The permit is a local of the whole method, so it is still held while the connection is started
  // and registered.
  auto permit = admission_->enter();
  if (!permit) return std::unexpected(std::move(permit).error());

  // Held until the connection is registered: connects of one session run one after another.
  PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
  if (registry.poisoned()) return fail(session_registry_poisoned_error());
  // `close` sets this flag under the same lock. A connect therefore either registers first and is
  // shut down by `close`, or is refused here; no connection starts unnoticed beside a closing
  // session.
  if (connections_.registry.closed()) return fail(session_closed_error());
  // A new connection must not attach to a WAL still on the old base, so a reset left over from a
  // rebase is completed first, and its failure refuses the connect.
  QM_TRY_STATUS(finish_pending_wal_reset());
  if (checkpoint && profile_ == SqliteEngineProfile::RollbackV1) {
    return fail(ErrorKind::ContractViolation,
                "checkpointing is available only for the WAL engine profile");
  }
  if (checkpoint && exact_revision_) {
    return fail(ErrorKind::ContractViolation,
                "checkpointing is unavailable for an exact-revision session");
  }
  std::optional<RemoteReader> reader;
  {
    // Lock order: the template's mutex is taken while the registry's is held. Code that holds the
    // template's mutex must therefore not go on to take the registry's.
    PoisonableMutex::Guard held = remote_reader_template_.mutex.lock_even_if_poisoned();
    if (held.poisoned()) {
      return fail(ErrorKind::InternalFailure, "session remote-reader template was poisoned");
    }
    reader = remote_reader_template_.reader;
  }
  if (prefetch && !reader) {
    return fail(ErrorKind::ContractViolation, "prefetch requires a sparse remote source");
  }
  // A pristine WAL branch has no pages yet: the connection's first use, not its start, sets it up.
  bool lazy_attach = false;
  // An initializer needs the database set up at start, and an exact revision is only read, so
  // neither attaches lazily and the database owner is not asked. The answer is fetched under the
  // registry lock, which keeps other connects from starting in between.
  if (profile_ == SqliteEngineProfile::WalExclusiveV1 && !initializer && !exact_revision_) {
    auto pristine = branch_.client.call(database_owner_jobs::is_pristine());
    if (!pristine) return std::unexpected(std::move(pristine).error());
    lazy_attach = *pristine;
  }

  SharedConnectionOptions options = shared_connection_options();
  options.initializer = std::move(initializer);
  options.remote_reader = std::move(reader);
  options.prefetch = std::move(prefetch);
  options.checkpoint = checkpoint;
  options.owned_busy_timeout = busy_timeout;
  options.wal_validation = wal_validation;
  // Unlike the shared default, an ordinary connection picks up an unfinished replay when it
  // attaches. An exact-revision session gets a read-only connection, since the two flags below are
  // opposites.
  options.resume_replay_on_attach = true;
  options.read_only = exact_revision_;
  options.lazy_attach = lazy_attach;
  options.may_write = !exact_revision_;
  auto connection = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
  if (!connection) return connection;
  // A refused registration drops the only handle, which shuts the new owner down.
  QM_TRY_STATUS(connections_.registry.register_connection(*connection, false));
  return connection;
}

// For connections started elsewhere, such as analytical ones. It repeats the poison and closed
// checks because the caller does not hold the registry lock.
Status QuillmereSessionRuntime::register_connection(const SqliteSessionRuntime& connection,
                                                    bool analytical) {
  PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
  if (registry.poisoned()) return fail(session_registry_poisoned_error());
  if (connections_.registry.closed()) return fail(session_closed_error());
  return connections_.registry.register_connection(connection, analytical);
}

Result<std::uint64_t> QuillmereSessionRuntime::connection_count() {
  // Released after the registry lock: a last reference shuts its owner down.
  std::vector<std::shared_ptr<ConnectionOwner>> taken;
  PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
  if (registry.poisoned()) return fail(session_registry_poisoned_error());
  // Passing false leaves analytical connections out of the count. Closed and expired entries are
  // erased by the same walk, so counting also tidies the registry.
  const std::size_t open = connections_.registry.open_connections(false, taken).size();
  registry.release();
  return static_cast<std::uint64_t>(open);
}

Status QuillmereSessionRuntime::install_remote_reader_template(std::optional<RemoteReader> reader) {
  // No reader means "leave the template as it is", not "clear it".
  if (!reader) return {};
  PoisonableMutex::Guard held = remote_reader_template_.mutex.lock_even_if_poisoned();
  if (held.poisoned()) {
    return fail(ErrorKind::InternalFailure, "session remote-reader template was poisoned");
  }
  remote_reader_template_.reader = std::move(reader);
  return {};
}

std::optional<RemoteReader> QuillmereSessionRuntime::remote_reader_template() const {
  // The return type has no room for an error, so a poisoned lock is ignored and the stored reader
  // is returned; the paths that start a connection check the poison themselves.
  PoisonableMutex::Guard held = remote_reader_template_.mutex.lock_even_if_poisoned();
  return remote_reader_template_.reader;
}

Result<BranchStatus> QuillmereSessionRuntime::status() const {
  return branch_.client.call(database_owner_jobs::status());
}

// ---- Local operations --------------------------------------------------------------------------

Result<LocalOperationGuard> QuillmereSessionRuntime::begin_local_operation_with_publication(
    std::optional<HeldPublication> publication) {
  // Set by the call below just before it starts recording. It separates a failure on the way
  // there, such as an open transaction, after which the publication is held for a later operation,
  // from a failure of the recording itself.
  bool reached_recording = false;
  auto guard = begin_local_operation(reached_recording);
  // After a success the caller records the publication itself; a copy kept here would be
  // recorded a second time and reported as new.
  if (!guard && !reached_recording && publication && !exact_revision_) {
    step_counts::count(step_counts::Event::PublicationHeld);
    hold_publication(std::move(*publication));
  }
  return guard;
}

// Brings the session to rest in a fixed order: take the turn, list the open connections, finish a
// pending WAL reset, drain the maintenance lanes, check that each connection is quiescent, then
// record a held publication. A failure at any step returns early and gives the turn back.
Result<LocalOperationGuard> QuillmereSessionRuntime::begin_local_operation(
    bool& reached_recording) {
  // The turn gives up, rather than wait out the busy timeouts of calls that may be waiting in
  // SQLite for a transaction whose own next call would be held, once its bound ran out.
  step_counts::Attempt counted(step_counts::local_step());
  auto turn = admission_->take_turn(turn_bound());
  // Two outcomes are kept apart: an error means the admission refused the turn, while an empty
  // value means the bound ran out, reported to the caller as a need for autocommit.
  if (!turn) return std::unexpected(std::move(turn).error());
  if (!*turn) return fail(autocommit_required_error());
  counted.drained();
  SessionBarrier& barrier = **turn;

  std::vector<std::shared_ptr<ConnectionOwner>> connections;
  {
    // Declared before the guard so that, on an early return too, the lock is released before these
    // references are dropped.
    std::vector<std::shared_ptr<ConnectionOwner>> taken;
    PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
    if (registry.poisoned()) return fail(session_registry_poisoned_error());
    if (connections_.registry.closed()) return fail(session_closed_error());
    // Analytical connections are included here, unlike in `connection_count`, because they too
    // must be drained and at rest before the operation may proceed.
    connections = connections_.registry.open_connections(true, taken);
    registry.release();
  }

  // A rebase moved the branch but left the WAL on the old base: nothing attaches before it is
  // reset, and the connections that rebase closed reopen only then.
  if (wal_reset_pending_) {
    // The reset comes before the reopening: a connection reopened first would attach to the WAL of
    // the old base.
    QM_TRY_STATUS(finish_pending_wal_reset());
    for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
      QM_TRY_STATUS(connection->call_unchecked(connection_owner_jobs::reopen_if_closed()));
    }
  }

  // The maintenance lane is served in order once the foreground lane is empty, so this no-op
  // returns only after what was queued before it (prefetch installs, soft checkpoints) has run.
  // No transaction is open now, so a soft checkpoint waits for no call the turn holds back.
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    QM_TRY_STATUS(connection->client().call(OwnerLane::Maintenance,
                                            [](SqliteSessionState&) -> Status { return {}; }));
  }
  // A second pass rather than part of the first, so that no connection is judged before the queued
  // work of all of them has run.
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    QM_TRY_STATUS(connection->call_unchecked(
        [](SqliteSessionState& state) { return state.require_quiescent(); }));
  }
  // Set before the call, not after, so that a recording that fails also counts as reached.
  reached_recording = true;
  auto recorded = record_held_publication_unchecked();
  if (!recorded) return std::unexpected(std::move(recorded).error());
  counted.succeeded();
  // The barrier and the connection references move into the guard, so the turn lasts until the
  // caller lets the guard go. The flag tells it whether a held publication was recorded on the
  // way.
  return LocalOperationGuard(std::move(barrier), std::move(connections), *recorded);
}

void QuillmereSessionRuntime::hold_publication(HeldPublication publication) {
  PoisonableMutex::Guard held = held_publication_.mutex.lock_even_if_poisoned();
  // There is one slot. With publication A held, a second A changes nothing, and a different B does
  // not displace it.
  if (!held_publication_.publication || *held_publication_.publication == publication) {
    held_publication_.publication = std::move(publication);
  }
}

// A local operation with no work of its own: taking the guard does the recording, and the guard is
// dropped on return. True means that a publication was waiting and has been recorded.
Result<bool> QuillmereSessionRuntime::record_held_publication() {
  const step_counts::Scope counted(step_counts::Step::RecordHeld);
  auto guard = begin_local_operation_with_publication(std::nullopt);
  if (!guard) return std::unexpected(std::move(guard).error());
  return guard->recorded_publication();
}

bool QuillmereSessionRuntime::holds_publication() const {
  PoisonableMutex::Guard held = held_publication_.mutex.lock_even_if_poisoned();
  return held_publication_.publication.has_value();
}

// Callers must already hold the turn or the closing barrier; this method does not check it. False
// means that nothing was held.
Result<bool> QuillmereSessionRuntime::record_held_publication_unchecked() {
  std::optional<HeldPublication> taken;
  {
    PoisonableMutex::Guard held = held_publication_.mutex.lock_even_if_poisoned();
    if (held.poisoned()) {
      return fail(ErrorKind::InternalFailure, "held publication lock was poisoned");
    }
    // Emptying the slot under the lock means two callers cannot both take the same publication.
    // The lock is released before the call on the database owner, which blocks.
    taken = std::exchange(held_publication_.publication, std::nullopt);
  }
  if (!taken) return false;
  QM_TRY_STATUS(branch_.client.call(taken->recording_job()));
  step_counts::count(step_counts::Event::HeldRecorded);
  return true;
}

Result<std::uint64_t> QuillmereSessionRuntime::clear_quarantines() {
  // The guard stays alive to the end of the method, so the clearing runs within the turn. Taking
  // it also records a publication that was held.
  auto guard = begin_local_operation_with_publication(std::nullopt);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (exact_revision_) {
    return fail(ErrorKind::ReadOnlyRevision,
                "exact-revision session cannot mutate local publication state");
  }
  return branch_.client.call(database_owner_jobs::clear_quarantines());
}

// ---- Replay ------------------------------------------------------------------------------------

Status QuillmereSessionRuntime::resume_active_replay(
    const std::vector<std::shared_ptr<ConnectionOwner>>& connections) {
  // The branch decides whether there is anything to resume; without a replay in progress no
  // connection is touched.
  auto replaying = branch_.client.call(database_owner_jobs::replay_in_progress());
  if (!replaying) return std::unexpected(std::move(replaying).error());
  if (!*replaying) return {};

  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    auto eligible = connection->call_unchecked(connection_owner_jobs::replay_eligibility());
    if (!eligible) return std::unexpected(std::move(eligible).error());
    // The first eligible connection does the whole replay and the loop ends with its result; later
    // ones are not asked.
    if (!*eligible) continue;
    Status resumed =
        connection->call_unchecked(connection_owner_jobs::resume_replay_in_foreground());
    // A failed replay leaves the branch midway, so every connection is suspended, including the
    // one that failed, before the error is returned.
    if (!resumed) suspend_incomplete_replay(connections);
    return resumed;
  }

  // No connection can replay: a temporary one does, seen by nobody but this call.
  SharedConnectionOptions options = shared_connection_options();
  // Declared outside the block so that the connection outlives the template lock, which covers
  // only its start. The replay below runs with that lock released.
  std::optional<SqliteSessionRuntime> temporary;
  {
    PoisonableMutex::Guard held = remote_reader_template_.mutex.lock_even_if_poisoned();
    if (held.poisoned()) {
      return fail(ErrorKind::InternalFailure, "session remote-reader template was poisoned");
    }
    options.remote_reader = remote_reader_template_.reader;
    auto started = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
    if (!started) return std::unexpected(std::move(started).error());
    temporary.emplace(std::move(*started));
  }
  const std::shared_ptr<ConnectionOwner>& inner = temporary->inner();
  // The shared options leave replay on attach off, so this explicit call is what runs it, and its
  // status can be returned.
  Status resumed = inner->call_unchecked(connection_owner_jobs::resume_replay());
  // Closed whether or not the replay succeeded. When both fail, the replay's error is the one
  // returned.
  Status closed = inner->close_unchecked();
  if (!resumed) return resumed;
  return closed;
}

void QuillmereSessionRuntime::suspend_incomplete_replay(
    const std::vector<std::shared_ptr<ConnectionOwner>>& connections) {
  // Each suspension receives the same materialization lock object that the connections were given
  // in their options.
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    // A refusal on the connection's own thread, a closed owner, a failed suspension: the walk
    // goes on, since every other connection must still let go of its SQLite image.
    (void)connection->call_unchecked(
        connection_owner_jobs::suspend_for_incomplete_replay(materialization_lock_));
  }
}

// ---- Close -------------------------------------------------------------------------------------

Status QuillmereSessionRuntime::close() {
  // The barrier is a local, so it is held through the whole shutdown below.
  auto barrier = admission_->begin_barrier();
  if (!barrier) {
    if (barrier.error().kind() == ErrorKind::StorageUnavailable) return {};  // closed before
    return std::unexpected(std::move(barrier).error());
  }
  // Marked before anything is shut down, so that a later `close` is turned back at the barrier and
  // reports success.
  admission_->mark_closed();

  std::vector<SqliteSessionRuntime> readers;
  {
    std::lock_guard pool(analytical_readers_->mutex);
    analytical_readers_->closed = true;
    // The idle readers are taken out under the pool's lock, in the same step that marks the pool
    // closed, and are closed only after that lock is released.
    readers = std::exchange(analytical_readers_->idle, {});
  }

  FirstFailure first;
  std::vector<std::shared_ptr<ConnectionOwner>> connections;
  {
    PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
    // A poisoned registry still holds the connections: left running behind the closed gate they
    // would keep the storage locked for ever, so they are shut down and the poison reported.
    if (registry.poisoned()) {
      first.add(session_registry_poisoned_error());
    } else if (connections_.registry.closed()) {
      // The registry was closed already, so its connections are not shut down again. The lock goes
      // first because dropping the readers may end their owners.
      registry.release();
      readers.clear();
      return {};
    }
    connections = connections_.registry.close();
  }

  // Done after the registry lock is released. A failed close is noted and the loop goes on, so one
  // bad connection does not leave the others running.
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    first.add(connection->close_unchecked());
  }
  first.add(close_analytical_readers(std::move(readers)));
  (void)record_held_publication_unchecked();
  // Last, because connections and readers reach the branch through this owner and may still call
  // it while they close.
  first.add(branch_.inner->close());
  return std::move(first).result();
}

}  // namespace quillmere
