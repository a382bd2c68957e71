// The option records the SDK fills for the runtime when it opens a session or a connection:
// checkpoint limits ("attachment"), sparse revision pinning and prefetch. Each builder checks its
// settings first and refuses with a client error (status 18) before any runtime call. Plain values
// and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "application_sdk/integrator/runtime_calls.hpp"
#include "quillmere_runtime.h"

namespace quillmere::application_sdk::integrator {

struct CheckpointSettings {
  bool automatic = false;
  // Read only when `automatic` is set.
  std::uint64_t soft_bytes = 0;
  std::uint64_t forced_bytes = 0;
};

struct AdaptiveConcurrencyPolicy {
  std::optional<std::uint32_t> start;
  std::uint32_t minimum = 1;
  std::uint32_t initial = 16;
  std::uint32_t maximum = 128;
  std::uint32_t sample_window = 8;

  // All four values above 0, then minimum ≤ initial ≤ maximum, then a given start within bounds.
  Expected<AdaptiveConcurrencyPolicy> validate() const;
};

struct PrefetchSettings {
  // A fixed limit of concurrent fetches, or a policy that adapts it.
  std::variant<std::uint32_t, AdaptiveConcurrencyPolicy> concurrency = AdaptiveConcurrencyPolicy{};
  // Must be 0 while background prefetch is off.
  std::uint64_t background_target = 0;
  std::uint64_t memory_budget_bytes = 64ULL << 20;
  std::uint32_t max_concurrency = 128;
  std::uint32_t max_pending_pages = 4096;
  std::uint32_t trace_window = 8;
  std::uint32_t trace_statements = 128;
  std::uint32_t trace_pages = 2048;
  bool statement_prefetch = true;
  bool background_prefetch = false;
};

// Refuses automatic checkpoints with a soft limit of 0 or a forced threshold below the soft limit.
Expected<QuillmereRuntimeAttachmentOptionsV1> raw_connection_attachment_options(
    const CheckpointSettings& checkpoint);

Expected<QuillmereRuntimePrefetchOptionsV1> raw_prefetch_options(const PrefetchSettings& prefetch);

// Pins the session at `revision` when one is given; otherwise follows the remote head.
QuillmereRuntimeSparseOptionsV1 raw_sparse_options(
    const std::optional<std::array<std::uint8_t, 32>>& revision);

}  // namespace quillmere::application_sdk::integrator
