/* The application records as a C99 host sees them: each record's size against its size call and
 * the record tables, and every field at the offset the tables give. The two headers compile
 * together. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"

/* Compares the layout of the C records, as this compiler lays them out, with fixed numbers and
   with the sizes the library reports. The main function checks the two version numbers and then
   runs three groups of checks, none of which depends on another. Every mismatch goes through
   check, which prints it and raises this shared counter, and the counter alone decides the exit
   status. */
static int failures = 0;

/* Reports and carries on instead of aborting, so a single run lists every field that moved. */
static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

/* Makes two checks: sizeof against the number given, and the library's own size call against
   sizeof. The second shows whether the library and this C compiler agree. SIZE(QuillmereErrorV1,
   error, 96) calls quillmere_error_size_v1(). It expands to two statements, so it must not be the
   body of an if without braces. */
#define SIZE(type, name, bytes)                                  \
  check(sizeof(type) == (bytes), #type " has the table's size"); \
  check(quillmere_##name##_size_v1() == sizeof(type), #name " size call")
/* The failure text is built from the arguments, for example QuillmereBufferV1.len. The parentheses
   around offset let callers pass a whole expression, as the runtime comparisons further down do. */
#define AT(type, field, offset) check(offsetof(type, field) == (offset), #type "." #field)

static void convention_records(void) {
  /* Checked with sizeof alone, without a size call; the buffer begins directly with its token. */
  check(sizeof(QuillmereBufferV1) == 24, "a buffer is 24 bytes");
  AT(QuillmereBufferV1, token, 0);
  AT(QuillmereBufferV1, data, 8);
  AT(QuillmereBufferV1, len, 16);

  SIZE(QuillmereErrorV1, error, 96);
  AT(QuillmereErrorV1, size, 0);
  AT(QuillmereErrorV1, version, 4);
  AT(QuillmereErrorV1, category, 8);
  AT(QuillmereErrorV1, reserved, 12);
  AT(QuillmereErrorV1, reserved2, 16);
  /* The three texts lie 24 bytes apart, the size of a buffer, and the last ends at 72 + 24 = 96,
     the size of the record. */
  AT(QuillmereErrorV1, code, 24);
  AT(QuillmereErrorV1, message, 48);
  AT(QuillmereErrorV1, remedy, 72);

  check(sizeof(QuillmereTextSliceV1) == 16, "a text slice is 16 bytes");
  AT(QuillmereTextSliceV1, data, 0);
  AT(QuillmereTextSliceV1, len, 8);
}

/* In each of these records the first field checked sits at 4, behind four leading bytes. Records
   that others embed come before the ones that hold them, so a wrong inner size is reported first. */
static void input_records(void) {
  SIZE(QuillmereSyncPolicyV1, sync_policy, 48);
  AT(QuillmereSyncPolicyV1, mode, 4);
  AT(QuillmereSyncPolicyV1, outbound_debounce_ms, 8);
  AT(QuillmereSyncPolicyV1, active_pull_interval_ms, 16);
  AT(QuillmereSyncPolicyV1, idle_pull_interval_ms, 24);
  AT(QuillmereSyncPolicyV1, retry_initial_ms, 32);
  AT(QuillmereSyncPolicyV1, retry_max_ms, 40);

  SIZE(QuillmereConnectionOptionsV1, connection_options, 64);
  AT(QuillmereConnectionOptionsV1, prefetch_mode, 4);
  AT(QuillmereConnectionOptionsV1, checkpoint_mode, 8);
  /* The reserved field fills bytes 12 to 15, so timeout_ms starts on a multiple of eight without
     hidden padding. */
  AT(QuillmereConnectionOptionsV1, reserved, 12);
  AT(QuillmereConnectionOptionsV1, timeout_ms, 16);
  AT(QuillmereConnectionOptionsV1, maximum_rows, 24);
  AT(QuillmereConnectionOptionsV1, prefetch_target, 32);
  AT(QuillmereConnectionOptionsV1, prefetch_memory_budget_bytes, 40);
  AT(QuillmereConnectionOptionsV1, checkpoint_soft_bytes, 48);
  AT(QuillmereConnectionOptionsV1, checkpoint_forced_bytes, 56);

  SIZE(QuillmereOpenOptionsV1, open_options, 240);
  AT(QuillmereOpenOptionsV1, flags, 4);
  AT(QuillmereOpenOptionsV1, local_budget_bytes, 8);
  AT(QuillmereOpenOptionsV1, minimum_local_budget_bytes, 16);
  AT(QuillmereOpenOptionsV1, local_compaction_bytes, 24);
  /* The key has the 32 bytes from 32 up to client_id at 64. */
  AT(QuillmereOpenOptionsV1, encryption_key, 32);
  AT(QuillmereOpenOptionsV1, client_id, 64);
  AT(QuillmereOpenOptionsV1, client_id_len, 72);
  /* The embedded records fit without a gap: 80 + 48 = 128 for the sync policy and 128 + 64 = 192
     for the connection options. If either grows, every later offset here moves. */
  AT(QuillmereOpenOptionsV1, sync_policy, 80);
  AT(QuillmereOpenOptionsV1, connection_options, 128);
  AT(QuillmereOpenOptionsV1, sync_hook, 192);
  AT(QuillmereOpenOptionsV1, sync_hook_user_data, 200);
  AT(QuillmereOpenOptionsV1, reserved, 208);
  AT(QuillmereOpenOptionsV1, analytical_engine, 224);
  AT(QuillmereOpenOptionsV1, analytical_engine_len, 232);

  SIZE(QuillmereRetentionPolicyV1, retention_policy, 24);
  AT(QuillmereRetentionPolicyV1, reserved, 4);
  AT(QuillmereRetentionPolicyV1, keep_last, 8);
  AT(QuillmereRetentionPolicyV1, collect_at, 16);

  SIZE(QuillmereRemoteOptionsV1, remote_options, 40);
  AT(QuillmereRemoteOptionsV1, flags, 4);
  AT(QuillmereRemoteOptionsV1, read_concurrency, 8);
  AT(QuillmereRemoteOptionsV1, write_concurrency, 12);
  /* The retention policy fills the rest of the record: 16 + 24 = 40. */
  AT(QuillmereRemoteOptionsV1, retention, 16);

  SIZE(QuillmereValueV1, value, 48);
  AT(QuillmereValueV1, kind, 4);
  AT(QuillmereValueV1, boolean_value, 8);
  AT(QuillmereValueV1, reserved, 12);
  AT(QuillmereValueV1, integer_value, 16);
  AT(QuillmereValueV1, real_value, 24);
  AT(QuillmereValueV1, data, 32);
  AT(QuillmereValueV1, data_len, 40);

  SIZE(QuillmereBindingV1, binding, 72);
  AT(QuillmereBindingV1, reserved, 4);
  AT(QuillmereBindingV1, name, 8);
  AT(QuillmereBindingV1, name_len, 16);
  /* The embedded value closes the record, 24 + 48 = 72, so a change in the size of a value changes
     the binding too. */
  AT(QuillmereBindingV1, value, 24);

  SIZE(QuillmereBindingsV1, bindings, 24);
  AT(QuillmereBindingsV1, kind, 4);
  AT(QuillmereBindingsV1, items, 8);
  AT(QuillmereBindingsV1, count, 16);

  SIZE(QuillmereReencryptOptionsV1, reencrypt_options, 104);
  AT(QuillmereReencryptOptionsV1, flags, 4);
  /* Both keys and the revision span 32 bytes each: 8, 40 and 72, ending at 104. */
  AT(QuillmereReencryptOptionsV1, new_key, 8);
  AT(QuillmereReencryptOptionsV1, source_key, 40);
  AT(QuillmereReencryptOptionsV1, revision, 72);
}

static void output_records(void) {
  SIZE(QuillmereExecuteResultV1, execute_result, 24);
  /* The flag tells whether a row id is present, and the id keeps its own place at 16 either way,
     so the offsets do not depend on it. */
  AT(QuillmereExecuteResultV1, last_insert_rowid_present, 4);
  AT(QuillmereExecuteResultV1, changes, 8);
  AT(QuillmereExecuteResultV1, last_insert_rowid, 16);

  SIZE(QuillmereCheckpointResultV1, checkpoint_result, 16);
  AT(QuillmereCheckpointResultV1, log_frames, 4);
  AT(QuillmereCheckpointResultV1, checkpointed_frames, 8);
  AT(QuillmereCheckpointResultV1, reserved, 12);

  SIZE(QuillmereStatementAdmissionV1, statement_admission, 16);
  AT(QuillmereStatementAdmissionV1, kind, 4);
  AT(QuillmereStatementAdmissionV1, intent, 8);
  AT(QuillmereStatementAdmissionV1, parameter_count, 12);

  SIZE(QuillmereDatabaseStatusV1, database_status, 128);
  AT(QuillmereDatabaseStatusV1, base_revision_present, 4);
  /* A revision takes 32 bytes, here 8 to 39; the conflict revision at 96 ends the record at 128 in
     the same way. */
  AT(QuillmereDatabaseStatusV1, base_revision, 8);
  AT(QuillmereDatabaseStatusV1, pending_commits, 40);
  AT(QuillmereDatabaseStatusV1, resident_piece_bytes, 48);
  AT(QuillmereDatabaseStatusV1, local_budget_bytes, 56);
  AT(QuillmereDatabaseStatusV1, connection_count, 64);
  AT(QuillmereDatabaseStatusV1, sync_state, 72);
  /* Shares an eight-byte slot with sync_state, which keeps the delay after it aligned at 80. */
  AT(QuillmereDatabaseStatusV1, next_sync_delay_present, 76);
  AT(QuillmereDatabaseStatusV1, next_sync_delay_ms, 80);
  AT(QuillmereDatabaseStatusV1, conflict_revision_present, 88);
  AT(QuillmereDatabaseStatusV1, closed, 92);
  AT(QuillmereDatabaseStatusV1, conflict_revision, 96);

  /* The embedded runtime blocks sit where the runtime's own records put their fields. */
  SIZE(QuillmereConnectionStatusV1, connection_status, 328);
  AT(QuillmereConnectionStatusV1, in_transaction, 4);
  AT(QuillmereConnectionStatusV1, checkpoint_available, 8);
  AT(QuillmereConnectionStatusV1, prefetch_available, 12);
  AT(QuillmereConnectionStatusV1, closed, 16);
  AT(QuillmereConnectionStatusV1, reserved, 20);
  /* The checkpoint block has 112 bytes, from 24 to 136, and the prefetch block the remaining 192
     up to 328. */
  AT(QuillmereConnectionStatusV1, checkpoint, 24);
  AT(QuillmereConnectionStatusV1, prefetch, 136);
  check(sizeof(QuillmereConnectionCheckpointStatusV1) ==
            sizeof(QuillmereRuntimeCheckpointStatusV1),
        "the checkpoint block is the runtime's record");
  check(sizeof(QuillmereConnectionPrefetchStatusV1) == sizeof(QuillmereRuntimePrefetchStatusV1),
        "the prefetch block is the runtime's record");
  /* Equal sizes would not reveal two fields that changed places, so chosen fields of each block
     are also compared by offset with the runtime's record. */
  AT(QuillmereConnectionCheckpointStatusV1, soft_limit,
     offsetof(QuillmereRuntimeCheckpointStatusV1, soft_limit));
  AT(QuillmereConnectionCheckpointStatusV1, reclaimed_bytes,
     offsetof(QuillmereRuntimeCheckpointStatusV1, reclaimed_bytes));
  AT(QuillmereConnectionPrefetchStatusV1, background_state,
     offsetof(QuillmereRuntimePrefetchStatusV1, background_state));
  AT(QuillmereConnectionPrefetchStatusV1, concurrency_limit,
     offsetof(QuillmereRuntimePrefetchStatusV1, concurrency_limit));
  AT(QuillmereConnectionPrefetchStatusV1, limit_lowered,
     offsetof(QuillmereRuntimePrefetchStatusV1, limit_lowered));
  /* Adds the offset inside the block to that of the block, giving the position seen from the whole
     record: 24 + 12 = 36 puts due at 12 within its block. */
  check(offsetof(QuillmereConnectionStatusV1, checkpoint) +
                offsetof(QuillmereConnectionCheckpointStatusV1, due) ==
            36,
        "soft checkpoint due at 36");
  /* Here 136 + 16 = 152, so the counters begin 16 bytes into the prefetch block. */
  check(offsetof(QuillmereConnectionStatusV1, prefetch) +
                offsetof(QuillmereConnectionPrefetchStatusV1, concurrency_limit) ==
            152,
        "the prefetch counters from 152");

  SIZE(QuillmereSnapshotStatusV1, snapshot_status, 48);
  AT(QuillmereSnapshotStatusV1, closed, 4);
  AT(QuillmereSnapshotStatusV1, revision, 8);
  AT(QuillmereSnapshotStatusV1, resident_bytes, 40);

  SIZE(QuillmereRemoteStatusV1, remote_status, 32);
  AT(QuillmereRemoteStatusV1, retained_count_present, 4);
  AT(QuillmereRemoteStatusV1, maintenance_pending, 8);
  AT(QuillmereRemoteStatusV1, closed, 12);
  AT(QuillmereRemoteStatusV1, retained_count, 16);
  AT(QuillmereRemoteStatusV1, deferred_maintenance, 24);

  SIZE(QuillmereCollectionReportV1, collection_report, 104);
  AT(QuillmereCollectionReportV1, floor_before_present, 4);
  AT(QuillmereCollectionReportV1, floor_after_present, 8);
  AT(QuillmereCollectionReportV1, deferred, 12);
  AT(QuillmereCollectionReportV1, floor_before, 16);
  AT(QuillmereCollectionReportV1, floor_after, 48);
  /* The two floors take 32 bytes each from 16 and 48, and the counters have the last 24 bytes, 80
     to 104. */
  AT(QuillmereCollectionReportV1, counters, 80);

  SIZE(QuillmereKeyRotationReportV1, key_rotation_report, 152);
  AT(QuillmereKeyRotationReportV1, source_key_id_present, 4);
  AT(QuillmereKeyRotationReportV1, written, 8);
  AT(QuillmereKeyRotationReportV1, reserved, 12);
  /* Two revisions and two key ids follow one another in steps of 32 bytes, from 16 to 144, and the
     count takes the last eight. */
  AT(QuillmereKeyRotationReportV1, source_revision, 16);
  AT(QuillmereKeyRotationReportV1, target_revision, 48);
  AT(QuillmereKeyRotationReportV1, source_key_id, 80);
  AT(QuillmereKeyRotationReportV1, new_key_id, 112);
  AT(QuillmereKeyRotationReportV1, count, 144);

  SIZE(QuillmereConflictResolutionV1, conflict_resolution, 72);
  AT(QuillmereConflictResolutionV1, reserved, 4);
  AT(QuillmereConflictResolutionV1, revision, 8);
  AT(QuillmereConflictResolutionV1, matched_transactions, 40);
  AT(QuillmereConflictResolutionV1, replayed_transactions, 48);
  AT(QuillmereConflictResolutionV1, quarantined_transactions, 56);
  AT(QuillmereConflictResolutionV1, remaining_transactions, 64);

  SIZE(QuillmereSyncResultV1, sync_result, 184);
  AT(QuillmereSyncResultV1, kind, 4);
  AT(QuillmereSyncResultV1, revision_present, 8);
  AT(QuillmereSyncResultV1, reserved, 12);
  AT(QuillmereSyncResultV1, revision, 16);
  AT(QuillmereSyncResultV1, replayed_transactions, 48);
  AT(QuillmereSyncResultV1, quarantined_transactions, 56);
  /* The message has the 24 bytes of a buffer, 64 to 88, and the error record behind it ends the
     result at 88 + 96 = 184. */
  AT(QuillmereSyncResultV1, conflict_message, 64);
  AT(QuillmereSyncResultV1, error, 88);
}

int main(void) {
  check(quillmere_application_abi_version_v1() == 1, "interface version 1");
  check(quillmere_c_sdk_version_v1() == 1, "SDK version 1");
  convention_records();
  input_records();
  output_records();
  if (failures != 0) fprintf(stderr, "%d layout checks failed\n", failures);
  /* Returns 1 and not the number of failures, because a POSIX exit status keeps only its low eight
     bits and 256 failures would read as success. */
  return failures == 0 ? 0 : 1;
}
