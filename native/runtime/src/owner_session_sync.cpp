// The session's sync, staging and rebase-application ports, and its quarantine reports: each a
// local operation around jobs on the database owner and, for an application, on every connection
// owner.
#include <algorithm>
#include <mutex>
#include <utility>

#include "connection_owner_jobs.hpp"
#include "database_owner_jobs.hpp"
#include "owner_piece_source.hpp"
#include "owner_session.hpp"
#include "step_counts.hpp"

namespace quillmere {

namespace {

// The same refusal is given wherever `exact_revision_` is set: in `local_branch_operation`,
// `apply_sync`, `apply_rebase` and `recover_prepared_rebase`.
QuillmereRuntimeError read_only_revision() {
  return QuillmereRuntimeError(ErrorKind::ReadOnlyRevision,
                               "exact-revision session cannot mutate local publication state");
}

// The callback travels with the publication, so a holder can apply it to a branch later. It
// captures nothing and is handed the held publication as an argument, so it keeps no reference to
// `published` itself.
HeldPublication hold(const PublishedSync& published) {
  return HeldPublication::hold(published, [](LocalBranch& branch, const PublishedSync& held) {
    return publication::apply(branch, held);
  });
}

using Connections = std::vector<std::shared_ptr<ConnectionOwner>>;

// Best effort: a connection that cannot reopen stays detached and says so on its next use.
void reopen_all(const Connections& connections) {
  // Each status is dropped so that one failure does not keep the remaining connections from being
  // asked.
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    (void)connection->call_unchecked(connection_owner_jobs::reopen_if_closed());
  }
}

// Follows a failed reattachment: connections that did reattach are closed again, so that the
// session is not left with some on the new base and others detached. Statuses are dropped because
// the caller already returns the first reattachment error.
void close_all(const Connections& connections) {
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    (void)connection->call_unchecked(connection_owner_jobs::close_for_rebase());
  }
}

}  // namespace

// ---- Local operations on the branch -----------------------------------------------------------

template <typename T, typename Job>
Result<T> QuillmereSessionRuntime::local_branch_operation(bool resume_replay, Job job) {
  // The guard lives until the return, so the job runs inside the local operation. The gate is
  // asked before the revision check, so its error wins when both would refuse.
  auto guard = begin_local_operation_with_publication(std::nullopt);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (exact_revision_) return fail(read_only_revision());
  // Sync preparation and the two inspections ask for an active replay to be resumed before their
  // job runs; if that fails, the job is never sent. The staging steps, tombstone retirement and
  // the quarantine jobs pass false and leave the replay as it stands.
  if (resume_replay) QM_TRY_STATUS(resume_active_replay(guard->connections()));
  return branch_.client.call(std::move(job));
}

// ---- Sync port ---------------------------------------------------------------------------------

Result<std::optional<PreparedSync>> QuillmereSessionRuntime::prepare_sync(
    std::optional<std::uint64_t> count) {
  const step_counts::Scope counted(step_counts::Step::PrepareSync);
  auto source = std::make_shared<BranchPieceSource>(branch_.client);
  auto prepared = local_branch_operation<std::optional<PreparedSync>>(
      true, database_owner_jobs::prepare_sync_with_piece_source(count, std::move(source)));
  // Two layers are checked: the operation may have failed, or it may have succeeded with nothing
  // to prepare. Only an actual prepared sync is counted.
  if (prepared && *prepared) step_counts::count(step_counts::Event::PreparedWork);
  return prepared;
}

Result<bool> QuillmereSessionRuntime::apply_sync(const PublishedSync& published) {
  const step_counts::Scope counted(step_counts::Step::ApplySync);
  const HeldPublication offered = hold(published);
  // Records whether this same publication was already held when the call came in. It is read
  // before the operation begins, and in a block of its own so that the mutex is released before
  // the gate is asked.
  bool was_held = false;
  {
    // Poisoning is reported by the recording below.
    PoisonableMutex::Guard held = held_publication_.mutex.lock_even_if_poisoned();
    was_held = held_publication_.publication && *held_publication_.publication == offered;
  }
  auto guard = begin_local_operation_with_publication(offered);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (exact_revision_) return fail(read_only_revision());
  // Both conditions are needed: the publication was held before this call, and the gate reports a
  // recorded publication. Then no second job is sent. Otherwise `apply_publication` runs on the
  // database owner and its answer is returned.
  if (was_held && guard->recorded_publication()) return true;
  return branch_.client.call(database_owner_jobs::apply_publication(published));
}

// ---- Staging port ------------------------------------------------------------------------------

Result<std::optional<RebaseState>> QuillmereSessionRuntime::inspect_conflict(
    const Digest& sync_identifier, const std::optional<Digest>& base) {
  const step_counts::Scope counted(step_counts::Step::Inspect);
  return local_branch_operation<std::optional<RebaseState>>(
      true, database_owner_jobs::inspect_conflict(sync_identifier, base));
}

Result<ResyncInspection> QuillmereSessionRuntime::inspect_resync() {
  const step_counts::Scope counted(step_counts::Step::Inspect);
  return local_branch_operation<ResyncInspection>(true, database_owner_jobs::inspect_resync());
}

Result<std::uint64_t> QuillmereSessionRuntime::retire_quarantine_tombstones(
    const std::set<Digest>& retained_revisions) {
  std::set<Digest> retained = retained_revisions;  // copied before the operation begins
  return local_branch_operation<std::uint64_t>(
      false, database_owner_jobs::retire_quarantine_tombstones(std::move(retained)));
}

// This and the staging steps below, up to `finish_rebase_stage`, are each one local operation
// around one database job. The guard is released between calls, so other operations may run
// between two batches.
Result<std::vector<Digest>> QuillmereSessionRuntime::claim_rebase_piece_batch(
    const Digest& rebase_identifier, std::vector<Digest> candidates) {
  return local_branch_operation<std::vector<Digest>>(
      false,
      database_owner_jobs::claim_rebase_piece_batch(rebase_identifier, std::move(candidates)));
}

Result<bool> QuillmereSessionRuntime::stage_rebase_piece_batch(const Digest& rebase_identifier,
                                                               std::uint64_t ordinal,
                                                               rebase::PageBatch pages) {
  return local_branch_operation<bool>(
      false,
      database_owner_jobs::stage_rebase_piece_batch(rebase_identifier, ordinal, std::move(pages)));
}

Result<bool> QuillmereSessionRuntime::abandon_rebase_stage(const Digest& rebase_identifier) {
  return local_branch_operation<bool>(false,
                                      database_owner_jobs::abandon_rebase_stage(rebase_identifier));
}

Result<bool> QuillmereSessionRuntime::finish_rebase_stage(RebaseState state) {
  return local_branch_operation<bool>(false,
                                      database_owner_jobs::finish_rebase_stage(std::move(state)));
}

// ---- Rebase application ------------------------------------------------------------------------

Status QuillmereSessionRuntime::reset_wal_after_rebase() {
  // Without a WAL database there is nothing to reset, and the pending flag is not touched.
  if (!wal_database_) return {};
  // Set before the first step that can fail and cleared only after the last one. Any early return
  // in between leaves it set, which is how `finish_pending_wal_reset` knows to run the whole
  // sequence again.
  wal_reset_pending_ = true;
  auto pieces = branch_.client.call(database_owner_jobs::page_snapshot());
  if (!pieces) return std::unexpected(std::move(pieces).error());
  // The size is read in a statement of its own because the snapshot is moved into the next call,
  // and C++ does not fix the order in which arguments are evaluated.
  const std::uint64_t pages = (*pieces)->size();
  auto view = wal_database_->reset_after_database_rebase(std::move(*pieces), pages);
  if (!view) return std::unexpected(std::move(view).error());
  QM_TRY_STATUS(branch_.client.call(database_owner_jobs::set_wal_view(std::move(*view))));
  wal_reset_pending_ = false;
  return {};
}

// Does nothing unless an earlier reset stopped halfway. The retry starts again from a fresh page
// snapshot, and whichever step fails is reported as StorageUnavailable with the cause in the
// message.
Status QuillmereSessionRuntime::finish_pending_wal_reset() {
  if (!wal_reset_pending_) return {};
  Status reset = reset_wal_after_rebase();
  if (!reset) {
    return fail(ErrorKind::StorageUnavailable, "WAL reset after a rebase is pending: {}",
                reset.error().message());
  }
  return {};
}

// Runs in a fixed order: ask each connection, close them all, begin the rebase on the database
// owner, reset the WAL, reattach, replay what is queued, then install the remote reader. Until
// `begin_rebase` succeeds, a failure to close or begin reopens the connections; after that point
// the branch has moved and the old state is no longer restored.
Result<RebaseResult> QuillmereSessionRuntime::apply_rebase(PreparedRebase& prepared) {
  const step_counts::Scope counted(step_counts::Step::ApplyRebase);
  auto guard = begin_local_operation_with_publication(std::nullopt);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (exact_revision_) return fail(read_only_revision());
  const Connections& connections = guard->connections();

  // Nothing is applied here: the pending transactions and the revision are read from the database
  // owner, and no connection is closed.
  if (prepared.already_current) {
    auto inputs =
        branch_.client.call(database_owner_jobs::rebase_inputs(prepared.state.remote_revision));
    if (!inputs) return std::unexpected(std::move(inputs).error());
    return RebaseResult{.pending_transaction_ids = std::move(inputs->transaction_ids),
                        .remote_revision = std::move(inputs->revision)};
  }

  // A copy, because `begin_rebase` consumes it while `prepared.state.remote_revision` is still
  // read for the result. The caller's `prepared` also keeps its state when the application fails.
  RebaseState state = prepared.state;
  const std::optional<RemoteReader> reader = prepared.cloned_remote_reader();

  // Nothing changes until every connection answered.
  std::shared_ptr<ConnectionOwner> replay_connection;
  bool open_connection = false;
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    auto participation = connection->call_unchecked(connection_owner_jobs::rebase_participation());
    if (!participation) return std::unexpected(std::move(participation).error());
    const auto [attached, writer] = *participation;
    // One attached connection is enough to set the flag, while the replay takes the first that is
    // both attached and a writer. With a detached writer, an attached reader and an attached
    // writer, in that order, the flag is true and the third connection replays.
    open_connection = open_connection || attached;
    if (!replay_connection && attached && writer) replay_connection = connection;
  }

  // All connections must be closed before the branch moves. If the third of four fails to close,
  // all four are asked to reopen, and `begin_rebase` is never sent.
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    Status closed = connection->call_unchecked(connection_owner_jobs::close_for_rebase());
    if (!closed) {
      reopen_all(connections);
      return std::unexpected(std::move(closed).error());
    }
  }
  auto begun = branch_.client.call(database_owner_jobs::begin_rebase(std::move(state)));
  if (!begun) {
    reopen_all(connections);
    return std::unexpected(std::move(begun).error());
  }

  // The branch has moved: connections stay closed until the WAL stands on the new base.
  QM_TRY_STATUS(reset_wal_after_rebase());

  // Every connection is asked to reattach even after one has failed; a failure is looked at only
  // once the loop has ended.
  FirstFailure reattached;
  for (const std::shared_ptr<ConnectionOwner>& connection : connections) {
    reattached.add(
        connection->call_unchecked(connection_owner_jobs::reattach(reader)));
  }
  if (Status first = std::move(reattached).result(); !first) {
    close_all(connections);
    return std::unexpected(std::move(first).error());
  }

  // This result stands only when nothing is queued. After a replay it is replaced whole, which is
  // why `open_connection` is also passed to `run_replay`.
  RebaseResult result{.remote_revision = prepared.state.remote_revision,
                      .connections_reset = open_connection};
  if (begun->queued.empty()) {
    for (const TransactionId& id : begun->published) {
      result.published_transaction_ids.push_back(id.text());
    }
  } else {
    // Declared outside the block that fills it, because `replay_connection` then points at its
    // inner connection and the temporary runtime must last until the replay and its shutdown are
    // over. It is opened only when no attached writer was found above.
    std::optional<SqliteSessionRuntime> temporary;
    if (!replay_connection) {
      SharedConnectionOptions options = shared_connection_options();
      options.remote_reader = reader;
      auto started = SqliteSessionRuntime::spawn_shared_captured(std::move(options));
      if (!started) return std::unexpected(std::move(started).error());
      temporary.emplace(std::move(*started));
      replay_connection = temporary->inner();
    }
    if (before_replay_for_testing_) before_replay_for_testing_();
    auto replayed = replay_connection->call_unchecked(
        connection_owner_jobs::run_replay(begun->published, open_connection));
    // The temporary connection is closed before the replay's outcome is examined, so it is closed
    // on both paths. Without one, the status is a plain success.
    Status shutdown = temporary ? temporary->inner()->close_unchecked() : Status{};
    if (temporary && shutdown && temporary_shutdown_failure_) {
      shutdown = fail(*temporary_shutdown_failure_);
    }
    // The replay's own error is returned here, and a shutdown failure is dropped in its favour.
    // The rebase has already begun, so the connections are suspended rather than reopened.
    if (!replayed) {
      suspend_incomplete_replay(connections);
      return std::unexpected(std::move(replayed).error());
    }
    result = std::move(*replayed);
    // The replay is done and the branch moved: the host must not retry the application, so a
    // failed shutdown of the temporary connection travels with the result instead.
    if (!shutdown) result.shutdown_failure = std::move(shutdown).error();
  }

  // The caller's reader is released last, so every earlier error return leaves it in `prepared`.
  QM_TRY_STATUS(install_remote_reader_template(reader));
  prepared.remote_reader.reset();
  return result;
}

// ---- Quarantine reports ------------------------------------------------------------------------

void QuillmereSessionRuntime::acknowledge_named_quarantines() {
  // Copied under the lock, so that the mutex is not held while the job runs on the database owner.
  // The sequences a result named are acknowledged only when the next report or application starts.
  std::vector<std::uint64_t> named;
  {
    std::lock_guard held(named_quarantines_.mutex);
    named = named_quarantines_.sequences;
  }
  if (named.empty()) return;
  auto acknowledged = local_branch_operation<std::uint64_t>(
      false, database_owner_jobs::acknowledge_quarantine_reports(named));
  if (!acknowledged) return;  // they stay unreported and are named again
  std::lock_guard held(named_quarantines_.mutex);
  named_quarantines_.sequences.clear();
}

// Replaces the list instead of adding to it. If 3 and 5 were named and this result carries 5 and
// 8, the next acknowledgement covers 5 and 8 only.
void QuillmereSessionRuntime::name_quarantines(const RebaseResult& result) {
  std::lock_guard held(named_quarantines_.mutex);
  named_quarantines_.sequences.clear();
  for (const QuarantineRecord& record : result.quarantined) {
    named_quarantines_.sequences.push_back(record.sequence);
  }
}

// Acknowledging comes first, so that quarantines an earlier result already named are not read
// again as unreported. A failed application returns before anything new is named.
Result<RebaseResult> QuillmereSessionRuntime::apply_rebase_reporting(PreparedRebase& prepared) {
  acknowledge_named_quarantines();
  auto result = apply_rebase(prepared);
  if (!result) return result;
  // The branch has moved, so the result must not be lost: a failed read only leaves the earlier
  // quarantines to a later report. The read lists this replay's own quarantines too.
  if (auto unreported = branch_.client.call(database_owner_jobs::unreported_quarantines())) {
    // Merges by sequence number: if the replay quarantined 7 and 8 and the read lists 5, 7 and 8,
    // only 5 is added, and the sort then puts it first.
    for (QuarantineRecord& record : *unreported) {
      const bool named = std::ranges::any_of(result->quarantined, [&](const auto& own) {
        return own.sequence == record.sequence;
      });
      if (!named) result->quarantined.push_back(std::move(record));
    }
    std::ranges::sort(result->quarantined, {}, &QuarantineRecord::sequence);
  }
  name_quarantines(*result);
  return result;
}

// Goes straight to the database owner, without the gate, the revision check or a resumed replay,
// so an exact-revision session is not refused here.
Result<bool> QuillmereSessionRuntime::quarantine_report_due() const {
  return branch_.client.call(database_owner_jobs::quarantine_report_due());
}

// Follows the same cycle as `apply_rebase_reporting`: acknowledge what the last result named,
// read, then name what this report carries. If the read fails, no new sequences are named.
Result<RebaseResult> QuillmereSessionRuntime::report_quarantines() {
  acknowledge_named_quarantines();
  auto report =
      local_branch_operation<RebaseResult>(false, database_owner_jobs::quarantine_report());
  if (report) name_quarantines(*report);
  return report;
}

// ---- Recovery ----------------------------------------------------------------------------------

Result<std::optional<PreparedRebase>> QuillmereSessionRuntime::recover_prepared_rebase() {
  const step_counts::Scope counted(step_counts::Step::RecoverRebase);
  // Most calls find nothing staged; they need not hold the connections to learn it. A closed
  // session still refuses as the gate would.
  if (!exact_revision_ && !holds_publication()) {
    {
      PoisonableMutex::Guard registry = connections_.mutex.lock_even_if_poisoned();
      if (connections_.registry.closed()) return fail(session_closed_error());
    }
    auto stored = branch_.client.call(database_owner_jobs::rebase_state());
    if (!stored) return std::unexpected(std::move(stored).error());
    if (!*stored || (*stored)->phase != RebasePhase::Staged) return std::nullopt;
  }
  auto guard = begin_local_operation_with_publication(std::nullopt);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (exact_revision_) return fail(read_only_revision());
  // Read again because the first look was made without the guard, and another operation may have
  // changed the state since. Only this second answer decides what is recovered.
  auto stored = branch_.client.call(database_owner_jobs::rebase_state());
  if (!stored) return std::unexpected(std::move(stored).error());
  // A replaying rebase cannot begin again; the next local operation resumes it.
  if (!*stored || (*stored)->phase != RebasePhase::Staged) return std::nullopt;
  auto recovered = PreparedRebase::recovered(std::move(**stored));
  if (!recovered) return std::unexpected(std::move(recovered).error());
  return std::optional<PreparedRebase>(std::move(*recovered));
}

}  // namespace quillmere
