// Checkpoint thresholds and the checkpoint bookkeeping of one write-ahead-log connection.
//
// A WAL connection keeps its log in memory, so its connection state checkpoints it back into the
// main database: in the background once the log reaches the soft limit, before the next writing
// statement once it reaches the forced threshold, and when the host asks. `CheckpointRuntime`
// records that policy's state: a command generation by which a queued soft-checkpoint job
// recognises that it went stale, two flags, and eight counters.
//
// One `CheckpointRuntime` belongs to one connection and is touched only on that connection's
// owner thread. Counters and the generation never saturate: a step past 2^64 - 1 fails with
// InternalFailure "{name} overflowed". Such a failure reports the bookkeeping as broken, never any
// storage state; what each operation keeps after a failure is said at the operation.
#pragma once

#include <cstdint>

#include "error.hpp"

namespace quillmere {

class CheckpointOptions {
 public:
  static constexpr std::uint64_t kDefaultSoftLimit = 67'108'864;          // 64 MiB of WAL
  static constexpr std::uint64_t kDefaultForcedThreshold = 134'217'728;   // 128 MiB of WAL

  // The defaults.
  CheckpointOptions() = default;

  // Checks, in this order, each a ContractViolation: a zero soft limit, a zero forced threshold,
  // a forced threshold below the soft limit.
  static Result<CheckpointOptions> create(std::uint64_t soft_limit, std::uint64_t forced_threshold);

  // WAL bytes from which a checkpoint is wanted and runs in the background when idle.
  std::uint64_t soft_limit() const { return soft_limit_; }
  // WAL bytes from which a checkpoint is forced before the next statement.
  std::uint64_t forced_threshold() const { return forced_threshold_; }

  bool operator==(const CheckpointOptions&) const = default;

 private:
  CheckpointOptions(std::uint64_t soft_limit, std::uint64_t forced_threshold)
      : soft_limit_(soft_limit), forced_threshold_(forced_threshold) {}

  std::uint64_t soft_limit_ = kDefaultSoftLimit;
  std::uint64_t forced_threshold_ = kDefaultForcedThreshold;
};

// In the order the checkpoint status record lays them out.
struct CheckpointCounters {
  std::uint64_t soft_scheduled = 0;
  std::uint64_t forced_attempts = 0;
  std::uint64_t manual = 0;
  std::uint64_t completed = 0;
  std::uint64_t failures = 0;
  std::uint64_t stale_commands = 0;
  std::uint64_t verified_pages = 0;
  std::uint64_t reclaimed_bytes = 0;

  bool operator==(const CheckpointCounters&) const = default;
};

// What a connection reports of its checkpoint bookkeeping, with the WAL size measured when asked.
struct CheckpointStatus {
  std::uint64_t soft_limit = 0;
  std::uint64_t forced_threshold = 0;
  // A checkpoint is wanted (`CheckpointRuntime::checkpoint_wanted`).
  bool due = false;
  // A soft-checkpoint job is queued (`CheckpointRuntime::soft_scheduled`).
  bool soft_pending = false;
  std::uint64_t wal_bytes = 0;
  CheckpointCounters counters;

  bool operator==(const CheckpointStatus&) const = default;
};

class CheckpointRuntime {
 public:
  // Every counter 0, both flags clear, generation 0.
  explicit CheckpointRuntime(CheckpointOptions options = {});
  // Resumes bookkeeping from known counters and generation, flags clear (tests use it to reach
  // the overflow edge).
  CheckpointRuntime(CheckpointOptions options, CheckpointCounters counters,
                    std::uint64_t command_generation);

  std::uint64_t soft_limit() const { return options_.soft_limit(); }
  std::uint64_t forced_threshold() const { return options_.forced_threshold(); }
  const CheckpointCounters& counters() const { return counters_; }
  std::uint64_t command_generation() const { return command_generation_; }
  // A checkpoint is still wanted (the WAL is believed to be at or above the soft limit).
  bool checkpoint_wanted() const { return checkpoint_wanted_; }
  // A soft-checkpoint job carrying the current generation is queued.
  bool soft_scheduled() const { return soft_scheduled_; }
  // Limits, flags and counters, with `wal_bytes` as the current WAL size; the generation is not
  // reported.
  CheckpointStatus status(std::uint64_t wal_bytes) const;

  // The connection state moves the flags itself at safe points and when a soft job runs.
  void set_checkpoint_wanted(bool wanted) { checkpoint_wanted_ = wanted; }
  void set_soft_scheduled(bool scheduled) { soft_scheduled_ = scheduled; }

  // A manual checkpoint starts: new generation, wanted set, scheduled cleared, then the manual
  // counter. A counter overflow keeps the new generation and flags.
  Status begin_manual();

  // A soft job was queued with `generation`; counts it when that is still the current generation
  // and the scheduled flag is set, else InternalFailure "checkpoint soft submission state
  // disagrees" and nothing changes.
  Status soft_submitted(std::uint64_t generation);

  // True when `allowed` and the WAL has reached the forced threshold: then, as in begin_manual,
  // new generation and flags first, then the forced attempt counter. Otherwise false and nothing
  // changes.
  Result<bool> begin_forced_checkpoint(std::uint64_t wal_bytes, bool allowed);

  // A checkpoint finished. Stores the completed, verified-page and reclaimed-byte counters and
  // `checkpoint_wanted` = (wal_after >= soft limit) only when all three additions fit; an
  // overflow changes nothing. A WAL that grew reclaims 0 bytes.
  Status complete(std::uint64_t verified_pages, std::uint64_t wal_before, std::uint64_t wal_after);

  // A checkpoint failed: counts it and sets `checkpoint_wanted`; an overflow changes nothing.
  Status record_failure();

  // A queued soft job found itself stale; an overflow leaves the counter unchanged.
  Status record_stale_command();

  // The connection closes (or is suspended): every queued soft job becomes stale and both flags
  // clear. A generation overflow changes nothing.
  Status retire_commands();

 private:
  CheckpointOptions options_;
  CheckpointCounters counters_;
  std::uint64_t command_generation_ = 0;
  bool checkpoint_wanted_ = false;
  bool soft_scheduled_ = false;
};

}  // namespace quillmere
