// The branch's side of a sync and of choosing a base: freezing the unpublished prefix of the
// outbox for one publication, preparing that publication, acknowledging it once the remote head
// names the published revision, and installing a remote revision as the base.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "branch.hpp"
#include "publication_plan.hpp"

namespace quillmere {
namespace {

using local_operation::put;
using local_operation::erase;

}  // namespace

// Gates `install_base`: there must be no base, no base pages, and nothing pending, prepared,
// frozen, rebasing or queued for replay. The clock is not consulted, so a branch whose counters
// have moved on can still be pristine.
bool LocalBranch::is_pristine() const {
  return !base_revision_ && base_piece_digests().empty() && outbox_.empty() && !prepared_ &&
         !frozen_ && !rebase_ && replay_queue_.empty();
}

// ---- Snapshot and freeze
// -------------------------------------------------------------------------

Result<PrefixSnapshot> LocalBranch::snapshot_prefix(std::optional<std::uint64_t> count) const {
  QM_TRY_STATUS(refuse_closed());
  // Without a count the whole outbox is taken. Nothing is written or frozen, so later commits can
  // make the next snapshot differ.
  return prefix_snapshot(count.value_or(outbox_.size()));
}

// Pairs the first `count` outbox commits with the base they stand on and the page digests that
// result from them. A count of 0 is accepted and gives no commits.
Result<PrefixSnapshot> LocalBranch::prefix_snapshot(std::uint64_t count) const {
  if (count > outbox_.size()) {
    return fail(ErrorKind::ContractViolation, "prefix count is outside the pending outbox");
  }
  PrefixSnapshot snapshot;
  snapshot.commits.assign(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(count));
  snapshot.base_revision = base_revision_;
  // With the whole outbox taken, the live manifest already is the result, so no replay is needed.
  // With five commits pending, a count of 5 copies `manifest_`, while a count of 3 replays the
  // first three over the base pages.
  if (count == outbox_.size()) {
    snapshot.piece_digests = manifest_.pages();
    return snapshot;
  }
  auto pages = manifest::materialize_prefix(base_piece_digests(), snapshot.commits);
  if (!pages) return std::unexpected(std::move(pages).error());
  snapshot.piece_digests = **pages;
  return snapshot;
}

// Fixes a prefix of the outbox for one publication: the marker is stored first, and `frozen_` is
// set only once that succeeded. The answer is a null pointer when there is nothing to freeze. An
// active rebase or a prepared transaction refuses the call, even when a prefix is frozen already.
Result<std::shared_ptr<const FrozenPrefix>> LocalBranch::freeze_prefix(
    std::optional<std::uint64_t> count) {
  QM_TRY_STATUS(refuse_closed());
  if (rebase_) {
    if (rebase_->phase == RebasePhase::Replaying) {
      return fail(ErrorKind::ContractViolation, "active replay blocks sync preparation");
    }
    return fail(ErrorKind::ContractViolation, "a rebase inbox blocks sync preparation");
  }
  if (prepared_) {
    return fail(ErrorKind::ContractViolation, "a prepared transaction blocks sync preparation");
  }
  // Freezing again hands back the same prefix, so a repeated sync works on the same commits. With
  // three commits frozen and two more pending since, no count or a count of 3 returns the three; a
  // count of 5 is refused.
  if (frozen_) {
    if (count && *count != frozen_->snapshot.commits.size()) {
      return fail(ErrorKind::ContractViolation, "another immutable sync prefix is already frozen");
    }
    return frozen_;
  }
  auto snapshot = prefix_snapshot(count.value_or(outbox_.size()));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  // An empty prefix leaves no marker and uses up no clock step; `prepare_sync_with_piece_source`
  // turns the null pointer into an empty optional.
  if (snapshot->commits.empty()) return std::shared_ptr<const FrozenPrefix>();

  auto frozen = commit::freeze_prefix(std::move(*snapshot));
  if (!frozen) return fail(ErrorKind::InternalFailure, "{}", frozen.error().display());
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto record = commit::encode_frozen_prefix(*frozen);
  if (!record) return fail(ErrorKind::InternalFailure, "{}", record.error().display());
  // The advanced clock goes into the same group as the marker, so the stored counters move
  // together with the record they were spent on.
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(
      put(branch_state::name(branch_state::kFrozenPrefixName), std::move(*record)));
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied)
    return fail(ErrorKind::Integrity, "sync preparation receipt has no visible marker");
  // Memory follows only after the group was applied; every earlier return leaves `next_operation_`
  // and `frozen_` as they were.
  next_operation_ = step->clock.next_operation;
  frozen_ = std::make_shared<const FrozenPrefix>(std::move(*frozen));
  return frozen_;
}

// Freezes a prefix, or reuses the frozen one, and builds the publication from it. An empty
// optional means there is nothing to publish, which is not an error.
Result<std::optional<PreparedSync>> LocalBranch::prepare_sync_with_piece_source(
    std::optional<std::uint64_t> count, std::shared_ptr<PreparedPieceSource> piece_source) {
  QM_TRY_STATUS(refuse_closed());
  std::shared_ptr<const FrozenPrefix> frozen;
  std::optional<std::pair<Digest, std::uint64_t>> interrupted;
  const bool staged = rebase_ && rebase_->phase == RebasePhase::Staged;
  // `freeze_prefix` refuses during any rebase, so this case has to take the frozen prefix
  // directly. A count that differs from the frozen length falls through to that refusal: with
  // three commits frozen, a count of 2 fails.
  if (staged && frozen_ && !prepared_ && (!count || *count == frozen_->snapshot.commits.size())) {
    // A conflict resolution stopped after staging: the same prefix, marked so that the exchange
    // sends the caller back to finish the resolution instead of publishing.
    frozen = frozen_;
    interrupted.emplace(rebase_->remote_revision, rebase_->remote_epoch);
  } else if (staged && !count && !frozen_ && !prepared_ && rebase_->kind == RebaseKind::Resync) {
    // A staged resync with nothing frozen and no count asked for reports nothing to publish; going
    // on to `freeze_prefix` would turn it into an error.
    return std::optional<PreparedSync>();
  } else {
    auto frozen_now = freeze_prefix(count);
    if (!frozen_now) return std::unexpected(std::move(frozen_now).error());
    if (*frozen_now == nullptr) return std::optional<PreparedSync>();
    frozen = std::move(*frozen_now);
  }
  auto prepared = publication::prepare_capability(frozen, client_id_.text(), engine_profile_,
                                                  encryption_key_, std::move(piece_source),
                                                  recipe_bytes_reader());
  if (!prepared) return std::unexpected(std::move(prepared).error());
  if (interrupted) prepared->set_interrupted_resolution(std::move(interrupted));
  return std::optional<PreparedSync>(std::move(*prepared));
}

// ---- Acknowledgement
// -----------------------------------------------------------------------------

Result<PageSnapshot> LocalBranch::acknowledged_pages(const FrozenPrefix& acknowledged) const {
  const std::vector<LocalCommit>& commits = acknowledged.snapshot.commits;
  // The commits were made on top of the recorded base, so replaying them over another one would
  // give different pages. Each check here runs before anything is written.
  if (acknowledged.snapshot.base_revision != base_revision_) {
    return fail(ErrorKind::ContractViolation, "snapshot base no longer matches the local branch");
  }
  // The size test must come first: `std::equal` with three iterators reads as many outbox entries
  // as there are commits, and would run past the end of a shorter outbox.
  if (outbox_.size() < commits.size() ||
      !std::equal(commits.begin(), commits.end(), outbox_.begin())) {
    return fail(ErrorKind::ContractViolation, "snapshot is not the current pending prefix");
  }
  // The pages are computed again from the base rather than taken from the snapshot, so a snapshot
  // whose digests do not follow from its commits is caught.
  auto pages = manifest::materialize_prefix(base_piece_digests(), commits);
  if (!pages) return std::unexpected(std::move(pages).error());
  if (**pages != acknowledged.snapshot.piece_digests) {
    return fail(ErrorKind::Integrity, "snapshot manifest disagrees with its commits");
  }
  // Proves that moving the base leaves the database content alone. With five commits pending and
  // three acknowledged, the last two replayed over the new base must give exactly the live
  // manifest.
  const auto rest = std::span<const LocalCommit>(outbox_).subspan(commits.size());
  auto live = manifest::materialize_prefix(**pages, rest);
  if (!live) return std::unexpected(std::move(live).error());
  if (**live != manifest_.pages()) {
    return fail(ErrorKind::Integrity, "prefix acknowledgement would change live database bytes");
  }
  return pages;
}

// Makes the published revision the base and drops the commits it contains from the outbox. True
// means the transition happened now, false that it had been applied before, so a caller may repeat
// the call after success.
Result<bool> LocalBranch::acknowledge_frozen_prefix(const FrozenPrefix& acknowledged,
                                                    const Digest& published_revision) {
  QM_TRY_STATUS(refuse_closed());
  if (rebase_) return fail(ErrorKind::ContractViolation, "a rebase inbox blocks publication apply");
  const std::vector<LocalCommit>& commits = acknowledged.snapshot.commits;
  if (!frozen_) {
    // Applied before: the base is the published revision and no acknowledged commit is pending.
    const bool applied_before =
        base_revision_ == published_revision &&
        base_piece_digests() == acknowledged.snapshot.piece_digests &&
        std::none_of(commits.begin(), commits.end(), [&](const LocalCommit& commit) {
          return outbox_commit(commit.transaction_id()) != nullptr;
        });
    if (applied_before) return false;
    return fail(ErrorKind::ContractViolation, "no immutable sync prefix is frozen");
  }
  // Compared by value, so an equal prefix held in another object is accepted too.
  if (!(*frozen_ == acknowledged)) {
    return fail(ErrorKind::ContractViolation, "sync job identity disagrees with frozen prefix");
  }
  auto pages = acknowledged_pages(acknowledged);
  if (!pages) return std::unexpected(std::move(pages).error());

  // The new base, the removal of its commits and the removal of the marker form one group. Were
  // the base stored alone, the outbox would still list commits that its pages already include.
  std::vector<LocalOperation> operations;
  operations.push_back(put(branch_state::name(branch_state::kBaseName),
                           branch_state::base_bytes(published_revision, **pages)));
  for (const LocalCommit& commit : commits) {
    operations.push_back(erase(branch_state::transaction_record_name(
        branch_state::kOutbox.prefix, commit.sequence(), commit.transaction_id())));
  }
  operations.push_back(erase(branch_state::name(branch_state::kFrozenPrefixName)));
  // The group is named after the published revision instead of a maintenance step, so no clock
  // record is written and `next_operation_` stays put.
  auto applied = commit_group(fmt::format("publish-{}", published_revision), operations);
  if (!applied) return applied;
  if (!*applied) {
    return fail(ErrorKind::Integrity, "publication receipt has no visible base transition");
  }

  // `manifest_` is not touched, because `acknowledged_pages` has shown that the remaining commits
  // over the new base give the same pages.
  base_revision_ = published_revision;
  set_base_piece_digests(**pages);
  for (const LocalCommit& commit : commits) outbox_ids_.erase(commit.transaction_id());
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(commits.size()));
  // This stays behind the last use of `commits`, which refers into `acknowledged`; that may be the
  // very object `frozen_` owns.
  frozen_.reset();
  // The acknowledged commits' pieces stay resident as ordinary cached pieces.
  refresh_protected();
  return true;
}

// ---- Base installation
// ---------------------------------------------------------------------------

Result<bool> LocalBranch::write_base(MaintenanceClock step, const Digest& revision,
                                     const std::vector<Digest>& page_digests, bool delete_auxiliary,
                                     std::string_view receipt_message) {
  auto clock = clock_put(step.clock.next_commit, step.clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(put(branch_state::name(branch_state::kBaseName),
                           branch_state::base_bytes(revision, page_digests)));
  operations.push_back(std::move(*clock));
  if (delete_auxiliary) {
    for (const LocalName& name : auxiliary_names_) operations.push_back(erase(name));
  }
  auto applied = commit_group(std::move(step.group), operations);
  if (!applied) return applied;
  if (!*applied) return fail(ErrorKind::Integrity, "{}", receipt_message);
  next_operation_ = step.clock.next_operation;
  base_revision_ = revision;
  set_base_piece_digests(page_digests);
  // The live manifest becomes the base pages alone, which is right only with an empty outbox. Both
  // callers check that before they come here.
  manifest_ = ManifestState(page_digests);
  return true;
}

// Gives a pristine branch its first base. Asking again for the same revision with the same pages
// answers false and writes nothing; the same revision with other pages is an integrity error, and
// a different revision is refused.
Result<bool> LocalBranch::install_base(const Digest& revision, std::vector<Digest> page_digests) {
  QM_TRY_STATUS(refuse_closed());
  if (base_revision_) {
    if (*base_revision_ != revision) {
      return fail(ErrorKind::ContractViolation,
                  "remote base installation requires a pristine branch");
    }
    if (base_piece_digests() == page_digests) return false;
    return fail(ErrorKind::Integrity, "installed base manifest disagrees with revision");
  }
  if (!is_pristine()) {
    return fail(ErrorKind::ContractViolation,
                "remote base installation requires a pristine branch");
  }
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  return write_base(std::move(*step), revision, page_digests, false,
                    "base installation receipt has no visible transition");
}

// Unlike `install_base`, this may move a branch from one revision to another, provided it holds no
// unpublished work.
Result<bool> LocalBranch::select_read_only_base(const Digest& revision,
                                                std::vector<Digest> page_digests) {
  QM_TRY_STATUS(refuse_closed());
  if (base_revision_ == revision) {
    if (base_piece_digests() == page_digests && outbox_.empty()) return false;
    return fail(ErrorKind::Integrity, "read-only base disagrees with local branch state");
  }
  // The tests of `is_pristine` without those on the base: an existing base may be replaced, but
  // pending, prepared, frozen or replayed work would lose the pages it was built on.
  if (!outbox_.empty() || prepared_ || frozen_ || rebase_ || !replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation,
                "read-only revision selection requires no unpublished local state");
  }
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto selected = write_base(std::move(*step), revision, page_digests, true,
                             "read-only base selection has no visible transition");
  if (!selected) return selected;
  refresh_protected();
  return true;
}

}  // namespace quillmere
