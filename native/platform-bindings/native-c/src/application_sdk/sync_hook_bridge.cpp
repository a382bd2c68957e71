/*
 * Turns the automatic-sync driver's statuses into `SyncResult` values and passes them to the
 * application's hook. `sync_hook_observer` wraps the hook in a function for the driver; on each
 * call that function converts the status with `sync_result_from_status` and calls the hook only
 * when a result comes out.
 */
#include "application_sdk/sync_hook_bridge.hpp"

#include <functional>
#include <utility>

namespace quillmere::application_sdk {

std::optional<SyncResult> sync_result_from_status(const integrator::SyncStatus& status) {
  switch (status.last_outcome) {
    case 1:
      return SyncResult::up_to_date(status.attempt_revision);
    case 2:
      // `published` needs a revision, so a status without one becomes a failed result instead of
      // an empty optional being read.
      if (!status.attempt_revision) {
        return SyncResult::failed(omitted_revision(kPublishedWithoutRevision));
      }
      return SyncResult::published(*status.attempt_revision);
    case 3:
      if (!status.attempt_revision) {
        return SyncResult::failed(omitted_revision(kPulledWithoutRevision));
      }
      return SyncResult::pulled(status.replayed_transactions, status.quarantined_transactions,
                                *status.attempt_revision);
    case 4:
      return SyncResult::conflict(status.conflict_reason.value_or(std::string()),
                                  status.conflict_revision);
    case 5: {
      std::optional<std::uint32_t> failure_status;
      std::string message;
      // Without `last_error` the translation gets no code and an empty message, and the result is
      // still a failure.
      if (status.last_error) {
        failure_status = status.last_error->code;
        message = status.last_error->message;
      }
      return SyncResult::failed(translate_status(failure_status, std::move(message)));
    }
    default:  // 0 (no cycle yet) and 6 (deferred)
      return std::nullopt;
  }
}

integrator::AutoSyncObserver sync_hook_observer(std::shared_ptr<SyncHook> hook) {
  // Checked once here, so the lambda can call the hook without testing it.
  if (!hook || !*hook) return nullptr;
  return std::make_shared<std::function<void(const integrator::SyncStatus&)>>(
      [hook = std::move(hook)](const integrator::SyncStatus& status) {
        if (auto result = sync_result_from_status(status)) (*hook)(*result);
      });
}

}  // namespace quillmere::application_sdk
