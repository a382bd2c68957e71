/* The record layouts as a C99 host sees them: every record's size against its size call and the
 * record table, and every field at the offset the table gives. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "quillmere_runtime.h"

/* Shared by the three record groups; it only grows, and main reads it once at the end. */
static int failures = 0;

/* Reports and carries on instead of aborting, so a single shifted field shows the whole run of
   offsets that moved with it. */
static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

/* Checks two separate things: the size this C compiler gives the type, and the size the library
   reports for it. The name is pasted into the call, so SIZE(QuillmereRuntimeErrorV1, error, 48)
   calls quillmere_runtime_error_size_v1(). It expands to two statements, with the last semicolon
   supplied at the use, so it must not be the body of an if without braces. */
#define SIZE(type, name, bytes)                                                      \
  check(sizeof(type) == (bytes), #type " has the table's size");                     \
  check(quillmere_runtime_##name##_size_v1() == sizeof(type), #name " size call")
/* The type and field names become the failure text, as in "QuillmereRuntimeErrorV1.status", so a
   failing offset can be found without a line number. */
#define AT(type, field, offset) check(offsetof(type, field) == (offset), #type "." #field)
/* Pins the common start of versioned records: the size word at 0 and the version at 4, so fields
   of the record's own begin at 8. Records without this start must not use it. */
#define HEADER(type) \
  AT(type, size, 0); \
  AT(type, version, 4)

/* Covers the error, buffer, option, status and statement records. The expected numbers are written
   out by hand rather than computed from the types, since a computed value would move along with a
   mistaken layout. */
static void session_records(void) {
  /* Six four-byte slots fill the first 24 bytes, with reserved at 20 bringing message_buffer to a
     multiple of eight. Three eight-byte slots follow, and 24 + 24 gives 48. */
  SIZE(QuillmereRuntimeErrorV1, error, 48);
  HEADER(QuillmereRuntimeErrorV1);
  AT(QuillmereRuntimeErrorV1, status, 8);
  AT(QuillmereRuntimeErrorV1, primary_code, 12);
  AT(QuillmereRuntimeErrorV1, extended_code, 16);
  AT(QuillmereRuntimeErrorV1, reserved, 20);
  AT(QuillmereRuntimeErrorV1, message_buffer, 24);
  AT(QuillmereRuntimeErrorV1, message_data, 32);
  AT(QuillmereRuntimeErrorV1, message_len, 40);

  /* This record has no size and version words, so token sits at 0. Its size is compared directly
     because SIZE would also require a size call. */
  check(sizeof(QuillmereRuntimeBufferV1) == 24, "a buffer is 24 bytes");
  AT(QuillmereRuntimeBufferV1, token, 0);
  AT(QuillmereRuntimeBufferV1, data, 8);
  AT(QuillmereRuntimeBufferV1, len, 16);

  /* Pointers and lengths alternate in eight-byte slots from 8 to 48, which holds only where
     pointers are eight bytes wide. The two words at 88 and 92 share one slot, and the key takes
     the remaining 128 - 96 = 32 bytes. */
  SIZE(QuillmereRuntimeOpenOptionsV1, open_options, 128);
  HEADER(QuillmereRuntimeOpenOptionsV1);
  AT(QuillmereRuntimeOpenOptionsV1, root, 8);
  AT(QuillmereRuntimeOpenOptionsV1, root_len, 16);
  AT(QuillmereRuntimeOpenOptionsV1, client_id, 24);
  AT(QuillmereRuntimeOpenOptionsV1, client_id_len, 32);
  AT(QuillmereRuntimeOpenOptionsV1, database_path, 40);
  AT(QuillmereRuntimeOpenOptionsV1, database_path_len, 48);
  AT(QuillmereRuntimeOpenOptionsV1, local_budget_bytes, 56);
  AT(QuillmereRuntimeOpenOptionsV1, minimum_local_budget_bytes, 64);
  AT(QuillmereRuntimeOpenOptionsV1, quarantine_record_limit, 72);
  AT(QuillmereRuntimeOpenOptionsV1, local_compaction_bytes, 80);
  AT(QuillmereRuntimeOpenOptionsV1, engine_profile, 88);
  AT(QuillmereRuntimeOpenOptionsV1, flags, 92);
  AT(QuillmereRuntimeOpenOptionsV1, encryption_key, 96);

  /* The two words at 8 and 12 fill one eight-byte slot, so the limits land on 16 and 24 without
     padding. */
  SIZE(QuillmereRuntimeAttachmentOptionsV1, attachment_options, 32);
  HEADER(QuillmereRuntimeAttachmentOptionsV1);
  AT(QuillmereRuntimeAttachmentOptionsV1, wal_validation, 8);
  AT(QuillmereRuntimeAttachmentOptionsV1, flags, 12);
  AT(QuillmereRuntimeAttachmentOptionsV1, checkpoint_soft_limit, 16);
  AT(QuillmereRuntimeAttachmentOptionsV1, checkpoint_forced_threshold, 24);

  /* The revision is stored in the record itself rather than behind a pointer: it runs from 16 to
     the end at 48, which is 32 bytes. */
  SIZE(QuillmereRuntimeSparseOptionsV1, sparse_options, 48);
  HEADER(QuillmereRuntimeSparseOptionsV1);
  AT(QuillmereRuntimeSparseOptionsV1, flags, 8);
  AT(QuillmereRuntimeSparseOptionsV1, reserved, 12);
  AT(QuillmereRuntimeSparseOptionsV1, revision, 16);

  /* Twelve four-byte words run from 32 to 76, adding 48 bytes for a total of 80. The reserved word
     is the twelfth; without it the named fields would end at 76, and an eight-byte aligned record
     would carry unnamed padding there. */
  SIZE(QuillmereRuntimePrefetchOptionsV1, prefetch_options, 80);
  HEADER(QuillmereRuntimePrefetchOptionsV1);
  AT(QuillmereRuntimePrefetchOptionsV1, policy_kind, 8);
  AT(QuillmereRuntimePrefetchOptionsV1, flags, 12);
  AT(QuillmereRuntimePrefetchOptionsV1, background_target, 16);
  AT(QuillmereRuntimePrefetchOptionsV1, memory_budget_bytes, 24);
  AT(QuillmereRuntimePrefetchOptionsV1, concurrency, 32);
  AT(QuillmereRuntimePrefetchOptionsV1, pending_page_maximum, 36);
  AT(QuillmereRuntimePrefetchOptionsV1, fixed_limit, 40);
  AT(QuillmereRuntimePrefetchOptionsV1, adaptive_minimum, 44);
  AT(QuillmereRuntimePrefetchOptionsV1, adaptive_initial, 48);
  AT(QuillmereRuntimePrefetchOptionsV1, adaptive_maximum, 52);
  AT(QuillmereRuntimePrefetchOptionsV1, adaptive_window, 56);
  AT(QuillmereRuntimePrefetchOptionsV1, adaptive_starting_limit, 60);
  AT(QuillmereRuntimePrefetchOptionsV1, statement_window, 64);
  AT(QuillmereRuntimePrefetchOptionsV1, statement_history, 68);
  AT(QuillmereRuntimePrefetchOptionsV1, trace_page_limit, 72);
  AT(QuillmereRuntimePrefetchOptionsV1, reserved, 76);

  /* Four words after the header give 8 + 16 = 24, with reserved rounding the size up to a multiple
     of eight. */
  SIZE(QuillmereRuntimeSessionStatusV1, session_status, 24);
  HEADER(QuillmereRuntimeSessionStatusV1);
  AT(QuillmereRuntimeSessionStatusV1, open, 8);
  AT(QuillmereRuntimeSessionStatusV1, exact_revision, 12);
  AT(QuillmereRuntimeSessionStatusV1, closed, 16);
  AT(QuillmereRuntimeSessionStatusV1, reserved, 20);

  /* Two pairs of pointer and length, 16 bytes each, follow the header: 8 + 32 = 40. */
  SIZE(QuillmereRuntimeStatementCallV1, statement_call, 40);
  HEADER(QuillmereRuntimeStatementCallV1);
  AT(QuillmereRuntimeStatementCallV1, sql, 8);
  AT(QuillmereRuntimeStatementCallV1, sql_len, 16);
  AT(QuillmereRuntimeStatementCallV1, bindings, 24);
  AT(QuillmereRuntimeStatementCallV1, bindings_len, 32);

  /* Both counts are four-byte words, so the record ends at 16 with nothing left over. */
  SIZE(QuillmereRuntimeCheckpointResultV1, checkpoint_result, 16);
  HEADER(QuillmereRuntimeCheckpointResultV1);
  AT(QuillmereRuntimeCheckpointResultV1, log_frames, 8);
  AT(QuillmereRuntimeCheckpointResultV1, checkpointed_frames, 12);

  /* The reserved word at 20 completes the leading words, so the eight-byte values can start at 24.
     There are eleven of them, and 24 + 88 gives 112. */
  SIZE(QuillmereRuntimeCheckpointStatusV1, checkpoint_status, 112);
  HEADER(QuillmereRuntimeCheckpointStatusV1);
  AT(QuillmereRuntimeCheckpointStatusV1, available, 8);
  AT(QuillmereRuntimeCheckpointStatusV1, due, 12);
  AT(QuillmereRuntimeCheckpointStatusV1, soft_pending, 16);
  AT(QuillmereRuntimeCheckpointStatusV1, reserved, 20);
  AT(QuillmereRuntimeCheckpointStatusV1, soft_limit, 24);
  AT(QuillmereRuntimeCheckpointStatusV1, forced_threshold, 32);
  AT(QuillmereRuntimeCheckpointStatusV1, wal_bytes, 40);
  AT(QuillmereRuntimeCheckpointStatusV1, soft_scheduled, 48);
  AT(QuillmereRuntimeCheckpointStatusV1, forced_attempts, 56);
  AT(QuillmereRuntimeCheckpointStatusV1, manual, 64);
  AT(QuillmereRuntimeCheckpointStatusV1, completed, 72);
  AT(QuillmereRuntimeCheckpointStatusV1, failures, 80);
  AT(QuillmereRuntimeCheckpointStatusV1, stale_commands, 88);
  AT(QuillmereRuntimeCheckpointStatusV1, verified_pages, 96);
  AT(QuillmereRuntimeCheckpointStatusV1, reclaimed_bytes, 104);

  /* Only the two words after the header are four bytes wide. From 16 on, 22 eight-byte slots
     follow, and 16 + 176 gives 192, so widening or inserting one value would shift each later
     offset. */
  SIZE(QuillmereRuntimePrefetchStatusV1, prefetch_status, 192);
  HEADER(QuillmereRuntimePrefetchStatusV1);
  AT(QuillmereRuntimePrefetchStatusV1, enabled, 8);
  AT(QuillmereRuntimePrefetchStatusV1, background_state, 12);
  AT(QuillmereRuntimePrefetchStatusV1, concurrency_limit, 16);
  AT(QuillmereRuntimePrefetchStatusV1, in_flight, 24);
  AT(QuillmereRuntimePrefetchStatusV1, queued, 32);
  AT(QuillmereRuntimePrefetchStatusV1, ready_pages, 40);
  AT(QuillmereRuntimePrefetchStatusV1, ready_bytes, 48);
  AT(QuillmereRuntimePrefetchStatusV1, budget_bytes, 56);
  AT(QuillmereRuntimePrefetchStatusV1, demand_submitted, 64);
  AT(QuillmereRuntimePrefetchStatusV1, demand_joined, 72);
  AT(QuillmereRuntimePrefetchStatusV1, demand_ready_hits, 80);
  AT(QuillmereRuntimePrefetchStatusV1, statement_submitted, 88);
  AT(QuillmereRuntimePrefetchStatusV1, background_submitted, 96);
  AT(QuillmereRuntimePrefetchStatusV1, cancelled, 104);
  AT(QuillmereRuntimePrefetchStatusV1, fetched, 112);
  AT(QuillmereRuntimePrefetchStatusV1, discarded, 120);
  AT(QuillmereRuntimePrefetchStatusV1, failed, 128);
  AT(QuillmereRuntimePrefetchStatusV1, background_installed_pages, 136);
  AT(QuillmereRuntimePrefetchStatusV1, background_refused_pages, 144);
  AT(QuillmereRuntimePrefetchStatusV1, background_waves, 152);
  AT(QuillmereRuntimePrefetchStatusV1, background_failures, 160);
  AT(QuillmereRuntimePrefetchStatusV1, policy_errors, 168);
  AT(QuillmereRuntimePrefetchStatusV1, limit_raised, 176);
  AT(QuillmereRuntimePrefetchStatusV1, limit_lowered, 184);
}

/* Covers the records through which a host supplies adapters and policies, together with those that
   carry errors, counters and observations. An adapter member at the wrong offset would make one
   side use a different member from the one the other side stored. */
static void host_records(void) {
  /* The two codes end at 16, already a multiple of eight, so the message pointer needs no reserved
     word before it. */
  SIZE(QuillmereRuntimeHostErrorV1, host_error, 32);
  HEADER(QuillmereRuntimeHostErrorV1);
  AT(QuillmereRuntimeHostErrorV1, primary_code, 8);
  AT(QuillmereRuntimeHostErrorV1, extended_code, 12);
  AT(QuillmereRuntimeHostErrorV1, message_data, 16);
  AT(QuillmereRuntimeHostErrorV1, message_len, 24);

  /* After user_data come eleven eight-byte slots from 16 to 96, so the size is 16 + 88 = 104.
     Swapping two members of the same type would leave the size unchanged, which is why each offset
     is checked as well. */
  SIZE(QuillmereRuntimeBucketAdapterV1, bucket_adapter, 104);
  HEADER(QuillmereRuntimeBucketAdapterV1);
  AT(QuillmereRuntimeBucketAdapterV1, user_data, 8);
  AT(QuillmereRuntimeBucketAdapterV1, get, 16);
  AT(QuillmereRuntimeBucketAdapterV1, put, 24);
  AT(QuillmereRuntimeBucketAdapterV1, exists, 32);
  AT(QuillmereRuntimeBucketAdapterV1, list, 40);
  AT(QuillmereRuntimeBucketAdapterV1, delete_object, 48);
  AT(QuillmereRuntimeBucketAdapterV1, head_get, 56);
  AT(QuillmereRuntimeBucketAdapterV1, head_swap, 64);
  AT(QuillmereRuntimeBucketAdapterV1, floor_get, 72);
  AT(QuillmereRuntimeBucketAdapterV1, floor_swap, 80);
  AT(QuillmereRuntimeBucketAdapterV1, cell_pair_get, 88);
  AT(QuillmereRuntimeBucketAdapterV1, counters, 96);

  /* The counters are one block from offset 8 to the end, 136 - 8 = 128 bytes. The total size is
     therefore what notices a change in the block's length. */
  SIZE(QuillmereRuntimeBucketCounterSnapshotV1, bucket_counter_snapshot, 136);
  HEADER(QuillmereRuntimeBucketCounterSnapshotV1);
  AT(QuillmereRuntimeBucketCounterSnapshotV1, counters, 8);

  /* Six eight-byte slots follow user_data, and 16 + 48 gives 64. */
  SIZE(QuillmereRuntimeLocalAdapterV1, local_adapter, 64);
  HEADER(QuillmereRuntimeLocalAdapterV1);
  AT(QuillmereRuntimeLocalAdapterV1, user_data, 8);
  AT(QuillmereRuntimeLocalAdapterV1, read, 16);
  AT(QuillmereRuntimeLocalAdapterV1, list, 24);
  AT(QuillmereRuntimeLocalAdapterV1, commit, 32);
  AT(QuillmereRuntimeLocalAdapterV1, close, 40);
  AT(QuillmereRuntimeLocalAdapterV1, counters, 48);
  AT(QuillmereRuntimeLocalAdapterV1, destroy, 56);

  /* This record starts with kind instead of the size and version words, so HEADER is left out,
     although it does have a size call. The reserved word at 4 brings name_data to 8. */
  SIZE(QuillmereRuntimeLocalOperationV1, local_operation, 40);
  AT(QuillmereRuntimeLocalOperationV1, kind, 0);
  AT(QuillmereRuntimeLocalOperationV1, reserved, 4);
  AT(QuillmereRuntimeLocalOperationV1, name_data, 8);
  AT(QuillmereRuntimeLocalOperationV1, name_len, 16);
  AT(QuillmereRuntimeLocalOperationV1, value_data, 24);
  AT(QuillmereRuntimeLocalOperationV1, value_len, 32);

  /* The block from offset 8 is 104 - 8 = 96 bytes long, shorter than the 128 bytes of the bucket
     snapshot, so the two cannot stand in for each other. */
  SIZE(QuillmereRuntimeLocalCounterSnapshotV1, local_counter_snapshot, 104);
  HEADER(QuillmereRuntimeLocalCounterSnapshotV1);
  AT(QuillmereRuntimeLocalCounterSnapshotV1, counters, 8);

  /* Four eight-byte slots, user_data and three more, follow the header: 8 + 32 = 40. */
  SIZE(QuillmereRuntimeConcurrencyPolicyV1, concurrency_policy, 40);
  HEADER(QuillmereRuntimeConcurrencyPolicyV1);
  AT(QuillmereRuntimeConcurrencyPolicyV1, user_data, 8);
  AT(QuillmereRuntimeConcurrencyPolicyV1, start, 16);
  AT(QuillmereRuntimeConcurrencyPolicyV1, observe, 24);
  AT(QuillmereRuntimeConcurrencyPolicyV1, reset, 32);

  /* The eight-byte elapsed value comes before the two words, so backlog at 16 and outcome at 20
     end the record exactly at 24. */
  SIZE(QuillmereRuntimeTransferObservationV1, transfer_observation, 24);
  HEADER(QuillmereRuntimeTransferObservationV1);
  AT(QuillmereRuntimeTransferObservationV1, elapsed, 8);
  AT(QuillmereRuntimeTransferObservationV1, backlog, 16);
  AT(QuillmereRuntimeTransferObservationV1, outcome, 20);
}

/* Covers the exchange, upload, sync, rebase, collection and key-rotation records. Several embed
   revisions or keys of 32 bytes, so many offsets below advance by 32 instead of 4 or 8. */
static void exchange_records(void) {
  /* The two concurrency words share the slot at 8, leaving the retention values at 16 and 24. */
  SIZE(QuillmereRuntimeExchangeOptionsV1, exchange_options, 32);
  HEADER(QuillmereRuntimeExchangeOptionsV1);
  AT(QuillmereRuntimeExchangeOptionsV1, read_concurrency, 8);
  AT(QuillmereRuntimeExchangeOptionsV1, write_concurrency, 12);
  AT(QuillmereRuntimeExchangeOptionsV1, retention_target, 16);
  AT(QuillmereRuntimeExchangeOptionsV1, retention_high_watermark, 24);

  /* Ten four-byte words run from 8 to 44 and end at 48, a multiple of eight, so policy follows
     without padding and closes the record at 56. */
  SIZE(QuillmereRuntimeUploadOptionsV1, upload_options, 56);
  HEADER(QuillmereRuntimeUploadOptionsV1);
  AT(QuillmereRuntimeUploadOptionsV1, policy_kind, 8);
  AT(QuillmereRuntimeUploadOptionsV1, flags, 12);
  AT(QuillmereRuntimeUploadOptionsV1, upload_concurrency_maximum, 16);
  AT(QuillmereRuntimeUploadOptionsV1, pending_object_maximum, 20);
  AT(QuillmereRuntimeUploadOptionsV1, fixed_limit, 24);
  AT(QuillmereRuntimeUploadOptionsV1, adaptive_minimum, 28);
  AT(QuillmereRuntimeUploadOptionsV1, adaptive_initial, 32);
  AT(QuillmereRuntimeUploadOptionsV1, adaptive_maximum, 36);
  AT(QuillmereRuntimeUploadOptionsV1, adaptive_window, 40);
  AT(QuillmereRuntimeUploadOptionsV1, adaptive_starting_limit, 44);
  AT(QuillmereRuntimeUploadOptionsV1, policy, 48);

  /* The reserved word at 12 lets the five intervals start at 16: 16 + 40 gives 56. */
  SIZE(QuillmereRuntimeSyncPolicyV1, sync_policy, 56);
  HEADER(QuillmereRuntimeSyncPolicyV1);
  AT(QuillmereRuntimeSyncPolicyV1, mode, 8);
  AT(QuillmereRuntimeSyncPolicyV1, reserved, 12);
  AT(QuillmereRuntimeSyncPolicyV1, outbound_debounce_ms, 16);
  AT(QuillmereRuntimeSyncPolicyV1, active_pull_interval_ms, 24);
  AT(QuillmereRuntimeSyncPolicyV1, idle_pull_interval_ms, 32);
  AT(QuillmereRuntimeSyncPolicyV1, initial_retry_interval_ms, 40);
  AT(QuillmereRuntimeSyncPolicyV1, maximum_retry_interval_ms, 48);

  /* The state and the presence word come first, then two eight-byte slots at 16 and 24. */
  SIZE(QuillmereRuntimeSyncOperationStatusV1, sync_operation_status, 32);
  HEADER(QuillmereRuntimeSyncOperationStatusV1);
  AT(QuillmereRuntimeSyncOperationStatusV1, state, 8);
  AT(QuillmereRuntimeSyncOperationStatusV1, prepared_present, 12);
  AT(QuillmereRuntimeSyncOperationStatusV1, prepared_sync, 16);
  AT(QuillmereRuntimeSyncOperationStatusV1, sync_outcome, 24);

  /* The identifier takes 24 to 56, and four words bring the offset to 72. Three 32-byte values
     then start at 72, 104 and 136 and end at 168. The three numbers after them end at 192, leaving
     24 bytes for reason, the same size as QuillmereRuntimeBufferV1. */
  SIZE(QuillmereRuntimeSyncOutcomeV1, sync_outcome, 216);
  HEADER(QuillmereRuntimeSyncOutcomeV1);
  AT(QuillmereRuntimeSyncOutcomeV1, kind, 8);
  AT(QuillmereRuntimeSyncOutcomeV1, reserved, 12);
  AT(QuillmereRuntimeSyncOutcomeV1, outcome, 16);
  AT(QuillmereRuntimeSyncOutcomeV1, sync_identifier, 24);
  AT(QuillmereRuntimeSyncOutcomeV1, base_present, 56);
  AT(QuillmereRuntimeSyncOutcomeV1, remote_head_present, 60);
  AT(QuillmereRuntimeSyncOutcomeV1, remote_epoch_present, 64);
  AT(QuillmereRuntimeSyncOutcomeV1, reserved2, 68);
  AT(QuillmereRuntimeSyncOutcomeV1, base, 72);
  AT(QuillmereRuntimeSyncOutcomeV1, published_head, 104);
  AT(QuillmereRuntimeSyncOutcomeV1, remote_head, 136);
  AT(QuillmereRuntimeSyncOutcomeV1, published_epoch, 168);
  AT(QuillmereRuntimeSyncOutcomeV1, remote_epoch, 176);
  AT(QuillmereRuntimeSyncOutcomeV1, published_count, 184);
  AT(QuillmereRuntimeSyncOutcomeV1, reason, 192);

  /* The largest record here, so a shift near its start moves the most fields. conflict_revision
     takes 144 to 176, the two 24-byte slots after it end at 224, and last_outcome_revision takes
     232 to 264. pull_details fills the last 24 bytes, from 280 to 304. */
  SIZE(QuillmereRuntimeAutoSyncStatusV1, auto_sync_status, 304);
  HEADER(QuillmereRuntimeAutoSyncStatusV1);
  AT(QuillmereRuntimeAutoSyncStatusV1, mode, 8);
  AT(QuillmereRuntimeAutoSyncStatusV1, state, 12);
  AT(QuillmereRuntimeAutoSyncStatusV1, due_present, 16);
  AT(QuillmereRuntimeAutoSyncStatusV1, conflict_revision_present, 20);
  AT(QuillmereRuntimeAutoSyncStatusV1, consecutive_failures, 24);
  AT(QuillmereRuntimeAutoSyncStatusV1, reserved, 28);
  AT(QuillmereRuntimeAutoSyncStatusV1, due_in_ms, 32);
  AT(QuillmereRuntimeAutoSyncStatusV1, outbound_debounce_ms, 40);
  AT(QuillmereRuntimeAutoSyncStatusV1, active_pull_interval_ms, 48);
  AT(QuillmereRuntimeAutoSyncStatusV1, idle_pull_interval_ms, 56);
  AT(QuillmereRuntimeAutoSyncStatusV1, initial_retry_interval_ms, 64);
  AT(QuillmereRuntimeAutoSyncStatusV1, maximum_retry_interval_ms, 72);
  AT(QuillmereRuntimeAutoSyncStatusV1, cycles_started, 80);
  AT(QuillmereRuntimeAutoSyncStatusV1, completions_kind0, 88);
  AT(QuillmereRuntimeAutoSyncStatusV1, completions_kind1, 96);
  AT(QuillmereRuntimeAutoSyncStatusV1, completions_kind2, 104);
  AT(QuillmereRuntimeAutoSyncStatusV1, conflicts_observed, 112);
  AT(QuillmereRuntimeAutoSyncStatusV1, retryable_failures, 120);
  AT(QuillmereRuntimeAutoSyncStatusV1, terminal_failures, 128);
  AT(QuillmereRuntimeAutoSyncStatusV1, last_failure_status, 136);
  AT(QuillmereRuntimeAutoSyncStatusV1, reserved2, 140);
  AT(QuillmereRuntimeAutoSyncStatusV1, conflict_revision, 144);
  AT(QuillmereRuntimeAutoSyncStatusV1, last_failure_message, 176);
  AT(QuillmereRuntimeAutoSyncStatusV1, conflict_detail, 200);
  AT(QuillmereRuntimeAutoSyncStatusV1, last_outcome_kind, 224);
  AT(QuillmereRuntimeAutoSyncStatusV1, last_outcome_revision_present, 228);
  AT(QuillmereRuntimeAutoSyncStatusV1, last_outcome_revision, 232);
  AT(QuillmereRuntimeAutoSyncStatusV1, pull_first_count, 264);
  AT(QuillmereRuntimeAutoSyncStatusV1, pull_second_count, 272);
  AT(QuillmereRuntimeAutoSyncStatusV1, pull_details, 280);

  /* This type and its size call lack the "Runtime" part of the name, so the call SIZE would build
     does not fit and both checks are written out. */
  check(sizeof(QuillmereAutoSyncDriverStatusV1) == 64,
        "QuillmereAutoSyncDriverStatusV1 has the table's size");
  check(quillmere_auto_sync_driver_status_size_v1() == 64, "auto_sync_driver_status size call");
  HEADER(QuillmereAutoSyncDriverStatusV1);
  AT(QuillmereAutoSyncDriverStatusV1, driver_state, 8);
  AT(QuillmereAutoSyncDriverStatusV1, failure_status, 12);
  AT(QuillmereAutoSyncDriverStatusV1, session, 16);
  AT(QuillmereAutoSyncDriverStatusV1, wake_requests, 24);
  AT(QuillmereAutoSyncDriverStatusV1, drive_calls, 32);
  /* The last slot is 64 - 40 = 24 bytes long, as wide as a buffer record. */
  AT(QuillmereAutoSyncDriverStatusV1, failure_message, 40);

  /* The two presence words at 88 and 92 come ahead of the 32-byte values they precede, which take
     96 to 128 and 128 to 160. */
  SIZE(QuillmereRuntimeBranchStatusV1, branch_status, 160);
  HEADER(QuillmereRuntimeBranchStatusV1);
  AT(QuillmereRuntimeBranchStatusV1, engine_profile, 8);
  AT(QuillmereRuntimeBranchStatusV1, rebase_phase, 12);
  AT(QuillmereRuntimeBranchStatusV1, page_count, 16);
  AT(QuillmereRuntimeBranchStatusV1, pending_local_commits, 24);
  AT(QuillmereRuntimeBranchStatusV1, resident_piece_bytes, 32);
  AT(QuillmereRuntimeBranchStatusV1, protected_piece_bytes, 40);
  AT(QuillmereRuntimeBranchStatusV1, local_budget_bytes, 48);
  AT(QuillmereRuntimeBranchStatusV1, replay_queue_length, 56);
  AT(QuillmereRuntimeBranchStatusV1, quarantine_record_limit, 64);
  AT(QuillmereRuntimeBranchStatusV1, quarantine_tombstones, 72);
  AT(QuillmereRuntimeBranchStatusV1, quarantine_records, 80);
  AT(QuillmereRuntimeBranchStatusV1, base_present, 88);
  AT(QuillmereRuntimeBranchStatusV1, frozen_sync_present, 92);
  AT(QuillmereRuntimeBranchStatusV1, base_revision, 96);
  AT(QuillmereRuntimeBranchStatusV1, frozen_sync_identifier, 128);

  /* The revision runs from 16 to 48, four eight-byte slots follow up to 80, and details takes the
     last 24 bytes to reach 104. */
  SIZE(QuillmereRuntimeRebaseResultV1, rebase_result, 104);
  HEADER(QuillmereRuntimeRebaseResultV1);
  AT(QuillmereRuntimeRebaseResultV1, connections_reset, 8);
  AT(QuillmereRuntimeRebaseResultV1, reserved, 12);
  AT(QuillmereRuntimeRebaseResultV1, revision, 16);
  AT(QuillmereRuntimeRebaseResultV1, already_published_count, 48);
  AT(QuillmereRuntimeRebaseResultV1, replayed_count, 56);
  AT(QuillmereRuntimeRebaseResultV1, quarantined, 64);
  AT(QuillmereRuntimeRebaseResultV1, trailing_count, 72);
  AT(QuillmereRuntimeRebaseResultV1, details, 80);

  /* Four words after the header end at 24. The two floors then take 32 bytes each, 24 to 56 and 56
     to 88, and three eight-byte values bring the total to 112. */
  SIZE(QuillmereRuntimeCollectionReportV1, collection_report, 112);
  HEADER(QuillmereRuntimeCollectionReportV1);
  AT(QuillmereRuntimeCollectionReportV1, available, 8);
  AT(QuillmereRuntimeCollectionReportV1, deferred, 12);
  AT(QuillmereRuntimeCollectionReportV1, has_floor_before, 16);
  AT(QuillmereRuntimeCollectionReportV1, has_floor_after, 20);
  AT(QuillmereRuntimeCollectionReportV1, floor_before, 24);
  AT(QuillmereRuntimeCollectionReportV1, floor_after, 56);
  AT(QuillmereRuntimeCollectionReportV1, epoch, 88);
  AT(QuillmereRuntimeCollectionReportV1, retained_objects, 96);
  AT(QuillmereRuntimeCollectionReportV1, deleted_objects, 104);

  /* From has_last_collection on, the fields repeat the order of the collection report, each 24
     bytes further along: floor_before moves from 24 to 48 and epoch from 88 to 112. A field added
     to one record would break that match. */
  SIZE(QuillmereRuntimeExchangeStatusV1, exchange_status, 136);
  HEADER(QuillmereRuntimeExchangeStatusV1);
  AT(QuillmereRuntimeExchangeStatusV1, history_known, 8);
  AT(QuillmereRuntimeExchangeStatusV1, maintenance_pending, 12);
  AT(QuillmereRuntimeExchangeStatusV1, retained_revisions, 16);
  AT(QuillmereRuntimeExchangeStatusV1, retention_failures, 24);
  AT(QuillmereRuntimeExchangeStatusV1, has_last_collection, 32);
  AT(QuillmereRuntimeExchangeStatusV1, last_collection_deferred, 36);
  AT(QuillmereRuntimeExchangeStatusV1, last_has_floor_before, 40);
  AT(QuillmereRuntimeExchangeStatusV1, last_has_floor_after, 44);
  AT(QuillmereRuntimeExchangeStatusV1, last_floor_before, 48);
  AT(QuillmereRuntimeExchangeStatusV1, last_floor_after, 80);
  AT(QuillmereRuntimeExchangeStatusV1, last_epoch, 112);
  AT(QuillmereRuntimeExchangeStatusV1, last_retained_objects, 120);
  AT(QuillmereRuntimeExchangeStatusV1, last_deleted_objects, 128);

  /* Both keys and the source revision are held in the record, 32 bytes each, from 40 to 72, 104
     and 136. client_id is different: it is a pointer with its length in the next slot. */
  SIZE(QuillmereRuntimeKeyRotationOptionsV1, key_rotation_options, 136);
  HEADER(QuillmereRuntimeKeyRotationOptionsV1);
  AT(QuillmereRuntimeKeyRotationOptionsV1, engine_profile, 8);
  AT(QuillmereRuntimeKeyRotationOptionsV1, flags, 12);
  AT(QuillmereRuntimeKeyRotationOptionsV1, read_concurrency, 16);
  AT(QuillmereRuntimeKeyRotationOptionsV1, write_concurrency, 20);
  AT(QuillmereRuntimeKeyRotationOptionsV1, client_id, 24);
  AT(QuillmereRuntimeKeyRotationOptionsV1, client_id_len, 32);
  AT(QuillmereRuntimeKeyRotationOptionsV1, source_key, 40);
  AT(QuillmereRuntimeKeyRotationOptionsV1, new_key, 72);
  AT(QuillmereRuntimeKeyRotationOptionsV1, source_revision, 104);

  /* Four 32-byte values follow page_count, starting at 24, 56, 88 and 120, and 120 + 32 gives 152. */
  SIZE(QuillmereRuntimeKeyRotationReportV1, key_rotation_report, 152);
  HEADER(QuillmereRuntimeKeyRotationReportV1);
  AT(QuillmereRuntimeKeyRotationReportV1, has_source_key_identity, 8);
  AT(QuillmereRuntimeKeyRotationReportV1, performed, 12);
  AT(QuillmereRuntimeKeyRotationReportV1, page_count, 16);
  AT(QuillmereRuntimeKeyRotationReportV1, source_revision, 24);
  AT(QuillmereRuntimeKeyRotationReportV1, target_revision, 56);
  AT(QuillmereRuntimeKeyRotationReportV1, source_key_identity, 88);
  AT(QuillmereRuntimeKeyRotationReportV1, target_key_identity, 120);
}

/* The groups share nothing but the failure count, so their order does not matter, and each runs
   even when an earlier one has failed. */
int main(void) {
  session_records();
  host_records();
  exchange_records();
  return failures == 0 ? 0 : 1;
}
