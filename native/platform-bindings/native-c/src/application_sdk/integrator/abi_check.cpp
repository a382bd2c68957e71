/*
 * Compares the size the SDK gives each runtime record with the size the loaded runtime reports, so
 * that a disagreement about layout stops a client before records are exchanged. A constant table
 * pairs each record's name and SDK size with the runtime export that answers for it. `ensure_abi`
 * walks the table once, keeps the outcome in a process-wide cell and hands it to every later
 * caller. Only sizes are compared, not the order or meaning of fields.
 */
#include "application_sdk/integrator/abi_check.hpp"

#include <cstddef>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "application_sdk/integrator/runtime_exports.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

// The SDK's own size of the analytical records, which the analytical client fills.
constexpr std::uint32_t kDuckDbOptionsSize = 32;
constexpr std::uint32_t kDuckDbQueryMetricsSize = 64;

// `runtime_size` is a pointer to a member of `RuntimeExports`, not a function address: it names
// which export to ask, so the table can be a compile-time constant while the exports themselves
// are looked up at run time.
struct RecordLayout {
  std::string_view name;
  std::uint32_t sdk_size;
  RecordSizeExport RuntimeExports::* runtime_size;
};

// Narrows `sizeof` to the 32-bit type the exports return, so both sides compare without a
// conversion.
template <typename Record>
constexpr std::uint32_t size_of = static_cast<std::uint32_t>(sizeof(Record));

// In the order they are compared.
constexpr RecordLayout kRecords[] = {
    {"OpenOptionsV1", size_of<QuillmereRuntimeOpenOptionsV1>, &RuntimeExports::open_options_size},
    {"AttachmentOptionsV1", size_of<QuillmereRuntimeAttachmentOptionsV1>,
     &RuntimeExports::attachment_options_size},
    {"SparseOptionsV1", size_of<QuillmereRuntimeSparseOptionsV1>,
     &RuntimeExports::sparse_options_size},
    {"PrefetchOptionsV1", size_of<QuillmereRuntimePrefetchOptionsV1>,
     &RuntimeExports::prefetch_options_size},
    {"PrefetchStatusV1", size_of<QuillmereRuntimePrefetchStatusV1>,
     &RuntimeExports::prefetch_status_size},
    {"SessionStatusV1", size_of<QuillmereRuntimeSessionStatusV1>,
     &RuntimeExports::session_status_size},
    {"SyncPolicyV1", size_of<QuillmereRuntimeSyncPolicyV1>, &RuntimeExports::sync_policy_size},
    {"AutoSyncStatusV1", size_of<QuillmereRuntimeAutoSyncStatusV1>,
     &RuntimeExports::auto_sync_status_size},
    {"ErrorV1", size_of<QuillmereRuntimeErrorV1>, &RuntimeExports::error_size},
    {"BranchStatusV1", size_of<QuillmereRuntimeBranchStatusV1>,
     &RuntimeExports::branch_status_size},
    {"CheckpointResultV1", size_of<QuillmereRuntimeCheckpointResultV1>,
     &RuntimeExports::checkpoint_result_size},
    {"CheckpointStatusV1", size_of<QuillmereRuntimeCheckpointStatusV1>,
     &RuntimeExports::checkpoint_status_size},
    {"HostErrorV1", size_of<QuillmereRuntimeHostErrorV1>, &RuntimeExports::host_error_size},
    {"LocalOperationV1", size_of<QuillmereRuntimeLocalOperationV1>,
     &RuntimeExports::local_operation_size},
    {"LocalCounterSnapshotV1", size_of<QuillmereRuntimeLocalCounterSnapshotV1>,
     &RuntimeExports::local_counter_snapshot_size},
    {"LocalAdapterV1", size_of<QuillmereRuntimeLocalAdapterV1>,
     &RuntimeExports::local_adapter_size},
    {"BucketCounterSnapshotV1", size_of<QuillmereRuntimeBucketCounterSnapshotV1>,
     &RuntimeExports::bucket_counter_snapshot_size},
    {"BucketAdapterV1", size_of<QuillmereRuntimeBucketAdapterV1>,
     &RuntimeExports::bucket_adapter_size},
    {"ExchangeOptionsV1", size_of<QuillmereRuntimeExchangeOptionsV1>,
     &RuntimeExports::exchange_options_size},
    {"TransferObservationV1", size_of<QuillmereRuntimeTransferObservationV1>,
     &RuntimeExports::transfer_observation_size},
    {"ConcurrencyPolicyV1", size_of<QuillmereRuntimeConcurrencyPolicyV1>,
     &RuntimeExports::concurrency_policy_size},
    {"UploadOptionsV1", size_of<QuillmereRuntimeUploadOptionsV1>,
     &RuntimeExports::upload_options_size},
    {"KeyRotationOptionsV1", size_of<QuillmereRuntimeKeyRotationOptionsV1>,
     &RuntimeExports::key_rotation_options_size},
    {"KeyRotationReportV1", size_of<QuillmereRuntimeKeyRotationReportV1>,
     &RuntimeExports::key_rotation_report_size},
    {"CollectionReportV1", size_of<QuillmereRuntimeCollectionReportV1>,
     &RuntimeExports::collection_report_size},
    {"ExchangeStatusV1", size_of<QuillmereRuntimeExchangeStatusV1>,
     &RuntimeExports::exchange_status_size},
    {"SyncOutcomeV1", size_of<QuillmereRuntimeSyncOutcomeV1>, &RuntimeExports::sync_outcome_size},
    {"SyncOperationStatusV1", size_of<QuillmereRuntimeSyncOperationStatusV1>,
     &RuntimeExports::sync_operation_status_size},
    {"RebaseResultV1", size_of<QuillmereRuntimeRebaseResultV1>,
     &RuntimeExports::rebase_result_size},
    {"StatementCallV1", size_of<QuillmereRuntimeStatementCallV1>,
     &RuntimeExports::statement_call_size},
    {"DuckDbOptionsV1", kDuckDbOptionsSize, &RuntimeExports::duckdb_options_size},
    {"DuckDbQueryMetricsV1", kDuckDbQueryMetricsSize, &RuntimeExports::duckdb_query_metrics_size},
};
// Adding or removing a row must change this count too, so a record cannot drop out of the check
// unnoticed.
static_assert(std::size(kRecords) == 32);

// Empty means no difference was found. The table's order decides which record is named when
// several differ.
std::optional<Error> compare_layouts() {
  const RuntimeExports& exports = runtime_exports();
  for (const RecordLayout& record : kRecords) {
    const RecordSizeExport runtime_size = exports.*(record.runtime_size);
    // An export the runtime does not provide is null; its record is skipped, not treated as a
    // mismatch, and calling it would crash.
    if (runtime_size == nullptr) continue;
    const std::uint32_t native = runtime_size();
    if (native != record.sdk_size) {
      // With an SDK size of 32 and a runtime answer of 40 for `DuckDbOptionsV1`, the text ends
      // "layout mismatch: sdk 32, native 40".
      return contract(fmt::format("quillmere Runtime {} layout mismatch: sdk {}, native {}",
                                  record.name, record.sdk_size, native));
    }
  }
  return std::nullopt;
}

// The once-cell: filled by the first call, then fixed. Held in an optional so that the test-only
// reset can put a fresh once-flag in place.
struct AbiCell {
  std::once_flag once;
  // Empty both before the check and after one that passed; only `once` tells the two apart, so
  // read it after `call_once`.
  std::optional<Error> failure;
};

// Built in place because a once-flag can be neither copied nor moved. As a function-local static
// it is initialized on first use, thread-safely, even when called from another static's
// constructor.
std::optional<AbiCell>& abi_cell() {
  static std::optional<AbiCell> cell{std::in_place};
  return cell;
}

}  // namespace

Checked ensure_abi() {
  AbiCell& cell = *abi_cell();
  // Concurrent callers wait here until the running check ends, so `failure` is complete when read
  // below. If the check throws, the flag stays unset and the next call runs it again.
  std::call_once(cell.once, [&cell] { cell.failure = compare_layouts(); });
  // Returns a copy, so the stored error stays whole for later callers.
  if (cell.failure) return std::unexpected(*cell.failure);
  return {};
}

// `emplace` destroys the old cell and builds a new one in the same storage, which is why no thread
// may be holding a reference to it.
void reset_abi_check_for_testing() { abi_cell().emplace(); }

}  // namespace quillmere::application_sdk::integrator
