// The bridge from the automatic-sync driver to the application's sync hook: each status the
// driver reports after a cycle becomes at most one `SyncResult`. The observer it makes runs on
// the driver's worker thread, inside the cycle, so a pause of automatic sync waits for the hook to
// return. Pure functions apart from calling the hook.
//
// A hook must not sync, resolve, close or change the policy of the database it reports on: a
// pause from the driver's own thread is refused ("recursive Runtime Interface entry is refused"),
// and while another thread's sync holds the database's operation lock waiting for the hook, the
// hook's own call would wait for that lock for ever. Work the hook wants done belongs on another
// thread that it signals.
#pragma once

#include <memory>
#include <optional>

#include "application_sdk/integrator/auto_sync.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/options.hpp"
#include "application_sdk/sync_result.hpp"

namespace quillmere::application_sdk {

// The result a status reports, by its last outcome kind; none for kinds 0 and 6 (nothing to
// report). A failed cycle is translated by its runtime status alone.
std::optional<SyncResult> sync_result_from_status(const integrator::SyncStatus& status);

// An observer that hands each reported result to `hook`; none for an empty hook. The observer
// keeps the hook alive as long as the session's driver holds the observer.
integrator::AutoSyncObserver sync_hook_observer(std::shared_ptr<SyncHook> hook);

}  // namespace quillmere::application_sdk
