// What an application learns from synchronising a database: the `SyncResult` of an explicit or an
// automatic sync, and the `ConflictResolution` of a rebase after a conflict. Plain values; the C
// interface turns them into its records, moving the lists into string lists. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application_sdk/quillmere_error.hpp"

namespace quillmere::application_sdk {

// The numbers are the `kind` of the C record.
enum class SyncResultKind : std::uint32_t {
  UpToDate = 1,
  Published = 2,
  Pulled = 3,
  Conflict = 4,
  // Only an automatic sync reports a failure as a result; an explicit sync fails instead.
  Failed = 5,
};

struct SyncResult {
  SyncResultKind kind = SyncResultKind::UpToDate;
  // Up to date: the base, when the branch has one. Published: the revision written. Pulled: the
  // new base. Conflict: the remote head the conflict observed, when it saw one. Failed: none.
  std::optional<std::array<std::uint8_t, 32>> revision;
  // In the runtime's order. Pulled only: local transactions replayed onto the new base. Any
  // kind: those that could not be replayed and were quarantined, each named at least once by
  // some result, the first after its replay (a replay a crash interrupted included).
  std::vector<std::string> replayed_transactions;
  std::vector<std::string> quarantined_transactions;
  // Conflict only: the runtime's reason, possibly empty.
  std::string message;
  // Failed only.
  std::optional<QuillmereError> error;

  static SyncResult up_to_date(std::optional<std::array<std::uint8_t, 32>> base);
  static SyncResult published(const std::array<std::uint8_t, 32>& revision);
  static SyncResult pulled(std::vector<std::string> replayed, std::vector<std::string> quarantined,
                           const std::array<std::uint8_t, 32>& base);
  static SyncResult conflict(std::string reason,
                             std::optional<std::array<std::uint8_t, 32>> remote_head);
  static SyncResult failed(QuillmereError error);

  bool operator==(const SyncResult&) const = default;
};

// The outcome of moving a database onto the remote's state after a conflict; every list in the
// order the runtime reported it.
struct ConflictResolution {
  // Local transactions the remote history already held; dropped without replay.
  std::vector<std::string> matched_transactions;
  std::vector<std::string> replayed_transactions;
  std::vector<std::string> quarantined_transactions;
  // Still waiting for replay, as the runtime left them.
  std::vector<std::string> remaining_transactions;
  std::array<std::uint8_t, 32> revision{};

  bool operator==(const ConflictResolution&) const = default;
};

// A publication the runtime reported without the revision it wrote, or a pull without its base.
inline constexpr std::string_view kPublishedWithoutRevision =
    "published synchronization omitted its revision";
inline constexpr std::string_view kPulledWithoutRevision =
    "pulled synchronization omitted its revision";
inline constexpr std::string_view kReportRuntimeFailure = "Report this runtime failure.";

// `invalid_state`, category 0, with the remedy above.
QuillmereError omitted_revision(std::string_view message);

}  // namespace quillmere::application_sdk
