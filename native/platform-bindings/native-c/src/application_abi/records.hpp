// The byte layout of the application interface's records, pinned for the C++ side (the C header
// declares the structs; these checks stop either from moving a field the host reads at a fixed
// offset), and the values each record's init call writes. The parsers start from the same
// defaults, so a null options pointer and a freshly initialised record mean the same thing.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

inline constexpr std::uint32_t kApplicationAbiVersion = 1;
// Written into the version word of each blank error by empty_error, next to its size.
inline constexpr std::uint32_t kErrorVersion = 1;
// The open options' older sizes: before the sync hook, the reserved bytes and the engine path.
inline constexpr std::uint32_t kOpenOptionsOlderSizes[] = {192, 208, 224};

// The records carry their size in a 32-bit word, hence the cast from size_t. The release calls and
// the output checks compare against this value exactly, so a record that grows is refused from
// hosts built with the smaller one unless its reader accepts older sizes.
template <typename Record>
inline constexpr std::uint32_t kSize = static_cast<std::uint32_t>(sizeof(Record));

// Fixes the total size and caps the alignment at 8. The size check also catches a field added at
// the end, which would move no pinned offset. The last assertion has no semicolon, because each
// use supplies it.
#define QUILLMERE_APP_PIN_RECORD(Record, bytes) \
  static_assert(sizeof(Record) == (bytes));     \
  static_assert(alignof(Record) <= 8)
// Fixes one field's offset. If the sync policy's mode grew from 4 to 8 bytes, for example,
// outbound_debounce_ms would move from 8 to 16 and the build would stop.
#define QUILLMERE_APP_PIN(Record, field, offset) static_assert(offsetof(Record, field) == (offset))

// The buffer's 24 bytes recur in larger records: the error's code, message and remedy lie 24 bytes
// apart, and so do the sync result's conflict_message and error.
QUILLMERE_APP_PIN_RECORD(QuillmereBufferV1, 24);
QUILLMERE_APP_PIN(QuillmereBufferV1, data, 8);
QUILLMERE_APP_PIN(QuillmereBufferV1, len, 16);

// A 24-byte head, then three parts of 24 bytes at 24, 48 and 72, which ends at 96. The sync result
// embeds this record, so a change of size here moves that record's end as well.
QUILLMERE_APP_PIN_RECORD(QuillmereErrorV1, 96);
QUILLMERE_APP_PIN(QuillmereErrorV1, category, 8);
QUILLMERE_APP_PIN(QuillmereErrorV1, reserved, 12);
QUILLMERE_APP_PIN(QuillmereErrorV1, reserved2, 16);
QUILLMERE_APP_PIN(QuillmereErrorV1, code, 24);
QUILLMERE_APP_PIN(QuillmereErrorV1, message, 48);
QUILLMERE_APP_PIN(QuillmereErrorV1, remedy, 72);

// Two 4-byte words and five 8-byte fields: 8 + 5 * 8 = 48. The open options embed this record at
// 80, which is why their connection options start at 128.
QUILLMERE_APP_PIN_RECORD(QuillmereSyncPolicyV1, 48);
QUILLMERE_APP_PIN(QuillmereSyncPolicyV1, mode, 4);
QUILLMERE_APP_PIN(QuillmereSyncPolicyV1, outbound_debounce_ms, 8);
QUILLMERE_APP_PIN(QuillmereSyncPolicyV1, active_pull_interval_ms, 16);
QUILLMERE_APP_PIN(QuillmereSyncPolicyV1, idle_pull_interval_ms, 24);
QUILLMERE_APP_PIN(QuillmereSyncPolicyV1, retry_initial_ms, 32);
QUILLMERE_APP_PIN(QuillmereSyncPolicyV1, retry_max_ms, 40);

QUILLMERE_APP_PIN_RECORD(QuillmereConnectionOptionsV1, 64);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, prefetch_mode, 4);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, checkpoint_mode, 8);
// The reserved word fills bytes 12 to 16, so timeout_ms starts on an 8-byte boundary without
// hidden padding.
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, reserved, 12);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, timeout_ms, 16);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, maximum_rows, 24);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, prefetch_target, 32);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, prefetch_memory_budget_bytes, 40);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, checkpoint_soft_bytes, 48);
QUILLMERE_APP_PIN(QuillmereConnectionOptionsV1, checkpoint_forced_bytes, 56);

// The largest input record, grown at its end over time. The older sizes listed above are the
// offsets of the fields that came later: 192 is sync_hook, 208 is reserved and 224 is
// analytical_engine. A new field therefore has to go after byte 240, and 240 would then join the
// older sizes.
QUILLMERE_APP_PIN_RECORD(QuillmereOpenOptionsV1, 240);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, flags, 4);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, local_budget_bytes, 8);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, minimum_local_budget_bytes, 16);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, local_compaction_bytes, 24);
// The key takes the 32 bytes from 32 up to client_id at 64.
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, encryption_key, 32);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, client_id, 64);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, client_id_len, 72);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, sync_policy, 80);
// Holds a whole 64-byte connection options record, so 128 + 64 = 192 is where sync_hook begins.
// Growing the nested record would shift the fields behind it, even though they have not changed
// themselves.
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, connection_options, 128);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, sync_hook, 192);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, sync_hook_user_data, 200);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, reserved, 208);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, analytical_engine, 224);
QUILLMERE_APP_PIN(QuillmereOpenOptionsV1, analytical_engine_len, 232);

QUILLMERE_APP_PIN_RECORD(QuillmereRetentionPolicyV1, 24);
QUILLMERE_APP_PIN(QuillmereRetentionPolicyV1, reserved, 4);
QUILLMERE_APP_PIN(QuillmereRetentionPolicyV1, keep_last, 8);
QUILLMERE_APP_PIN(QuillmereRetentionPolicyV1, collect_at, 16);

QUILLMERE_APP_PIN_RECORD(QuillmereRemoteOptionsV1, 40);
QUILLMERE_APP_PIN(QuillmereRemoteOptionsV1, flags, 4);
QUILLMERE_APP_PIN(QuillmereRemoteOptionsV1, read_concurrency, 8);
QUILLMERE_APP_PIN(QuillmereRemoteOptionsV1, write_concurrency, 12);
// The 24-byte retention policy sits at the end: 16 + 24 = 40.
QUILLMERE_APP_PIN(QuillmereRemoteOptionsV1, retention, 16);

// The integer, the real and the data pointer have separate slots instead of sharing a union, so
// each keeps one offset whatever the kind says.
QUILLMERE_APP_PIN_RECORD(QuillmereValueV1, 48);
QUILLMERE_APP_PIN(QuillmereValueV1, kind, 4);
QUILLMERE_APP_PIN(QuillmereValueV1, boolean_value, 8);
QUILLMERE_APP_PIN(QuillmereValueV1, reserved, 12);
QUILLMERE_APP_PIN(QuillmereValueV1, integer_value, 16);
QUILLMERE_APP_PIN(QuillmereValueV1, real_value, 24);
QUILLMERE_APP_PIN(QuillmereValueV1, data, 32);
QUILLMERE_APP_PIN(QuillmereValueV1, data_len, 40);

QUILLMERE_APP_PIN_RECORD(QuillmereBindingV1, 72);
QUILLMERE_APP_PIN(QuillmereBindingV1, reserved, 4);
QUILLMERE_APP_PIN(QuillmereBindingV1, name, 8);
QUILLMERE_APP_PIN(QuillmereBindingV1, name_len, 16);
// The value is stored inline, not through a pointer: 24 + 48 = 72. An array of bindings thus has a
// stride of 72 bytes, which hosts that lay out the array by hand depend on.
QUILLMERE_APP_PIN(QuillmereBindingV1, value, 24);

QUILLMERE_APP_PIN_RECORD(QuillmereBindingsV1, 24);
QUILLMERE_APP_PIN(QuillmereBindingsV1, kind, 4);
QUILLMERE_APP_PIN(QuillmereBindingsV1, items, 8);
QUILLMERE_APP_PIN(QuillmereBindingsV1, count, 16);

// After 8 bytes of head come three 32-byte fields at 8, 40 and 72. The flags word tells which of
// the last two are in use.
QUILLMERE_APP_PIN_RECORD(QuillmereReencryptOptionsV1, 104);
QUILLMERE_APP_PIN(QuillmereReencryptOptionsV1, flags, 4);
QUILLMERE_APP_PIN(QuillmereReencryptOptionsV1, new_key, 8);
QUILLMERE_APP_PIN(QuillmereReencryptOptionsV1, source_key, 40);
QUILLMERE_APP_PIN(QuillmereReencryptOptionsV1, revision, 72);

// The presence word lies apart from the row id, so the two can be told apart when the id itself is
// 0.
QUILLMERE_APP_PIN_RECORD(QuillmereExecuteResultV1, 24);
QUILLMERE_APP_PIN(QuillmereExecuteResultV1, last_insert_rowid_present, 4);
QUILLMERE_APP_PIN(QuillmereExecuteResultV1, changes, 8);
QUILLMERE_APP_PIN(QuillmereExecuteResultV1, last_insert_rowid, 16);

QUILLMERE_APP_PIN_RECORD(QuillmereCheckpointResultV1, 16);
QUILLMERE_APP_PIN(QuillmereCheckpointResultV1, log_frames, 4);
QUILLMERE_APP_PIN(QuillmereCheckpointResultV1, checkpointed_frames, 8);
QUILLMERE_APP_PIN(QuillmereCheckpointResultV1, reserved, 12);

QUILLMERE_APP_PIN_RECORD(QuillmereStatementAdmissionV1, 16);
QUILLMERE_APP_PIN(QuillmereStatementAdmissionV1, kind, 4);
QUILLMERE_APP_PIN(QuillmereStatementAdmissionV1, intent, 8);
QUILLMERE_APP_PIN(QuillmereStatementAdmissionV1, parameter_count, 12);

// Both revisions take 32 bytes, from 8 to 40 and from 96 to 128, and each has its own presence
// word elsewhere in the record.
QUILLMERE_APP_PIN_RECORD(QuillmereDatabaseStatusV1, 128);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, base_revision_present, 4);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, base_revision, 8);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, pending_commits, 40);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, resident_piece_bytes, 48);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, local_budget_bytes, 56);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, connection_count, 64);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, sync_state, 72);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, next_sync_delay_present, 76);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, next_sync_delay_ms, 80);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, conflict_revision_present, 88);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, closed, 92);
QUILLMERE_APP_PIN(QuillmereDatabaseStatusV1, conflict_revision, 96);

// Here and in the prefetch status the offsets are pinned at chosen points. Inserting a field ahead
// of one of them, or changing the total, stops the build.
QUILLMERE_APP_PIN_RECORD(QuillmereConnectionCheckpointStatusV1, 112);
QUILLMERE_APP_PIN(QuillmereConnectionCheckpointStatusV1, available, 8);
QUILLMERE_APP_PIN(QuillmereConnectionCheckpointStatusV1, soft_limit, 24);
QUILLMERE_APP_PIN(QuillmereConnectionCheckpointStatusV1, reclaimed_bytes, 104);
QUILLMERE_APP_PIN_RECORD(QuillmereConnectionPrefetchStatusV1, 192);
QUILLMERE_APP_PIN(QuillmereConnectionPrefetchStatusV1, background_state, 12);
QUILLMERE_APP_PIN(QuillmereConnectionPrefetchStatusV1, concurrency_limit, 16);
QUILLMERE_APP_PIN(QuillmereConnectionPrefetchStatusV1, limit_lowered, 184);
// Two records are nested whole: the checkpoint status fills 24 to 136 and the prefetch status 136
// to 328. Both carry a size and version of their own, which empty_connection_status fills in.
QUILLMERE_APP_PIN_RECORD(QuillmereConnectionStatusV1, 328);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, in_transaction, 4);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, checkpoint_available, 8);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, prefetch_available, 12);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, closed, 16);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, reserved, 20);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, checkpoint, 24);
QUILLMERE_APP_PIN(QuillmereConnectionStatusV1, prefetch, 136);

QUILLMERE_APP_PIN_RECORD(QuillmereSnapshotStatusV1, 48);
QUILLMERE_APP_PIN(QuillmereSnapshotStatusV1, closed, 4);
QUILLMERE_APP_PIN(QuillmereSnapshotStatusV1, revision, 8);
QUILLMERE_APP_PIN(QuillmereSnapshotStatusV1, resident_bytes, 40);

QUILLMERE_APP_PIN_RECORD(QuillmereRemoteStatusV1, 32);
QUILLMERE_APP_PIN(QuillmereRemoteStatusV1, retained_count_present, 4);
QUILLMERE_APP_PIN(QuillmereRemoteStatusV1, maintenance_pending, 8);
QUILLMERE_APP_PIN(QuillmereRemoteStatusV1, closed, 12);
QUILLMERE_APP_PIN(QuillmereRemoteStatusV1, retained_count, 16);
QUILLMERE_APP_PIN(QuillmereRemoteStatusV1, deferred_maintenance, 24);

// The two 32-byte floors are meaningful only when their presence words are 1; otherwise
// write_collection leaves them zero.
QUILLMERE_APP_PIN_RECORD(QuillmereCollectionReportV1, 104);
QUILLMERE_APP_PIN(QuillmereCollectionReportV1, floor_before_present, 4);
QUILLMERE_APP_PIN(QuillmereCollectionReportV1, floor_after_present, 8);
QUILLMERE_APP_PIN(QuillmereCollectionReportV1, deferred, 12);
QUILLMERE_APP_PIN(QuillmereCollectionReportV1, floor_before, 16);
QUILLMERE_APP_PIN(QuillmereCollectionReportV1, floor_after, 48);
// The counters fill the last 24 bytes, from 80 to 104.
QUILLMERE_APP_PIN(QuillmereCollectionReportV1, counters, 80);

// Four 32-byte digests follow the 16-byte head, at 16, 48, 80 and 112, and the count closes the
// record at 144.
QUILLMERE_APP_PIN_RECORD(QuillmereKeyRotationReportV1, 152);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, source_key_id_present, 4);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, written, 8);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, reserved, 12);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, source_revision, 16);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, target_revision, 48);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, source_key_id, 80);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, new_key_id, 112);
QUILLMERE_APP_PIN(QuillmereKeyRotationReportV1, count, 144);

QUILLMERE_APP_PIN_RECORD(QuillmereConflictResolutionV1, 72);
QUILLMERE_APP_PIN(QuillmereConflictResolutionV1, revision, 8);
// Four 8-byte handles to string lists, from 40 to 72. They are owned by the record until its
// release call removes them.
QUILLMERE_APP_PIN(QuillmereConflictResolutionV1, matched_transactions, 40);
QUILLMERE_APP_PIN(QuillmereConflictResolutionV1, replayed_transactions, 48);
QUILLMERE_APP_PIN(QuillmereConflictResolutionV1, quarantined_transactions, 56);
QUILLMERE_APP_PIN(QuillmereConflictResolutionV1, remaining_transactions, 64);

// An output record that owns several things at once: two list handles, a message and the error's
// buffers. A new owning field must also be added to its release call, or what it holds is not
// freed there.
QUILLMERE_APP_PIN_RECORD(QuillmereSyncResultV1, 184);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, kind, 4);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, revision_present, 8);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, reserved, 12);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, revision, 16);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, replayed_transactions, 48);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, quarantined_transactions, 56);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, conflict_message, 64);
QUILLMERE_APP_PIN(QuillmereSyncResultV1, error, 88);

QUILLMERE_APP_PIN_RECORD(QuillmereTextSliceV1, 16);
QUILLMERE_APP_PIN(QuillmereTextSliceV1, len, 8);

#undef QUILLMERE_APP_PIN
#undef QUILLMERE_APP_PIN_RECORD

// A record of `size` bytes holding its size word and zeros: the other records' init values.
template <typename Record>
Record sized_zero() {
  // The braces zero the members, nested records included, so a nested record's size word is 0
  // until a builder sets it. Without them the fields would hold whatever was on the stack.
  Record record{};
  record.size = kSize<Record>;
  return record;
}

// What each init call writes: the size, the defaults and zero everywhere else. The error record
// and the null value are inline: every export writes the one and every value read the other.
inline QuillmereErrorV1 empty_error() {
  // The values are matched to fields by position: size, version, category, two reserved words,
  // then three empty buffers. Reordering the struct's fields means reordering this list.
  return QuillmereErrorV1{kSize<QuillmereErrorV1>, kErrorVersion, 0, 0, 0, {}, {}, {}};
}
inline QuillmereValueV1 null_value() {
  // Also positional. The kind marks the value as null, while the number slots are 0 and the data
  // pointer is null with length 0.
  return QuillmereValueV1{kSize<QuillmereValueV1>, QUILLMERE_VALUE_NULL_V1, 0, 0, 0, 0, nullptr, 0};
}
// These builders are defined in records.cpp. They return whole records by value, so a caller can
// change its copy without affecting the next one.
QuillmereSyncPolicyV1 default_sync_policy();
QuillmereConnectionOptionsV1 default_connection_options();
QuillmereOpenOptionsV1 default_open_options();
QuillmereRetentionPolicyV1 default_retention_policy();
QuillmereRemoteOptionsV1 default_remote_options();
QuillmereBindingV1 default_binding();
QuillmereBindingsV1 default_bindings();
QuillmereConnectionStatusV1 empty_connection_status();
QuillmereSyncResultV1 empty_sync_result();

}  // namespace quillmere::application_abi
