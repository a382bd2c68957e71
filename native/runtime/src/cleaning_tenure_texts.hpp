// The messages of a remote whose head is (or may be) held in a cleaning tenure. Defined once
// because the application SDK recognises them to tell its callers about recovery: retrying alone
// never helps once the collector that holds the tenure is gone.
#pragma once

#include <string_view>

namespace quillmere::cleaning_tenure {

// SyncDeferred: publication, head queries, rebase and resync preparation refuse a cleaning head.
inline constexpr std::string_view kHeadRefused = "remote head is in a cleaning tenure";
// SyncDeferred: key rotation refuses a source whose head is cleaning.
inline constexpr std::string_view kSourceRefused = "source head is in a cleaning tenure";
// SyncDeferred: a scheduled collection came back deferred, most often because of a cleaning head.
inline constexpr std::string_view kMaintenanceDeferred =
    "scheduled retention maintenance was deferred";
// SyncDeferred: the swap into a tenure failed, and the head may hold it nonetheless. The message
// is "{kEntryMayHaveLanded}: {the swap's failure}; {kEntryRecovery}".
inline constexpr std::string_view kEntryMayHaveLanded =
    "cleaning tenure entry may have landed although its head swap failed";
inline constexpr std::string_view kEntryRecovery =
    "if no collector is running anywhere, reopen the head with a recover_abandoned collection";

}  // namespace quillmere::cleaning_tenure
