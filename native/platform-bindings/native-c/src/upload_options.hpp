// The upload options record of the exchange calls that publish, turned into the engine's
// `UploadOptions`: a fixed, adaptive or host concurrency policy with the two upload caps.
//
// The parser runs on the caller's thread before anything is exchanged, reads the host's record
// once, never writes it and keeps nothing of it. Every refusal is a ContractViolation.
#pragma once

#include <optional>

#include "error.hpp"
#include "runtime_records.hpp"
#include "uploads.hpp"

namespace quillmere {

// A null record gives none: the exchange publishes with its own writer. Otherwise size, version,
// then by policy_kind: 1 fixed (flags, adaptive words and policy all 0), 2 adaptive (flags
// within bit 0, fixed_limit and policy 0, no starting limit without its flag), each built by its
// concurrency policy's own checks; 3 host (flags, fixed_limit and adaptive words all 0), the
// policy table checked and copied; any other kind is invalid. Then the two caps of
// UploadOptions. A policy built before a later failure is released.
Result<std::optional<UploadOptions>> parse_upload_options(const UploadOptionsV1* options);

}  // namespace quillmere
