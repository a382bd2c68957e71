// The database's synchronisation with its remote: the one-call sync, the resolution of a conflict
// and the discarding of quarantine records.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/sync_tokens.hpp"

namespace quillmere::application_sdk {

namespace {

constexpr std::string_view kResumeLabel = "automatic synchronization resume";

QuillmereError remote_required(std::string_view remedy) {
  return sdk_error("database has no remote", code::kRemoteRequired, remedy,
                   ErrorCategory::ChangeRequired);
}

// Runs `body` with automatic sync paused, so no automatic cycle (its hook included) overlaps it,
// and resumes on every path. A failed resume after a successful body does not discard the result:
// the remote or the branch has moved already, its lists exist nowhere else, and a driver that
// cannot resume reports itself at the next pause. After a failed body it is appended to the
// body's error.
template <typename T, typename Body>
SdkResult<T> with_automatic_sync_paused(integrator::Session& session, Body&& body) {
  if (auto paused = session.pause_automatic_sync(); !paused) return translated(std::move(paused));
  SdkResult<T> outcome = [&]() -> SdkResult<T> {
    try {
      return body();
    } catch (...) {
      (void)session.resume_automatic_sync();
      throw;
    }
  }();
  auto resumed = session.resume_automatic_sync();
  if (resumed || outcome) return outcome;
  return std::unexpected(attach_cleanup_failure(std::move(outcome).error(),
                                                translate(std::move(resumed).error()),
                                                kResumeLabel));
}

// The runtime's rebase phase of a staged rebase, in its branch status.
constexpr std::uint32_t kStagedRebase = 1;

std::vector<std::string> quarantined_ids(std::vector<integrator::QuarantineRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (auto& record : records) ids.push_back(std::move(record.transaction_id));
  return ids;
}

// The quarantines no result has named yet: those of a replay that this sync resumed before it
// published, or of one whose result the process did not live to hand over. With a rebase stored
// there is no report: that rebase's result will name them. A failure only leaves them to a later
// result, so it never fails a sync whose work is done.
std::vector<std::string> unreported_quarantines(integrator::Session& session) {
  auto branch = session.branch_status();
  if (!branch || branch->rebase_phase != 0) return {};
  auto report = session.recover_prepared_rebase();
  if (!report || !*report) return {};
  auto reported = session.apply_rebase(**report);
  if (!reported) return {};
  return quarantined_ids(reported->quarantines);
}

void add_missing(std::vector<std::string>& ids, std::vector<std::string> more) {
  for (std::string& id : more) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
}

// Nothing was waiting to publish: pull the remote head when the branch is not based on it.
SdkResult<SyncResult> pull_if_behind(integrator::Session& session,
                                     const integrator::Exchange& exchange) {
  auto report = session.status();
  if (!report) return translated(std::move(report));
  const auto base = report->branch.base_revision;
  auto head = exchange.current_revision();
  if (!head) return translated(std::move(head));
  if (!*head || base == *head) return SyncResult::up_to_date(base);
  auto rebased = session.resync(exchange);
  if (!rebased) return translated(std::move(rebased));
  return SyncResult::pulled(std::move(rebased->replayed_transactions),
                            quarantined_ids(rebased->quarantines), rebased->base_revision);
}

SdkResult<SyncResult> publish_or_pull(integrator::Session& session,
                                      const integrator::Exchange& exchange) {
  auto cycle = session.sync_with_uploads(exchange, std::nullopt);
  if (!cycle) return translated(std::move(cycle));
  if (auto* published = std::get_if<integrator::Published>(&*cycle)) {
    const auto& revision = published->outcome.published_revision;
    if (!revision) return std::unexpected(omitted_revision(kPublishedWithoutRevision));
    return SyncResult::published(*revision);
  }
  if (auto* conflict = std::get_if<integrator::Conflict>(&*cycle)) {
    // Reported, not resolved: the caller decides when to rebase.
    return SyncResult::conflict(conflict->outcome.detail, conflict->outcome.remote_head);
  }
  return pull_if_behind(session, exchange);
}

// The resync's refusal of a remote that has no head: nothing was ever published there, so there
// is no conflict to resolve, whatever the runtime's kind for it says of retired history.
QuillmereError resync_failure(integrator::Error error) {
  constexpr std::uint32_t kHistoryRetiredStatus = 13;
  if (error.status != kHistoryRetiredStatus ||
      error.message != "remote history has no retained head for resync") {
    return translate(std::move(error));
  }
  return sdk_error(std::move(error.message), code::kInvalidState,
                   "Synchronize instead: a remote with no published revision has no conflict "
                   "to resolve.",
                   ErrorCategory::ChangeRequired);
}

// A sync result of any kind names the quarantines still unreported; a pull's rebase named them
// already.
SdkResult<SyncResult> sync_and_report(integrator::Session& session,
                                      const integrator::Exchange& exchange) {
  auto synced = publish_or_pull(session, exchange);
  if (synced && synced->kind != SyncResultKind::Pulled) {
    add_missing(synced->quarantined_transactions, unreported_quarantines(session));
  }
  return synced;
}

ConflictResolution resolution_from(integrator::RebaseResult&& rebased) {
  ConflictResolution resolution;
  resolution.matched_transactions = std::move(rebased.matched_transactions);
  resolution.replayed_transactions = std::move(rebased.replayed_transactions);
  resolution.quarantined_transactions = quarantined_ids(rebased.quarantines);
  resolution.remaining_transactions = std::move(rebased.remaining_transactions);
  resolution.revision = rebased.base_revision;
  return resolution;
}

// The rebase a crash left staged, if any. With no rebase stored, recover may answer with a
// report of unreported quarantines instead; the resync names those too, so it is dropped
// unapplied.
SdkResult<std::optional<integrator::PreparedRebase>> staged_rebase(integrator::Session& session) {
  auto recovered = session.recover_prepared_rebase();
  if (!recovered) return translated(std::move(recovered));
  if (!*recovered) return std::move(*recovered);
  auto branch = session.branch_status();
  if (!branch) return translated(std::move(branch));
  if (branch->rebase_phase != kStagedRebase) recovered->reset();
  return std::move(*recovered);
}

// A staged rebase (one a crash interrupted) is finished first; otherwise a full resync, even when
// the remote has not moved since the conflict.
SdkResult<ConflictResolution> rebase_onto_remote(integrator::Session& session,
                                                 const integrator::Exchange& exchange) {
  auto staged = staged_rebase(session);
  if (!staged) return std::unexpected(std::move(staged).error());
  if (!*staged) {
    auto resynced = session.resync(exchange);
    if (!resynced) return std::unexpected(resync_failure(std::move(resynced).error()));
    return resolution_from(std::move(*resynced));
  }
  auto rebased = session.apply_rebase(**staged);
  // A staged rebase's token goes with its value; a failed release of it changes nothing applied.
  staged->reset();
  if (!rebased) return translated(std::move(rebased));
  return resolution_from(std::move(*rebased));
}

}  // namespace

SdkResult<SyncResult> Database::sync() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = open_session();
  if (!session) return std::unexpected(std::move(session).error());
  if (!exchange_) return std::unexpected(remote_required(remedy::kOpenWithRemoteToSync));
  if (auto settled = settle_owner(**session, unsettled_); !settled) {
    return std::unexpected(std::move(settled).error());
  }
  const integrator::Exchange& exchange = *exchange_;
  return with_automatic_sync_paused<SyncResult>(
      **session, [&] { return sync_and_report(**session, exchange); });
}

SdkResult<ConflictResolution> Database::resolve_conflict() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = open_session();
  if (!session) return std::unexpected(std::move(session).error());
  if (!exchange_) return std::unexpected(remote_required(remedy::kOpenWithRemoteToResolve));
  if (auto settled = settle_owner(**session, unsettled_); !settled) {
    return std::unexpected(std::move(settled).error());
  }
  const integrator::Exchange& exchange = *exchange_;
  return with_automatic_sync_paused<ConflictResolution>(
      **session, [&] { return rebase_onto_remote(**session, exchange); });
}

SdkResult<std::uint64_t> Database::clear_quarantine_records() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  auto session = open_session();
  if (!session) return std::unexpected(std::move(session).error());
  auto cleared = (*session)->clear_quarantines();
  if (!cleared) return translated(std::move(cleared));
  return *cleared;
}

}  // namespace quillmere::application_sdk
