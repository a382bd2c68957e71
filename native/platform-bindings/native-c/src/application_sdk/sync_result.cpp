/*
 * Builds each kind of `SyncResult` through its own factory, and the error for a sync that lacks
 * its revision. A factory starts from a default result and sets only the fields its kind uses, so
 * the rest keep their defaults.
 */
#include "application_sdk/sync_result.hpp"

#include <utility>

namespace quillmere::application_sdk {

SyncResult SyncResult::up_to_date(std::optional<std::array<std::uint8_t, 32>> base) {
  SyncResult result;
  result.kind = SyncResultKind::UpToDate;
  result.revision = base;
  return result;
}

SyncResult SyncResult::published(const std::array<std::uint8_t, 32>& revision) {
  SyncResult result;
  result.kind = SyncResultKind::Published;
  result.revision = revision;
  return result;
}

// The lists are taken by value and moved on, so a caller that passes temporaries or moves its own
// lists pays for no copy.
SyncResult SyncResult::pulled(std::vector<std::string> replayed,
                              std::vector<std::string> quarantined,
                              const std::array<std::uint8_t, 32>& base) {
  SyncResult result;
  result.kind = SyncResultKind::Pulled;
  result.revision = base;
  result.replayed_transactions = std::move(replayed);
  result.quarantined_transactions = std::move(quarantined);
  return result;
}

SyncResult SyncResult::conflict(std::string reason,
                                std::optional<std::array<std::uint8_t, 32>> remote_head) {
  SyncResult result;
  result.kind = SyncResultKind::Conflict;
  result.revision = remote_head;
  result.message = std::move(reason);
  return result;
}

SyncResult SyncResult::failed(QuillmereError error) {
  SyncResult result;
  result.kind = SyncResultKind::Failed;
  // `revision` and `message` stay empty for this kind; the account of the failure is inside
  // `error`.
  result.error = std::move(error);
  return result;
}

QuillmereError omitted_revision(std::string_view message) {
  return sdk_error(std::string(message), code::kInvalidState, kReportRuntimeFailure,
                   ErrorCategory::ChangeRequired);
}

}  // namespace quillmere::application_sdk
