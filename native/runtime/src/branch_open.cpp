// Opening a branch: initializing an empty storage, or loading every record, checking that they
// agree with each other and with the options, and repairing what a crash may have left behind (a
// prepared commit that never reached its second phase, pieces beyond the budget).
#include <fmt/format.h>

#include <set>
#include <utility>

#include "branch.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kOneByteMarker = "1";

// A record that failed to decode while loading.
QuillmereRuntimeError damaged(const WireError& error) { return integrity(error.display()); }

LocalOperation put_named(std::string_view name, std::vector<std::uint8_t> value) {
  return local_operation::put(branch_state::name(name), std::move(value));
}

// Absence has its own meaning while loading, such as a new branch or no frozen prefix, so it is
// told apart from real read failures, which are passed on.
bool is_missing(const QuillmereRuntimeError& error) { return error.kind() == ErrorKind::Missing; }

// Lets a refusal message name a branch that has no key ID, which would otherwise have nothing to
// print.
std::string key_id_text(const std::optional<Digest>& key_id) {
  return key_id ? key_id->to_string() : std::string("none");
}

}  // namespace

Result<LocalBranch> LocalBranch::open(std::unique_ptr<LocalStorage> storage,
                                      LocalBranchOptions options) {
  // Refused before any record is read. `open` owns the storage by now, so it closes and releases
  // it itself; the result of the close is dropped in favour of the refusal.
  if (options.local_budget_bytes < options.minimum_local_budget_bytes) {
    (void)storage->close();
    storage.reset();
    return fail(ErrorKind::BudgetRefused, "budget {} is below minimum {}",
                options.local_budget_bytes, options.minimum_local_budget_bytes);
  }
  LocalBranch branch(std::move(storage), options);
  // If a step fails, the branch is marked closed and its storage closed, and the caller gets the
  // error of that step. A partly loaded branch is not returned.
  if (Status opened = branch.open_steps(); !opened) {
    branch.closed_ = true;
    (void)branch.storage_->close();
    return std::unexpected(std::move(opened).error());
  }
  return branch;
}

// The order matters. The outbox is checked against the clock, the manifest is built from the base
// and the outbox, and the frozen prefix and prepared commit are checked against those. Protection
// is computed once the records and pieces are loaded, and evictions are planned last.
Status LocalBranch::open_steps() {
  QM_TRY_STATUS(load_auxiliary_names());
  QM_TRY_STATUS(load_or_initialize_identity(
      BranchIdentity{client_id_.text(), encryption_key_id_, engine_profile_}));
  QM_TRY_STATUS(load_base_and_clock());
  QM_TRY_STATUS(load_outbox());
  // The manifest is not read from a record of its own: it starts from the base digests and applies
  // the pending commits in sequence order. Their recipes have already been dropped, and applying
  // them does not need those.
  manifest_ = ManifestState(base_piece_digests());
  for (const LocalCommit& commit : outbox_) QM_TRY_STATUS(manifest_.apply(commit));
  QM_TRY_STATUS(load_frozen_prefix());
  QM_TRY_STATUS(load_prepared());
  QM_TRY_STATUS(load_quarantines());
  QM_TRY_STATUS(load_quarantine_tombstones());
  if (auto trimmed = trim_quarantine_diagnostics(); !trimmed) {
    return std::unexpected(std::move(trimmed).error());
  }
  QM_TRY_STATUS(load_pieces());
  QM_TRY_STATUS(load_rebase());
  refresh_protected();
  QM_TRY_STATUS(require_protected_resident());
  // A commit that reached only its first phase before the process ended did not commit.
  if (prepared_) QM_TRY_STATUS(discard_prepared_at_open());
  // Checked after the prepared commit is gone, so its pieces no longer count. With a budget of 10
  // pieces, 8 protected by the outbox and 4 more by the prepared commit, the branch would fail at
  // 12 but opens at 8.
  QM_TRY_STATUS(require_protected_within_budget());
  return evict_open_overflow();
}

// Keeps the names alone; the contents of the auxiliary records are not read here.
Status LocalBranch::load_auxiliary_names() {
  auto names = storage_->list(branch_state::prefix(branch_state::kAuxiliaryPrefix));
  if (!names) return std::unexpected(std::move(names).error());
  auxiliary_names_ = std::set<LocalName>(names->begin(), names->end());
  return {};
}

// ---- Identity ------------------------------------------------------------------------------------

Status LocalBranch::load_or_initialize_identity(const BranchIdentity& wanted) {
  // Starts out equal to `wanted`, so a branch initialized just below passes the comparisons
  // without reading its identity back.
  BranchIdentity stored = wanted;
  auto bytes = storage_->read(branch_state::name(branch_state::kIdentityName));
  if (bytes) {
    auto decoded = branch_state::decode_identity(*bytes);
    if (!decoded) return fail(damaged(decoded.error()));
    stored = std::move(*decoded);
  } else if (is_missing(bytes.error())) {
    QM_TRY_STATUS(initialize());
  } else {
    return std::unexpected(std::move(bytes).error());
  }

  // A stored identity is compared and not rewritten. The fields are tested in turn, so when
  // several differ only the first is reported.
  if (stored.client_id != wanted.client_id) {
    return fail(QuillmereRuntimeError::identity_refused("client_id", wanted.client_id,
                                                        stored.client_id));
  }
  if (stored.encryption_key_id != wanted.encryption_key_id) {
    return fail(QuillmereRuntimeError::identity_refused(
        "encryption_key_id", key_id_text(wanted.encryption_key_id),
        key_id_text(stored.encryption_key_id)));
  }
  if (stored.engine_profile != wanted.engine_profile) {
    return fail(QuillmereRuntimeError::identity_refused(
        "engine_profile", std::string(wanted.engine_profile.name()),
        std::string(stored.engine_profile.name())));
  }
  return {};
}

// Writes the first records of a new branch, only into a storage with nothing under "branch/".
Status LocalBranch::initialize() {
  auto existing = storage_->list(branch_state::prefix(branch_state::kBranchPrefix));
  if (!existing) return std::unexpected(std::move(existing).error());
  // Records without an identity mean damage, not a new branch. Going on would put an empty base
  // and a zero clock over whatever is there.
  if (!existing->empty()) return fail(integrity("branch state exists without durable identity"));

  // Both counters begin at zero, so the first commit of a branch has sequence 0.
  auto clock = clock_put(0, 0);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(put_named(branch_state::kIdentityName,
                           branch_state::identity_bytes(BranchIdentity{
                               client_id_.text(), encryption_key_id_, engine_profile_})));
  // A new branch has no base revision and no base pieces, so its manifest starts empty.
  operations.push_back(put_named(branch_state::kBaseName, branch_state::base_bytes(std::nullopt, {})));
  operations.push_back(std::move(*clock));
  operations.push_back(put_named(branch_state::kQuarantineTombstonesMarkerName,
                           std::vector<std::uint8_t>(kOneByteMarker.begin(), kOneByteMarker.end())));
  // The four records go in as one group, because a later open treats an identity without a base or
  // clock as damage. The group name is fixed, as there is no earlier clock to derive one from.
  auto applied = commit_group("branch-init-v1", operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("branch initialization receipt has no visible state"));
  return {};
}

// ---- Base, clock and outbox ----------------------------------------------------------------------

Status LocalBranch::load_base_and_clock() {
  // The base and clock were written together with the identity, so by this point a missing one is
  // an integrity error rather than a sign of a new branch.
  const auto read_metadata = [&](std::string_view name) -> Result<std::vector<std::uint8_t>> {
    auto bytes = storage_->read(branch_state::name(name));
    if (!bytes && is_missing(bytes.error())) {
      return fail(integrity("branch metadata is incomplete"));
    }
    return bytes;
  };
  auto base_bytes = read_metadata(branch_state::kBaseName);
  if (!base_bytes) return std::unexpected(std::move(base_bytes).error());
  auto base = branch_state::decode_base(*base_bytes);
  if (!base) return fail(damaged(base.error()));
  base_revision_ = std::move(base->revision);
  set_base_piece_digests(std::move(base->piece_digests));

  auto clock_bytes = read_metadata(branch_state::kClockName);
  if (!clock_bytes) return std::unexpected(std::move(clock_bytes).error());
  auto clock = branch_state::decode_clock(*clock_bytes);
  if (!clock) return fail(damaged(clock.error()));
  next_commit_ = clock->next_commit;
  next_operation_ = clock->next_operation;
  return {};
}

// Rebuilds the pending commits and their ID index from storage, refusing the first record that
// does not fit. The checks here establish what `outbox_commit` and `build_commit` later take for
// granted.
Status LocalBranch::load_outbox() {
  auto names = storage_->list(branch_state::prefix(branch_state::kOutbox.prefix));
  if (!names) return std::unexpected(std::move(names).error());
  // Names arrive in sequence order: the sequence is their zero-padded first part.
  for (const LocalName& name : *names) {
    auto parsed = branch_state::parse_commit_record_name(name, branch_state::kOutbox.prefix,
                                                         branch_state::kOutbox.label);
    if (!parsed) return fail(damaged(parsed.error()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto commit = commit::decode_local_commit(*bytes);
    if (!commit) return fail(damaged(commit.error()));
    // The name decides the order and the contents supply the commit, so the two must agree on both
    // sequence and transaction ID.
    if (commit->sequence() != parsed->sequence ||
        commit->transaction_id() != parsed->transaction_id.text()) {
      return fail(integrity("outbox record name disagrees with its contents"));
    }
    // The index maps an ID to one sequence, so a repeat would silently hide the earlier commit
    // from lookups.
    if (outbox_ids_.contains(commit->transaction_id())) {
      return fail(integrity("outbox repeats a transaction ID"));
    }
    // Lookups find a commit by subtracting the front sequence. With 7, 8 and 10 stored, looking up
    // 10 would give index 3 in a list of three.
    if (!outbox_.empty() && commit->sequence() != outbox_.back().sequence() + 1) {
      return fail(integrity("outbox commit sequence contains a gap"));
    }
    // The digest is taken over the bytes just read, so a later recipe read can tell whether the
    // record has changed since the branch was opened.
    push_outbox(*commit, Digest::of(std::span<const std::uint8_t>(*bytes)));
  }
  // Published commits leave from the front, so the first sequence may be any value.
  if (!outbox_.empty() && outbox_.back().sequence() + 1 != next_commit_) {
    // The clock names the next sequence to hand out: an outbox ending at 9 needs a clock of 10. An
    // empty outbox gives nothing to compare, so any clock value is accepted.
    return fail(integrity("outbox sequence disagrees with the durable clock"));
  }
  return {};
}

// ---- Frozen prefix and prepared commit -----------------------------------------------------------

Status LocalBranch::load_frozen_prefix() {
  // Having no marker is the normal state of a branch with nothing frozen, and `frozen_` is then
  // left unset.
  auto bytes = storage_->read(branch_state::name(branch_state::kFrozenPrefixName));
  if (!bytes) {
    if (is_missing(bytes.error())) return {};
    return std::unexpected(std::move(bytes).error());
  }
  auto marker = commit::decode_frozen_prefix_marker(*bytes);
  if (!marker) return fail(damaged(marker.error()));
  // A prefix is frozen on top of a particular base, so a marker for another base revision cannot
  // describe the commits loaded here.
  if (marker->base_revision != base_revision_) {
    return fail(integrity("frozen prefix base disagrees with the branch"));
  }
  // The marker holds a count rather than the commits, so the outbox has to contain at least that
  // many from its front.
  if (marker->commit_count > outbox_.size()) {
    return fail(integrity("frozen prefix is longer than the pending outbox"));
  }
  auto snapshot = prefix_snapshot(marker->commit_count);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  auto frozen = commit::restore_frozen_prefix(*marker, std::move(*snapshot));
  if (!frozen) return fail(damaged(frozen.error()));
  frozen_ = std::make_shared<const FrozenPrefix>(std::move(*frozen));
  return {};
}

Status LocalBranch::load_prepared() {
  auto names = storage_->list(branch_state::prefix(branch_state::kPrepared.prefix));
  if (!names) return std::unexpected(std::move(names).error());
  if (names->empty()) return {};
  // `prepare_commit` deletes or overwrites the previous prepared record in the group that writes
  // the new one, so more than one cannot come from that path.
  if (names->size() > 1) return fail(integrity("more than one prepared transaction exists"));

  const LocalName& name = names->front();
  auto parsed = branch_state::parse_commit_record_name(name, branch_state::kPrepared.prefix,
                                                       branch_state::kPrepared.label);
  if (!parsed) return fail(damaged(parsed.error()));
  auto bytes = storage_->read(name);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto commit = commit::decode_local_commit(*bytes);
  if (!commit) return fail(damaged(commit.error()));
  // Preparing does not advance the commit clock, so the record must carry the very sequence the
  // clock would hand out next. Appends are refused while it exists, so the page count it started
  // from must still be the current one.
  if (commit->sequence() != parsed->sequence ||
      commit->transaction_id() != parsed->transaction_id.text() ||
      commit->sequence() != next_commit_ ||
      commit->previous_piece_count() != manifest_.page_count()) {
    return fail(integrity("prepared record disagrees with branch state"));
  }
  QM_TRY_STATUS(manifest_.validate(*commit));
  prepared_ = std::move(*commit);
  return {};
}

// Deletes the prepared record and advances the operation clock in one group. `next_commit_` is
// unchanged, so the next commit takes the sequence this one was built for.
Status LocalBranch::discard_prepared_at_open() {
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  operations.push_back(LocalOperation{LocalOperation::Delete{branch_state::transaction_record_name(
      branch_state::kPrepared.prefix, prepared_->sequence(), prepared_->transaction_id())}});
  operations.push_back(std::move(*clock));
  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("prepared recovery receipt has no visible state"));
  // Memory follows only after the group was accepted. `prepared_` must be cleared before
  // protection is refreshed, or its pieces would still be counted.
  next_operation_ = step->clock.next_operation;
  prepared_.reset();
  // Its pieces stay, unprotected, for the budget to take if it must.
  refresh_protected();
  return {};
}

// ---- Pieces and budget ---------------------------------------------------------------------------

Status LocalBranch::load_pieces() {
  pieces_.clear();
  auto names = storage_->list(branch_state::prefix(branch_state::kPiecesPrefix));
  if (!names) return std::unexpected(std::move(names).error());
  // Reads and hashes each local piece but keeps only its digest, so the time to open grows with
  // the number of resident pieces while their bytes do not stay in memory.
  for (const LocalName& name : *names) {
    auto digest = branch_state::parse_piece_name(name);
    if (!digest) return fail(damaged(digest.error()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    // The size is tested first, which spares hashing a piece of the wrong length. Passing both
    // tests is what entitles the digest to `add_verified` below.
    if (bytes->size() != kDatabasePageBytes || Digest::of(*bytes) != *digest) {
      return fail(integrity(fmt::format("local piece bytes disagree with name: {}", *digest)));
    }
    // Stamped in digest order, so untouched pieces leave in that order.
    pieces_.add_verified(*digest);
  }
  return {};
}

// Looks only at protected pieces. An absent unprotected piece is not an error, since eviction may
// have removed it.
Status LocalBranch::require_protected_resident() const {
  for (const Digest& digest : protected_pieces_) {
    if (!pieces_.is_resident(digest)) {
      return fail(integrity(fmt::format("unpublished commit piece is missing: {}", digest)));
    }
  }
  return {};
}

// Protected pieces cannot be evicted, so a budget below their total refuses the open. This can
// happen when a branch is reopened with a smaller budget than before.
Status LocalBranch::require_protected_within_budget() const {
  auto bytes = piece_bytes(protected_pieces_.size());
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (*bytes > local_budget_bytes_) {
    return fail(ErrorKind::BudgetRefused, "unpublished pieces require {} bytes, above budget {}",
                *bytes, local_budget_bytes_);
  }
  return {};
}

// Brings resident pieces within the budget by evicting unprotected ones. The incoming set is empty
// because opening adds no pieces.
Status LocalBranch::evict_open_overflow() {
  auto plan = plan_evictions(PieceSet{}, protected_pieces_);
  if (!plan) return std::unexpected(std::move(plan).error());
  if (!*plan) return fail(ErrorKind::BudgetRefused, "resident pieces cannot fit the local budget");
  // When everything fits, the method returns before taking a maintenance step, so an ordinary open
  // writes nothing here and uses no operation number.
  if ((*plan)->empty()) return {};

  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  std::vector<LocalOperation> operations;
  for (const Digest& digest : **plan) {
    operations.push_back(LocalOperation{LocalOperation::Delete{branch_state::piece_name(digest)}});
  }
  operations.push_back(std::move(*clock));
  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("branch eviction receipt has no visible state"));
  next_operation_ = step->clock.next_operation;
  // The resident set is reduced only once the deletes were accepted, so a failed group does not
  // make the branch forget pieces that are still stored.
  apply_evictions(**plan);
  return {};
}

}  // namespace quillmere
