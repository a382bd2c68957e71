/*
 * Holds the one table of function pointers through which the client reaches the runtime, and lets
 * a scope replace it. `library_exports` builds a table bound to the linked functions, the first
 * use of the table in force starts from that, and `runtime_exports` gives read access to it.
 * ScopedRuntimeExports swaps the whole table and puts the former one back on destruction. The
 * table is shared by the whole process, so a swap affects every caller that looks it up.
 */
#include "application_sdk/integrator/runtime_exports.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

// The one place that hands out a mutable reference; it stays inside this file so that only
// ScopedRuntimeExports can write to the table.
RuntimeExports& table_in_force() {
  // Built on first use, which C++ guarantees happens once even with several threads. Being local,
  // it is also ready for callers that run during static initialization.
  static RuntimeExports table = library_exports();
  return table;
}

}  // namespace

// Only takes addresses and calls nothing in the runtime. A field added to RuntimeExports needs its
// own line here, because nothing else in this function would bind it. The result is independent of
// the table in force, so it can be altered and then passed to ScopedRuntimeExports.
RuntimeExports library_exports() {
  RuntimeExports exports;
  // The release used by `checked` for error messages and by `take_buffer` for results. A
  // replacement table that hands out tokens needs a matching function here, or those tokens would
  // reach a release that does not know them.
  exports.buffer_release = &quillmere_runtime_buffer_release_v1;
  // The size functions are bound here as pointers like the rest; they run only when someone calls
  // them through the table.
  exports.open_options_size = &quillmere_runtime_open_options_size_v1;
  exports.attachment_options_size = &quillmere_runtime_attachment_options_size_v1;
  exports.sparse_options_size = &quillmere_runtime_sparse_options_size_v1;
  exports.prefetch_options_size = &quillmere_runtime_prefetch_options_size_v1;
  exports.prefetch_status_size = &quillmere_runtime_prefetch_status_size_v1;
  exports.session_status_size = &quillmere_runtime_session_status_size_v1;
  exports.sync_policy_size = &quillmere_runtime_sync_policy_size_v1;
  exports.auto_sync_status_size = &quillmere_runtime_auto_sync_status_size_v1;
  exports.error_size = &quillmere_runtime_error_size_v1;
  exports.branch_status_size = &quillmere_runtime_branch_status_size_v1;
  exports.checkpoint_result_size = &quillmere_runtime_checkpoint_result_size_v1;
  exports.checkpoint_status_size = &quillmere_runtime_checkpoint_status_size_v1;
  exports.host_error_size = &quillmere_runtime_host_error_size_v1;
  exports.local_operation_size = &quillmere_runtime_local_operation_size_v1;
  exports.local_counter_snapshot_size = &quillmere_runtime_local_counter_snapshot_size_v1;
  exports.local_adapter_size = &quillmere_runtime_local_adapter_size_v1;
  exports.bucket_counter_snapshot_size = &quillmere_runtime_bucket_counter_snapshot_size_v1;
  exports.bucket_adapter_size = &quillmere_runtime_bucket_adapter_size_v1;
  exports.exchange_options_size = &quillmere_runtime_exchange_options_size_v1;
  exports.transfer_observation_size = &quillmere_runtime_transfer_observation_size_v1;
  exports.concurrency_policy_size = &quillmere_runtime_concurrency_policy_size_v1;
  exports.upload_options_size = &quillmere_runtime_upload_options_size_v1;
  exports.key_rotation_options_size = &quillmere_runtime_key_rotation_options_size_v1;
  exports.key_rotation_report_size = &quillmere_runtime_key_rotation_report_size_v1;
  exports.collection_report_size = &quillmere_runtime_collection_report_size_v1;
  exports.exchange_status_size = &quillmere_runtime_exchange_status_size_v1;
  exports.sync_outcome_size = &quillmere_runtime_sync_outcome_size_v1;
  exports.sync_operation_status_size = &quillmere_runtime_sync_operation_status_size_v1;
  exports.rebase_result_size = &quillmere_runtime_rebase_result_size_v1;
  exports.statement_call_size = &quillmere_runtime_statement_call_size_v1;
  exports.session_open_configured = &quillmere_runtime_session_open_configured_v1;
  exports.session_open_sparse = &quillmere_runtime_session_open_sparse_v1;
  exports.session_open_sparse_prefetch = &quillmere_runtime_session_open_sparse_prefetch_v1;
  exports.session_connect = &quillmere_runtime_session_connect_v1;
  exports.session_close = &quillmere_runtime_session_close_v1;
  exports.session_release = &quillmere_runtime_session_release_v1;
  exports.session_status = &quillmere_runtime_session_status_v1;
  exports.session_branch_status = &quillmere_runtime_session_branch_status_v1;
  exports.session_connection_count = &quillmere_runtime_session_connection_count_v1;
  // From here to `session_transaction_mutation` are the eleven entries that `session_sql_exports`
  // copies. Their types also define the fields of OwnerSqlExports, so a changed signature here
  // reaches the connection entries too.
  exports.session_transaction_state = &quillmere_runtime_session_transaction_state_v1;
  exports.session_execute = &quillmere_runtime_session_execute_v1;
  exports.session_execute_mutation = &quillmere_runtime_session_execute_mutation_v1;
  exports.session_statement_info = &quillmere_runtime_session_statement_info_v1;
  exports.session_statement_readonly = &quillmere_runtime_session_statement_readonly_v1;
  exports.session_statement_pragma = &quillmere_runtime_session_statement_pragma_v1;
  exports.session_statement_metadata = &quillmere_runtime_session_statement_metadata_v1;
  exports.session_initialize_busy_timeout = &quillmere_runtime_session_initialize_busy_timeout_v1;
  // This entry and the next two come from `classified_sql` instead of the runtime's C functions.
  // They take the bindings unencoded and report through a separate word whether the statement ran.
  exports.session_query_if_readonly = &classified_sql::session_query;
  exports.session_mutation_unless_readonly = &classified_sql::session_mutation;
  exports.session_transaction_mutation = &classified_sql::session_transaction_mutation;
  exports.session_set_sync_policy = &quillmere_runtime_session_set_sync_policy_v1;
  exports.session_auto_sync_status = &quillmere_runtime_session_auto_sync_status_v1;
  exports.connection_close = &quillmere_runtime_connection_close_v1;
  exports.connection_release = &quillmere_runtime_connection_release_v1;
  // The connection counterparts of the eleven session entries, in the same order. Each must keep a
  // type convertible to its session twin, since both kinds fill the same OwnerSqlExports struct.
  exports.connection_transaction_state = &quillmere_runtime_connection_transaction_state_v1;
  exports.connection_execute = &quillmere_runtime_connection_execute_v1;
  exports.connection_execute_mutation = &quillmere_runtime_connection_execute_mutation_v1;
  exports.connection_statement_info = &quillmere_runtime_connection_statement_info_v1;
  exports.connection_statement_readonly = &quillmere_runtime_connection_statement_readonly_v1;
  exports.connection_statement_pragma = &quillmere_runtime_connection_statement_pragma_v1;
  exports.connection_statement_metadata = &quillmere_runtime_connection_statement_metadata_v1;
  exports.connection_initialize_busy_timeout = &quillmere_runtime_connection_initialize_busy_timeout_v1;
  // As for sessions, the three conditional calls are bound to `classified_sql`, so both kinds of
  // owner keep the same meaning for the ran word and the missing buffer.
  exports.connection_query_if_readonly = &classified_sql::connection_query;
  exports.connection_mutation_unless_readonly = &classified_sql::connection_mutation;
  exports.connection_transaction_mutation = &classified_sql::connection_transaction_mutation;
  exports.connection_checkpoint = &quillmere_runtime_connection_checkpoint_v1;
  exports.connection_checkpoint_status = &quillmere_runtime_connection_checkpoint_status_v1;
  exports.connection_prefetch_status = &quillmere_runtime_connection_prefetch_status_v1;
  exports.exchange_open_filesystem = &quillmere_runtime_exchange_open_filesystem_v1;
  exports.exchange_open_with_bucket = &quillmere_runtime_exchange_open_with_bucket_v1;
  exports.exchange_status = &quillmere_runtime_exchange_status_v1;
  exports.exchange_current_revision = &quillmere_runtime_exchange_current_revision_v1;
  exports.exchange_ensure_current = &quillmere_runtime_exchange_ensure_current_v1;
  exports.exchange_collect = &quillmere_runtime_exchange_collect_v1;
  exports.rotate_encryption_key = &quillmere_runtime_rotate_encryption_key_v1;
  exports.exchange_close = &quillmere_runtime_exchange_close_v1;
  exports.exchange_release = &quillmere_runtime_exchange_release_v1;
  exports.exchange_execute_with_uploads = &quillmere_runtime_exchange_execute_with_uploads_v1;
  // The next three releases are separate from `buffer_release`; `take_buffer` and `checked` never
  // go through them.
  exports.outcome_release = &quillmere_runtime_outcome_release_v1;
  exports.prepared_release = &quillmere_runtime_prepared_release_v1;
  exports.rebase_release = &quillmere_runtime_rebase_release_v1;
  exports.session_prepare_sync = &quillmere_runtime_session_prepare_sync_v1;
  exports.session_apply_sync = &quillmere_runtime_session_apply_sync_v1;
  exports.session_prepare_resync = &quillmere_runtime_session_prepare_resync_v1;
  exports.session_recover_prepared_rebase = &quillmere_runtime_session_recover_prepared_rebase_v1;
  exports.session_apply_rebase = &quillmere_runtime_session_apply_rebase_v1;
  exports.session_clear_quarantines = &quillmere_runtime_session_clear_quarantines_v1;
  exports.session_open_duckdb = &quillmere_runtime_session_open_duckdb_v1;
  exports.duckdb_query_bound = &quillmere_runtime_duckdb_query_bound_v1;
  exports.duckdb_close = &quillmere_runtime_duckdb_close_v1;
  exports.duckdb_release = &quillmere_runtime_duckdb_release_v1;
  // The two DuckDB size functions are bound here with their group, not with the other size
  // functions near the top.
  exports.duckdb_options_size = &quillmere_runtime_duckdb_options_size_v1;
  exports.duckdb_query_metrics_size = &quillmere_runtime_duckdb_query_metrics_size_v1;
  // The driver functions carry their own symbol prefix, so the table draws on three sources: the
  // runtime functions, the driver functions and `classified_sql`.
  exports.driver_start = &quillmere_auto_sync_driver_start_v1;
  exports.driver_start_observed = &quillmere_auto_sync_driver_start_observed_v1;
  exports.driver_pause = &quillmere_auto_sync_driver_pause_v1;
  exports.driver_resume = &quillmere_auto_sync_driver_resume_v1;
  exports.driver_wake = &quillmere_auto_sync_driver_wake_v1;
  exports.driver_stop = &quillmere_auto_sync_driver_stop_v1;
  exports.driver_release = &quillmere_auto_sync_driver_release_v1;
  return exports;
}

// Returns a reference to the live table, not a snapshot. Code that holds the reference sees a
// later replacement, while code that copied pointers out of it, as `session_sql_exports` does,
// keeps the former ones.
const RuntimeExports& runtime_exports() { return table_in_force(); }

// Saves the table in the initializer list, which runs before the body overwrites it; saving
// afterwards would keep the replacement instead.
ScopedRuntimeExports::ScopedRuntimeExports(const RuntimeExports& replacement)
    : previous_(table_in_force()) {
  // Replaces every entry at once, so a replacement must be complete: usually a result of
  // `library_exports` with some entries changed. The assignment takes no lock, so no other thread
  // may be reading the table at that moment.
  table_in_force() = replacement;
}

// Scopes must end in reverse order. If A installs T1 and B then installs T2, ending B restores T1
// and ending A restores the original; ending A first would let B put T1 back for good. The restore
// is as unlocked as the replacement and needs the same quiet moment.
ScopedRuntimeExports::~ScopedRuntimeExports() { table_in_force() = previous_; }

}  // namespace quillmere::application_sdk::integrator
