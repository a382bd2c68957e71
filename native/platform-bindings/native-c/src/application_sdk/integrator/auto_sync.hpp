// A session's automatic-sync policy as the SDK sends it, and the automatic-sync status the runtime
// reports back, decoded and checked ("BRA1" pull details included). Plain values and pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application_sdk/integrator/runtime_calls.hpp"
#include "quillmere_runtime.h"

namespace quillmere::application_sdk::integrator {

inline constexpr std::uint64_t kMaximumSyncIntervalMs = 86'400'000;

struct SyncPolicy {
  std::uint64_t outbound_debounce_ms = 30;
  std::uint64_t active_pull_interval_ms = 200;
  std::uint64_t idle_pull_interval_ms = 1000;
  std::uint64_t retry_initial_ms = 250;
  std::uint64_t retry_max_ms = 30'000;
  // Automatic synchronization off; the timers are still carried and checked.
  bool manual = false;

  // Each timer within 1 ..= 86,400,000 ms in field order, then idle ≥ active, then max ≥ initial.
  Expected<SyncPolicy> validate() const;
  // The runtime's 56-byte policy record (mode 1 automatic, 2 manual).
  QuillmereRuntimeSyncPolicyV1 record() const;

  bool operator==(const SyncPolicy&) const = default;
};

// The runtime reports these numbered one higher.
enum class SyncState : std::uint8_t {
  Manual,
  Unbound,
  Scheduled,
  Synchronizing,
  Idle,
  Backoff,
  Conflict,
  Failed,
  Closed,
};
std::string_view sync_state_name(SyncState state);

struct SyncError {
  std::uint32_t code = 0;
  std::string code_name;
  std::string message;

  bool operator==(const SyncError&) const = default;
};

struct SyncStatus {
  SyncState state = SyncState::Manual;
  SyncPolicy policy;
  std::optional<std::uint64_t> due_in_ms;
  // Kind of the last automatic cycle: 1 up to date, 2 published, 3 pulled, 4 conflict, 5 failed;
  // 0 and 6 carry nothing to report.
  std::uint32_t last_outcome = 0;
  std::optional<std::array<std::uint8_t, 32>> attempt_revision;
  std::optional<std::array<std::uint8_t, 32>> conflict_revision;
  std::optional<std::string> conflict_reason;
  std::optional<SyncError> last_error;
  // Cycles started, the three completion kinds, conflicts, retryable and terminal failures.
  std::array<std::uint64_t, 7> counters{};
  std::uint32_t consecutive_failures = 0;
  std::vector<std::string> replayed_transactions;
  std::vector<std::string> quarantined_transactions;

  bool operator==(const SyncStatus&) const = default;
};

// A status record ready for the runtime: size 304, version 1, the rest zero.
QuillmereRuntimeAutoSyncStatusV1 fresh_auto_sync_status();

// Takes (and so releases) the record's three buffers whatever follows, then checks and decodes it.
Expected<SyncStatus> decode_auto_sync_status(const QuillmereRuntimeAutoSyncStatusV1& record);

// The checks and decoding after the buffers were copied out; `error_message`, `conflict_reason`
// and `pull_details` are the bytes of the buffers at +176, +200 and +280.
Expected<SyncStatus> decode_auto_sync_fields(const QuillmereRuntimeAutoSyncStatusV1& record,
                                             std::span<const std::uint8_t> error_message,
                                             std::span<const std::uint8_t> conflict_reason,
                                             std::span<const std::uint8_t> pull_details);

// The "BRA1" pull details: "BRA1", then two string lists (u64 BE count, each a u64 BE length and
// UTF-8 bytes): the transactions replayed, then those quarantined.
struct PullDetails {
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
};
Expected<PullDetails> decode_pull_details(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::application_sdk::integrator
