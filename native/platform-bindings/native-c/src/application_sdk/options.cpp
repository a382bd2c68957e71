/*
 * Checks the application's options and converts them into the runtime's records. Checking and
 * converting are separate: the conversions cannot report a failure and copy values as they stand,
 * so `validate` has to run before `runtime_options`. The timers of an automatic policy are checked
 * when `automatic_with` builds it, not by `validate`. Whether a remote is present reaches the
 * conversions as a flag, which gates prefetch and the sync hook.
 */
#include "application_sdk/options.hpp"

#include <utility>

#include "application_sdk/sync_hook_bridge.hpp"

namespace quillmere::application_sdk {

namespace {

constexpr std::string_view kCorrectTimers = "Correct the timer values and retry.";
constexpr std::string_view kUseBoundedLimits =
    "Use a timeout up to one day and a positive maximum_rows.";
constexpr std::string_view kAdjustBudgets =
    "Raise the local budget or lower the minimum and retry.";
constexpr std::string_view kRaiseCompaction = "Raise the compaction threshold and retry.";

// Gives every refusal in this code the same code and category, so that only the message and the
// remedy vary.
QuillmereError invalid(std::string message, std::string_view remedy) {
  return sdk_error(std::move(message), code::kInvalidArgument, remedy,
                   ErrorCategory::ChangeRequired);
}

// The prefetcher's fixed shape: an adaptive concurrency starting at 16 within 1 ..= 128, and the
// runtime record's queue and trace sizes. Only the target and the memory budget are the
// application's.
integrator::PrefetchSettings prefetch_settings(const ConnectionOptions& options) {
  integrator::PrefetchSettings settings;
  settings.concurrency = integrator::AdaptiveConcurrencyPolicy{
      .start = 16, .minimum = 1, .initial = 16, .maximum = 128, .sample_window = 8};
  settings.background_target = options.prefetch_target;
  settings.memory_budget_bytes = options.prefetch_memory_budget_bytes;
  // Equal to the adaptive policy's `maximum` above, so both settings state the same ceiling.
  settings.max_concurrency = 128;
  settings.max_pending_pages = 4096;
  settings.trace_window = 8;
  settings.trace_statements = 128;
  settings.trace_pages = 2048;
  settings.statement_prefetch = true;
  settings.background_prefetch = true;
  return settings;
}

}  // namespace

SdkResult<SyncPolicy> SyncPolicy::automatic_with(std::uint64_t outbound_debounce_ms,
                                                 std::uint64_t active_pull_interval_ms,
                                                 std::uint64_t idle_pull_interval_ms,
                                                 std::uint64_t retry_initial_ms,
                                                 std::uint64_t retry_max_ms) {
  // Ranges come before the comparisons between timers, so a zero is reported as out of range even
  // when it also breaks an ordering. The bounds are inclusive: 1 and 86400000 pass, 0 and 86400001
  // do not.
  for (const auto timer : {outbound_debounce_ms, active_pull_interval_ms, idle_pull_interval_ms,
                           retry_initial_ms, retry_max_ms}) {
    if (timer < 1 || timer > kMaximumTimerMs) {
      return std::unexpected(
          invalid("sync timers must be from 1 through 86400000 milliseconds", kCorrectTimers));
    }
  }
  // Equal intervals pass: an active interval of 200 accepts an idle one of 200 and refuses 199.
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return std::unexpected(
        invalid("idle_pull_interval_ms must be at least active_pull_interval_ms", kCorrectTimers));
  }
  if (retry_max_ms < retry_initial_ms) {
    return std::unexpected(
        invalid("retry_max_ms must be at least retry_initial_ms", kCorrectTimers));
  }
  // The values are matched to the members by position. The five timers have the same type, so
  // swapping two of them, here or in the struct's declaration, would still compile and silently
  // exchange their meaning.
  return SyncPolicy{outbound_debounce_ms,  active_pull_interval_ms,
                    idle_pull_interval_ms, retry_initial_ms,
                    retry_max_ms,          SyncMode::Automatic};
}

SyncPolicy SyncPolicy::manual() {
  SyncPolicy policy;
  policy.mode = SyncMode::Manual;
  return policy;
}

// The runtime record has no mode enumeration, so the mode shrinks to the `manual` flag; the timers
// are copied in both modes.
integrator::SyncPolicy SyncPolicy::runtime() const {
  return integrator::SyncPolicy{
      .outbound_debounce_ms = outbound_debounce_ms,
      .active_pull_interval_ms = active_pull_interval_ms,
      .idle_pull_interval_ms = idle_pull_interval_ms,
      .retry_initial_ms = retry_initial_ms,
      .retry_max_ms = retry_max_ms,
      .manual = mode == SyncMode::Manual,
  };
}

SdkResult<void> ConnectionOptions::validate_limits() const {
  // A timeout of 0 passes, as does exactly one day; a row limit has no upper bound here.
  if (timeout_ms > kMaximumTimerMs || maximum_rows == 0) {
    return std::unexpected(invalid(
        "connection timeout or result limit is outside the supported bounds", kUseBoundedLimits));
  }
  return {};
}

// Returns the first refusal only, so an application with several bad values learns of them one
// open at a time.
SdkResult<void> OpenOptions::validate() const {
  if (auto limits = connection_options.validate_limits(); !limits) return limits;
  // Equality passes: with the default minimum of 10 MiB, a budget of 10485760 bytes is accepted
  // and 10485759 is refused.
  if (local_budget_bytes < minimum_local_budget_bytes) {
    return std::unexpected(
        invalid("local_budget_bytes must be at least minimum_local_budget_bytes", kAdjustBudgets));
  }
  if (local_compaction_bytes == 0) {
    return std::unexpected(invalid("local_compaction_bytes must be positive", kRaiseCompaction));
  }
  return {};
}

integrator::RuntimeConnectionOptions runtime_connection_options(const ConnectionOptions& options,
                                                                bool with_remote) {
  integrator::RuntimeConnectionOptions settings;
  // A disabled mode leaves `checkpoint` as the record's own default, and the application's two
  // byte limits are then not passed on at all.
  if (options.checkpoint_mode == CheckpointMode::Automatic) {
    settings.checkpoint =
        integrator::CheckpointSettings{.automatic = true,
                                       .soft_bytes = options.checkpoint_soft_bytes,
                                       .forced_bytes = options.checkpoint_forced_bytes};
  }
  // Both conditions are needed: automatic prefetch is the default option, so a local open arrives
  // here asking for it and still gets none.
  if (with_remote && options.prefetch_mode == PrefetchMode::Automatic) {
    settings.prefetch = prefetch_settings(options);
  }
  return settings;
}

integrator::SessionOptions runtime_options(const OpenOptions& options, bool with_remote) {
  // Goes through the same function as a single connection's settings, so the checkpoint and
  // prefetch rules stay in one place. The busy timeout and the row limit are not among the values
  // copied from it.
  const auto connection = runtime_connection_options(options.connection_options, with_remote);
  integrator::SessionOptions session;
  session.local_budget_bytes = options.local_budget_bytes;
  session.minimum_local_budget_bytes = options.minimum_local_budget_bytes;
  session.local_compaction_bytes = options.local_compaction_bytes;
  session.checkpoint = connection.checkpoint;
  session.prefetch = connection.prefetch;
  // Passed on with or without a remote; the remote flag plays no part in the policy.
  session.sync_policy = options.sync_policy.runtime();
  session.engine_profile = 1;  // the write-ahead-log profile
  session.encryption_key = options.encryption_key;
  // Only a session reading from a remote runs automatic syncs for the hook to hear of.
  if (with_remote) session.observer = sync_hook_observer(options.sync_hook);
  return session;
}

}  // namespace quillmere::application_sdk
