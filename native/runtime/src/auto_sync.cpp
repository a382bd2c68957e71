#include "auto_sync.hpp"

#include <string_view>

namespace quillmere {

Result<SyncPolicy> SyncPolicy::configured(bool paused, std::uint64_t outbound_debounce_ms,
                                          std::uint64_t active_pull_interval_ms,
                                          std::uint64_t idle_pull_interval_ms,
                                          std::uint64_t initial_retry_interval_ms,
                                          std::uint64_t maximum_retry_interval_ms) {
  struct Interval {
    std::string_view name;
    std::uint64_t ms;
  };
  const Interval intervals[] = {
      {"outbound debounce", outbound_debounce_ms},
      {"active pull interval", active_pull_interval_ms},
      {"idle pull interval", idle_pull_interval_ms},
      {"initial retry interval", initial_retry_interval_ms},
      {"maximum retry interval", maximum_retry_interval_ms},
  };
  for (const Interval& interval : intervals) {
    if (interval.ms == 0 || interval.ms > kMaximumIntervalMs) {
      return fail(ErrorKind::ContractViolation, "sync {} must be between 1 and {} milliseconds",
                  interval.name, kMaximumIntervalMs);
    }
  }
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync idle pull interval must be at least the active pull interval");
  }
  if (maximum_retry_interval_ms < initial_retry_interval_ms) {
    return fail(ErrorKind::ContractViolation,
                "sync maximum retry interval must be at least the initial retry interval");
  }
  SyncPolicy policy;
  policy.paused_ = paused;
  policy.outbound_debounce_ms_ = outbound_debounce_ms;
  policy.active_pull_interval_ms_ = active_pull_interval_ms;
  policy.idle_pull_interval_ms_ = idle_pull_interval_ms;
  policy.initial_retry_interval_ms_ = initial_retry_interval_ms;
  policy.maximum_retry_interval_ms_ = maximum_retry_interval_ms;
  return policy;
}

}  // namespace quillmere
