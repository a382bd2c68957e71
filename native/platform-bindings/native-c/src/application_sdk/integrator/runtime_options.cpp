/*
 * Turns checkpoint, prefetch and sparse settings into the fixed-layout records that the session
 * code passes to the runtime. Each builder starts from a zeroed record and stamps its size and
 * version 1, so the fields of a feature that is switched off go out as 0. Bad settings come back
 * as an error in place of a record. Nothing here keeps state or calls the runtime.
 */
#include "application_sdk/integrator/runtime_options.hpp"

#include <cstring>

namespace quillmere::application_sdk::integrator {

Expected<AdaptiveConcurrencyPolicy> AdaptiveConcurrencyPolicy::validate() const {
  if (minimum == 0 || initial == 0 || maximum == 0 || sample_window == 0) {
    return refuse("adaptive concurrency settings must be positive");
  }
  if (minimum > initial || initial > maximum) {
    return refuse("adaptive concurrency bounds are not ordered");
  }
  // Both ends are allowed: with the default bounds of 1 and 128, a start of 128 passes and 200 is
  // refused.
  if (start && (*start < minimum || *start > maximum)) {
    return refuse("adaptive concurrency starting limit is outside bounds");
  }
  return *this;
}

Expected<QuillmereRuntimeAttachmentOptionsV1> raw_connection_attachment_options(
    const CheckpointSettings& checkpoint) {
  if (checkpoint.automatic) {
    if (checkpoint.soft_bytes == 0) return refuse("checkpoint soft limit must be positive");
    if (checkpoint.forced_bytes < checkpoint.soft_bytes) {
      return refuse("forced checkpoint threshold must not be below the soft limit");
    }
  }
  QuillmereRuntimeAttachmentOptionsV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  record.wal_validation = 1;
  // Limits given while automatic checkpoints are off are dropped, not refused: the record then
  // carries flag 0 and two zeros, whatever the settings hold.
  record.flags = checkpoint.automatic ? 1 : 0;
  record.checkpoint_soft_limit = checkpoint.automatic ? checkpoint.soft_bytes : 0;
  record.checkpoint_forced_threshold = checkpoint.automatic ? checkpoint.forced_bytes : 0;
  return record;
}

Expected<QuillmereRuntimePrefetchOptionsV1> raw_prefetch_options(const PrefetchSettings& prefetch) {
  if (!prefetch.background_prefetch && prefetch.background_target != 0) {
    return refuse("disabled background prefetch has a nonzero target");
  }
  QuillmereRuntimePrefetchOptionsV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  if (const auto* fixed = std::get_if<std::uint32_t>(&prefetch.concurrency)) {
    if (*fixed == 0) return refuse("fixed concurrency limit must be positive");
    record.policy_kind = 1;
    record.fixed_limit = *fixed;
  } else {
    auto adaptive = std::get<AdaptiveConcurrencyPolicy>(prefetch.concurrency).validate();
    if (!adaptive) return std::unexpected(adaptive.error());
    record.policy_kind = 2;
    record.adaptive_minimum = adaptive->minimum;
    record.adaptive_initial = adaptive->initial;
    record.adaptive_maximum = adaptive->maximum;
    record.adaptive_window = adaptive->sample_window;
    if (adaptive->start) {
      // The flags are separate bits joined with or: 1 for statement prefetch, 2 for background
      // prefetch, 4 for a starting limit. The default settings give 1, all three together give 7.
      // This bit tells the runtime that a start was given.
      record.flags |= 4;
      record.adaptive_starting_limit = *adaptive->start;
    }
  }
  if (prefetch.statement_prefetch) {
    record.flags |= 1;
    record.statement_window = prefetch.trace_window;
    record.statement_history = prefetch.trace_statements;
    record.trace_page_limit = prefetch.trace_pages;
  }
  if (prefetch.background_prefetch) record.flags |= 2;
  record.background_target = prefetch.background_target;
  record.memory_budget_bytes = prefetch.memory_budget_bytes;
  record.concurrency = prefetch.max_concurrency;
  record.pending_page_maximum = prefetch.max_pending_pages;
  return record;
}

QuillmereRuntimeSparseOptionsV1 raw_sparse_options(
    const std::optional<std::array<std::uint8_t, 32>>& revision) {
  QuillmereRuntimeSparseOptionsV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  if (revision) {
    record.flags = 1;
    std::memcpy(record.revision, revision->data(), revision->size());
  }
  return record;
}

}  // namespace quillmere::application_sdk::integrator
