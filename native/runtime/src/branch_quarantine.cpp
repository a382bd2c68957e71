// Quarantine: the head of the replay queue set aside with the error that stopped its replay, the
// records that keep those diagnostics (bounded by the diagnostic limit), and one tombstone per
// quarantined transaction that outlives its diagnostics until its horizon revision leaves the
// remote retained history. While a tombstone exists the transaction cannot be quarantined or
// committed again, and its sequence is never given out again.
//
// Each quarantine also leaves an unreported copy of its record, written in the same group: the
// replay that made it may be one nobody reads the result of (a resumption, or a run the process
// did not survive), so the copy stays until a report that named it is acknowledged.
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "branch.hpp"

namespace quillmere {
namespace {

constexpr std::string_view kMarkerValue = "1";

// The name carries both sequence and transaction ID, and load_quarantine_family compares both with
// the record's contents.
LocalName record_name(std::uint64_t sequence, std::string_view transaction_id) {
  return branch_state::transaction_record_name(branch_state::kQuarantine.prefix, sequence,
                                               transaction_id);
}
LocalName record_name(const QuarantineRecord& record) {
  return record_name(record.sequence, record.recipe.transaction_id());
}
// Same sequence and transaction ID as the diagnostic record but under another prefix, so the two
// copies can be erased independently.
LocalName unreported_name(const QuarantineRecord& record) {
  return branch_state::transaction_record_name(branch_state::kUnreportedQuarantine.prefix,
                                               record.sequence, record.recipe.transaction_id());
}

using local_operation::put;
using local_operation::erase;

}  // namespace

// ---- Quarantining the head of the replay queue
// ---------------------------------------------------

Result<QuarantineRecord> LocalBranch::quarantine_replay(std::optional<std::int32_t> error_code,
                                                        std::string error_name,
                                                        std::string error_message) {
  QM_TRY_STATUS(refuse_closed());
  // Only the head of a rebase that is still replaying can be set aside; once the phase is Staged,
  // or the queue is empty, there is no replay to stop.
  if (!rebase_ || rebase_->phase == RebasePhase::Staged || replay_queue_.empty()) {
    return fail(ErrorKind::ContractViolation, "no replay transaction can be quarantined");
  }
  // A reference into the queue, so the head may be erased only after its last use in building the
  // operations and the group.
  const ReplayItem& head = replay_queue_.front();
  auto transaction_id = TransactionId::parse(head.recipe.transaction_id());
  if (!transaction_id) return fail(integrity("replay transaction ID is invalid"));
  // One tombstone per transaction ID: a second quarantine of the same ID would overwrite the first
  // one's horizon and sequence, so it is refused.
  if (quarantine_tombstones_.contains(transaction_id->text())) {
    return fail(QuillmereRuntimeError::identity_collision(transaction_id->text()));
  }
  // The number is only read here. The member moves on after the commit, so a failed attempt does
  // not use up a sequence.
  const std::uint64_t sequence = next_quarantine_sequence_;
  QuarantineRecord record{head.recipe, std::move(error_name), std::move(error_message), error_code,
                          sequence};
  auto record_bytes = rebase::encode_quarantine(record);
  if (!record_bytes) {
    return fail(ErrorKind::ContractViolation, "{}", record_bytes.error().display());
  }
  // The largest value is refused because the increment after the commit would wrap to 0 and give
  // out old sequences again. Loading refuses a stored record with that value too.
  if (sequence == UINT64_MAX)
    return fail(ErrorKind::InternalFailure, "quarantine sequence overflowed");
  // The remote revision of the running rebase becomes the horizon. The tombstone can be retired
  // once that revision is no longer among the retained ones.
  QuarantineTombstone tombstone{*transaction_id, rebase_->remote_revision, sequence};
  auto tombstone_bytes = branch_state::encode_quarantine_tombstone(tombstone);
  if (!tombstone_bytes) {
    return fail(ErrorKind::InternalFailure, "{}", tombstone_bytes.error().display());
  }

  // The oldest records beyond the limit leave in the same group; the new one never does.
  const std::uint64_t limit = quarantine_diagnostic_limit_;
  // One place is set aside for the new record. With a limit of 3 and 3 records, 2 are kept and 1
  // is dropped; with 1 record, min(2, 1) keeps it and nothing is dropped. A limit of 0 drops all
  // of them, and the case is split off because limit - 1 would wrap.
  const std::size_t kept_before =
      limit == 0
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(limit - 1, quarantines_.size()));
  const std::size_t dropped = quarantines_.size() - kept_before;
  std::vector<LocalOperation> operations;
  // With a limit of 0 the diagnostic record is not stored, but the tombstone and the unreported
  // copy still are. The bytes are copied here because the unreported copy below moves them away.
  if (limit > 0) operations.push_back(put(record_name(record), *record_bytes));
  operations.push_back(put(branch_state::quarantine_tombstone_name(transaction_id->text()),
                           std::move(*tombstone_bytes)));
  operations.push_back(put(unreported_name(record), std::move(*record_bytes)));
  operations.push_back(erase(branch_state::transaction_record_name(
      branch_state::kReplayQueue.prefix, head.sequence, head.recipe.transaction_id())));
  // The records are in ascending sequence, so the first ones are the oldest.
  for (std::size_t i = 0; i < dropped; ++i)
    operations.push_back(erase(record_name(quarantines_[i])));
  // Taking the last queued item also ends the rebase. Its stored state is erased in the same
  // group, so a reopened branch does not find a rebase with nothing left to replay.
  if (replay_queue_.size() == 1) {
    operations.push_back(erase(branch_state::name(branch_state::kRebaseStateName)));
  }

  // The group is named by the rebase and the head's sequence, not by the maintenance clock, so
  // unlike the upkeep methods below this one writes no clock and leaves next_operation_ alone.
  auto applied =
      commit_group(rebase::replay_quarantine_group(rebase_->identifier, head.sequence), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("quarantine receipt left replay queue unchanged"));

  // Memory follows only after the commit. The oldest records leave first and the new one goes to
  // the back, which keeps the list in ascending sequence and within the limit.
  quarantines_.erase(quarantines_.begin(),
                     quarantines_.begin() + static_cast<std::ptrdiff_t>(dropped));
  if (limit > 0) quarantines_.push_back(record);
  quarantine_tombstones_.insert_or_assign(transaction_id->text(), std::move(tombstone));
  unreported_quarantines_.push_back(record);
  next_quarantine_sequence_ = sequence + 1;
  replay_queue_.erase(replay_queue_.begin());
  if (replay_queue_.empty()) rebase_.reset();
  // Needed because a finished rebase no longer protects its remote pieces.
  refresh_protected();
  return record;
}

// ---- Diagnostics upkeep
// --------------------------------------------------------------------------

Result<std::uint64_t> LocalBranch::discard_quarantine_diagnostics(
    const std::vector<QuarantineRecord>& records) {
  QM_TRY_STATUS(refuse_closed());
  // Without records no group is committed and the clock does not move.
  if (records.empty()) return 0;
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  std::vector<LocalOperation> operations;
  // Only the diagnostic records are erased. Tombstones and unreported copies stay, so the
  // transactions remain barred and their reports can still be read.
  for (const QuarantineRecord& record : records) operations.push_back(erase(record_name(record)));
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("quarantine discard receipt has no visible state"));

  std::set<std::uint64_t> sequences;
  for (const QuarantineRecord& record : records) sequences.insert(record.sequence);
  // The sequence alone identifies a record here; loading refuses two records of one family with
  // the same sequence.
  std::erase_if(quarantines_, [&](const QuarantineRecord& record) {
    return sequences.contains(record.sequence);
  });
  next_operation_ = step->clock.next_operation;
  return records.size();
}

Result<std::uint64_t> LocalBranch::clear_quarantines() {
  QM_TRY_STATUS(refuse_closed());
  // A copy is needed: the discard removes entries from quarantines_ and still reads its argument
  // afterwards for the count.
  const std::vector<QuarantineRecord> all = quarantines_;
  return discard_quarantine_diagnostics(all);
}

Result<std::uint64_t> LocalBranch::trim_quarantine_diagnostics() {
  if (quarantines_.size() <= quarantine_diagnostic_limit_) return 0;
  // With 5 records and a limit of 3 the excess is 2, and the two at the front, the oldest, are
  // discarded. The early return above keeps this subtraction from wrapping.
  const std::size_t excess =
      quarantines_.size() - static_cast<std::size_t>(quarantine_diagnostic_limit_);
  const std::vector<QuarantineRecord> oldest(
      quarantines_.begin(), quarantines_.begin() + static_cast<std::ptrdiff_t>(excess));
  return discard_quarantine_diagnostics(oldest);
}

Result<std::uint64_t> LocalBranch::retire_quarantine_tombstones(
    const std::set<Digest>& retained_revisions) {
  QM_TRY_STATUS(refuse_closed());
  std::vector<QuarantineTombstone> candidates;
  for (const auto& [transaction_id, tombstone] : quarantine_tombstones_) {
    // A tombstone stays as long as its horizon is among the retained revisions. An empty set
    // therefore makes each tombstone a candidate.
    if (!retained_revisions.contains(tombstone.horizon_revision)) candidates.push_back(tombstone);
  }
  if (candidates.empty()) return 0;
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  std::vector<LocalOperation> operations;
  for (const QuarantineTombstone& tombstone : candidates) {
    operations.push_back(
        erase(branch_state::quarantine_tombstone_name(tombstone.transaction_id.text())));
  }
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("quarantine retirement receipt has no visible state"));

  next_operation_ = step->clock.next_operation;
  for (const QuarantineTombstone& tombstone : candidates) {
    auto found = quarantine_tombstones_.find(tombstone.transaction_id.text());
    // The entry is removed only if it still equals the one whose erasure was committed.
    if (found != quarantine_tombstones_.end() && found->second == tombstone) {
      quarantine_tombstones_.erase(found);
    }
  }
  return candidates.size();
}

// ---- Reports
// ---------------------------------------------------------------------------------------

Result<std::uint64_t> LocalBranch::acknowledge_quarantine_reports(
    const std::vector<std::uint64_t>& sequences) {
  QM_TRY_STATUS(refuse_closed());
  // The set makes repeated sequences count once, and sequences without an unreported record are
  // ignored. With 4, 4 and 9 named and records 4 and 5 unreported, one copy is erased and 1 is
  // returned.
  const std::set<std::uint64_t> named(sequences.begin(), sequences.end());
  std::vector<LocalOperation> operations;
  for (const QuarantineRecord& record : unreported_quarantines_) {
    if (named.contains(record.sequence)) operations.push_back(erase(unreported_name(record)));
  }
  if (operations.empty()) return 0;
  // Counted before the clock is added to the operations, or the result would be one too high.
  const std::uint64_t acknowledged = operations.size();
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("quarantine report receipt has no visible state"));

  // The copies leave memory only after their erasure is committed, so after a failed
  // acknowledgement they are still there to be reported again.
  std::erase_if(unreported_quarantines_, [&](const QuarantineRecord& record) {
    return named.contains(record.sequence);
  });
  next_operation_ = step->clock.next_operation;
  return acknowledged;
}

// ---- Open
// ----------------------------------------------------------------------------------------

Result<std::vector<QuarantineRecord>> LocalBranch::load_quarantine_family(
    const branch_state::CommitRecordFamily& family) const {
  // Serves both the diagnostic and the unreported family. One unreadable or inconsistent record
  // fails the whole load; nothing is skipped.
  auto names = storage_->list(branch_state::prefix(family.prefix));
  if (!names) return std::unexpected(std::move(names).error());
  std::vector<QuarantineRecord> records;
  std::set<std::uint64_t> sequences;
  for (const LocalName& name : *names) {
    auto parsed = branch_state::parse_commit_record_name(name, family.prefix, family.label);
    if (!parsed) return fail(integrity(parsed.error().display()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto record = rebase::decode_quarantine(*bytes);
    if (!record) return fail(integrity(record.error().display()));
    if (record->sequence != parsed->sequence ||
        record->recipe.transaction_id() != parsed->transaction_id.text()) {
      return fail(integrity(
          fmt::format("{} record name disagrees with its contents", family.label)));
    }
    // Two names can differ in transaction ID and still share a sequence. That is refused because
    // discarding and acknowledging pick records by sequence alone.
    if (!sequences.insert(record->sequence).second) {
      return fail(integrity(fmt::format("{} repeats a sequence", family.label)));
    }
    records.push_back(std::move(*record));
  }
  // Trimming and quarantining take the front of the list as the oldest, so the order is set here
  // and does not depend on how storage lists names.
  std::sort(
      records.begin(), records.end(),
      [](const QuarantineRecord& a, const QuarantineRecord& b) { return a.sequence < b.sequence; });
  return records;
}

// A branch written before unreported copies existed has none: its quarantines were reported, or
// lost, before it was opened here.
Status LocalBranch::load_quarantines() {
  auto records = load_quarantine_family(branch_state::kQuarantine);
  if (!records) return std::unexpected(std::move(records).error());
  auto unreported = load_quarantine_family(branch_state::kUnreportedQuarantine);
  if (!unreported) return std::unexpected(std::move(unreported).error());
  // Assigned only once both families have loaded, so a failure in either leaves the members as
  // they were.
  quarantines_ = std::move(*records);
  unreported_quarantines_ = std::move(*unreported);
  return {};
}

// Has to run after load_quarantines, because both the migration and the search for the largest
// sequence read the records it loads. The tombstones are gathered in a local map and installed at
// the very end, so a failed load does not replace the member.
Status LocalBranch::load_quarantine_tombstones() {
  std::map<std::string, QuarantineTombstone> tombstones;
  auto names = storage_->list(branch_state::prefix(branch_state::kQuarantineTombstonePrefix));
  if (!names) return std::unexpected(std::move(names).error());
  for (const LocalName& name : *names) {
    auto transaction_id = branch_state::parse_quarantine_tombstone_name(name);
    if (!transaction_id) return fail(integrity(transaction_id.error().display()));
    auto bytes = storage_->read(name);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto tombstone = branch_state::decode_quarantine_tombstone(*bytes);
    if (!tombstone) return fail(integrity(tombstone.error().display()));
    if (tombstone->transaction_id != *transaction_id) {
      return fail(integrity("quarantine tombstone name disagrees with its contents"));
    }
    tombstones.insert_or_assign(transaction_id->text(), std::move(*tombstone));
  }

  // The marker says that the migration has been done. From then on a diagnostic without a
  // tombstone is left alone; otherwise a retired tombstone would come back at the next open as
  // long as its diagnostic was still stored.
  auto marker = storage_->read(branch_state::name(branch_state::kQuarantineTombstonesMarkerName));
  if (marker) {
    if (std::string_view(reinterpret_cast<const char*>(marker->data()), marker->size()) !=
        kMarkerValue) {
      return fail(integrity("quarantine tombstone marker is invalid"));
    }
  } else if (marker.error().kind() == ErrorKind::Missing) {
    QM_TRY_STATUS(migrate_quarantine_tombstones(tombstones));
  } else {
    return std::unexpected(std::move(marker).error());
  }

  // All three sources count, since a trimmed diagnostic may live on only as a tombstone or an
  // unreported copy. With diagnostics up to 4 and a tombstone at 7 the next sequence is 8. The
  // optional keeps an empty branch, which starts at 0, apart from one whose largest sequence is 0,
  // which goes on with 1.
  std::optional<std::uint64_t> largest;
  for (const auto* records : {&quarantines_, &unreported_quarantines_}) {
    for (const QuarantineRecord& record : *records) {
      largest = std::max(largest.value_or(0), record.sequence);
    }
  }
  for (const auto& [transaction_id, tombstone] : tombstones) {
    largest = std::max(largest.value_or(0), tombstone.sequence);
  }
  if (largest == UINT64_MAX) return fail(integrity("quarantine sequence overflowed"));
  next_quarantine_sequence_ = largest ? *largest + 1 : 0;
  quarantine_tombstones_ = std::move(tombstones);
  return {};
}

// A branch written before tombstones existed: every record gets one, bounded by the base.
Status LocalBranch::migrate_quarantine_tombstones(
    std::map<std::string, QuarantineTombstone>& tombstones) {
  // The new tombstones take the base revision as their horizon, so records without a base cannot
  // be migrated. A branch with no quarantine records passes without one.
  if (!quarantines_.empty() && !base_revision_) {
    return fail(integrity("quarantine history has no remote base"));
  }
  // Built on a copy, so the caller's map changes only when the migration has been committed.
  std::map<std::string, QuarantineTombstone> migrated = tombstones;
  for (const QuarantineRecord& record : quarantines_) {
    auto transaction_id = TransactionId::parse(record.recipe.transaction_id());
    if (!transaction_id) return fail(integrity("quarantine transaction ID is invalid"));
    // A tombstone that already exists wins and keeps its own horizon and sequence.
    if (migrated.contains(transaction_id->text())) continue;
    migrated.emplace(transaction_id->text(),
                     QuarantineTombstone{*transaction_id, *base_revision_, record.sequence});
  }
  // Carried out even when there is nothing to migrate, so that the marker gets written and the
  // next open skips this step.
  auto step = next_maintenance_clock();
  if (!step) return std::unexpected(std::move(step).error());
  std::vector<LocalOperation> operations;
  for (const auto& [transaction_id, tombstone] : migrated) {
    auto bytes = branch_state::encode_quarantine_tombstone(tombstone);
    if (!bytes) return fail(ErrorKind::InternalFailure, "{}", bytes.error().display());
    operations.push_back(
        put(branch_state::quarantine_tombstone_name(transaction_id), std::move(*bytes)));
  }
  // The marker goes into the same group as the tombstones, so it cannot be stored by a migration
  // whose tombstones were not.
  operations.push_back(put(branch_state::name(branch_state::kQuarantineTombstonesMarkerName),
                           std::vector<std::uint8_t>(kMarkerValue.begin(), kMarkerValue.end())));
  auto clock = clock_put(step->clock.next_commit, step->clock.next_operation);
  if (!clock) return std::unexpected(std::move(clock).error());
  operations.push_back(std::move(*clock));

  auto applied = commit_group(std::move(step->group), operations);
  if (!applied) return std::unexpected(std::move(applied).error());
  if (!*applied) return fail(integrity("quarantine tombstone migration has no visible state"));
  next_operation_ = step->clock.next_operation;
  tombstones = std::move(migrated);
  return {};
}

}  // namespace quillmere
