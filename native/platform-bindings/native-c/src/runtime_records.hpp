// The byte layout of the runtime interface's records, pinned for the C++ side: the C header
// declares the structs, and these checks stop a change to either from moving a field the host
// reads at a fixed offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillmere_runtime.h"

namespace quillmere {

using ErrorV1 = QuillmereRuntimeErrorV1;
using BufferV1 = QuillmereRuntimeBufferV1;
using OpenOptionsV1 = QuillmereRuntimeOpenOptionsV1;
using AttachmentOptionsV1 = QuillmereRuntimeAttachmentOptionsV1;
using SparseOptionsV1 = QuillmereRuntimeSparseOptionsV1;
using PrefetchOptionsV1 = QuillmereRuntimePrefetchOptionsV1;
using SessionStatusV1 = QuillmereRuntimeSessionStatusV1;
using StatementCallV1 = QuillmereRuntimeStatementCallV1;
using CheckpointResultV1 = QuillmereRuntimeCheckpointResultV1;
using CheckpointStatusV1 = QuillmereRuntimeCheckpointStatusV1;
using PrefetchStatusV1 = QuillmereRuntimePrefetchStatusV1;
using HostErrorV1 = QuillmereRuntimeHostErrorV1;
using BucketAdapterV1 = QuillmereRuntimeBucketAdapterV1;
using BucketCounterSnapshotV1 = QuillmereRuntimeBucketCounterSnapshotV1;
using LocalAdapterV1 = QuillmereRuntimeLocalAdapterV1;
using LocalOperationV1 = QuillmereRuntimeLocalOperationV1;
using LocalCounterSnapshotV1 = QuillmereRuntimeLocalCounterSnapshotV1;
using ConcurrencyPolicyV1 = QuillmereRuntimeConcurrencyPolicyV1;
using TransferObservationV1 = QuillmereRuntimeTransferObservationV1;
using ExchangeOptionsV1 = QuillmereRuntimeExchangeOptionsV1;
using UploadOptionsV1 = QuillmereRuntimeUploadOptionsV1;
using SyncPolicyV1 = QuillmereRuntimeSyncPolicyV1;
using SyncOperationStatusV1 = QuillmereRuntimeSyncOperationStatusV1;
using SyncOutcomeV1 = QuillmereRuntimeSyncOutcomeV1;
using AutoSyncStatusV1 = QuillmereRuntimeAutoSyncStatusV1;
using AutoSyncDriverStatusV1 = QuillmereAutoSyncDriverStatusV1;
using BranchStatusV1 = QuillmereRuntimeBranchStatusV1;
using RebaseResultV1 = QuillmereRuntimeRebaseResultV1;
using CollectionReportV1 = QuillmereRuntimeCollectionReportV1;
using ExchangeStatusV1 = QuillmereRuntimeExchangeStatusV1;
using KeyRotationOptionsV1 = QuillmereRuntimeKeyRotationOptionsV1;
using KeyRotationReportV1 = QuillmereRuntimeKeyRotationReportV1;

// The version word of every runtime record and the answer of quillmere_runtime_abi_version_v1.
inline constexpr std::uint32_t kRuntimeAbiVersion = 1;
// Written as a number and not as sizeof, so the first check below compares the struct with an
// independent value. The last field, message_len, starts at 40 and takes eight bytes, which gives
// 48.
inline constexpr std::uint32_t kErrorRecordSize = 48;

// The size word of a record: its C size, which the checks below pin to the table's.
template <typename Record>
inline constexpr std::uint32_t kRecordSize = static_cast<std::uint32_t>(sizeof(Record));

// Pins the exact size and caps the alignment, so memory aligned to eight bytes can hold a pinned
// record. The second static_assert has no semicolon of its own because each use supplies it. Both
// checks run at compile time and add nothing to the library.
#define QUILLMERE_PIN_RECORD(Record, bytes) \
  static_assert(sizeof(Record) == (bytes)); \
  static_assert(alignof(Record) <= 8)
// Checks where a field starts, not its type or width. A field that grows or shrinks is noticed
// only when the next field or the total size moves, so a change of type that keeps the width
// passes and has to be checked by hand.
#define QUILLMERE_PIN(Record, field, offset) static_assert(offsetof(Record, field) == (offset))

// Six four-byte words fill bytes 0 to 23, then three eight-byte fields bring the record to 48.
QUILLMERE_PIN_RECORD(ErrorV1, kErrorRecordSize);
QUILLMERE_PIN(ErrorV1, size, 0);
QUILLMERE_PIN(ErrorV1, version, 4);
QUILLMERE_PIN(ErrorV1, status, 8);
QUILLMERE_PIN(ErrorV1, primary_code, 12);
QUILLMERE_PIN(ErrorV1, extended_code, 16);
// Names the four bytes between extended_code, which ends at 20, and message_buffer at 24. Without
// it the compiler would leave an unnamed gap there if message_buffer needs eight-byte alignment.
QUILLMERE_PIN(ErrorV1, reserved, 20);
// The three message fields keep the order and spacing of BufferV1: 24, 32 and 40 here against 0, 8
// and 16 there.
QUILLMERE_PIN(ErrorV1, message_buffer, 24);
QUILLMERE_PIN(ErrorV1, message_data, 32);
QUILLMERE_PIN(ErrorV1, message_len, 40);

// Starts directly with the token at 0, with no size or version word in front, so it cannot
// announce a changed layout by itself. Other records below leave spans of exactly these 24 bytes,
// such as details in RebaseResultV1 (80 to 104), so growing it would also move fields in any
// record that embeds it.
QUILLMERE_PIN_RECORD(BufferV1, 24);
QUILLMERE_PIN(BufferV1, token, 0);
QUILLMERE_PIN(BufferV1, data, 8);
QUILLMERE_PIN(BufferV1, len, 16);

QUILLMERE_PIN_RECORD(OpenOptionsV1, 128);
QUILLMERE_PIN(OpenOptionsV1, size, 0);
QUILLMERE_PIN(OpenOptionsV1, version, 4);
QUILLMERE_PIN(OpenOptionsV1, root, 8);
QUILLMERE_PIN(OpenOptionsV1, root_len, 16);
QUILLMERE_PIN(OpenOptionsV1, client_id, 24);
QUILLMERE_PIN(OpenOptionsV1, client_id_len, 32);
QUILLMERE_PIN(OpenOptionsV1, database_path, 40);
QUILLMERE_PIN(OpenOptionsV1, database_path_len, 48);
QUILLMERE_PIN(OpenOptionsV1, local_budget_bytes, 56);
QUILLMERE_PIN(OpenOptionsV1, minimum_local_budget_bytes, 64);
QUILLMERE_PIN(OpenOptionsV1, quarantine_record_limit, 72);
QUILLMERE_PIN(OpenOptionsV1, local_compaction_bytes, 80);
// This field and flags are four bytes each and share the slot from 88 to 96. Widening either one
// would push encryption_key off 96.
QUILLMERE_PIN(OpenOptionsV1, engine_profile, 88);
QUILLMERE_PIN(OpenOptionsV1, flags, 92);
// Lies inside the record and has no length field, unlike the root, client id and database path,
// which are each a data and length pair. It fills the tail: 128 - 96 = 32 bytes.
QUILLMERE_PIN(OpenOptionsV1, encryption_key, 96);

// From here on the pins start at offset 8, except in LocalOperationV1. The eight bytes before that
// are the place of the size and version words, which ErrorV1 and OpenOptionsV1 pin at 0 and 4.
QUILLMERE_PIN_RECORD(AttachmentOptionsV1, 32);
QUILLMERE_PIN(AttachmentOptionsV1, wal_validation, 8);
QUILLMERE_PIN(AttachmentOptionsV1, flags, 12);
QUILLMERE_PIN(AttachmentOptionsV1, checkpoint_soft_limit, 16);
QUILLMERE_PIN(AttachmentOptionsV1, checkpoint_forced_threshold, 24);

QUILLMERE_PIN_RECORD(SparseOptionsV1, 48);
QUILLMERE_PIN(SparseOptionsV1, flags, 8);
QUILLMERE_PIN(SparseOptionsV1, reserved, 12);
// Held inline in the last 32 bytes (16 to 48), so the record carries no pointer to a revision that
// would have to outlive the call.
QUILLMERE_PIN(SparseOptionsV1, revision, 16);

// open_sparse_form copies this record whole into the connection plan, and it is parsed again for
// later connections. A pointer added here would therefore have to stay valid long after the open
// call has returned.
QUILLMERE_PIN_RECORD(PrefetchOptionsV1, 80);
QUILLMERE_PIN(PrefetchOptionsV1, policy_kind, 8);
QUILLMERE_PIN(PrefetchOptionsV1, flags, 12);
QUILLMERE_PIN(PrefetchOptionsV1, background_target, 16);
QUILLMERE_PIN(PrefetchOptionsV1, memory_budget_bytes, 24);
// Twelve four-byte words run from here to the end: 32 + 12 * 4 = 80. The count has to stay even,
// or the compiler adds unnamed padding at the tail.
QUILLMERE_PIN(PrefetchOptionsV1, concurrency, 32);
QUILLMERE_PIN(PrefetchOptionsV1, pending_page_maximum, 36);
QUILLMERE_PIN(PrefetchOptionsV1, fixed_limit, 40);
QUILLMERE_PIN(PrefetchOptionsV1, adaptive_minimum, 44);
QUILLMERE_PIN(PrefetchOptionsV1, adaptive_initial, 48);
QUILLMERE_PIN(PrefetchOptionsV1, adaptive_maximum, 52);
QUILLMERE_PIN(PrefetchOptionsV1, adaptive_window, 56);
QUILLMERE_PIN(PrefetchOptionsV1, adaptive_starting_limit, 60);
QUILLMERE_PIN(PrefetchOptionsV1, statement_window, 64);
QUILLMERE_PIN(PrefetchOptionsV1, statement_history, 68);
QUILLMERE_PIN(PrefetchOptionsV1, trace_page_limit, 72);
QUILLMERE_PIN(PrefetchOptionsV1, reserved, 76);

// session_status refuses a caller whose size argument differs from this size, so growing the
// record makes callers built with the old size fail. The record is cleared before the session
// lookup: after a failed lookup open and closed are both 0, while after a successful call exactly
// one of them is 1.
QUILLMERE_PIN_RECORD(SessionStatusV1, 24);
QUILLMERE_PIN(SessionStatusV1, open, 8);
// A flag, not the revision itself: session_status sets it to 1 when the session's slot has an
// exact revision. It does not depend on whether the session is open.
QUILLMERE_PIN(SessionStatusV1, exact_revision, 12);
QUILLMERE_PIN(SessionStatusV1, closed, 16);
QUILLMERE_PIN(SessionStatusV1, reserved, 20);

QUILLMERE_PIN_RECORD(StatementCallV1, 40);
QUILLMERE_PIN(StatementCallV1, sql, 8);
QUILLMERE_PIN(StatementCallV1, sql_len, 16);
QUILLMERE_PIN(StatementCallV1, bindings, 24);
QUILLMERE_PIN(StatementCallV1, bindings_len, 32);

QUILLMERE_PIN_RECORD(CheckpointResultV1, 16);
QUILLMERE_PIN(CheckpointResultV1, log_frames, 8);
QUILLMERE_PIN(CheckpointResultV1, checkpointed_frames, 12);

// Three four-byte words and a reserved one fill 8 to 24, then eleven eight-byte fields follow: 24
// + 11 * 8 = 112.
QUILLMERE_PIN_RECORD(CheckpointStatusV1, 112);
QUILLMERE_PIN(CheckpointStatusV1, available, 8);
QUILLMERE_PIN(CheckpointStatusV1, due, 12);
QUILLMERE_PIN(CheckpointStatusV1, soft_pending, 16);
QUILLMERE_PIN(CheckpointStatusV1, reserved, 20);
QUILLMERE_PIN(CheckpointStatusV1, soft_limit, 24);
QUILLMERE_PIN(CheckpointStatusV1, forced_threshold, 32);
QUILLMERE_PIN(CheckpointStatusV1, wal_bytes, 40);
QUILLMERE_PIN(CheckpointStatusV1, soft_scheduled, 48);
QUILLMERE_PIN(CheckpointStatusV1, forced_attempts, 56);
QUILLMERE_PIN(CheckpointStatusV1, manual, 64);
QUILLMERE_PIN(CheckpointStatusV1, completed, 72);
QUILLMERE_PIN(CheckpointStatusV1, failures, 80);
QUILLMERE_PIN(CheckpointStatusV1, stale_commands, 88);
QUILLMERE_PIN(CheckpointStatusV1, verified_pages, 96);
QUILLMERE_PIN(CheckpointStatusV1, reclaimed_bytes, 104);

// After two four-byte words come 22 fields of eight bytes: 16 + 22 * 8 = 192. Swapping two of
// them, say limit_raised and limit_lowered, would leave the size at 192, so only the separate
// offset pins catch a wrong order.
QUILLMERE_PIN_RECORD(PrefetchStatusV1, 192);
QUILLMERE_PIN(PrefetchStatusV1, enabled, 8);
QUILLMERE_PIN(PrefetchStatusV1, background_state, 12);
QUILLMERE_PIN(PrefetchStatusV1, concurrency_limit, 16);
QUILLMERE_PIN(PrefetchStatusV1, in_flight, 24);
QUILLMERE_PIN(PrefetchStatusV1, queued, 32);
QUILLMERE_PIN(PrefetchStatusV1, ready_pages, 40);
QUILLMERE_PIN(PrefetchStatusV1, ready_bytes, 48);
QUILLMERE_PIN(PrefetchStatusV1, budget_bytes, 56);
QUILLMERE_PIN(PrefetchStatusV1, demand_submitted, 64);
QUILLMERE_PIN(PrefetchStatusV1, demand_joined, 72);
QUILLMERE_PIN(PrefetchStatusV1, demand_ready_hits, 80);
QUILLMERE_PIN(PrefetchStatusV1, statement_submitted, 88);
QUILLMERE_PIN(PrefetchStatusV1, background_submitted, 96);
QUILLMERE_PIN(PrefetchStatusV1, cancelled, 104);
QUILLMERE_PIN(PrefetchStatusV1, fetched, 112);
QUILLMERE_PIN(PrefetchStatusV1, discarded, 120);
QUILLMERE_PIN(PrefetchStatusV1, failed, 128);
QUILLMERE_PIN(PrefetchStatusV1, background_installed_pages, 136);
QUILLMERE_PIN(PrefetchStatusV1, background_refused_pages, 144);
QUILLMERE_PIN(PrefetchStatusV1, background_waves, 152);
QUILLMERE_PIN(PrefetchStatusV1, background_failures, 160);
QUILLMERE_PIN(PrefetchStatusV1, policy_errors, 168);
QUILLMERE_PIN(PrefetchStatusV1, limit_raised, 176);
QUILLMERE_PIN(PrefetchStatusV1, limit_lowered, 184);

// Carries its message as data and length alone. Unlike ErrorV1 it has no message_buffer field, so
// the two records cannot be read through one another.
QUILLMERE_PIN_RECORD(HostErrorV1, 32);
QUILLMERE_PIN(HostErrorV1, primary_code, 8);
QUILLMERE_PIN(HostErrorV1, extended_code, 12);
QUILLMERE_PIN(HostErrorV1, message_data, 16);
QUILLMERE_PIN(HostErrorV1, message_len, 24);

// Twelve slots of eight bytes follow the first eight: 8 + 12 * 8 = 104. Consecutive pointer
// members get this spacing only where pointers are 64 bits wide.
QUILLMERE_PIN_RECORD(BucketAdapterV1, 104);
QUILLMERE_PIN(BucketAdapterV1, user_data, 8);
QUILLMERE_PIN(BucketAdapterV1, get, 16);
QUILLMERE_PIN(BucketAdapterV1, put, 24);
QUILLMERE_PIN(BucketAdapterV1, exists, 32);
QUILLMERE_PIN(BucketAdapterV1, list, 40);
QUILLMERE_PIN(BucketAdapterV1, delete_object, 48);
QUILLMERE_PIN(BucketAdapterV1, head_get, 56);
QUILLMERE_PIN(BucketAdapterV1, head_swap, 64);
QUILLMERE_PIN(BucketAdapterV1, floor_get, 72);
QUILLMERE_PIN(BucketAdapterV1, floor_swap, 80);
QUILLMERE_PIN(BucketAdapterV1, cell_pair_get, 88);
QUILLMERE_PIN(BucketAdapterV1, counters, 96);

// One member fills everything after the first eight bytes: 136 - 8 = 128, room for sixteen 64-bit
// values. Its offset stays at 8 however long it gets, so the size check is the one that guards its
// length.
QUILLMERE_PIN_RECORD(BucketCounterSnapshotV1, 136);
QUILLMERE_PIN(BucketCounterSnapshotV1, counters, 8);

// take_local_adapter assigns a whole empty record over the host's copy, so all 64 bytes are
// written. If the struct grew, a host that allocated the old size would have memory after its
// record overwritten.
QUILLMERE_PIN_RECORD(LocalAdapterV1, 64);
QUILLMERE_PIN(LocalAdapterV1, user_data, 8);
QUILLMERE_PIN(LocalAdapterV1, read, 16);
QUILLMERE_PIN(LocalAdapterV1, list, 24);
QUILLMERE_PIN(LocalAdapterV1, commit, 32);
QUILLMERE_PIN(LocalAdapterV1, close, 40);
QUILLMERE_PIN(LocalAdapterV1, counters, 48);
QUILLMERE_PIN(LocalAdapterV1, destroy, 56);

// Like BufferV1 it has no size or version word: kind is at 0. The reserved word after it keeps
// name_data at 8, and two data and length pairs complete the 40 bytes.
QUILLMERE_PIN_RECORD(LocalOperationV1, 40);
QUILLMERE_PIN(LocalOperationV1, kind, 0);
QUILLMERE_PIN(LocalOperationV1, reserved, 4);
QUILLMERE_PIN(LocalOperationV1, name_data, 8);
QUILLMERE_PIN(LocalOperationV1, name_len, 16);
QUILLMERE_PIN(LocalOperationV1, value_data, 24);
QUILLMERE_PIN(LocalOperationV1, value_len, 32);

// Same shape as the bucket snapshot but shorter: 104 - 8 = 96 bytes, room for twelve 64-bit
// values. The two are not interchangeable.
QUILLMERE_PIN_RECORD(LocalCounterSnapshotV1, 104);
QUILLMERE_PIN(LocalCounterSnapshotV1, counters, 8);

QUILLMERE_PIN_RECORD(ConcurrencyPolicyV1, 40);
QUILLMERE_PIN(ConcurrencyPolicyV1, user_data, 8);
QUILLMERE_PIN(ConcurrencyPolicyV1, start, 16);
QUILLMERE_PIN(ConcurrencyPolicyV1, observe, 24);
QUILLMERE_PIN(ConcurrencyPolicyV1, reset, 32);

// The eight-byte elapsed comes before the two four-byte fields, so the record packs into 8 + 8 + 4
// + 4 = 24 bytes without a gap.
QUILLMERE_PIN_RECORD(TransferObservationV1, 24);
QUILLMERE_PIN(TransferObservationV1, elapsed, 8);
QUILLMERE_PIN(TransferObservationV1, backlog, 16);
QUILLMERE_PIN(TransferObservationV1, outcome, 20);

QUILLMERE_PIN_RECORD(ExchangeOptionsV1, 32);
QUILLMERE_PIN(ExchangeOptionsV1, read_concurrency, 8);
QUILLMERE_PIN(ExchangeOptionsV1, write_concurrency, 12);
QUILLMERE_PIN(ExchangeOptionsV1, retention_target, 16);
QUILLMERE_PIN(ExchangeOptionsV1, retention_high_watermark, 24);

// The six fields from fixed_limit to adaptive_starting_limit follow the order used in
// PrefetchOptionsV1, each 16 bytes earlier: fixed_limit is at 24 here and at 40 there.
QUILLMERE_PIN_RECORD(UploadOptionsV1, 56);
QUILLMERE_PIN(UploadOptionsV1, policy_kind, 8);
QUILLMERE_PIN(UploadOptionsV1, flags, 12);
QUILLMERE_PIN(UploadOptionsV1, upload_concurrency_maximum, 16);
QUILLMERE_PIN(UploadOptionsV1, pending_object_maximum, 20);
QUILLMERE_PIN(UploadOptionsV1, fixed_limit, 24);
QUILLMERE_PIN(UploadOptionsV1, adaptive_minimum, 28);
QUILLMERE_PIN(UploadOptionsV1, adaptive_initial, 32);
QUILLMERE_PIN(UploadOptionsV1, adaptive_maximum, 36);
QUILLMERE_PIN(UploadOptionsV1, adaptive_window, 40);
QUILLMERE_PIN(UploadOptionsV1, adaptive_starting_limit, 44);
// Ten four-byte words before it end exactly at 48. One more would move this field to 56 if it is
// eight-byte aligned, and the record would grow to 64.
QUILLMERE_PIN(UploadOptionsV1, policy, 48);

QUILLMERE_PIN_RECORD(SyncPolicyV1, 56);
QUILLMERE_PIN(SyncPolicyV1, mode, 8);
QUILLMERE_PIN(SyncPolicyV1, reserved, 12);
// The five intervals from here on appear in the same order in AutoSyncStatusV1, 24 bytes further
// in: 16 to 48 here, 40 to 72 there. Keep both lists in step when changing one.
QUILLMERE_PIN(SyncPolicyV1, outbound_debounce_ms, 16);
QUILLMERE_PIN(SyncPolicyV1, active_pull_interval_ms, 24);
QUILLMERE_PIN(SyncPolicyV1, idle_pull_interval_ms, 32);
QUILLMERE_PIN(SyncPolicyV1, initial_retry_interval_ms, 40);
QUILLMERE_PIN(SyncPolicyV1, maximum_retry_interval_ms, 48);

QUILLMERE_PIN_RECORD(SyncOperationStatusV1, 32);
QUILLMERE_PIN(SyncOperationStatusV1, state, 8);
QUILLMERE_PIN(SyncOperationStatusV1, prepared_present, 12);
QUILLMERE_PIN(SyncOperationStatusV1, prepared_sync, 16);
QUILLMERE_PIN(SyncOperationStatusV1, sync_outcome, 24);

QUILLMERE_PIN_RECORD(SyncOutcomeV1, 216);
QUILLMERE_PIN(SyncOutcomeV1, kind, 8);
QUILLMERE_PIN(SyncOutcomeV1, reserved, 12);
QUILLMERE_PIN(SyncOutcomeV1, outcome, 16);
QUILLMERE_PIN(SyncOutcomeV1, sync_identifier, 24);
// The presence words stand together ahead of the values they belong to, here for base, remote_head
// and remote_epoch. The published values have no such word in this record.
QUILLMERE_PIN(SyncOutcomeV1, base_present, 56);
QUILLMERE_PIN(SyncOutcomeV1, remote_head_present, 60);
QUILLMERE_PIN(SyncOutcomeV1, remote_epoch_present, 64);
// Fills 68 to 72 after the three presence words. If base is a byte array it needs no alignment, so
// without this word it would start at 68 and not at 72.
QUILLMERE_PIN(SyncOutcomeV1, reserved2, 68);
QUILLMERE_PIN(SyncOutcomeV1, base, 72);
QUILLMERE_PIN(SyncOutcomeV1, published_head, 104);
QUILLMERE_PIN(SyncOutcomeV1, remote_head, 136);
QUILLMERE_PIN(SyncOutcomeV1, published_epoch, 168);
QUILLMERE_PIN(SyncOutcomeV1, remote_epoch, 176);
QUILLMERE_PIN(SyncOutcomeV1, published_count, 184);
QUILLMERE_PIN(SyncOutcomeV1, reason, 192);

// The largest record pinned here. It mixes four-byte words, eight-byte counters, 32-byte revisions
// and 24-byte spans, so one inserted field shifts everything after it.
QUILLMERE_PIN_RECORD(AutoSyncStatusV1, 304);
QUILLMERE_PIN(AutoSyncStatusV1, mode, 8);
QUILLMERE_PIN(AutoSyncStatusV1, state, 12);
QUILLMERE_PIN(AutoSyncStatusV1, due_present, 16);
QUILLMERE_PIN(AutoSyncStatusV1, conflict_revision_present, 20);
QUILLMERE_PIN(AutoSyncStatusV1, consecutive_failures, 24);
QUILLMERE_PIN(AutoSyncStatusV1, reserved, 28);
QUILLMERE_PIN(AutoSyncStatusV1, due_in_ms, 32);
QUILLMERE_PIN(AutoSyncStatusV1, outbound_debounce_ms, 40);
QUILLMERE_PIN(AutoSyncStatusV1, active_pull_interval_ms, 48);
QUILLMERE_PIN(AutoSyncStatusV1, idle_pull_interval_ms, 56);
QUILLMERE_PIN(AutoSyncStatusV1, initial_retry_interval_ms, 64);
QUILLMERE_PIN(AutoSyncStatusV1, maximum_retry_interval_ms, 72);
QUILLMERE_PIN(AutoSyncStatusV1, cycles_started, 80);
QUILLMERE_PIN(AutoSyncStatusV1, completions_kind0, 88);
QUILLMERE_PIN(AutoSyncStatusV1, completions_kind1, 96);
QUILLMERE_PIN(AutoSyncStatusV1, completions_kind2, 104);
QUILLMERE_PIN(AutoSyncStatusV1, conflicts_observed, 112);
QUILLMERE_PIN(AutoSyncStatusV1, retryable_failures, 120);
QUILLMERE_PIN(AutoSyncStatusV1, terminal_failures, 128);
QUILLMERE_PIN(AutoSyncStatusV1, last_failure_status, 136);
QUILLMERE_PIN(AutoSyncStatusV1, reserved2, 140);
// Takes 32 bytes (144 to 176). The message and the conflict detail after it take 24 each, the size
// of a BufferV1, which puts last_outcome_kind at 224.
QUILLMERE_PIN(AutoSyncStatusV1, conflict_revision, 144);
QUILLMERE_PIN(AutoSyncStatusV1, last_failure_message, 176);
QUILLMERE_PIN(AutoSyncStatusV1, conflict_detail, 200);
QUILLMERE_PIN(AutoSyncStatusV1, last_outcome_kind, 224);
QUILLMERE_PIN(AutoSyncStatusV1, last_outcome_revision_present, 228);
QUILLMERE_PIN(AutoSyncStatusV1, last_outcome_revision, 232);
QUILLMERE_PIN(AutoSyncStatusV1, pull_first_count, 264);
QUILLMERE_PIN(AutoSyncStatusV1, pull_second_count, 272);
QUILLMERE_PIN(AutoSyncStatusV1, pull_details, 280);

QUILLMERE_PIN_RECORD(AutoSyncDriverStatusV1, 64);
QUILLMERE_PIN(AutoSyncDriverStatusV1, driver_state, 8);
QUILLMERE_PIN(AutoSyncDriverStatusV1, failure_status, 12);
QUILLMERE_PIN(AutoSyncDriverStatusV1, session, 16);
QUILLMERE_PIN(AutoSyncDriverStatusV1, wake_requests, 24);
QUILLMERE_PIN(AutoSyncDriverStatusV1, drive_calls, 32);
QUILLMERE_PIN(AutoSyncDriverStatusV1, failure_message, 40);

// Nine eight-byte fields run from 16 to 88, then two presence words lead to two inline 32-byte
// values: 96 + 2 * 32 = 160.
QUILLMERE_PIN_RECORD(BranchStatusV1, 160);
QUILLMERE_PIN(BranchStatusV1, engine_profile, 8);
QUILLMERE_PIN(BranchStatusV1, rebase_phase, 12);
QUILLMERE_PIN(BranchStatusV1, page_count, 16);
QUILLMERE_PIN(BranchStatusV1, pending_local_commits, 24);
QUILLMERE_PIN(BranchStatusV1, resident_piece_bytes, 32);
QUILLMERE_PIN(BranchStatusV1, protected_piece_bytes, 40);
QUILLMERE_PIN(BranchStatusV1, local_budget_bytes, 48);
QUILLMERE_PIN(BranchStatusV1, replay_queue_length, 56);
QUILLMERE_PIN(BranchStatusV1, quarantine_record_limit, 64);
QUILLMERE_PIN(BranchStatusV1, quarantine_tombstones, 72);
QUILLMERE_PIN(BranchStatusV1, quarantine_records, 80);
QUILLMERE_PIN(BranchStatusV1, base_present, 88);
QUILLMERE_PIN(BranchStatusV1, frozen_sync_present, 92);
QUILLMERE_PIN(BranchStatusV1, base_revision, 96);
QUILLMERE_PIN(BranchStatusV1, frozen_sync_identifier, 128);

QUILLMERE_PIN_RECORD(RebaseResultV1, 104);
QUILLMERE_PIN(RebaseResultV1, connections_reset, 8);
QUILLMERE_PIN(RebaseResultV1, reserved, 12);
// Spans 32 bytes inline, from 16 to 48, so the counts after it start on an eight-byte boundary
// again.
QUILLMERE_PIN(RebaseResultV1, revision, 16);
QUILLMERE_PIN(RebaseResultV1, already_published_count, 48);
QUILLMERE_PIN(RebaseResultV1, replayed_count, 56);
QUILLMERE_PIN(RebaseResultV1, quarantined, 64);
QUILLMERE_PIN(RebaseResultV1, trailing_count, 72);
QUILLMERE_PIN(RebaseResultV1, details, 80);

// ExchangeStatusV1 repeats these fields from its offset 32 on, each 24 bytes further in: epoch is
// at 88 here and at 112 there. A field added here does not appear there by itself.
QUILLMERE_PIN_RECORD(CollectionReportV1, 112);
QUILLMERE_PIN(CollectionReportV1, available, 8);
QUILLMERE_PIN(CollectionReportV1, deferred, 12);
QUILLMERE_PIN(CollectionReportV1, has_floor_before, 16);
QUILLMERE_PIN(CollectionReportV1, has_floor_after, 20);
QUILLMERE_PIN(CollectionReportV1, floor_before, 24);
QUILLMERE_PIN(CollectionReportV1, floor_after, 56);
QUILLMERE_PIN(CollectionReportV1, epoch, 88);
QUILLMERE_PIN(CollectionReportV1, retained_objects, 96);
QUILLMERE_PIN(CollectionReportV1, deleted_objects, 104);

QUILLMERE_PIN_RECORD(ExchangeStatusV1, 136);
QUILLMERE_PIN(ExchangeStatusV1, history_known, 8);
QUILLMERE_PIN(ExchangeStatusV1, maintenance_pending, 12);
QUILLMERE_PIN(ExchangeStatusV1, retained_revisions, 16);
QUILLMERE_PIN(ExchangeStatusV1, retention_failures, 24);
// Begins the copy of the CollectionReportV1 layout. This word stands where that record has
// available, 8 + 24 = 32.
QUILLMERE_PIN(ExchangeStatusV1, has_last_collection, 32);
QUILLMERE_PIN(ExchangeStatusV1, last_collection_deferred, 36);
QUILLMERE_PIN(ExchangeStatusV1, last_has_floor_before, 40);
QUILLMERE_PIN(ExchangeStatusV1, last_has_floor_after, 44);
QUILLMERE_PIN(ExchangeStatusV1, last_floor_before, 48);
QUILLMERE_PIN(ExchangeStatusV1, last_floor_after, 80);
QUILLMERE_PIN(ExchangeStatusV1, last_epoch, 112);
QUILLMERE_PIN(ExchangeStatusV1, last_retained_objects, 120);
QUILLMERE_PIN(ExchangeStatusV1, last_deleted_objects, 128);

QUILLMERE_PIN_RECORD(KeyRotationOptionsV1, 136);
QUILLMERE_PIN(KeyRotationOptionsV1, engine_profile, 8);
QUILLMERE_PIN(KeyRotationOptionsV1, flags, 12);
QUILLMERE_PIN(KeyRotationOptionsV1, read_concurrency, 16);
QUILLMERE_PIN(KeyRotationOptionsV1, write_concurrency, 20);
QUILLMERE_PIN(KeyRotationOptionsV1, client_id, 24);
QUILLMERE_PIN(KeyRotationOptionsV1, client_id_len, 32);
// The two keys and the source revision lie inline, 32 bytes each, up to 136. Exchanging the two
// keys would change neither the size nor any other offset, so their own pins are what keeps the
// old and the new key apart.
QUILLMERE_PIN(KeyRotationOptionsV1, source_key, 40);
QUILLMERE_PIN(KeyRotationOptionsV1, new_key, 72);
QUILLMERE_PIN(KeyRotationOptionsV1, source_revision, 104);

// Four inline 32-byte values end the record: 24 + 4 * 32 = 152. Only source_key_identity has a
// presence word of its own, at 8.
QUILLMERE_PIN_RECORD(KeyRotationReportV1, 152);
QUILLMERE_PIN(KeyRotationReportV1, has_source_key_identity, 8);
QUILLMERE_PIN(KeyRotationReportV1, performed, 12);
QUILLMERE_PIN(KeyRotationReportV1, page_count, 16);
QUILLMERE_PIN(KeyRotationReportV1, source_revision, 24);
QUILLMERE_PIN(KeyRotationReportV1, target_revision, 56);
QUILLMERE_PIN(KeyRotationReportV1, source_key_identity, 88);
QUILLMERE_PIN(KeyRotationReportV1, target_key_identity, 120);

#undef QUILLMERE_PIN
#undef QUILLMERE_PIN_RECORD

}  // namespace quillmere
