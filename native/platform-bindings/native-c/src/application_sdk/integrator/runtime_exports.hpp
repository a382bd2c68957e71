// The runtime exports that the application SDK calls, gathered in one table. The SDK reaches the
// runtime through this table alone and holds no engine object; by default every entry is the
// library's own export. Tests put another table in force to play a runtime that breaks its
// promises (zero handles, stray flags, a length without data, a failing release) and to count
// calls, which is how "no runtime call" is proved.
//
// Any thread may read the table in force. Replacing it is for tests only and must happen while no
// SDK call runs on another thread.
#pragma once

#include <cstdint>

#include "quillmere_runtime.h"

namespace quillmere::application_sdk::integrator {

using BufferReleaseExport = std::uint32_t (*)(std::uint64_t buffer, QuillmereRuntimeErrorV1* error);
using RecordSizeExport = std::uint32_t (*)();

// One entry per runtime export the SDK calls.
struct RuntimeExports {
  BufferReleaseExport buffer_release = nullptr;

  // The _size_v1 call of each record the SDK builds or reads.
  RecordSizeExport open_options_size = nullptr;
  RecordSizeExport attachment_options_size = nullptr;
  RecordSizeExport sparse_options_size = nullptr;
  RecordSizeExport prefetch_options_size = nullptr;
  RecordSizeExport prefetch_status_size = nullptr;
  RecordSizeExport session_status_size = nullptr;
  RecordSizeExport sync_policy_size = nullptr;
  RecordSizeExport auto_sync_status_size = nullptr;
  RecordSizeExport error_size = nullptr;
  RecordSizeExport branch_status_size = nullptr;
  RecordSizeExport checkpoint_result_size = nullptr;
  RecordSizeExport checkpoint_status_size = nullptr;
  RecordSizeExport host_error_size = nullptr;
  RecordSizeExport local_operation_size = nullptr;
  RecordSizeExport local_counter_snapshot_size = nullptr;
  RecordSizeExport local_adapter_size = nullptr;
  RecordSizeExport bucket_counter_snapshot_size = nullptr;
  RecordSizeExport bucket_adapter_size = nullptr;
  RecordSizeExport exchange_options_size = nullptr;
  RecordSizeExport transfer_observation_size = nullptr;
  RecordSizeExport concurrency_policy_size = nullptr;
  RecordSizeExport upload_options_size = nullptr;
  RecordSizeExport key_rotation_options_size = nullptr;
  RecordSizeExport key_rotation_report_size = nullptr;
  RecordSizeExport collection_report_size = nullptr;
  RecordSizeExport exchange_status_size = nullptr;
  RecordSizeExport sync_outcome_size = nullptr;
  RecordSizeExport sync_operation_status_size = nullptr;
  RecordSizeExport rebase_result_size = nullptr;
  RecordSizeExport statement_call_size = nullptr;
  // The analytical records' size calls are not exported by this build yet; while an entry is
  // empty the layout check has nothing to compare for that record.
  RecordSizeExport duckdb_options_size = nullptr;
  RecordSizeExport duckdb_query_metrics_size = nullptr;
};

// Every entry set to the library's own export.
RuntimeExports library_exports();

// The table in force.
const RuntimeExports& runtime_exports();

// Test-only: puts `replacement` in force for the life of this object, then restores the table that
// was in force before. Scopes nest; each must end before the one it replaced.
class ScopedRuntimeExports {
 public:
  explicit ScopedRuntimeExports(const RuntimeExports& replacement);
  ~ScopedRuntimeExports();
  ScopedRuntimeExports(const ScopedRuntimeExports&) = delete;
  ScopedRuntimeExports& operator=(const ScopedRuntimeExports&) = delete;

 private:
  RuntimeExports previous_;
};

}  // namespace quillmere::application_sdk::integrator
