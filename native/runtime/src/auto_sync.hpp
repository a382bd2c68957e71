// The host's timings for a session's automatic synchronisation, and the scheduler that keeps a
// session's automatic-sync state.
//
// `SyncPolicy` is a plain immutable value: five intervals in milliseconds and a paused flag
// (the host's manual mode: timings are kept, but no attempt becomes due by itself). A value that
// exists passed `configured`; the default is the policy a session starts with.
#pragma once

#include <cstdint>
#include <optional>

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

// A session's automatic-sync state, kept by the runtime interface behind a lock of the session's
// own: for now the local commits it was told of, its state and due delay from creation, and the
// close that the session's close applies. Nothing here fails and nothing here locks; the owner
// serialises every use.
class AutoSyncScheduler {
 public:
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

  // The default policy; an enabled scheduler (its session may sync with a remote) starts
  // scheduled with a delay of 0, a disabled one has nothing due.
  explicit AutoSyncScheduler(bool enabled)
      : due_ms_(enabled ? std::optional<std::uint64_t>(0) : std::nullopt),
        enabled_(enabled),
        state_(enabled ? State::Scheduled : State::Disabled) {}

  // Records one local commit; the count stays at its largest value once there.
  void notify_local_commit() {
    if (local_commits_ != UINT64_MAX) ++local_commits_;
  }

  // The session closed: nothing is due any more, for good.
  void close() {
    closed_ = true;
    due_ms_.reset();
    state_ = State::Closed;
  }

  const SyncPolicy& policy() const { return policy_; }
  std::optional<std::uint64_t> due_ms() const { return due_ms_; }
  std::uint64_t local_commits() const { return local_commits_; }
  bool enabled() const { return enabled_; }
  bool closed() const { return closed_; }
  State state() const { return state_; }

 private:
  SyncPolicy policy_;
  std::optional<std::uint64_t> due_ms_;
  std::uint64_t local_commits_ = 0;
  bool enabled_;
  bool closed_ = false;
  State state_;
};

}  // namespace quillmere
