// The automatic-sync policy record of a session, turned into the engine's `SyncPolicy`.
//
// The parser runs on the caller's thread before the session's scheduler is touched, reads the
// host's record once, never writes it and keeps nothing of it. Every refusal is a
// ContractViolation.
#pragma once

#include "auto_sync.hpp"
#include "error.hpp"
#include "runtime_records.hpp"

namespace quillmere {

// Null ("sync policy is null"), size, version, reserved word; mode 1 automatic or 2 manual
// (paused); then the five intervals by SyncPolicy::configured's own checks.
Result<SyncPolicy> parse_sync_policy(const SyncPolicyV1* policy);

}  // namespace quillmere
