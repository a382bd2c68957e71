/*
 * Reads the host's record into a local copy, refuses a nonzero reserved word or an unknown mode,
 * and hands the rest to SyncPolicy::configured, whose Result is returned as it is. The first
 * refusal ends the parse.
 */
#include "sync_policy_options.hpp"

#include <utility>

#include "auto_sync_driver.hpp"
#include "export_arguments.hpp"
#include "record_steps.hpp"

namespace quillmere {
namespace {

constexpr RecordSubject kSyncPolicy{"sync policy", /*singular=*/true};

constexpr std::uint32_t kManualMode = 2;

}  // namespace

Result<SyncPolicy> parse_sync_policy(const SyncPolicyV1* host) {
  auto policy = read_option_record(host, kSyncPolicy);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (auto reserved = check_reserved(policy->reserved, kSyncPolicy); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  if (policy->mode != kAutomaticMode && policy->mode != kManualMode) {
    return fail(contract("sync policy mode is unknown"));
  }
  // Mode 2 passes true and the automatic mode false. The arguments are positional, so their order
  // must follow configured's parameters.
  return SyncPolicy::configured(policy->mode == kManualMode, policy->outbound_debounce_ms,
                                policy->active_pull_interval_ms, policy->idle_pull_interval_ms,
                                policy->initial_retry_interval_ms,
                                policy->maximum_retry_interval_ms);
}

}  // namespace quillmere
