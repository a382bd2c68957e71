// The init, size and release calls of every record of the application interface. Init writes the
// whole record (a null pointer is ignored) and never reads it; release frees what a filled
// output record owns and writes it back as init does.
#include "application_abi/errors.hpp"
#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;

namespace {

// Both parameters must deduce the same Record, so a table entry below that pairs a record with
// another record's init value stops the build instead of writing a foreign layout into the host's
// memory.
template <typename Record>
void write_record(Record* record, const Record& value) {
  if (record != nullptr) *record = value;
}

}  // namespace

// Pastes the word into two exported names: open_options gives quillmere_open_options_init_v1 and
// quillmere_open_options_size_v1. The init value is computed before write_record looks at the
// pointer. The size call reports this library's own sizeof, which a host can compare with the one
// its header gives.
#define QUILLMERE_APP_RECORD_CALLS(word, Record, init_value)      \
  QUILLMERE_API void quillmere_##word##_init_v1(Record* record) { \
    write_record(record, init_value);                             \
  }                                                               \
  QUILLMERE_API uint32_t quillmere_##word##_size_v1(void) { return abi::kSize<Record>; }

extern "C" {

// The first argument becomes part of an exported symbol, so renaming it breaks hosts that bind by
// name. Entries whose start value is more than a size word name their own builder; the others go
// through sized_zero.
QUILLMERE_APP_RECORD_CALLS(open_options, QuillmereOpenOptionsV1, abi::default_open_options())
QUILLMERE_APP_RECORD_CALLS(sync_policy, QuillmereSyncPolicyV1, abi::default_sync_policy())
QUILLMERE_APP_RECORD_CALLS(connection_options, QuillmereConnectionOptionsV1,
                           abi::default_connection_options())
QUILLMERE_APP_RECORD_CALLS(remote_options, QuillmereRemoteOptionsV1, abi::default_remote_options())
QUILLMERE_APP_RECORD_CALLS(retention_policy, QuillmereRetentionPolicyV1,
                           abi::default_retention_policy())
QUILLMERE_APP_RECORD_CALLS(value, QuillmereValueV1, abi::null_value())
QUILLMERE_APP_RECORD_CALLS(binding, QuillmereBindingV1, abi::default_binding())
QUILLMERE_APP_RECORD_CALLS(bindings, QuillmereBindingsV1, abi::default_bindings())
QUILLMERE_APP_RECORD_CALLS(execute_result, QuillmereExecuteResultV1,
                           abi::sized_zero<QuillmereExecuteResultV1>())
QUILLMERE_APP_RECORD_CALLS(checkpoint_result, QuillmereCheckpointResultV1,
                           abi::sized_zero<QuillmereCheckpointResultV1>())
QUILLMERE_APP_RECORD_CALLS(statement_admission, QuillmereStatementAdmissionV1,
                           abi::sized_zero<QuillmereStatementAdmissionV1>())
QUILLMERE_APP_RECORD_CALLS(collection_report, QuillmereCollectionReportV1,
                           abi::sized_zero<QuillmereCollectionReportV1>())
QUILLMERE_APP_RECORD_CALLS(reencrypt_options, QuillmereReencryptOptionsV1,
                           abi::sized_zero<QuillmereReencryptOptionsV1>())
QUILLMERE_APP_RECORD_CALLS(key_rotation_report, QuillmereKeyRotationReportV1,
                           abi::sized_zero<QuillmereKeyRotationReportV1>())
QUILLMERE_APP_RECORD_CALLS(conflict_resolution, QuillmereConflictResolutionV1,
                           abi::sized_zero<QuillmereConflictResolutionV1>())
QUILLMERE_APP_RECORD_CALLS(database_status, QuillmereDatabaseStatusV1,
                           abi::sized_zero<QuillmereDatabaseStatusV1>())
QUILLMERE_APP_RECORD_CALLS(connection_status, QuillmereConnectionStatusV1,
                           abi::empty_connection_status())
QUILLMERE_APP_RECORD_CALLS(snapshot_status, QuillmereSnapshotStatusV1,
                           abi::sized_zero<QuillmereSnapshotStatusV1>())
QUILLMERE_APP_RECORD_CALLS(remote_status, QuillmereRemoteStatusV1,
                           abi::sized_zero<QuillmereRemoteStatusV1>())
QUILLMERE_APP_RECORD_CALLS(sync_result, QuillmereSyncResultV1, abi::empty_sync_result())

// Batched builds compile the next file in this one's translation unit.
#undef QUILLMERE_APP_RECORD_CALLS

QUILLMERE_API uint32_t
quillmere_conflict_resolution_release_v1(QuillmereConflictResolutionV1* record) {
  // A null record owns nothing, so releasing it counts as success.
  if (record == nullptr) return 0;
  // The size word is checked before a handle is read, because a record of another layout would
  // yield stray numbers as handles. On a mismatch nothing is freed and the record stays as it was.
  if (record->size != abi::kSize<QuillmereConflictResolutionV1>) return 1;
  bool sound = true;
  for (std::uint64_t handle : {record->matched_transactions, record->replayed_transactions,
                               record->quarantined_transactions, record->remaining_transactions}) {
    // The removal stands left of && so that it runs even after an earlier one failed. If the
    // second list fails, the third and fourth are still tried and sound stays false.
    sound = abi::remove_string_list(handle) && sound;
  }
  *record = abi::sized_zero<QuillmereConflictResolutionV1>();
  // The record is blank by now whatever the outcome, so a repeated call starts from zero handles,
  // not from the old ones.
  return sound ? 0 : 1;
}

QUILLMERE_API uint32_t quillmere_sync_result_release_v1(QuillmereSyncResultV1* result) {
  if (result == nullptr) return 0;
  // The same gate as in the conflict release: 1 here means nothing was touched, while 1 at the end
  // means a part failed but the record was still reset.
  if (result->size != abi::kSize<QuillmereSyncResultV1>) return 1;
  bool sound = abi::remove_string_list(result->replayed_transactions);
  sound = abi::remove_string_list(result->quarantined_transactions) && sound;
  // The message and the error's buffers belong to the result too, so they are released along with
  // the two lists, again without stopping at a failure.
  sound = abi::release_triple(result->conflict_message) && sound;
  sound = abi::release_error_buffers(result->error) && sound;
  *result = abi::empty_sync_result();
  return sound ? 0 : 1;
}

}  // extern "C"
