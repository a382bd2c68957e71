// The durable side of a rebase: moving the branch onto a staged rebase's new base while its
// unpublished commits become the replay queue, taking replayed transactions off the queue's head,
// and reloading and cross-checking both at open.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "branch.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere {
namespace {


// Begin writes a record under this name, completion erases it and loading compares against it, so
// all three must build it here. A different spelling in one of them would leave a queue record
// that completion never removes.
LocalName queue_name(const ReplayItem& item) {
  return branch_state::transaction_record_name(branch_state::kReplayQueue.prefix, item.sequence,
                                               item.recipe.transaction_id());
}

using local_operation::erase;

// Goes into the same group as the change that leaves the queue empty, because a Replaying record
// with nothing queued is refused at open.
LocalOperation erase_state() { return erase(branch_state::name(branch_state::kRebaseStateName)); }

}  // namespace

// ---- Begin
// ---------------------------------------------------------------------------------------

Result<std::vector<LocalOperation>> LocalBranch::rebase_begin_operations(
    const RebaseState& state, const std::vector<ReplayItem>& queue) const {
  // Only builds the list; nothing is written and no member changes until begin_rebase commits it
  // as one group.
  std::vector<LocalOperation> operations;
  // These two values must equal the ones in the rebase record, since check_loaded_rebase compares
  // them when a Replaying rebase is reopened.
  operations.push_back(LocalOperation{LocalOperation::Put{
      branch_state::name(branch_state::kBaseName),
      branch_state::base_bytes(state.remote_revision, state.remote_piece_digests)}});
  // Every outbox record goes, not only those that are queued. Commits that still need replay come
  // back below under the queue prefix.
  for (const LocalCommit& commit : outbox_) {
    operations.push_back(erase(branch_state::transaction_record_name(
        branch_state::kOutbox.prefix, commit.sequence(), commit.transaction_id())));
  }
  // Listed for both kinds of rebase. A frozen job that outlived this group would make
  // check_loaded_rebase reject the Replaying state.
  operations.push_back(erase(branch_state::name(branch_state::kFrozenPrefixName)));
  // The capture file systems' records describe the old base.
  for (const LocalName& name : auxiliary_names_) operations.push_back(erase(name));
  // With nothing to replay the rebase ends in this very group, so the staged record is erased
  // instead of moving to Replaying.
  if (queue.empty()) {
    operations.push_back(erase_state());
    return operations;
  }
  // The Replaying copy is stored under the name that held the staged record, so it replaces it.
  // The caller's state stays as it was.
  auto replaying = rebase::with_rebase_phase(state, RebasePhase::Replaying);
  if (!replaying) return fail(ErrorKind::InternalFailure, "{}", replaying.error().display());
  // One record per item, each a list of exactly one recipe; load_replay_queue refuses any other
  // count.
  for (const ReplayItem& item : queue) {
    auto record = wire_records::encode_recipes(std::span<const Recipe>(&item.recipe, 1));
    if (!record) return fail(ErrorKind::InternalFailure, "{}", record.error().display());
    operations.push_back(LocalOperation{LocalOperation::Put{queue_name(item), std::move(*record)}});
  }
  auto record = rebase::encode_rebase_state(*replaying);
  if (!record) return fail(ErrorKind::InternalFailure, "{}", record.error().display());
  operations.push_back(LocalOperation{
      LocalOperation::Put{branch_state::name(branch_state::kRebaseStateName), std::move(*record)}});
  return operations;
}

// Validates, classifies the outbox, commits the durable switch, and only then brings the members
// into line. The result tells the caller which transactions were found published and which are
// queued for replay.
Result<BegunRebase> LocalBranch::begin_rebase(const RebaseState& state) {
  QM_TRY_STATUS(refuse_closed());
  if (auto valid = rebase::validate_rebase_state(state); !valid) {
    return fail(ErrorKind::ContractViolation, "{}", valid.error().display());
  }
  // Refused up front, because the reset of prepared_ further down would otherwise discard the
  // transaction.
  if (prepared_) return fail(ErrorKind::ContractViolation, "a prepared transaction blocks rebase");
  // The caller must hand back exactly the state held in rebase_. One that is already Replaying is
  // refused, so the switch cannot run twice for the same rebase.
  if (!rebase_ || *rebase_ != state || state.phase == RebasePhase::Replaying) {
    return fail(ErrorKind::ContractViolation, "rebase transition requires its staged inbox");
  }
  // Only a conflict rebase is tied to a frozen job; a resync passes with or without one.
  if (state.kind == RebaseKind::Conflict &&
      (!frozen_ || state.sync_identifier != frozen_->identifier)) {
    return fail(ErrorKind::ContractViolation, "rebase transition lost its frozen sync job");
  }
  // Has to run while outbox_ still holds the commits, since it is cleared once the group is
  // applied.
  auto classified = rebase::classify_replay_queue(outbox_, state.remote_recipes, recipe_reader());
  if (!classified) return std::unexpected(std::move(classified).error());
  BegunRebase begun;
  begun.published = std::move(classified->published);
  // The IDs are parsed before the commit, so a bad one fails while storage and members still
  // describe the old base.
  for (const ReplayItem& item : classified->queue) {
    auto transaction_id = TransactionId::parse(item.recipe.transaction_id());
    if (!transaction_id) return fail(integrity("replay transaction ID is invalid"));
    begun.queued.push_back(std::move(*transaction_id));
  }
  auto operations = rebase_begin_operations(state, classified->queue);
  if (!operations) return std::unexpected(std::move(operations).error());

  auto applied =
      commit_group(rebase::rebase_begin_group(state.identifier, next_operation_), *operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("rebase transition receipt has no visible state"));

  // The group is applied from here on, and the remaining steps have no failure return: the members
  // must end up matching what was just stored.
  base_revision_ = state.remote_revision;
  set_base_piece_digests(state.remote_piece_digests);
  outbox_.clear();
  outbox_ids_.clear();
  // Built after the new digests are set, because it reads them back through base_piece_digests().
  manifest_ = ManifestState(base_piece_digests());
  prepared_.reset();
  frozen_.reset();
  // Tests the queue before it is moved into replay_queue_; after the move the two cases could no
  // longer be told apart.
  if (classified->queue.empty()) {
    rebase_.reset();
  } else {
    rebase_->phase = RebasePhase::Replaying;
  }
  replay_queue_ = std::move(classified->queue);
  rebase_staging_id_.reset();
  rebase_staging_.clear();
  refresh_protected();
  return begun;
}

// ---- Completion of the head
// ----------------------------------------------------------------------

Result<TransactionId> LocalBranch::complete_first_replay(bool committed) {
  // Removes the head after its replay. With committed true the outbox must hold a commit with the
  // head's ID and recipe; with false it must hold none, as the transaction needed no new commit.
  QM_TRY_STATUS(refuse_closed());
  if (!rebase_ || rebase_->phase == RebasePhase::Staged || replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation, "no replay transaction is awaiting completion");
  }
  // A reference into replay_queue_, invalid once the head is erased below. The ID that is returned
  // is therefore a separate parsed value.
  const ReplayItem& head = replay_queue_.front();
  auto transaction_id = TransactionId::parse(head.recipe.transaction_id());
  if (!transaction_id) return fail(integrity("replay transaction ID is invalid"));
  // The outbox holds a transaction identifier at most once.
  const LocalCommit* commit = outbox_commit(transaction_id->text());
  if (committed) {
    if (commit == nullptr) {
      return fail(ErrorKind::ContractViolation, "replay did not produce its expected commit");
    }
    auto recipe = read_recipe(*commit);
    if (!recipe) return std::unexpected(std::move(recipe).error());
    // The same ID is not enough: a commit whose recipe differs leaves the head queued.
    if (**recipe != head.recipe) {
      return fail(ErrorKind::ContractViolation, "replay did not produce its expected commit");
    }
  }
  if (!committed && commit != nullptr) {
    return fail(ErrorKind::ContractViolation, "satisfied replay unexpectedly produced a commit");
  }
  std::vector<LocalOperation> operations;
  operations.push_back(erase(queue_name(head)));
  // With three items queued, the first two calls erase one record each and the third erases its
  // record and the rebase state together. Split over two groups, a stop in between would leave a
  // state that fails to open.
  if (replay_queue_.size() == 1) operations.push_back(erase_state());

  auto applied = commit_group(
      rebase::replay_done_group(rebase_->identifier, head.sequence, transaction_id->text()),
      operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("replay completion receipt left the queue unchanged"));

  replay_queue_.erase(replay_queue_.begin());
  if (replay_queue_.empty()) rebase_.reset();
  refresh_protected();
  return std::move(*transaction_id);
}

// ---- Open
// ----------------------------------------------------------------------------------------

Result<std::vector<ReplayItem>> LocalBranch::load_replay_queue() {
  // Any record that fails a check fails the whole load; none is skipped.
  auto names = storage_->list(LocalPrefix::parse(branch_state::kReplayQueue.prefix).value());
  if (!names) return std::unexpected(std::move(names).error());
  std::vector<ReplayItem> items;
  std::set<std::string> transaction_ids;
  std::set<std::uint64_t> sequences;
  for (const LocalName& name : *names) {
    auto parsed = branch_state::parse_commit_record_name(name, branch_state::kReplayQueue.prefix,
                                                         branch_state::kReplayQueue.label);
    if (!parsed) return fail(integrity(parsed.error().display()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto recipes = wire_records::decode_recipes(*bytes);
    if (!recipes) return fail(integrity(recipes.error().display()));
    // The transaction ID is stored twice, in the name and in the recipe, and the two must agree.
    if (recipes->size() != 1 ||
        recipes->front().transaction_id() != parsed->transaction_id.text()) {
      return fail(integrity("replay queue name disagrees with its recipe"));
    }
    // Names alone do not rule this out: one ID under sequences 4 and 9 gives two different names.
    if (!transaction_ids.insert(parsed->transaction_id.text()).second) {
      return fail(integrity("replay queue repeats a transaction ID"));
    }
    if (!sequences.insert(parsed->sequence).second) {
      return fail(integrity("replay queue repeats a sequence"));
    }
    ReplayItem item{std::move(recipes->front()), parsed->sequence};
    // Completion erases by the rebuilt name, so a record spelled any other way could never be
    // removed.
    if (queue_name(item) != name) return fail(integrity("replay queue name is not canonical"));
    items.push_back(std::move(item));
  }
  // Replay takes the front, so the lowest sequence must come first whatever order the listing had.
  // Sequences are unique here, so no ties arise.
  std::sort(items.begin(), items.end(),
            [](const ReplayItem& a, const ReplayItem& b) { return a.sequence < b.sequence; });
  return items;
}

// Compares the state with the base, frozen job and resident pieces, so those must be loaded before
// load_rebase runs.
Status LocalBranch::check_loaded_rebase(const RebaseState& state, std::size_t queued) const {
  for (const Digest& digest : state.remote_piece_digests) {
    if (!pieces_.is_resident(digest))
      return fail(integrity("rebase inbox is missing a remote piece"));
  }
  // Mirrors what the begin group leaves behind: the new base installed, no frozen job, and at
  // least one queued item.
  if (state.phase == RebasePhase::Replaying) {
    if (frozen_ || base_revision_ != state.remote_revision ||
        base_piece_digests() != state.remote_piece_digests || queued == 0) {
      return fail(integrity("active rebase disagrees with the installed base"));
    }
    return {};
  }
  const bool frozen_job_kept =
      state.kind == RebaseKind::Resync || (frozen_ && state.sync_identifier == frozen_->identifier);
  // Before the switch the old base must still be in place and no queue record may exist yet.
  if (!frozen_job_kept || state.previous_base != base_revision_ || queued != 0) {
    return fail(integrity("staged rebase disagrees with the local branch"));
  }
  return {};
}

Status LocalBranch::load_rebase() {
  auto bytes = storage_->read(branch_state::name(branch_state::kRebaseStateName));
  if (!bytes) {
    // Only a missing record means that no rebase is under way; any other read error is passed on.
    if (bytes.error().kind() != ErrorKind::Missing)
      return std::unexpected(std::move(bytes).error());
    auto names = storage_->list(LocalPrefix::parse(branch_state::kReplayQueue.prefix).value());
    if (!names) return std::unexpected(std::move(names).error());
    if (!names->empty()) return fail(integrity("replay queue exists without rebase state"));
    return {};
  }
  auto state = rebase::decode_rebase_state(*bytes);
  if (!state) return fail(integrity(state.error().display()));
  auto queue = load_replay_queue();
  if (!queue) return std::unexpected(std::move(queue).error());
  QM_TRY_STATUS(check_loaded_rebase(*state, queue->size()));
  // Both members are set only after every check has passed, so a failed load leaves them
  // untouched.
  rebase_ = std::move(*state);
  replay_queue_ = std::move(*queue);
  return {};
}

}  // namespace quillmere
