// The host's timings for a session's automatic synchronisation.
//
// `SyncPolicy` is a plain immutable value: five intervals in milliseconds and a paused flag
// (the host's manual mode: timings are kept, but no attempt becomes due by itself). A value that
// exists passed `configured`; the default is the policy a session starts with.
#pragma once

#include <cstdint>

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

}  // namespace quillmere
