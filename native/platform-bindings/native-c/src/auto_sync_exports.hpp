// A session's automatic sync at the runtime interface: setting its policy, reading its status
// record, and the drive call that runs one automatic-sync cycle on the caller's thread.
//
// The cycle (`run_auto_sync_cycle`) talks to the bucket through the exchange the session was
// opened over and never holds a lock of the session while it does: it takes the slot lock for each
// local step (recording a held publication, preparing, applying, reading the branch status), the
// exchange's lifecycle lock for the publication and for the head read, and the session's lease for
// a pull (resync and rebase apply). The scheduler decides when a cycle is due and what comes after
// it; the drive call starts and finishes a cycle under the automatic-sync state lock only.
//
// Failures inside a cycle are data: they become the completion handed to the scheduler and reach
// the host through the status record. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auto_sync.hpp"
#include "auto_sync_outcome.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "runtime_records.hpp"

namespace quillmere {

// What one cycle ended with.
struct AutoSyncCycleOutcome {
  // Filled only by a pull: the rebase's replayed transactions, then the transaction IDs of the
  // transactions it quarantined, in its order.
  std::vector<std::string> first_details;
  std::vector<std::string> second_details;
  AutoSyncCompletion completion;
  // The revision the cycle ended on.
  std::optional<Digest> revision;

  // The record the status reports for it.
  LastAutoSyncOutcome last() const;
};

// The body of one cycle on the session named by `token`; its errors are the cycle's failures,
// for `classify_failed_attempt`. The caller runs it under exception capture.
Result<AutoSyncCycleOutcome> run_auto_sync_cycle(std::uint64_t token);

// The 304-byte status record of a scheduler snapshot and a last outcome, with the library-owned
// buffers it names (last error, conflict message, "BRA1" pull details). ContractViolation
// "{field}: {message}" for a conflict revision that is not a digest; an allocation's failure.
// On a failure every buffer allocated here is discarded.
Result<AutoSyncStatusV1> abi_auto_sync_status(const AutoSyncStatus& status,
                                              const LastAutoSyncOutcome& outcome);

// The "BRA1" pull details: the magic, then each list as a big-endian u64 count followed by each
// text as a big-endian u64 length and its bytes.
std::vector<std::uint8_t> encode_pull_details(const std::vector<std::string>& first,
                                              const std::vector<std::string>& second);

// Test hook: runs at the start of every cycle body, on the driving thread; none by default.
void set_auto_sync_cycle_probe_for_testing(void (*probe)());

}  // namespace quillmere
