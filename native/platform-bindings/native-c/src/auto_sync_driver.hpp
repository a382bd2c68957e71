// Automatic-sync drivers: one worker thread per driver that keeps a session's automatic sync going
// without the host calling the drive export itself. The driver is a host of the runtime interface
// like any other: it reaches the session only through the exports (status, drive, buffer
// release), reads the 304-byte status record to learn how long to sleep, and calls the host's
// observer with the record of each new cycle that did not end deferred.
//
// Drivers are known by u64 handles of their own numbering (`NEXT_DRIVER`, from 1) and live in the
// process-wide registry `DRIVERS` until released; a session has at most one. The ten exports are
// declared in quillmere_runtime.h.
//
// Threads. Any thread may call the exports. Lock order: the registry, then a driver's stop lock,
// its control mutex, its worker slot. The registry is held through start (spawn included) and
// through release, only for the lookup elsewhere. The worker holds the control mutex only to wait
// or to change flags, never across a drive call or the observer, so status, wake and resume answer
// while a cycle runs; pause waits for the cycle and its observer to end. Stop holds the stop lock
// while it joins the worker.
//
// Re-entry. Pause and stop of a driver are refused on that driver's own worker thread (from its
// observer), where they would wait for themselves, and inside a host storage callback, whose
// caller may hold the exchange lock the worker's drive call waits for. Release never waits for a
// stop in progress: it would hold the registry while the stop joins a worker whose observer may be
// looking a driver up; it refuses instead ("... must be stopped before release").
//
// A failure of the worker is never returned to a caller: it ends the worker and stays in the
// driver for the status call (`driver_state` 4).
#pragma once

#include <cstdint>
#include <string_view>

#include "error.hpp"
#include "runtime_records.hpp"

namespace quillmere {

// What the worker keeps of a status record to time its next drive call.
struct DriverTiming {
  bool has_delay = false;
  std::uint64_t delay_ms = 0;
  // Changes exactly when a cycle starts; the worker's generation.
  std::uint64_t cycles_started = 0;
  std::uint32_t mode = 0;
  std::uint32_t state_code = 0;

  bool operator==(const DriverTiming&) const = default;
};

// The status record's `state_code` of a closed session, and `mode` of the automatic policy.
inline constexpr std::uint32_t kClosedSessionState = 9;
inline constexpr std::uint32_t kAutomaticMode = 1;

// The error of a runtime export that answered `status` with `record` filled, for the driver's
// `operation` ("automatic-sync drive"). The record's message buffer is checked (a length needs a
// pointer and a token, no length needs neither: "Runtime Interface returned a malformed owned
// buffer" / "... malformed empty buffer"), its token released ("Runtime Interface buffer release
// failed with code {}") and its bytes read as UTF-8 ("Runtime Interface returned a non-UTF-8 error
// message"). The kind follows the status (2 to 20: status - 1; 21, 23, 24, 25: the kind of that
// number; any other: InternalFailure). The message is the record's text; "{operation} failed with
// code {status}" when it is empty; "{operation} failed and its error message was invalid:
// {reason}" when it could not be read.
QuillmereRuntimeError call_error(std::string_view operation, std::uint32_t status,
                                 const ErrorV1& record);

// The timing of a status record the runtime filled. InternalFailure "Runtime Interface returned an
// invalid automatic-sync delay flag" for a `has_delay` other than 0 and 1, "Runtime Interface
// returned an invalid automatic-sync state" for a `state_code` outside 1..9.
Result<DriverTiming> timing_from_status(const AutoSyncStatusV1& record);

// Releases the record's three buffers through the export (token 0 is skipped); every one is tried,
// and the first failure is InternalFailure "Runtime Interface buffer release failed with code {}".
Status release_auto_sync_status(const AutoSyncStatusV1& record);

// Test hook: the next driver handle `NEXT_DRIVER` hands out.
void set_next_driver_handle_for_testing(std::uint64_t next);

}  // namespace quillmere
