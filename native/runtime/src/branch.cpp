// The branch's state, its group discipline, status and close. Open is in branch_open.cpp, the
// commit path in branch_commit.cpp, the piece store in branch_pieces.cpp, the sync prefix and base
// installation in branch_sync.cpp, rebase and replay in branch_rebase.cpp, rebase inbox staging in
// branch_staging.cpp, quarantine and tombstones in branch_quarantine.cpp.
#include "branch.hpp"

#include <fmt/format.h>

#include <utility>

#include "reopen_required_texts.hpp"
#include "wire.hpp"

namespace quillmere {
namespace {

// Shared by `refuse_closed` and `PublishedOutboxLength::read`, so the owner and readers on other
// threads get the same text for a closed branch.
constexpr std::string_view kBranchClosed = "local branch is closed";

// The bare prefix with nothing after it also counts as auxiliary.
bool is_auxiliary(std::string_view name) {
  return name.size() >= branch_state::kAuxiliaryPrefix.size() &&
         name.starts_with(branch_state::kAuxiliaryPrefix);
}

// Whether a failed storage commit may have been applied. An identity collision and a refused
// encoding store nothing; every other failure leaves the outcome open.
bool outcome_unknown(const QuillmereRuntimeError& error) {
  return error.kind() != ErrorKind::IdentityCollision &&
         error.kind() != ErrorKind::ContractViolation;
}

// The name an operation acts on and whether it leaves the name in place.
std::pair<const LocalName*, bool> target_of(const LocalOperation& operation) {
  // The pointer refers into `operation`, so it is valid only while that operation lives and is
  // unchanged.
  return std::visit(
      [](const auto& op) -> std::pair<const LocalName*, bool> {
        using Op = std::decay_t<decltype(op)>;
        // Only a `Delete` removes the name; every other alternative of the variant counts as
        // leaving it stored.
        return {&op.name, !std::is_same_v<Op, LocalOperation::Delete>};
      },
      operation.operation);
}

}  // namespace

// Fills in the settings and leaves the branch empty, with an empty manifest and both clock
// counters at 0. The minimum budget in the options is not copied. The key's identity is derived
// once here, and stays absent when there is no key.
LocalBranch::LocalBranch(std::unique_ptr<LocalStorage> storage, const LocalBranchOptions& options)
    : client_id_(options.client_id),
      engine_profile_(options.engine_profile),
      encryption_key_(options.encryption_key),
      local_budget_bytes_(options.local_budget_bytes),
      quarantine_diagnostic_limit_(options.quarantine_diagnostic_limit),
      storage_(std::move(storage)),
      manifest_(std::vector<Digest>{}) {
  if (encryption_key_) encryption_key_id_ = wire::key_identity(wire::KeyView(*encryption_key_));
}

// The null check matters after a move: the moved-from branch still has `closed_` false, but its
// storage pointer is empty, so only the new owner closes the storage.
LocalBranch::~LocalBranch() {
  if (!closed_ && storage_ != nullptr) (void)close();
}

Status LocalBranch::close() {
  if (closed_) return {};
  // Set before the storage is closed, so the branch counts as closed even if that fails. The
  // failure is returned once; a second call succeeds without trying again.
  closed_ = true;
  if (storage_ == nullptr) return {};
  return storage_->close();
}

Status LocalBranch::refuse_closed() const {
  if (closed_) return fail(ErrorKind::StorageUnavailable, "{}", kBranchClosed);
  return {};
}

// ---- Groups --------------------------------------------------------------------------------------

Result<bool> LocalBranch::commit_group(std::string group,
                                       const std::vector<LocalOperation>& operations) {
  // Checked before the storage is touched: while an earlier group's outcome is unknown, memory may
  // disagree with the records, and a further group would build on that.
  if (ambiguous_) return fail(ErrorKind::StorageUnavailable, "{}", reopen_required::kLocalCommit);
  auto id = GroupId::parse(std::move(group));
  if (!id) return fail(ErrorKind::InternalFailure, "local group_id is not a portable token");
  // A malformed identifier is refused before the storage sees it, so this failure does not make
  // the branch ambiguous.
  auto applied = storage_->commit(*id, operations);
  if (!applied) {
    if (outcome_unknown(applied.error())) ambiguous_ = true;
    return applied;
  }
  // `auxiliary_names_` mirrors the stored names, so it follows the operations only when they were
  // applied now. They are taken in order, so for a name put and then deleted in one group the
  // delete decides.
  if (*applied) {
    for (const LocalOperation& operation : operations) {
      const auto [name, kept] = target_of(operation);
      if (!is_auxiliary(name->text())) continue;
      if (kept) {
        auxiliary_names_.insert(*name);
      } else {
        auxiliary_names_.erase(*name);
      }
    }
  }
  return applied;
}

// Builds the put but does not change the counters in memory; the caller adds it to its group and
// adopts the values once the group is applied.
Result<LocalOperation> LocalBranch::clock_put(std::uint64_t next_commit,
                                              std::uint64_t next_operation) const {
  auto bytes = branch_state::clock_bytes(next_commit, next_operation);
  if (!bytes) return fail(ErrorKind::InternalFailure, "{}", bytes.error().display());
  return LocalOperation{LocalOperation::Put{branch_state::name(branch_state::kClockName),
                                            std::move(*bytes)}};
}

Result<MaintenanceClock> LocalBranch::next_maintenance_clock() const {
  // Adding one at the maximum would wrap to 0 and lead back to group identifiers already used,
  // which the storage answers as already recorded without writing. With `next_operation_` at 7 the
  // group is "branch-op-7" and the clock to store holds 8, while the member stays 7.
  if (next_operation_ == UINT64_MAX) {
    return fail(ErrorKind::InternalFailure, "branch operation clock overflowed");
  }
  return MaintenanceClock{fmt::format("branch-op-{}", next_operation_),
                          branch_state::BranchClock{next_commit_, next_operation_ + 1}};
}

Status LocalBranch::refuse_non_auxiliary(std::span<const LocalName> names) {
  for (const LocalName& name : names) {
    if (!is_auxiliary(name.text())) {
      return fail(ErrorKind::ContractViolation,
                  "auxiliary access is restricted to the vfs namespace");
    }
  }
  return {};
}

Status LocalBranch::append_auxiliary_deletes(const std::vector<LocalName>& names,
                                             std::vector<LocalOperation>& operations) {
  // All names are checked before the first delete is appended, so a refusal leaves `operations` as
  // it was.
  QM_TRY_STATUS(refuse_non_auxiliary(names));
  for (const LocalName& name : names) {
    operations.push_back(LocalOperation{LocalOperation::Delete{name}});
  }
  return {};
}

// ---- State and status ----------------------------------------------------------------------------

Result<BranchStatus> LocalBranch::status() const {
  QM_TRY_STATUS(refuse_closed());
  // Both byte totals are worked out from piece counts, and either calculation can fail, so they
  // come before the status is filled in.
  auto resident = piece_bytes(pieces_.resident().size());
  if (!resident) return std::unexpected(std::move(resident).error());
  auto protected_bytes = piece_bytes(protected_pieces_.size());
  if (!protected_bytes) return std::unexpected(std::move(protected_bytes).error());
  BranchStatus status;
  status.quarantines = quarantines_;
  if (rebase_) status.rebase_phase = rebase_->phase;
  status.base_revision = base_revision_;
  status.page_count = manifest_.page_count();
  status.pending_commits = outbox_.size();
  status.resident_bytes = *resident;
  status.protected_bytes = *protected_bytes;
  status.local_budget_bytes = local_budget_bytes_;
  if (frozen_) status.frozen_prefix_id = frozen_->identifier;
  status.replay_queue_length = replay_queue_.size();
  status.quarantine_diagnostic_limit = quarantine_diagnostic_limit_;
  status.quarantine_tombstone_count = quarantine_tombstones_.size();
  status.engine_profile = engine_profile_;
  return status;
}

Result<SqliteEngineProfile> LocalBranch::engine_profile() const {
  QM_TRY_STATUS(refuse_closed());
  return engine_profile_;
}

Result<std::uint64_t> PublishedOutboxLength::read() const {
  // The acquire load pairs with the release store in `publish`. The largest 64-bit value is
  // reserved to mean closed, so it is never returned as a length.
  const std::uint64_t length = length_.load(std::memory_order_acquire);
  if (length == kClosed) return fail(ErrorKind::StorageUnavailable, "{}", kBranchClosed);
  return length;
}

void PublishedOutboxLength::publish(const LocalBranch& branch) {
  auto outbox = branch.pending_commits();
  // `pending_commits` fails only on a closed branch, so its error can be stored as the closed
  // mark.
  length_.store(outbox ? outbox->size() : kClosed, std::memory_order_release);
}

// The span views the outbox itself, not a copy, so it must not be used after the outbox changes or
// the branch is gone.
Result<std::span<const LocalCommit>> LocalBranch::pending_commits() const {
  QM_TRY_STATUS(refuse_closed());
  return std::span<const LocalCommit>(outbox_);
}

Result<std::uint64_t> LocalBranch::page_count() const {
  QM_TRY_STATUS(refuse_closed());
  return manifest_.page_count();
}

Result<PageSnapshot> LocalBranch::current_piece_digests() {
  QM_TRY_STATUS(refuse_closed());
  return manifest_.freeze();
}

// ---- Auxiliary records ---------------------------------------------------------------------------

Result<bool> LocalBranch::auxiliary_exists(const LocalName& name) const {
  QM_TRY_STATUS(refuse_closed());
  QM_TRY_STATUS(refuse_non_auxiliary(std::span<const LocalName>(&name, 1)));
  return auxiliary_names_.contains(name);
}

// Narrows the names to those held, then deletes them in one maintenance group together with the
// advanced clock. `commit_group` removes them from `auxiliary_names_`, so only the clock is left
// to update here.
Result<bool> LocalBranch::delete_auxiliary(const std::vector<LocalName>& names) {
  QM_TRY_STATUS(refuse_closed());
  QM_TRY_STATUS(refuse_non_auxiliary(names));
  std::vector<LocalName> present;
  std::vector<LocalOperation> operations;
  std::set<LocalName> seen;
  for (const LocalName& name : names) {
    // Absent names are skipped and repeats dropped: for a, a, b with only a held, the group has
    // one delete, of a.
    if (auxiliary_names_.contains(name) && seen.insert(name).second) present.push_back(name);
  }
  // Returns before a clock step is taken, so a call with nothing to delete uses up no group
  // identifier.
  if (present.empty()) return false;

  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  QM_TRY_STATUS(append_auxiliary_deletes(present, operations));
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  // Stored in the same group as the deletes, so a clock read back later cannot hand out this
  // group's identifier again.
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return applied;
  // False means this identifier was already recorded, yet memory still listed the names and had
  // not moved past that step, so storage and memory disagree.
  if (!*applied) return fail(ErrorKind::Integrity, "auxiliary delete receipt has no visible state");
  // Adopted only after the group was applied. `next_commit_` needs no update because a maintenance
  // step leaves it unchanged.
  next_operation_ = step->clock.next_operation;
  return true;
}

}  // namespace quillmere
