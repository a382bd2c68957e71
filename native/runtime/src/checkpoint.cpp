/*
 * Validates the two WAL limits and carries out the state changes of checkpoint bookkeeping, with
 * each addition going through one overflow-checked helper. Starting a manual or forced checkpoint
 * and retiring commands advance the command generation, which is how a job queued under an earlier
 * number can be told apart. `complete` and `record_failure` then settle whether another checkpoint
 * is wanted. No checkpoint runs here and no WAL is measured: sizes and page counts arrive as
 * arguments.
 */
#include "checkpoint.hpp"

namespace quillmere {
namespace {

constexpr const char* kSoftScheduled = "checkpoint soft-scheduled counter";
constexpr const char* kForcedAttempts = "forced checkpoint attempt counter";
constexpr const char* kManual = "checkpoint manual counter";
constexpr const char* kCompleted = "checkpoint completed counter";
constexpr const char* kFailures = "checkpoint failure counter";
constexpr const char* kStaleCommands = "checkpoint stale-command counter";
constexpr const char* kVerifiedPages = "checkpoint verified-page counter";
constexpr const char* kReclaimedBytes = "checkpoint reclaimed-byte counter";
constexpr const char* kGeneration = "checkpoint command generation";

// `value` + `amount`, or the overflow failure naming the counter.
Result<std::uint64_t> checked_add(std::uint64_t value, std::uint64_t amount, const char* name) {
  std::uint64_t sum = 0;
  // The builtin stores the wrapped sum and returns true on overflow, so `sum` leaves this function
  // only when it is exact. Adding 1 to 2^64 - 1 would give 0 and is reported as a failure instead.
  if (__builtin_add_overflow(value, amount, &sum)) {
    return fail(ErrorKind::InternalFailure, "{} overflowed", name);
  }
  return sum;
}

// Adds one to `counter` in place; an overflow leaves it unchanged.
Status increment(std::uint64_t& counter, const char* name) {
  auto next = checked_add(counter, 1, name);
  if (!next) return std::unexpected(std::move(next).error());
  counter = *next;
  return {};
}

}  // namespace

Result<CheckpointOptions> CheckpointOptions::create(std::uint64_t soft_limit,
                                                    std::uint64_t forced_threshold) {
  if (soft_limit == 0) {
    return fail(ErrorKind::ContractViolation, "checkpoint soft limit must be a positive integer");
  }
  if (forced_threshold == 0) {
    return fail(ErrorKind::ContractViolation,
                "forced checkpoint threshold must be a positive integer");
  }
  // Equal limits pass: a soft limit of 100 accepts a forced threshold of 100 and refuses 99.
  if (forced_threshold < soft_limit) {
    return fail(ErrorKind::ContractViolation,
                "forced checkpoint threshold must not be below the soft limit");
  }
  return CheckpointOptions(soft_limit, forced_threshold);
}

CheckpointRuntime::CheckpointRuntime(CheckpointOptions options) : options_(options) {}

CheckpointRuntime::CheckpointRuntime(CheckpointOptions options, CheckpointCounters counters,
                                     std::uint64_t command_generation)
    : options_(options), counters_(counters), command_generation_(command_generation) {}

Status CheckpointRuntime::begin_manual() {
  // Runs before the flags change, so a generation overflow returns with the old state whole.
  QM_TRY_STATUS(increment(command_generation_, kGeneration));
  checkpoint_wanted_ = true;
  soft_scheduled_ = false;
  return increment(counters_.manual, kManual);
}

Status CheckpointRuntime::soft_submitted(std::uint64_t generation) {
  // The scheduled flag must be set before this call. With generation 5 current, a submission of 4
  // fails even if the flag is set, and a submission of 5 fails if it is clear.
  if (generation != command_generation_ || !soft_scheduled_) {
    return fail(ErrorKind::InternalFailure, "checkpoint soft submission state disagrees");
  }
  return increment(counters_.soft_scheduled, kSoftScheduled);
}

Result<bool> CheckpointRuntime::begin_forced_checkpoint(std::uint64_t wal_bytes, bool allowed) {
  // The threshold itself counts as reached: at a threshold of 200 bytes, a WAL of 200 goes on and
  // one of 199 returns false.
  if (!allowed || wal_bytes < options_.forced_threshold()) return false;
  QM_TRY_STATUS(increment(command_generation_, kGeneration));
  checkpoint_wanted_ = true;
  soft_scheduled_ = false;
  QM_TRY_STATUS(increment(counters_.forced_attempts, kForcedAttempts));
  return true;
}

Status CheckpointRuntime::complete(std::uint64_t verified_pages, std::uint64_t wal_before,
                                   std::uint64_t wal_after) {
  // The comparison keeps the unsigned subtraction from wrapping. A WAL going from 100 to 30 bytes
  // reclaims 70, and one going from 100 to 140 reclaims 0.
  const std::uint64_t reclaimed = wal_after > wal_before ? 0 : wal_before - wal_after;
  auto completed = checked_add(counters_.completed, 1, kCompleted);
  if (!completed) return std::unexpected(std::move(completed).error());
  auto verified = checked_add(counters_.verified_pages, verified_pages, kVerifiedPages);
  if (!verified) return std::unexpected(std::move(verified).error());
  auto reclaimed_total = checked_add(counters_.reclaimed_bytes, reclaimed, kReclaimedBytes);
  if (!reclaimed_total) return std::unexpected(std::move(reclaimed_total).error());

  // The three sums were held in locals until here, and no step from here on can fail, so the
  // counters move together.
  counters_.completed = *completed;
  counters_.verified_pages = *verified;
  counters_.reclaimed_bytes = *reclaimed_total;
  checkpoint_wanted_ = wal_after >= options_.soft_limit();
  return {};
}

Status CheckpointRuntime::record_failure() {
  QM_TRY_STATUS(increment(counters_.failures, kFailures));
  checkpoint_wanted_ = true;
  return {};
}

Status CheckpointRuntime::record_stale_command() {
  return increment(counters_.stale_commands, kStaleCommands);
}

CheckpointStatus CheckpointRuntime::status(std::uint64_t wal_bytes) const {
  // `wal_bytes` is passed through without being compared to the limits, so `due` can be false
  // beside a size above the soft limit.
  return CheckpointStatus{.soft_limit = soft_limit(),
                          .forced_threshold = forced_threshold(),
                          .due = checkpoint_wanted_,
                          .soft_pending = soft_scheduled_,
                          .wal_bytes = wal_bytes,
                          .counters = counters_};
}

Status CheckpointRuntime::retire_commands() {
  // Queued jobs are not removed here; the new generation is what marks them as stale.
  QM_TRY_STATUS(increment(command_generation_, kGeneration));
  checkpoint_wanted_ = false;
  soft_scheduled_ = false;
  return {};
}

}  // namespace quillmere
