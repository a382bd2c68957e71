// The size and init calls of every runtime record. Sizes are the C sizes, which the record
// layouts pin; init writes the whole record (header, the defaults hosts start from, zero
// elsewhere) without reading it first. None of them can fail, and a null record is ignored.
#include "checkpoint.hpp"
#include "quillmere_runtime.h"
#include "record_steps.hpp"
#include "runtime_records.hpp"

namespace quillmere {
namespace {

// The engine profile word of the write-ahead-log profile, the default of every record with one.
constexpr std::uint32_t kWalProfileCode = 2;

// `Record` is deduced from the export's pointer type, so the size word written is that type's own.
// It serves the records whose blank form is also their starting form; records with defaults call
// write_blank_record themselves and then set fields.
template <typename Record>
void init_blank(Record* record) noexcept {
  // write_blank_record hands the pointer straight to memset, so the null test has to come first.
  if (record != nullptr) write_blank_record(record);
}

}  // namespace

// In the namespace for its names; C linkage keeps each export the function the header declares.
extern "C" {
// The same value that write_blank_record stores in the size word and copy_option_record compares
// with, so a host that allocates by it agrees with the later check.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_open_options_size_v1(void) {
  return kRecordSize<OpenOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_open_options_init_v1(OpenOptionsV1* options) {
  if (options == nullptr) return;
  // Has to come before the assignments: it zeroes the record, so a default set earlier would be
  // lost, as is any field a host filled before calling init.
  write_blank_record(options);
  // The byte defaults are related: the minimum lies far below the budget, and the compaction
  // figure is a quarter of it (4 × 268'435'456 = 1'073'741'824).
  options->local_budget_bytes = 1'073'741'824;       // 1 GiB
  options->minimum_local_budget_bytes = 10'485'760;  // 10 MiB
  options->quarantine_record_limit = 100;
  options->local_compaction_bytes = 268'435'456;     // 256 MiB
  // A blank record holds 0 here, which engine_profile_from_code maps to no profile; 2 gives
  // WalExclusiveV1.
  options->engine_profile = kWalProfileCode;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_attachment_options_size_v1(void) {
  return kRecordSize<AttachmentOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_attachment_options_init_v1(
    AttachmentOptionsV1* options) {
  if (options == nullptr) return;
  write_blank_record(options);
  options->wal_validation = 1;  // checksums not verified
  options->flags = 1;           // the limits are present
  // Both limits come from CheckpointOptions and not from literals, so a rebuild after a change to
  // the engine's defaults changes what hosts start from.
  options->checkpoint_soft_limit = CheckpointOptions::kDefaultSoftLimit;
  options->checkpoint_forced_threshold = CheckpointOptions::kDefaultForcedThreshold;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sparse_options_size_v1(void) {
  return kRecordSize<SparseOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_sparse_options_init_v1(SparseOptionsV1* options) {
  init_blank(options);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_prefetch_options_size_v1(void) {
  return kRecordSize<PrefetchOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_prefetch_options_init_v1(PrefetchOptionsV1* options) {
  if (options == nullptr) return;
  write_blank_record(options);
  options->policy_kind = 2;                   // adaptive
  // 7 is 1 + 2 + 4: bit 0 for the statement policy, bit 1 for the background policy, bit 2 for the
  // starting limit. Without bit 0 or bit 1 the parser takes the matching policy as absent, so a
  // bit and its policy's fields belong together.
  options->flags = 7;                         // statement and background prefetch, starting limit
  options->memory_budget_bytes = 67'108'864;  // 64 MiB
  options->concurrency = 128;
  options->pending_page_maximum = 4096;
  // The adaptive defaults fit one another: 1 <= 16 <= 128, the starting limit equals the initial
  // 16, and the maximum equals `concurrency`. Changing one means looking at the others.
  options->adaptive_minimum = 1;
  options->adaptive_initial = 16;
  options->adaptive_maximum = 128;
  options->adaptive_window = 8;
  options->adaptive_starting_limit = 16;
  options->statement_window = 8;
  options->statement_history = 128;
  options->trace_page_limit = 2048;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_status_size_v1(void) {
  return kRecordSize<SessionStatusV1>;
}
// A status record starts as a valid header followed by zeros, so reading it before a call has
// filled it gives zeros and not stray memory.
QUILLMERE_RUNTIME_API void quillmere_runtime_session_status_init_v1(SessionStatusV1* status) {
  init_blank(status);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_statement_call_size_v1(void) {
  return kRecordSize<StatementCallV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_statement_call_init_v1(StatementCallV1* call) {
  init_blank(call);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_checkpoint_result_size_v1(void) {
  return kRecordSize<CheckpointResultV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_checkpoint_result_init_v1(CheckpointResultV1* result) {
  init_blank(result);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_checkpoint_status_size_v1(void) {
  return kRecordSize<CheckpointStatusV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_checkpoint_status_init_v1(CheckpointStatusV1* status) {
  init_blank(status);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_prefetch_status_size_v1(void) {
  return kRecordSize<PrefetchStatusV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_prefetch_status_init_v1(PrefetchStatusV1* status) {
  init_blank(status);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_host_error_size_v1(void) {
  return kRecordSize<HostErrorV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_host_error_init_v1(HostErrorV1* error) {
  init_blank(error);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_bucket_adapter_size_v1(void) {
  return kRecordSize<BucketAdapterV1>;
}
// Meant to run before the host fills in the adapter: a later call overwrites every field, and
// releases nothing that a pointer in the record refers to.
QUILLMERE_RUNTIME_API void quillmere_runtime_bucket_adapter_init_v1(BucketAdapterV1* adapter) {
  init_blank(adapter);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_bucket_counter_snapshot_size_v1(void) {
  return kRecordSize<BucketCounterSnapshotV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_bucket_counter_snapshot_init_v1(
    BucketCounterSnapshotV1* snapshot) {
  init_blank(snapshot);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_local_adapter_size_v1(void) {
  return kRecordSize<LocalAdapterV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_local_adapter_init_v1(LocalAdapterV1* adapter) {
  init_blank(adapter);
}

// The library fills local operations itself; they have no init call.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_local_operation_size_v1(void) {
  return kRecordSize<LocalOperationV1>;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_local_counter_snapshot_size_v1(void) {
  return kRecordSize<LocalCounterSnapshotV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_local_counter_snapshot_init_v1(
    LocalCounterSnapshotV1* snapshot) {
  init_blank(snapshot);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_concurrency_policy_size_v1(void) {
  return kRecordSize<ConcurrencyPolicyV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_concurrency_policy_init_v1(
    ConcurrencyPolicyV1* policy) {
  init_blank(policy);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_transfer_observation_size_v1(void) {
  return kRecordSize<TransferObservationV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_transfer_observation_init_v1(
    TransferObservationV1* observation) {
  init_blank(observation);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_options_size_v1(void) {
  return kRecordSize<ExchangeOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_exchange_options_init_v1(ExchangeOptionsV1* options) {
  if (options == nullptr) return;
  write_blank_record(options);
  // The blank record leaves both words at 0, so each needs its own starting value; key rotation
  // options start from the same 16 and 16.
  options->read_concurrency = 16;
  options->write_concurrency = 16;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_upload_options_size_v1(void) {
  return kRecordSize<UploadOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_upload_options_init_v1(UploadOptionsV1* options) {
  if (options == nullptr) return;
  write_blank_record(options);
  // The fixed policy goes with `fixed_limit`, whose 16 lies within the concurrency maximum of 128.
  // No other policy kind gets defaults here, so a host that picks one supplies its settings
  // itself.
  options->policy_kind = 1;  // fixed
  options->upload_concurrency_maximum = 128;
  options->pending_object_maximum = 128;
  options->fixed_limit = 16;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_policy_size_v1(void) {
  return kRecordSize<SyncPolicyV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_sync_policy_init_v1(SyncPolicyV1* policy) {
  if (policy == nullptr) return;
  write_blank_record(policy);
  policy->mode = 1;  // automatic
  // All intervals are in milliseconds. The debounce of 30 is shorter than the active pull interval
  // of 200, itself a fifth of the idle one; the retry interval starts at 250, below its maximum of
  // 30'000.
  policy->outbound_debounce_ms = 30;
  policy->active_pull_interval_ms = 200;
  policy->idle_pull_interval_ms = 1000;
  policy->initial_retry_interval_ms = 250;
  policy->maximum_retry_interval_ms = 30'000;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_operation_status_size_v1(void) {
  return kRecordSize<SyncOperationStatusV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_sync_operation_status_init_v1(
    SyncOperationStatusV1* status) {
  init_blank(status);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_sync_outcome_size_v1(void) {
  return kRecordSize<SyncOutcomeV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_sync_outcome_init_v1(SyncOutcomeV1* outcome) {
  init_blank(outcome);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_auto_sync_status_size_v1(void) {
  return kRecordSize<AutoSyncStatusV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_auto_sync_status_init_v1(AutoSyncStatusV1* status) {
  init_blank(status);
}

// The number a host passes as `status_size` to the branch status call; prepare_output refuses any
// other.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_branch_status_size_v1(void) {
  return kRecordSize<BranchStatusV1>;
}
// fill_branch_status relies on these zeros: without a base revision, frozen prefix or rebase phase
// it leaves the matching word at 0. It writes 1 or 2 as the engine profile, so a profile of 0
// marks a record not yet filled.
QUILLMERE_RUNTIME_API void quillmere_runtime_branch_status_init_v1(BranchStatusV1* status) {
  init_blank(status);
}

// The `result_size` that apply_rebase requires. It is checked before the token is looked up, so a
// wrong size is refused while the branch has not moved.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_rebase_result_size_v1(void) {
  return kRecordSize<RebaseResultV1>;
}
// apply_rebase does not depend on this call: prepare_output checks the pointer and the size
// argument, then writes the same blank record itself.
QUILLMERE_RUNTIME_API void quillmere_runtime_rebase_result_init_v1(RebaseResultV1* result) {
  init_blank(result);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_collection_report_size_v1(void) {
  return kRecordSize<CollectionReportV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_collection_report_init_v1(CollectionReportV1* report) {
  init_blank(report);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_exchange_status_size_v1(void) {
  return kRecordSize<ExchangeStatusV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_exchange_status_init_v1(ExchangeStatusV1* status) {
  init_blank(status);
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_key_rotation_options_size_v1(void) {
  return kRecordSize<KeyRotationOptionsV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_key_rotation_options_init_v1(
    KeyRotationOptionsV1* options) {
  if (options == nullptr) return;
  // Apart from the header, only the profile and the two concurrency words below get a nonzero
  // value; the host sets the rest after this call.
  write_blank_record(options);
  options->engine_profile = kWalProfileCode;
  options->read_concurrency = 16;
  options->write_concurrency = 16;
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_key_rotation_report_size_v1(void) {
  return kRecordSize<KeyRotationReportV1>;
}
QUILLMERE_RUNTIME_API void quillmere_runtime_key_rotation_report_init_v1(
    KeyRotationReportV1* report) {
  init_blank(report);
}

}  // extern "C"

}  // namespace quillmere
