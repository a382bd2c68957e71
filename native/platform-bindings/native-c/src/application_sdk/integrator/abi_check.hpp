// The once-per-process check that the SDK's definitions of the runtime records have the sizes the
// runtime reports. Every client call that opens a runtime object (a session, an exchange, an
// analytical engine) begins with `ensure_abi` and, when it fails, returns that failure without
// calling the runtime.
#pragma once

#include "application_sdk/integrator/runtime_calls.hpp"

namespace quillmere::application_sdk::integrator {

// Compares the records in a fixed order and stops at the first that differs, on the first call of
// the process; every later call answers the stored outcome without a runtime call. A mismatch is
// "quillmere Runtime {record} layout mismatch: sdk {ours}, native {theirs}" (status 18). Any
// thread; concurrent first calls run the check once and all see its outcome.
Checked ensure_abi();

// Test-only: empties the stored outcome so that the next call checks again. Only while no other
// thread is inside `ensure_abi`.
void reset_abi_check_for_testing();

}  // namespace quillmere::application_sdk::integrator
