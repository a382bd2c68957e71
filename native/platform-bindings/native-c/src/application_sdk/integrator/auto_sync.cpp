/*
 * Translates sync settings and status between the SDK's own types and the fixed records exchanged
 * with the runtime. A status starts as the blank record from `fresh_auto_sync_status`. Once
 * filled, it goes to `decode_auto_sync_status`, which takes its buffers and passes their bytes to
 * `decode_auto_sync_fields`. That function cross-checks the record, using `decode_pull_details`
 * for a pull and `SyncPolicy::validate` for the reported timers. The first failed check ends
 * decoding with an error, so a caller gets a complete status or none.
 */
#include "application_sdk/integrator/auto_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "application_sdk/integrator/buffer_readers.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

// Indexed by the numeric value of `SyncState`, so the order here must follow the enum: `Manual` is
// 0 and `Closed` is 8.
constexpr std::array<std::string_view, 9> kStateNames{
    "Manual", "Unbound", "Scheduled", "Synchronizing", "Idle",
    "Backoff", "Conflict", "Failed", "Closed",
};

// Copies by length, so zero bytes inside the text are kept and the result does not depend on the
// source buffer.
std::string text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The index is not range-checked, so `state` must be one of the nine enumerators. Decoded states
// meet this because the wire value is checked first.
std::string_view sync_state_name(SyncState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

// Reports only the first rule broken and returns a copy of the policy when all hold. With the
// active interval at 200 and the idle one at 100, both pass the range loop and the idle comparison
// then refuses them.
Expected<SyncPolicy> SyncPolicy::validate() const {
  const std::array<std::pair<std::uint64_t, std::string_view>, 5> timers{{
      {outbound_debounce_ms, "outbound debounce"},
      {active_pull_interval_ms, "active pull interval"},
      {idle_pull_interval_ms, "idle pull interval"},
      {retry_initial_ms, "initial retry interval"},
      {retry_max_ms, "maximum retry interval"},
  }};
  for (const auto& [value, name] : timers) {
    // Both ends are accepted: 1 and 86400000 pass, 0 and 86400001 do not. The message spells the
    // limit out, so it has to change along with `kMaximumSyncIntervalMs`.
    if (value < 1 || value > kMaximumSyncIntervalMs) {
      return refuse(fmt::format("sync {} must be between 1 and 86400000 milliseconds", name));
    }
  }
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return refuse("sync idle pull interval must be at least the active pull interval");
  }
  if (retry_max_ms < retry_initial_ms) {
    return refuse("sync maximum retry interval must be at least the initial retry interval");
  }
  return *this;
}

// Does not validate; a caller that needs checked timers runs `validate` first. Fields not assigned
// here stay zero from the initializer.
QuillmereRuntimeSyncPolicyV1 SyncPolicy::record() const {
  QuillmereRuntimeSyncPolicyV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  // The decoder reverses this mapping with `mode == 2`, so the two places must agree.
  record.mode = manual ? 2 : 1;
  record.outbound_debounce_ms = outbound_debounce_ms;
  record.active_pull_interval_ms = active_pull_interval_ms;
  record.idle_pull_interval_ms = idle_pull_interval_ms;
  record.initial_retry_interval_ms = retry_initial_ms;
  record.maximum_retry_interval_ms = retry_max_ms;
  return record;
}

QuillmereRuntimeAutoSyncStatusV1 fresh_auto_sync_status() {
  QuillmereRuntimeAutoSyncStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  return record;
}

// The shortest accepted input is 20 bytes: the 4-byte magic and two 8-byte counts of zero. An
// empty buffer is therefore an error, not a pair of empty lists.
Expected<PullDetails> decode_pull_details(std::span<const std::uint8_t> bytes) {
  // Must come before the comparison below, which reads four bytes unconditionally.
  if (bytes.size() < 4) return refuse("encoded rebase details are truncated");
  if (std::memcmp(bytes.data(), "BRA1", 4) != 0) {
    return refuse("encoded pull details have invalid magic");
  }
  DetailReader reader(bytes.subspan(4));
  PullDetails details;
  auto replayed = reader.strings();
  if (!replayed) return std::unexpected(replayed.error());
  auto quarantined = reader.strings();
  if (!quarantined) return std::unexpected(quarantined.error());
  // Both lists must use up the buffer exactly; leftover bytes mean the layout is not the one
  // expected here.
  if (reader.remaining() != 0) return refuse("encoded pull details have trailing bytes");
  details.replayed = std::move(*replayed);
  details.quarantined = std::move(*quarantined);
  return details;
}

Expected<SyncStatus> decode_auto_sync_fields(const QuillmereRuntimeAutoSyncStatusV1& record,
                                             std::span<const std::uint8_t> error_message,
                                             std::span<const std::uint8_t> conflict_reason,
                                             std::span<const std::uint8_t> pull_details) {
  // Presence words must be exactly 0 or 1. The later `== 1` and `== 0` tests rely on this to cover
  // every case.
  const auto flag = [](std::uint32_t word) { return word <= 1; };
  if (!flag(record.due_present) || !flag(record.conflict_revision_present) ||
      !flag(record.last_outcome_revision_present) || record.reserved != 0 ||
      record.reserved2 != 0) {
    return refuse("quillmere Runtime returned invalid automatic-sync status flags");
  }
  if (record.last_outcome_kind > 6) {
    return refuse("quillmere Runtime returned an unknown automatic-sync outcome");
  }
  // An absent revision must be zero-filled. The reverse is not checked: a revision marked present
  // is accepted even when all its bytes are zero.
  if (record.last_outcome_revision_present == 0 && !all_zero(record.last_outcome_revision)) {
    return refuse("quillmere Runtime returned an absent nonzero attempt revision");
  }
  SyncStatus status;
  // Kind 3 is the only outcome that carries details. Here the buffer is required, and its list
  // lengths must equal the record's counts: two replayed and one quarantined need
  // `pull_first_count` 2 and `pull_second_count` 1. Other kinds must have an empty buffer and zero
  // counts.
  if (record.last_outcome_kind == 3) {
    auto details = decode_pull_details(pull_details);
    if (!details) return std::unexpected(details.error());
    if (details->replayed.size() != record.pull_first_count ||
        details->quarantined.size() != record.pull_second_count) {
      return refuse("quillmere Runtime returned pull details that contradict its counts");
    }
    status.replayed_transactions = std::move(details->replayed);
    status.quarantined_transactions = std::move(details->quarantined);
  } else if (!pull_details.empty() || record.pull_first_count != 0 ||
             record.pull_second_count != 0) {
    return refuse("quillmere Runtime returned pull details without a pull");
  }
  if (record.mode != 1 && record.mode != 2) {
    return refuse("quillmere Runtime returned an unknown automatic-sync mode");
  }
  if (record.state < 1 || record.state > 9) {
    return refuse("quillmere Runtime returned an unknown automatic-sync state");
  }
  // Filled by position, so the arguments must stay in the declaration order of `SyncPolicy`. Mode
  // is already known to be 1 or 2, which makes anything but 2 automatic.
  const SyncPolicy reported{record.outbound_debounce_ms, record.active_pull_interval_ms,
                            record.idle_pull_interval_ms, record.initial_retry_interval_ms,
                            record.maximum_retry_interval_ms, record.mode == 2};
  // The reported timers face the same limits as a policy built by the SDK, so a timer of 0 fails
  // the whole status.
  auto policy = reported.validate();
  if (!policy) return std::unexpected(policy.error());
  if (!is_valid_utf8(error_message)) {
    return refuse("quillmere Runtime returned a non-UTF-8 automatic-sync error");
  }
  if (!is_valid_utf8(conflict_reason)) {
    return refuse("quillmere Runtime returned a non-UTF-8 conflict reason");
  }
  // The status code decides whether there is an error. A nonzero code needs a known name but may
  // have an empty message, while a message with code 0 is refused.
  if (record.last_failure_status != 0) {
    const auto name = error_code_name(record.last_failure_status);
    if (!name) return refuse("quillmere Runtime returned an unknown automatic-sync error");
    status.last_error = SyncError{record.last_failure_status, std::string(*name), text(error_message)};
  } else if (!error_message.empty()) {
    return refuse("quillmere Runtime returned an automatic-sync error without an error code");
  }
  if (record.conflict_revision_present == 0 && !all_zero(record.conflict_revision)) {
    return refuse("quillmere Runtime returned an absent nonzero conflict revision");
  }
  // Wire states run from 1 to 9 and the enum from 0 to 8, so 1 becomes `Manual` and 9 becomes
  // `Closed`. The range check above keeps the subtraction from wrapping at 0.
  status.state = static_cast<SyncState>(record.state - 1);
  status.policy = *policy;
  // With the flag at 0, any value in `due_in_ms` is ignored and the optional stays empty.
  if (record.due_present == 1) status.due_in_ms = record.due_in_ms;
  status.last_outcome = record.last_outcome_kind;
  if (record.last_outcome_revision_present == 1) {
    status.attempt_revision = digest(record.last_outcome_revision);
  }
  if (record.conflict_revision_present == 1) {
    status.conflict_revision = digest(record.conflict_revision);
  }
  // An empty reason leaves the optional unset, so callers never see a reason that is present but
  // blank.
  if (!conflict_reason.empty()) status.conflict_reason = text(conflict_reason);
  // Matched by position to the order documented on `SyncStatus::counters`; a swap here would still
  // compile.
  status.counters = {record.cycles_started,    record.completions_kind0,
                     record.completions_kind1, record.completions_kind2,
                     record.conflicts_observed, record.retryable_failures,
                     record.terminal_failures};
  status.consecutive_failures = record.consecutive_failures;
  return status;
}

Expected<SyncStatus> decode_auto_sync_status(const QuillmereRuntimeAutoSyncStatusV1& record) {
  // Every buffer is taken before the first failure returns, so none is left unreleased.
  auto error_message = take_buffer(record.last_failure_message);
  auto conflict_reason = take_buffer(record.conflict_detail);
  auto pull_details = take_buffer(record.pull_details);
  // If several buffers fail, the error reported is the first in this order. The decoded status
  // copies what it needs, so it stays valid after these local buffers are gone.
  if (!error_message) return std::unexpected(error_message.error());
  if (!conflict_reason) return std::unexpected(conflict_reason.error());
  if (!pull_details) return std::unexpected(pull_details.error());
  return decode_auto_sync_fields(record, *error_message, *conflict_reason, *pull_details);
}

}  // namespace quillmere::application_sdk::integrator
