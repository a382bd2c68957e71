// The branch's side of preparing a rebase: what it holds for a preparer deciding whether a staged
// rebase can be reused, the remote pieces of the new base stored batch by batch within the local
// budget (the rebase inbox), and the staged rebase made durable or dropped.
//
// The staging set lives in memory only: a claim or a stage widens it, finish, abandon and begin
// clear it, and a reopen forgets it (its pieces then stay as ordinary resident pieces). While it
// exists its pieces, and the WAL view's pages, are protected from eviction.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "branch.hpp"

namespace quillmere {
namespace {

// Used by both inspections when a rebase exists but the caller cannot reuse it.
QuillmereRuntimeError other_winner() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               "another remote winner is already staged");
}

}  // namespace

// ---- Inspection
// ----------------------------------------------------------------------------------

Result<std::optional<RebaseState>> LocalBranch::inspect_conflict(
    const Digest& sync_identifier, const std::optional<Digest>& base_revision) const {
  // An empty optional means nothing is staged for this job yet. A returned state is a staged
  // conflict rebase for the same job and base, which the preparer can reuse.
  QM_TRY_STATUS(refuse_closed());
  // Checked before rebase_, so a caller whose job is gone hears that first, even if some rebase is
  // staged. A null base revision matches only a snapshot that also has none.
  if (!frozen_ || frozen_->identifier != sync_identifier ||
      frozen_->snapshot.base_revision != base_revision) {
    return fail(ErrorKind::ContractViolation, "prepared sync job is no longer frozen locally");
  }
  if (!rebase_) return std::optional<RebaseState>();
  // A rebase that has moved on to Replaying is refused as well, since it can no longer be picked
  // up as a staged one.
  if (rebase_->kind != RebaseKind::Conflict || rebase_->phase != RebasePhase::Staged ||
      rebase_->sync_identifier != sync_identifier || rebase_->previous_base != base_revision) {
    return fail(other_winner());
  }
  return rebase_;
}

// Gathers the branch's own values for a preparer. Unlike a conflict, a resync does not need a
// frozen job, so its presence is only reported.
Result<ResyncInspection> LocalBranch::inspect_resync() const {
  QM_TRY_STATUS(refuse_closed());
  ResyncInspection inspection;
  inspection.base_revision = base_revision_;
  inspection.engine_profile = engine_profile_;
  inspection.encryption_key = encryption_key_;
  inspection.frozen_pending = frozen_ != nullptr;
  if (rebase_) {
    // The staged rebase must start from the current base; one prepared against a different base is
    // not offered for reuse.
    if (rebase_->kind != RebaseKind::Resync || rebase_->phase != RebasePhase::Staged ||
        rebase_->previous_base != base_revision_) {
      return fail(other_winner());
    }
    inspection.staged = rebase_;
  }
  return inspection;
}

// ---- Shared steps of claim and stage
// -------------------------------------------------------------

Status LocalBranch::refuse_other_inbox(const Digest& identifier) const {
  // Looks only at a finished stage in rebase_. A staging set still in memory for another
  // identifier is not refused here; staging_for and keep_staging deal with it.
  if (rebase_ && rebase_->identifier != identifier) {
    return fail(ErrorKind::ContractViolation, "another rebase inbox is already staged");
  }
  return {};
}

// Returns a copy, so a caller can widen it and drop it on failure. Under a new identifier the copy
// starts empty, and a later keep_staging then replaces the other inbox's set.
PieceSet LocalBranch::staging_for(const Digest& identifier) const {
  if (rebase_staging_id_ == identifier) return rebase_staging_;
  return {};
}

// Measures the whole protected set, not just the staging pieces in it. A set that needs exactly
// the budget still passes.
Status LocalBranch::require_staging_budget(const PieceSet& protected_set) const {
  auto required = piece_bytes(protected_set.size());
  if (!required) return std::unexpected(std::move(required).error());
  if (*required > local_budget_bytes_) {
    return fail(ErrorKind::WriteCapacityExceeded, "rebase inbox requires {} bytes, above budget {}",
                *required, local_budget_bytes_);
  }
  return {};
}

// The three members change together, after the caller's last step that can fail. The protected set
// must have been computed from this same staging set, or eviction would work from stale
// protection.
void LocalBranch::keep_staging(const Digest& identifier, PieceSet staging, PieceSet protected_set) {
  rebase_staging_id_ = identifier;
  rebase_staging_ = std::move(staging);
  protected_pieces_ = std::move(protected_set);
}

// ---- Claim and stage
// -----------------------------------------------------------------------------

Result<std::vector<Digest>> LocalBranch::claim_rebase_piece_batch(
    const Digest& rebase_identifier, const std::vector<Digest>& candidates) {
  // Splits the candidates into pieces already held, which join the staging set, and pieces to
  // fetch, returned in order of first appearance. For A, B, A with only A held and verified, A is
  // staged and the result is B.
  QM_TRY_STATUS(refuse_closed());
  QM_TRY_STATUS(refuse_other_inbox(rebase_identifier));
  PieceSet staging = staging_for(rebase_identifier);
  std::set<Digest> seen;
  std::vector<Digest> to_fetch;
  for (const Digest& digest : candidates) {
    if (!seen.insert(digest).second) continue;
    // A resident but unverified piece is still reported for fetching; stage_rebase_piece_batch
    // checks the stored copy when its page arrives.
    if (pieces_.is_resident(digest) && pieces_.is_verified(digest)) {
      staging.insert(digest);
    } else {
      to_fetch.push_back(digest);
    }
  }
  // Pieces still to be fetched are not counted here. Each staged batch repeats the budget check
  // with its own pieces added.
  PieceSet protected_set = candidate_protection(staging);
  QM_TRY_STATUS(require_staging_budget(protected_set));
  keep_staging(rebase_identifier, std::move(staging), std::move(protected_set));
  return to_fetch;
}

Result<bool> LocalBranch::stage_rebase_piece_batch(const Digest& rebase_identifier,
                                                   std::uint64_t ordinal, rebase::PageBatch pages) {
  // Stores one batch of fetched pages. True means a group was committed; false means the batch
  // needed no write and only the staging set and protection were updated.
  QM_TRY_STATUS(refuse_closed());
  QM_TRY_STATUS(refuse_other_inbox(rebase_identifier));
  auto verified = rebase::verified_page_data(std::move(pages));
  if (!verified) return std::unexpected(std::move(verified).error());

  PieceSet staging = staging_for(rebase_identifier);
  rebase::StageBatch batch{next_operation_, {}, rebase_identifier, ordinal, {}};
  for (const auto& [digest, bytes] : *verified) {
    if (pieces_.is_resident(digest)) {
      // Held from before this open: checked once before it is counted as staged.
      if (!pieces_.is_verified(digest)) {
        auto stored = read_immutable_digest(digest);
        if (!stored) return std::unexpected(std::move(stored).error());
      }
    } else {
      // Only pieces that are not resident are written; the rest just join the staging set.
      batch.puts.push_back(digest);
    }
    staging.insert(digest);
  }
  // Covers this batch as well as the earlier ones, so making room for new pieces does not evict
  // others of the same inbox.
  PieceSet protected_set = candidate_protection(staging);
  QM_TRY_STATUS(require_staging_budget(protected_set));
  const PieceSet incoming(batch.puts.begin(), batch.puts.end());
  // Two different failures: an error while planning, and an empty plan when no choice of evictions
  // makes the batch fit.
  auto plan = plan_evictions(incoming, protected_set);
  if (!plan) return std::unexpected(std::move(plan).error());
  if (!*plan)
    return fail(ErrorKind::WriteCapacityExceeded, "rebase inbox cannot fit in local budget");
  batch.evictions = std::move(**plan);
  // The usual result of repeating a batch that is already stored: there is nothing to commit, but
  // its pieces still have to be kept as staged.
  if (batch.puts.empty() && batch.evictions.empty()) {
    keep_staging(rebase_identifier, std::move(staging), std::move(protected_set));
    return false;
  }

  auto group = rebase::rebase_piece_group(batch);
  if (!group) return std::unexpected(std::move(group).error());
  std::vector<LocalOperation> operations;
  operations.reserve(batch.evictions.size() + batch.puts.size());
  for (const Digest& digest : batch.evictions) {
    operations.push_back(LocalOperation{LocalOperation::Delete{branch_state::piece_name(digest)}});
  }
  for (const Digest& digest : batch.puts) {
    // Moves the bytes out of the map, so verified must not be read for its contents after this
    // loop.
    operations.push_back(LocalOperation{
        LocalOperation::Put{branch_state::piece_name(digest), std::move(verified->at(digest))}});
  }
  auto applied = commit_group(std::move(*group), operations);
  if (!applied) return applied;
  if (!*applied) return fail(ErrorKind::Integrity, "rebase piece receipt has no visible bytes");

  // The piece index follows the commit. On any earlier return it still describes what is stored,
  // and the old staging set stays in force.
  apply_evictions(batch.evictions);
  // Marked verified without reading them back, because the bytes came out of verified_page_data.
  for (const Digest& digest : batch.puts) pieces_.add_verified(digest);
  keep_staging(rebase_identifier, std::move(staging), std::move(protected_set));
  return true;
}

// ---- Finish and abandon
// --------------------------------------------------------------------------

Result<bool> LocalBranch::finish_rebase_stage(RebaseState state) {
  // Turns the in-memory staging set into a durable staged rebase, which begin_rebase can then take
  // up, even after a reopen.
  QM_TRY_STATUS(refuse_closed());
  if (auto valid = rebase::validate_rebase_state(state); !valid) {
    return fail(ErrorKind::ContractViolation, "{}", valid.error().display());
  }
  if (rebase_) {
    // Tested before completeness, because the first successful call cleared the staging set and a
    // repeat would otherwise fail as incomplete.
    if (*rebase_ == state) return false;
    return fail(ErrorKind::ContractViolation, "another rebase inbox is already staged");
  }
  if (rebase_staging_id_ && *rebase_staging_id_ != state.identifier) {
    return fail(ErrorKind::ContractViolation, "rebase pieces belong to another inbox");
  }
  const bool fits_job =
      state.kind == RebaseKind::Resync || (frozen_ && state.sync_identifier == frozen_->identifier);
  if (!fits_job || state.phase != RebasePhase::Staged || state.previous_base != base_revision_) {
    return fail(ErrorKind::ContractViolation, "rebase inbox disagrees with the frozen sync job");
  }
  // The identifier must match even when the state lists no pieces, so a rebase without pieces
  // still needs one claim, possibly with no candidates, before it can finish.
  const bool complete = rebase_staging_id_ == state.identifier &&
                        std::all_of(state.remote_piece_digests.begin(),
                                    state.remote_piece_digests.end(), [&](const Digest& digest) {
                                      // Residency and verification are asked again here rather
                                      // than inferred from membership in the staging set.
                                      return rebase_staging_.contains(digest) &&
                                             pieces_.is_resident(digest) &&
                                             pieces_.is_verified(digest);
                                    });
  if (!complete) return fail(ErrorKind::Integrity, "rebase inbox staging is incomplete");

  // The group is identified by the current next_operation_, while the clock record stores the
  // value that follows. The member moves on only after the commit, so a failed attempt leaves it
  // unchanged.
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto record = rebase::encode_rebase_state(state);
  if (!record) return fail(ErrorKind::InternalFailure, "{}", record.error().display());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation{
      LocalOperation::Put{branch_state::name(branch_state::kRebaseStateName), std::move(*record)}});
  // Shares the marker's group, so storage never holds the staged state without its advanced clock.
  operations.push_back(std::move(*clock));
  auto applied =
      commit_group(rebase::rebase_stage_group(state.identifier, next_operation_), operations);
  if (!applied) return applied;
  if (!*applied) return fail(ErrorKind::Integrity, "rebase stage receipt has no visible marker");

  next_operation_ = step->clock.next_operation;
  // Set before the staging set is cleared and protection refreshed; otherwise the refresh would
  // find neither holder of the new base's pieces.
  rebase_ = std::move(state);
  // The stored state's pieces protect what the staging set protected.
  rebase_staging_id_.reset();
  rebase_staging_.clear();
  refresh_protected();
  return true;
}

// Returns false when no staging exists, when it belongs to another identifier, or when a rebase is
// already recorded. Only memory changes: no stored piece is deleted.
Result<bool> LocalBranch::abandon_rebase_stage(const Digest& rebase_identifier) {
  QM_TRY_STATUS(refuse_closed());
  if (rebase_staging_id_ != rebase_identifier || rebase_) return false;
  rebase_staging_id_.reset();
  rebase_staging_.clear();
  refresh_protected();
  return true;
}

}  // namespace quillmere
