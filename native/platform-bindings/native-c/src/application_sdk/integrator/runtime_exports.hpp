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

#include "classified_sql.hpp"
#include "quillmere_runtime.h"

namespace quillmere::application_sdk::integrator {

using BufferReleaseExport = std::uint32_t (*)(std::uint64_t buffer, QuillmereRuntimeErrorV1* error);
using RecordSizeExport = std::uint32_t (*)();

// One entry per runtime export the SDK calls, and per call of the library's own it makes instead
// of two exports.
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
  // While an entry is empty the layout check has nothing to compare for that record.
  RecordSizeExport duckdb_options_size = nullptr;
  RecordSizeExport duckdb_query_metrics_size = nullptr;

  // Sessions: opens, connections, status, SQL on the default connection, automatic-sync policy.
  decltype(&quillmere_runtime_session_open_configured_v1) session_open_configured = nullptr;
  decltype(&quillmere_runtime_session_open_sparse_v1) session_open_sparse = nullptr;
  decltype(&quillmere_runtime_session_open_sparse_prefetch_v1) session_open_sparse_prefetch = nullptr;
  decltype(&quillmere_runtime_session_connect_v1) session_connect = nullptr;
  decltype(&quillmere_runtime_session_close_v1) session_close = nullptr;
  decltype(&quillmere_runtime_session_release_v1) session_release = nullptr;
  decltype(&quillmere_runtime_session_status_v1) session_status = nullptr;
  decltype(&quillmere_runtime_session_branch_status_v1) session_branch_status = nullptr;
  decltype(&quillmere_runtime_session_connection_count_v1) session_connection_count = nullptr;
  decltype(&quillmere_runtime_session_transaction_state_v1) session_transaction_state = nullptr;
  decltype(&quillmere_runtime_session_execute_v1) session_execute = nullptr;
  decltype(&quillmere_runtime_session_execute_mutation_v1) session_execute_mutation = nullptr;
  decltype(&quillmere_runtime_session_statement_info_v1) session_statement_info = nullptr;
  decltype(&quillmere_runtime_session_statement_readonly_v1) session_statement_readonly = nullptr;
  decltype(&quillmere_runtime_session_statement_pragma_v1) session_statement_pragma = nullptr;
  decltype(&quillmere_runtime_session_statement_metadata_v1) session_statement_metadata = nullptr;
  decltype(&quillmere_runtime_session_initialize_busy_timeout_v1) session_initialize_busy_timeout = nullptr;
  // The library's own calls that read the read-only flag and run the statement in one trip.
  decltype(&classified_sql::session_query) session_query_if_readonly = nullptr;
  decltype(&classified_sql::session_mutation) session_mutation_unless_readonly = nullptr;
  decltype(&classified_sql::session_transaction_mutation) session_transaction_mutation = nullptr;
  decltype(&quillmere_runtime_session_set_sync_policy_v1) session_set_sync_policy = nullptr;
  decltype(&quillmere_runtime_session_auto_sync_status_v1) session_auto_sync_status = nullptr;

  // Secondary connections.
  decltype(&quillmere_runtime_connection_close_v1) connection_close = nullptr;
  decltype(&quillmere_runtime_connection_release_v1) connection_release = nullptr;
  decltype(&quillmere_runtime_connection_transaction_state_v1) connection_transaction_state = nullptr;
  decltype(&quillmere_runtime_connection_execute_v1) connection_execute = nullptr;
  decltype(&quillmere_runtime_connection_execute_mutation_v1) connection_execute_mutation = nullptr;
  decltype(&quillmere_runtime_connection_statement_info_v1) connection_statement_info = nullptr;
  decltype(&quillmere_runtime_connection_statement_readonly_v1) connection_statement_readonly = nullptr;
  decltype(&quillmere_runtime_connection_statement_pragma_v1) connection_statement_pragma = nullptr;
  decltype(&quillmere_runtime_connection_statement_metadata_v1) connection_statement_metadata = nullptr;
  decltype(&quillmere_runtime_connection_initialize_busy_timeout_v1) connection_initialize_busy_timeout = nullptr;
  decltype(&classified_sql::connection_query) connection_query_if_readonly = nullptr;
  decltype(&classified_sql::connection_mutation) connection_mutation_unless_readonly = nullptr;
  decltype(&classified_sql::connection_transaction_mutation) connection_transaction_mutation =
      nullptr;
  decltype(&quillmere_runtime_connection_checkpoint_v1) connection_checkpoint = nullptr;
  decltype(&quillmere_runtime_connection_checkpoint_status_v1) connection_checkpoint_status = nullptr;
  decltype(&quillmere_runtime_connection_prefetch_status_v1) connection_prefetch_status = nullptr;

  // Exchanges, the publish cycle, rebases and the release of their tokens.
  decltype(&quillmere_runtime_exchange_open_filesystem_v1) exchange_open_filesystem = nullptr;
  decltype(&quillmere_runtime_exchange_open_with_bucket_v1) exchange_open_with_bucket = nullptr;
  decltype(&quillmere_runtime_exchange_status_v1) exchange_status = nullptr;
  decltype(&quillmere_runtime_exchange_current_revision_v1) exchange_current_revision = nullptr;
  decltype(&quillmere_runtime_exchange_ensure_current_v1) exchange_ensure_current = nullptr;
  decltype(&quillmere_runtime_exchange_collect_v1) exchange_collect = nullptr;
  decltype(&quillmere_runtime_rotate_encryption_key_v1) rotate_encryption_key = nullptr;
  decltype(&quillmere_runtime_exchange_close_v1) exchange_close = nullptr;
  decltype(&quillmere_runtime_exchange_release_v1) exchange_release = nullptr;
  decltype(&quillmere_runtime_exchange_execute_with_uploads_v1) exchange_execute_with_uploads = nullptr;
  decltype(&quillmere_runtime_outcome_release_v1) outcome_release = nullptr;
  decltype(&quillmere_runtime_prepared_release_v1) prepared_release = nullptr;
  decltype(&quillmere_runtime_rebase_release_v1) rebase_release = nullptr;
  decltype(&quillmere_runtime_session_prepare_sync_v1) session_prepare_sync = nullptr;
  decltype(&quillmere_runtime_session_apply_sync_v1) session_apply_sync = nullptr;
  decltype(&quillmere_runtime_session_prepare_resync_v1) session_prepare_resync = nullptr;
  decltype(&quillmere_runtime_session_recover_prepared_rebase_v1) session_recover_prepared_rebase = nullptr;
  decltype(&quillmere_runtime_session_apply_rebase_v1) session_apply_rebase = nullptr;
  decltype(&quillmere_runtime_session_clear_quarantines_v1) session_clear_quarantines = nullptr;

  // The analytical engine.
  decltype(&quillmere_runtime_session_open_duckdb_v1) session_open_duckdb = nullptr;
  decltype(&quillmere_runtime_duckdb_query_bound_v1) duckdb_query_bound = nullptr;
  decltype(&quillmere_runtime_duckdb_close_v1) duckdb_close = nullptr;
  decltype(&quillmere_runtime_duckdb_release_v1) duckdb_release = nullptr;

  // The automatic-sync driver thread.
  decltype(&quillmere_auto_sync_driver_start_v1) driver_start = nullptr;
  decltype(&quillmere_auto_sync_driver_start_observed_v1) driver_start_observed = nullptr;
  decltype(&quillmere_auto_sync_driver_pause_v1) driver_pause = nullptr;
  decltype(&quillmere_auto_sync_driver_resume_v1) driver_resume = nullptr;
  decltype(&quillmere_auto_sync_driver_wake_v1) driver_wake = nullptr;
  decltype(&quillmere_auto_sync_driver_stop_v1) driver_stop = nullptr;
  decltype(&quillmere_auto_sync_driver_release_v1) driver_release = nullptr;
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
