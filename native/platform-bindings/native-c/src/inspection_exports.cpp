// The statement-inspection, checkpoint and status exports, each on a connection handle and on a
// session's default connection.
//
// Inspection prepares the statement on the connection's owner thread and finalizes it unstepped,
// so the statement never runs. Every given output is zeroed before a null one is refused, then
// the SQL is read, all before any handle is looked up.
//
// The checkpoint and status calls fill a caller's record: a null record or a declared size other
// than the record's is refused with the record left as it was; otherwise the record is reset to
// its header and zeros at once and filled only when the call succeeds. The status calls never
// attach a connection that has not attached yet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "call_frames.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "library_buffers.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "sql.hpp"

namespace quillmere {
namespace {

// Registers the bytes and returns them in the form the host receives. Empty bytes give token 0
// with a null pointer, which leaves the host nothing to release. Once a token is drawn the
// registry keeps the bytes, so a caller should have no failing step after this one; otherwise it
// would have to discard the buffer itself.
Result<BufferV1> hand_out(std::vector<std::uint8_t> bytes) {
  auto buffer = allocate_buffer(std::move(bytes));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  return BufferV1{buffer->token, buffer->data, buffer->length};
}

// ---- Statement inspection ----

Status read_statement_info(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                           std::uint64_t sql_len, std::uint32_t* readonly,
                           std::uint32_t* parameter_count) {
  // Both outputs are written only after the last step that can fail, so refused SQL, a bad handle
  // or a failed preparation leaves them at the zeros set here.
  QM_TRY_STATUS(zero_outputs("statement-info output is null", readonly, parameter_count));
  auto text = read_utf8(sql, sql_len, "sql", kSqliteLongestText);
  if (!text) return std::unexpected(std::move(text).error());
  // The callback moves the text out of this frame, so it may run at most once for each call.
  auto info = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    return connection.statement_info(std::move(*text));
  });
  if (!info) return std::unexpected(std::move(info).error());
  *readonly = info->readonly ? 1 : 0;
  *parameter_count = info->parameter_count;
  return {};
}

// Adds the encoded column description to what read_statement_info returns. The work is ordered so
// that the statement is described, its rows are encoded and the buffer is registered before the
// first output is set; the host therefore sees either all three results or only zeros.
Status read_statement_metadata(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                               std::uint64_t sql_len, std::uint32_t* readonly,
                               std::uint32_t* parameter_count, BufferV1* columns) {
  QM_TRY_STATUS(zero_outputs("statement-info output is null", readonly, parameter_count, columns));
  auto text = read_utf8(sql, sql_len, "sql", kSqliteLongestText);
  if (!text) return std::unexpected(std::move(text).error());
  auto description = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    return connection.statement_metadata(std::move(*text));
  });
  if (!description) return std::unexpected(std::move(description).error());
  auto encoded = encode_rows(description->rows);
  if (!encoded) return std::unexpected(std::move(encoded).error());
  // Registering the buffer is the last step that can fail. Only plain stores follow, so a token
  // that was drawn always reaches the host, which can then release it.
  auto buffer = hand_out(std::move(*encoded));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  *readonly = description->info.readonly ? 1 : 0;
  *parameter_count = description->info.parameter_count;
  *columns = *buffer;
  return {};
}

Status statement_pragma(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                        std::uint64_t sql_len, std::uint32_t* is_pragma, BufferV1* name,
                        std::uint32_t* has_value) {
  QM_TRY_STATUS(zero_outputs("statement-pragma output is null", is_pragma, name, has_value));
  auto text = read_utf8(sql, sql_len, "sql", kSqliteLongestText);
  if (!text) return std::unexpected(std::move(text).error());
  auto pragma = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    return connection.statement_pragma(std::move(*text));
  });
  if (!pragma) return std::unexpected(std::move(pragma).error());
  if (!*pragma) return {};
  // Only borrows the name from the answer, which lives until the function returns; the vector
  // built next is the copy that the registry keeps.
  const std::string& pragma_name = (*pragma)->name;
  auto buffer = hand_out(std::vector<std::uint8_t>(pragma_name.begin(), pragma_name.end()));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  *is_pragma = 1;
  *name = *buffer;
  *has_value = (*pragma)->has_value ? 1 : 0;
  return {};
}

// Answers only the read-only question, through a connection call of its own, for hosts that need
// no parameter count.
Status statement_readonly(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                          std::uint64_t sql_len, std::uint32_t* readonly) {
  QM_TRY_STATUS(zero_outputs("statement-readonly output is null", readonly));
  auto text = read_utf8(sql, sql_len, "sql", kSqliteLongestText);
  if (!text) return std::unexpected(std::move(text).error());
  auto answer = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    return connection.statement_readonly(std::move(*text));
  });
  // This tests whether the call failed, not what it answered. A statement that is not read-only
  // passes here and is reported as 0 with a success status.
  if (!answer) return std::unexpected(std::move(answer).error());
  *readonly = *answer ? 1 : 0;
  return {};
}

// ---- Checkpoint and status records ----

// Refuses a null record or a wrong declared size, leaving the record untouched; otherwise resets
// it to its header and zeros.
template <typename Record>
Status reset_output_record(Record* record, std::uint32_t size, std::string_view name) {
  // The null test has to precede the reset below, which writes through the pointer.
  if (record == nullptr) return std::unexpected(contract(fmt::format("{} output is null", name)));
  // The size comes as an argument and is compared before the record is touched, so a host built
  // with a shorter record never has memory past its end overwritten. The match must be exact: a
  // larger size is refused as well.
  if (size != sizeof(Record)) {
    return std::unexpected(contract(fmt::format("{} output has the wrong structure size", name)));
  }
  *record = Record{};
  // The assignment above cleared the header too, so size and version are put back. A call that
  // fails later leaves the host a record with a valid header and zeros.
  record->size = sizeof(Record);
  record->version = 1;
  return {};
}

// Runs a checkpoint on the chosen connection and reports its two frame counts. They are stored
// only after the call succeeded, so zeros next to an error status mean that nothing was reported,
// not that the log was empty.
Status checkpoint(CallTarget target, std::uint64_t handle, CheckpointResultV1* result,
                  std::uint32_t size) {
  QM_TRY_STATUS(reset_output_record(result, size, "checkpoint result"));
  auto frames = run_on(target, handle, [](const SqliteSessionRuntime& connection) {
    return connection.checkpoint();
  });
  if (!frames) return std::unexpected(std::move(frames).error());
  result->log_frames = frames->log_frames;
  result->checkpointed_frames = frames->checkpointed_frames;
  return {};
}

// Copies the connection's checkpoint state and counters into the flat record. The result is
// nested: an error fails the call, while a missing status is a success with available left at 0.
Status checkpoint_status(CallTarget target, std::uint64_t handle, CheckpointStatusV1* record,
                         std::uint32_t size) {
  QM_TRY_STATUS(reset_output_record(record, size, "checkpoint status"));
  auto status = run_on(target, handle, [](const SqliteSessionRuntime& connection) {
    return connection.checkpoint_status();
  });
  if (!status) return std::unexpected(std::move(status).error());
  // Leaves available at 0, which lets the host tell a connection without a status from one whose
  // counters are all still zero.
  if (!*status) return {};
  const CheckpointStatus& s = **status;
  record->available = 1;
  record->due = s.due ? 1 : 0;
  record->soft_pending = s.soft_pending ? 1 : 0;
  record->soft_limit = s.soft_limit;
  record->forced_threshold = s.forced_threshold;
  record->wal_bytes = s.wal_bytes;
  // The counters sit in a nested structure on this side and flat in the record, so a new counter
  // needs its own line here as well as a field in the record.
  record->soft_scheduled = s.counters.soft_scheduled;
  record->forced_attempts = s.counters.forced_attempts;
  record->manual = s.counters.manual;
  record->completed = s.counters.completed;
  record->failures = s.counters.failures;
  record->stale_commands = s.counters.stale_commands;
  record->verified_pages = s.counters.verified_pages;
  record->reclaimed_bytes = s.counters.reclaimed_bytes;
  return {};
}

// Follows the same pattern as checkpoint_status, with enabled as the mark that a status exists,
// but copies its numbers as one block instead of field by field.
Status prefetch_status(CallTarget target, std::uint64_t handle, PrefetchStatusV1* record,
                       std::uint32_t size) {
  QM_TRY_STATUS(reset_output_record(record, size, "prefetch status"));
  auto status = run_on(target, handle, [](const SqliteSessionRuntime& connection) {
    return connection.prefetch_status();
  });
  if (!status) return std::unexpected(std::move(status).error());
  // No status is a success too: enabled stays 0 and the background state and all values stay zero.
  if (!*status) return {};
  record->enabled = 1;
  record->background_state = (*status)->state;
  // The 22 values follow one another from `concurrency_limit` on, in the status's order.
  const auto values = (*status)->values();
  // Proves at build time that the block starting at concurrency_limit ends exactly where the
  // record ends, so the copy can neither overrun it nor leave a tail unset. A value added on one
  // side only stops the build. Sizes are all it compares: two values swapped on one side would
  // still pass, so keep both orders in step.
  static_assert(sizeof(PrefetchStatusV1) ==
                offsetof(PrefetchStatusV1, concurrency_limit) + sizeof values);
  // The target is computed from the start of the record because the copy spans many fields, not
  // just the one that gives the offset.
  std::memcpy(
      reinterpret_cast<std::uint8_t*>(record) + offsetof(PrefetchStatusV1, concurrency_limit),
      values.data(), sizeof values);
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::BufferV1;
using quillmere::CallTarget;
using quillmere::CheckpointResultV1;
using quillmere::CheckpointStatusV1;
using quillmere::ErrorV1;
using quillmere::PrefetchStatusV1;
using quillmere::run_export;

extern "C" {

// ---- Statement inspection ----

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_info_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, ErrorV1* error) {
  // The body captures the arguments by reference, which holds because run_export calls it before
  // returning. The returned number is 0 on success and otherwise the status of the error's kind.
  return run_export(error, [&] {
    return quillmere::read_statement_info(CallTarget::Connection, connection, sql, sql_len,
                                          readonly, parameter_count);
  });
}

// Differs from the connection form only in the target, which makes the handle count as a session
// and the work run on its default connection.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_info_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::read_statement_info(CallTarget::Session, session, sql, sql_len, readonly,
                                          parameter_count);
  });
}

// After a success the host owns the release of the columns buffer, exactly once. Its token is 0
// when there were no bytes to hand out, and releasing token 0 does nothing.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_metadata_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, BufferV1* columns, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::read_statement_metadata(CallTarget::Connection, connection, sql, sql_len,
                                              readonly, parameter_count, columns);
  });
}

// The columns buffer is registered process-wide, not under the session, so the host releases it by
// its token alone.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_metadata_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, BufferV1* columns, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::read_statement_metadata(CallTarget::Session, session, sql, sql_len, readonly,
                                              parameter_count, columns);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_pragma_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* is_pragma, BufferV1* name,
    uint32_t* has_value, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::statement_pragma(CallTarget::Connection, connection, sql, sql_len, is_pragma,
                                       name, has_value);
  });
}

// A nonzero name token has to be released by the host, as with the connection form.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_pragma_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* is_pragma, BufferV1* name,
    uint32_t* has_value, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::statement_pragma(CallTarget::Session, session, sql, sql_len, is_pragma, name,
                                       has_value);
  });
}

// A readonly of 0 is ambiguous by itself, since a failed call leaves it at 0 too; only the
// returned status separates the two.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_statement_readonly_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::statement_readonly(CallTarget::Connection, connection, sql, sql_len,
                                         readonly);
  });
}

// Same reading as the connection form: readonly counts only when the status is 0.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_statement_readonly_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, uint32_t* readonly, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::statement_readonly(CallTarget::Session, session, sql, sql_len, readonly);
  });
}

// ---- Checkpoints and status ----

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_checkpoint_v1(
    uint64_t connection, CheckpointResultV1* result, uint32_t size, ErrorV1* error) {
  // The size goes through unchanged to reset_output_record, which compares it with the library's
  // own CheckpointResultV1 before anything is written or run.
  return run_export(error, [&] {
    return quillmere::checkpoint(CallTarget::Connection, connection, result, size);
  });
}

// The record is checked before the session is looked up, so a wrong size is what gets reported
// even when the handle is bad as well.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_checkpoint_v1(uint64_t session,
                                                                       CheckpointResultV1* result,
                                                                       uint32_t size,
                                                                       ErrorV1* error) {
  return run_export(
      error, [&] { return quillmere::checkpoint(CallTarget::Session, session, result, size); });
}

// The host has to look at available before using the other fields; status 0 alone does not mean
// that there are figures.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_checkpoint_status_v1(
    uint64_t connection, CheckpointStatusV1* status, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::checkpoint_status(CallTarget::Connection, connection, status, size);
  });
}

// Reports on the session's default connection, with the same meaning of available.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_checkpoint_status_v1(
    uint64_t session, CheckpointStatusV1* status, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::checkpoint_status(CallTarget::Session, session, status, size);
  });
}

// As with available in the checkpoint status, the figures mean something only when enabled is 1.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_prefetch_status_v1(
    uint64_t connection, PrefetchStatusV1* status, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::prefetch_status(CallTarget::Connection, connection, status, size);
  });
}

// Reports on the session's default connection; enabled 0 with status 0 means that it has no
// prefetch status to give.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_prefetch_status_v1(
    uint64_t session, PrefetchStatusV1* status, uint32_t size, ErrorV1* error) {
  return run_export(error, [&] {
    return quillmere::prefetch_status(CallTarget::Session, session, status, size);
  });
}

}  // extern "C"
