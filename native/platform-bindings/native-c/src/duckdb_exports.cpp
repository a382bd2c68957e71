// The analytical family of the runtime interface (declared in quillmere_runtime.h).
//
// Every call but the size and init ones refuses a thread inside a host storage callback once its
// arguments are checked: a reader's statement reaches the database owner, whose storage callback
// would otherwise call the same handle and wait for the lifecycle lock its own query holds, or
// for the slot lock its caller holds.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "call_frames.hpp"
#include "duckdb_analytics.hpp"
#include "error.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "lib.hpp"
#include "library_buffers.hpp"
#include "runtime_records.hpp"
#include "session_handles.hpp"
#include "sql.hpp"
#include "sql_calls.hpp"
#include "utf8.hpp"

namespace quillmere::duckdb_analytics {
namespace {

// A failure of the analytical runtime as the host sees it: the read-only gate's refusal is the
// caller's contract, everything else the engine's.
QuillmereRuntimeError from_duckdb(const analytical::DuckDbError& error) {
  // Only the Contract kind is told apart; any other kind, present or added later, is reported as
  // an engine failure.
  const ErrorKind kind = error.kind() == analytical::DuckDbErrorKind::Contract
                             ? ErrorKind::ContractViolation
                             : ErrorKind::ExecutionEngine;
  return fail(kind, "{}", error.message()).error();
}

// The entry's lifecycle lock, refusing a closed handle or one without its runtime.
Result<PoisonableMutex::Guard> lock_open(AbiDuckDb& entry) {
  // The returned guard still holds the lock, so the caller may use the runtime without testing it
  // again for as long as it keeps the guard. On a refusal the guard is dropped here and the lock
  // is free again.
  auto guard = entry.lock();
  if (!guard) return std::unexpected(std::move(guard).error());
  if (entry.lifecycle().closed) return fail(contract("DuckDB analytical handle is closed"));
  if (!entry.lifecycle().runtime) {
    return fail(ErrorKind::InternalFailure, "open DuckDB analytical handle has no runtime");
  }
  return guard;
}

// Clears the output before any later check, so each failure after the null test leaves the handle
// at 0. The token is stored last, once the entry is registered.
Status open_duckdb(std::uint64_t session, const DuckDbOptionsV1* options, std::uint64_t* handle) {
  if (handle == nullptr) return fail(contract("DuckDB analytical handle output is null"));
  *handle = 0;
  if (options == nullptr) return fail(contract("DuckDB options are null"));
  auto parsed = parse_options(options);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  // Comes before the open, so a call from inside a storage callback neither loads the library nor
  // reaches the session's slot lock.
  QM_TRY_STATUS(refuse_callback_reentry());
  // The library loads and the database opens before the session is looked at, so a bad session
  // costs one open and close of the runtime.
  auto runtime = analytical::DuckDbAnalyticalRuntime::open(parsed->library_path,
                                                           parsed->reader_count, parsed->read_only);
  if (!runtime) return fail(ErrorKind::ExecutionEngine, "{}", runtime.error().message());
  // The session's state is judged in here. The runtime is moved in, so a refusal needs no cleanup
  // at this point.
  auto token = insert_duckdb(session, std::move(*runtime), parsed->read_only);
  if (!token) return std::unexpected(std::move(token).error());
  *handle = *token;
  return {};
}

// Runs one statement in three locked stages: read the reader count under the entry's lock, open
// the snapshot through the session, then take the entry's lock again to query. Outputs are reset
// first and filled last, so a failure past those resets leaves an empty buffer and metrics holding
// only their size and version.
Status query_duckdb(std::uint64_t handle, const std::uint8_t* sql_data, std::uint64_t sql_len,
                    const std::uint8_t* bindings_data, std::uint64_t bindings_len, BufferV1* result,
                    DuckDbQueryMetricsV1* metrics, std::uint32_t metrics_size) {
  if (result == nullptr) return fail(contract("DuckDB row output is null"));
  *result = BufferV1{};
  if (metrics == nullptr) return fail(contract("DuckDB metrics output is null"));
  // The caller's size must match before the record is written, since the assignment below stores
  // the full structure and would overrun a shorter one.
  if (metrics_size != sizeof(DuckDbQueryMetricsV1)) {
    return fail(contract("DuckDB metrics output has the wrong structure size"));
  }
  *metrics = DuckDbQueryMetricsV1{};
  metrics->size = sizeof(DuckDbQueryMetricsV1);
  metrics->version = kRuntimeAbiVersion;
  // SQL and bindings are decoded before the handle is looked up, so malformed input is reported
  // even when the handle is invalid too.
  auto sql = read_utf8(sql_data, sql_len, "DuckDB SQL");
  if (!sql) return std::unexpected(std::move(sql).error());
  auto bindings = read_bindings(bindings_data, bindings_len, "DuckDB bindings");
  if (!bindings) return std::unexpected(std::move(bindings).error());
  QM_TRY_STATUS(refuse_callback_reentry());

  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry).error());
  // Copied out so that the entry's lock can be dropped before the session is locked. Holding both
  // would make a close of this handle wait on whatever holds the session's slot.
  std::uint64_t readers = 0;
  {
    auto guard = lock_open(**entry);
    if (!guard) return std::unexpected(std::move(guard).error());
    readers = (*entry)->lifecycle().runtime->reader_count();
  }
  // The session's slot is held only while the readers are pinned, not while DuckDB runs.
  auto snapshot = with_session_mut(
      (*entry)->session(), [readers](QuillmereSessionRuntime& runtime) {
        // The snapshot is sized by the runtime's effective reader count, which the runtime reports
        // itself, and not by the count in the open options.
        return runtime.open_analytical_read_snapshot(readers);
      });
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  // A close may have come in meanwhile; the snapshot then closes as it is dropped.
  auto guard = lock_open(**entry);
  // The closed test has to be repeated: the first guard is gone, and a close in between would have
  // removed the runtime used below. This guard is held until the function returns, so calls on the
  // same handle run one at a time.
  if (!guard) return std::unexpected(std::move(guard).error());
  // The read-only choice made at open is passed with each statement, and the snapshot is handed
  // over for this one query.
  auto answer = (*entry)->lifecycle().runtime->query_snapshot_with(
      std::move(*snapshot), *sql, *bindings, (*entry)->read_only());
  // Goes through the mapping, unlike the failure of an open, because a statement refused by the
  // read-only gate must reach the host as a contract violation.
  if (!answer) return std::unexpected(from_duckdb(answer.error()));
  auto bytes = encode_result(*answer);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The last step that can fail. What follows is plain assignment, so an allocated buffer's token
  // always reaches the caller, who must release it.
  auto buffer = allocate_buffer(std::move(*bytes));
  if (!buffer) return std::unexpected(std::move(buffer).error());

  *result = BufferV1{buffer->token, buffer->data, buffer->length};
  const analytical::DuckDbQueryMetrics& counted = answer->metrics;
  metrics->scan_inits = counted.scan_inits;
  metrics->partitions = counted.partitions;
  metrics->readers_used = counted.readers_used;
  metrics->batches = counted.batches;
  metrics->rows = counted.rows;
  metrics->peak_active_scans = counted.peak_active_scans;
  return {};
}

Status reader_count(std::uint64_t handle, std::uint32_t* count) {
  if (count == nullptr) return fail(contract("DuckDB reader-count output is null"));
  *count = 0;
  QM_TRY_STATUS(refuse_callback_reentry());
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry).error());
  auto guard = lock_open(**entry);
  if (!guard) return std::unexpected(std::move(guard).error());
  const std::uint64_t readers = (*entry)->lifecycle().runtime->reader_count();
  // The runtime counts in 64 bits and the output has 32. Without this test a count of 4294967296
  // would be cut to 0.
  if (readers > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::InternalFailure, "effective DuckDB reader count overflowed");
  }
  *count = static_cast<std::uint32_t>(readers);
  return {};
}

Status library_version(std::uint64_t handle, BufferV1* version) {
  if (version == nullptr) return fail(contract("DuckDB library-version output is null"));
  *version = BufferV1{};
  QM_TRY_STATUS(refuse_callback_reentry());
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry).error());
  std::vector<std::uint8_t> text;
  {
    auto guard = lock_open(**entry);
    if (!guard) return std::unexpected(std::move(guard).error());
    // The version is a reference into the runtime, which a close destroys, so its characters are
    // copied while the lock is held. The buffer is then allocated without the lock.
    const std::string& name = (*entry)->lifecycle().runtime->version();
    text.assign(name.begin(), name.end());
  }
  auto buffer = allocate_buffer(std::move(text));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  *version = BufferV1{buffer->token, buffer->data, buffer->length};
  return {};
}

// Closing leaves the token registered, so a second close before release finds the entry and
// succeeds. A close that fails can be tried again on the same handle.
Status close(std::uint64_t handle) {
  QM_TRY_STATUS(refuse_callback_reentry());
  auto entry = lookup_duckdb(handle);
  if (!entry) return std::unexpected(std::move(entry).error());
  return close_entry(**entry);
}

// Removes a closed handle from the registry. The registry stays locked from the search to the
// removal, so no other thread can take the entry in between, and the closed test is made under the
// entry's own lock.
Status release(std::uint64_t handle) {
  QM_TRY_STATUS(refuse_callback_reentry());
  // Tested here because the search below works on the locked registry directly instead of going
  // through `lookup_duckdb`.
  if (handle == 0) return fail(contract(kRegistryNames.zero_token));
  // Must stay declared above `locked`: locals are destroyed in reverse order, so the last
  // reference, if this is it, is dropped after the registry is unlocked.
  std::shared_ptr<AbiDuckDb> taken;  // dropped after both locks are released
  auto locked = registry().lock();
  if (!locked) return std::unexpected(std::move(locked).error());
  auto found = locked->find(handle);
  if (!found) return std::unexpected(std::move(found).error());
  {
    // The inner scope frees the entry's lock before the entry is taken out. A poisoned lock fails
    // here and leaves the handle registered.
    auto guard = (**found)->lock();
    if (!guard) return std::unexpected(std::move(guard).error());
    const DuckDbLifecycle& lifecycle = (**found)->lifecycle();
    // Both halves are required. After a failed close the flag is still clear and the runtime still
    // present, so such a handle cannot be released until a close succeeds.
    if (!lifecycle.closed || lifecycle.runtime) {
      return fail(contract("DuckDB analytical handle must be closed before release"));
    }
  }
  // Removes only the registry's reference. A call that looked the entry up earlier keeps it alive
  // through its own reference and is refused as closed once it gets the lock.
  auto removed = locked->take(handle);
  if (!removed) return std::unexpected(std::move(removed).error());
  taken = std::move(*removed);
  return {};
}

}  // namespace
}  // namespace quillmere::duckdb_analytics

using quillmere::BufferV1;
using quillmere::DuckDbOptionsV1;
using quillmere::DuckDbQueryMetricsV1;
using quillmere::ErrorV1;
using quillmere::run_export;
namespace analytics = quillmere::duckdb_analytics;

extern "C" {

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_open_duckdb_v1(
    uint64_t session, const DuckDbOptionsV1* options, uint64_t* handle, ErrorV1* error) {
  return run_export(error, [&] { return analytics::open_duckdb(session, options, handle); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_query_v1(
    uint64_t handle, const uint8_t* sql, uint64_t sql_len, BufferV1* result,
    DuckDbQueryMetricsV1* metrics, uint32_t metrics_size, ErrorV1* error) {
  return run_export(error, [&] {
    // A statement without bindings takes the same path as a bound one, with a null pointer and
    // zero length passed on to the binding decoder.
    return analytics::query_duckdb(handle, sql, sql_len, nullptr, 0, result, metrics, metrics_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_query_bound_v1(
    uint64_t handle, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, BufferV1* result, DuckDbQueryMetricsV1* metrics,
    uint32_t metrics_size, ErrorV1* error) {
  return run_export(error, [&] {
    return analytics::query_duckdb(handle, sql, sql_len, bindings, bindings_len, result, metrics,
                            metrics_size);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_reader_count_v1(uint64_t handle,
                                                                        uint32_t* count,
                                                                        ErrorV1* error) {
  return run_export(error, [&] { return analytics::reader_count(handle, count); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_library_version_v1(uint64_t handle,
                                                                           BufferV1* version,
                                                                           ErrorV1* error) {
  return run_export(error, [&] { return analytics::library_version(handle, version); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_close_v1(uint64_t handle,
                                                                 ErrorV1* error) {
  // Ends the runtime but not the handle: the host still has to release the token, and release
  // refuses a handle that was not closed.
  return run_export(error, [&] { return analytics::close(handle); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_release_v1(uint64_t handle,
                                                                   ErrorV1* error) {
  return run_export(error, [&] { return analytics::release(handle); });
}

// Hosts allocate by this size; `parse_options` refuses a record whose `size` field differs from
// it, which is 32 bytes here.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_options_size_v1(void) {
  return sizeof(DuckDbOptionsV1);
}

// Fills in what `parse_options` checks first, the size and version, and leaves the flags clear,
// which means not read-only. The library source stays null with length zero, so the host must set
// it before opening.
QUILLMERE_RUNTIME_API void quillmere_runtime_duckdb_options_init_v1(DuckDbOptionsV1* options) {
  if (options == nullptr) return;
  *options = DuckDbOptionsV1{};
  options->size = sizeof(DuckDbOptionsV1);
  options->version = quillmere::kRuntimeAbiVersion;
  // A zeroed count would be refused, since at least one reader is required.
  options->reader_count = 4;
}

// The value to pass as `metrics_size` with a query; any other is refused before the metrics are
// touched.
QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_duckdb_query_metrics_size_v1(void) {
  return sizeof(DuckDbQueryMetricsV1);
}

// Gives a host a well-formed record before its first query. A query does not depend on it, as it
// resets the whole record and writes size and version itself.
QUILLMERE_RUNTIME_API void quillmere_runtime_duckdb_query_metrics_init_v1(
    DuckDbQueryMetricsV1* metrics) {
  if (metrics == nullptr) return;
  *metrics = DuckDbQueryMetricsV1{};
  metrics->size = sizeof(DuckDbQueryMetricsV1);
  metrics->version = quillmere::kRuntimeAbiVersion;
}

}  // extern "C"
