// The prefetch options record of a sparse session's connections, turned into the engine's
// `PrefetchOptions`.
//
// The parser runs on the caller's thread before anything is started, reads the host's record
// once, never writes it and keeps nothing of it. `PrefetchOptions` owns boxed policies and is not
// copied: a caller that needs the settings again keeps the 80 host bytes and parses them again.
#pragma once

#include "error.hpp"
#include "prefetch.hpp"
#include "runtime_records.hpp"

namespace quillmere::prefetch_options {

// In this order, every refusal a ContractViolation: size, version, unknown flags, reserved word;
// the statement policy (flag bit 0) or its absence; the background policy (flag bit 1) or its
// absence; the concurrency policy by `policy_kind`; then the memory budget, concurrency and
// pending-page bounds of PrefetchOptions. Policies built before a failure are released.
Result<PrefetchOptions> parse_prefetch_options(const PrefetchOptionsV1* options);

}  // namespace quillmere::prefetch_options
