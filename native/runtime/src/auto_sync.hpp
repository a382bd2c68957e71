// The host's timings for a session's automatic synchronisation, the scheduler that decides when a
// session's next automatic sync is due, and the classification of a failed attempt.
//
// `SyncPolicy` is a plain immutable value: five intervals in milliseconds and a paused flag
// (the host's manual mode: timings are kept, but no attempt becomes due by itself). A value that
// exists passed `configured`; the default is the policy a session starts with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"

namespace quillmere {

class SyncPolicy {
 public:
  // One day: the longest interval accepted.
  static constexpr std::uint64_t kMaximumIntervalMs = 86'400'000;

  // Automatic; 30, 200, 1000, 250 and 30000 ms.
  SyncPolicy() = default;

  // Checks, in this order, each a ContractViolation: every interval, in parameter order, within
  // 1..=86,400,000 ("sync {name} must be between 1 and 86400000 milliseconds"); the idle pull
  // interval at least the active one; the maximum retry interval at least the initial one.
  static Result<SyncPolicy> configured(bool paused, std::uint64_t outbound_debounce_ms,
                                       std::uint64_t active_pull_interval_ms,
                                       std::uint64_t idle_pull_interval_ms,
                                       std::uint64_t initial_retry_interval_ms,
                                       std::uint64_t maximum_retry_interval_ms);

  bool paused() const { return paused_; }
  // Between a local commit and the attempt that publishes it.
  std::uint64_t outbound_debounce_ms() const { return outbound_debounce_ms_; }
  // To the next attempt after one that moved data.
  std::uint64_t active_pull_interval_ms() const { return active_pull_interval_ms_; }
  // To the next attempt after one that found nothing to do.
  std::uint64_t idle_pull_interval_ms() const { return idle_pull_interval_ms_; }
  // The first delay after a retryable failure.
  std::uint64_t initial_retry_interval_ms() const { return initial_retry_interval_ms_; }
  // The longest delay after failures.
  std::uint64_t maximum_retry_interval_ms() const { return maximum_retry_interval_ms_; }

  bool operator==(const SyncPolicy&) const = default;

 private:
  bool paused_ = false;
  std::uint64_t outbound_debounce_ms_ = 30;
  std::uint64_t active_pull_interval_ms_ = 200;
  std::uint64_t idle_pull_interval_ms_ = 1000;
  std::uint64_t initial_retry_interval_ms_ = 250;
  std::uint64_t maximum_retry_interval_ms_ = 30'000;
};

// How one automatic-sync attempt ended, as its driver reports it.
struct AutoSyncCompletion {
  // Local commits were published; `follow_up` asks for the next attempt after the debounce.
  struct Published {
    bool follow_up = false;
    bool operator==(const Published&) const = default;
  };
  // Remote changes were brought in.
  struct Pulled {
    bool operator==(const Pulled&) const = default;
  };
  // Nothing to publish and nothing new remotely.
  struct Unchanged {
    bool operator==(const Unchanged&) const = default;
  };
  // Local activity kept the attempt from running; it is tried again after the debounce.
  struct Deferred {
    bool operator==(const Deferred&) const = default;
  };
  // A failure retried with backoff.
  struct Failed {
    ErrorKind kind;
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  // The exchange reported a conflict.
  struct Conflicted {
    std::string reason;
    std::optional<std::string> remote_revision;
    bool operator==(const Conflicted&) const = default;
  };
  // A failure that stops automatic sync until the conflict is resolved or the policy set again.
  struct Stopped {
    ErrorKind kind;
    std::string message;
    bool operator==(const Stopped&) const = default;
  };
  using Kind = std::variant<Published, Pulled, Unchanged, Deferred, Failed, Conflicted, Stopped>;

  Kind kind;
  bool operator==(const AutoSyncCompletion&) const = default;
};

// The completion of an attempt that failed: StorageUnavailable, Unavailable and SyncDeferred are
// retried (`Failed`); local activity (a connection in a transaction or an open capture bracket, a
// session busy with a local operation) defers it; anything else stops automatic sync.
AutoSyncCompletion classify_failed_attempt(const QuillmereRuntimeError& error);
// The completion of an attempt that ended abnormally (a caught exception): `Stopped` with
// InternalFailure "automatic synchronization panicked".
AutoSyncCompletion panicked_attempt();

// What a scheduler reports: a copy of everything but its commit counts and enabled flag.
struct AutoSyncStatus {
  std::optional<std::uint64_t> due_ms;
  std::optional<std::string> last_error;
  std::optional<std::string> conflict_remote_revision;
  std::optional<std::string> conflict_reason;
  SyncPolicy policy;
  std::uint64_t attempts = 0;
  std::uint64_t published_count = 0;
  std::uint64_t pulled_count = 0;
  std::uint64_t unchanged_count = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t failures = 0;
  std::uint64_t stops = 0;
  std::uint32_t consecutive_failures = 0;
  std::uint8_t state = 0;
  std::uint8_t last_error_kind = 0;

  bool operator==(const AutoSyncStatus&) const = default;
};

// A session's automatic-sync state: a pure state machine with no clock, thread or I/O. It is told
// of local commits, finished attempts, conflicts and their resolution, and answers with a state
// and a delay in milliseconds until the next attempt. The runtime interface keeps one per session
// behind a lock of the session's own and serialises every call, including the attempt start and
// `finish`, but never holds the lock across an attempt. Nothing here fails; every counter
// saturates. Once closed, nothing leaves state `Closed` or makes an attempt due.
class AutoSyncScheduler {
 public:
  // The numbers cross the C interface (reported plus one) and must not change.
  enum class State : std::uint8_t {
    Paused = 0,
    Disabled = 1,
    Scheduled = 2,
    Running = 3,
    Idle = 4,
    BackingOff = 5,
    ConflictPending = 6,
    Halted = 7,
    Closed = 8,
  };

  // `last_error_kind` when no failure is recorded.
  static constexpr std::uint8_t kNoErrorKind = 26;

  // The default policy; an enabled scheduler (its session may sync with a remote) starts
  // scheduled with a delay of 0, a disabled one has nothing due.
  explicit AutoSyncScheduler(bool enabled);

  // Installs a policy and clears the error and conflict fields; outside a running attempt the
  // state is reset (Disabled, Paused, or Scheduled with nothing to wait for).
  void set_policy(SyncPolicy policy);
  // Counts a local commit; an idle or scheduled scheduler is due after the debounce (the first
  // commit since the last attempt started always sets it; later ones never lengthen it). During
  // an attempt, a backoff, a conflict or a halt it only counts.
  void notify_local_commit();
  // A conflict (from an attempt or an explicit sync): nothing is due until it is resolved.
  // Ignored while paused.
  void observe_conflict(std::optional<std::string> remote_revision, std::string reason);
  // Leaves a backoff, a conflict or a halt through the reset; does nothing in any other state.
  void conflict_resolved();
  // Ends the running attempt; discarded outside `Running`.
  void finish(AutoSyncCompletion completion);
  // The drive call's step: lowers the due delay by `elapsed_ms` (saturating at 0), then starts an
  // attempt when enabled, not paused, due now, and neither running, conflicted nor halted. Every
  // attempt started ends with one `finish`.
  bool start_attempt(std::uint64_t elapsed_ms);
  // The session closed: nothing is due any more, for good.
  void mark_closed();

  AutoSyncStatus status() const;

  const SyncPolicy& policy() const { return policy_; }
  std::optional<std::uint64_t> due_ms() const { return due_ms_; }
  std::uint64_t local_commits() const { return local_commits_; }
  bool enabled() const { return enabled_; }
  bool closed() const { return state_ == State::Closed; }
  State state() const { return state_; }

 private:
  // Disabled, Paused, or Scheduled and due now, as the flags say.
  void reset();
  void clear_errors();
  // The delay after the `consecutive_failures_`-th failure in a row.
  std::uint64_t failure_delay() const;

  std::optional<std::uint64_t> due_ms_;
  std::optional<std::string> last_error_;
  std::optional<std::string> conflict_remote_revision_;
  std::optional<std::string> conflict_reason_;
  SyncPolicy policy_;
  std::uint64_t local_commits_ = 0;
  std::uint64_t commits_at_attempt_start_ = 0;
  std::uint64_t attempts_ = 0;
  std::uint64_t published_count_ = 0;
  std::uint64_t pulled_count_ = 0;
  std::uint64_t unchanged_count_ = 0;
  std::uint64_t conflicts_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t stops_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  bool enabled_;
  State state_;
  std::uint8_t last_error_kind_ = kNoErrorKind;
};

}  // namespace quillmere
