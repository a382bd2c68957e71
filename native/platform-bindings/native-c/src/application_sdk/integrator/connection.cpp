/*
 * Runs checkpoints, status queries and SQL on one runtime connection identified by a numeric
 * token. Most operations follow one path: `require_open`, then a runtime export or an `owner_`
 * helper, then a check of the outcome. Calls that ran a statement or set the busy timeout also
 * wake the session's automatic sync, ignoring that wake's result. The token is the state that
 * matters: it is nonzero while there is something to release, and moves or a successful release
 * set it to 0.
 */
#include "application_sdk/integrator/connection.hpp"

#include <cstring>
#include <utility>

#include "application_sdk/integrator/owner_sql.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"

namespace quillmere::application_sdk::integrator {

// Takes over the token: the destructor will close and release it, so no other object should own
// the same one. A token of 0 makes a connection that is already closed.
Connection::Connection(std::shared_ptr<Session> session, std::uint64_t handle)
    : session_(std::move(session)), handle_(handle) {}

Connection::~Connection() { (void)close(); }

// Zeroing the source's token makes its later `close` return at once, so the connection is not
// closed twice.
Connection::Connection(Connection&& other) noexcept
    : session_(std::move(other.session_)), handle_(std::exchange(other.handle_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test, assigning an object to itself would close its own connection. For a
  // different source, the current connection is closed before its token is overwritten.
  if (this != &other) {
    (void)close();
    session_ = std::move(other.session_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

// The session is tested first, so its message wins when both are closed. A moved-from connection
// has a null session and therefore also reports the session as closed.
Checked Connection::require_open() const {
  if (session_ == nullptr || session_->handle() == 0) {
    return refuse("quillmere Runtime session is closed");
  }
  if (handle_ == 0) return refuse("quillmere Runtime connection is closed");
  return {};
}

// Does not call `require_open`, so it still tries to release the token after the session has
// closed. If the close fails but the release succeeds, the caller gets the close failure, and a
// second call returns success without reaching the runtime.
Checked Connection::close() {
  if (handle_ == 0) return {};
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t status = runtime_exports().connection_close(handle_, &error);
  // The outcome must be taken here, because the error record is reset for the release call below.
  Checked closed = checked(status, error);
  // A failed close still lets the runtime drop the connection.
  error = fresh_error_record();
  status = runtime_exports().connection_release(handle_, &error);
  Checked released = checked(status, error);
  // Cleared only on a successful release. Otherwise the token stays, and the next `close` runs
  // both steps again.
  if (released) handle_ = 0;
  if (!closed) return closed;
  return released;
}

Expected<CheckpointCounts> Connection::checkpoint() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeCheckpointResultV1 record{};
  // The record's size goes both into its own field and into the call's argument; both come from
  // `sizeof(record)` so that they agree.
  record.size = sizeof(record);
  record.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().connection_checkpoint(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return CheckpointCounts{record.log_frames, record.checkpointed_frames};
}

Expected<std::optional<CheckpointReport>> Connection::checkpoint_status() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimeCheckpointStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().connection_checkpoint_status(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // Returns before the other fields are looked at, so their contents do not matter when no status
  // is available.
  if (record.available == 0) return std::optional<CheckpointReport>{};
  if (record.available != 1) {
    return refuse("quillmere Runtime returned an invalid checkpoint availability flag");
  }
  // Restricting both words to 0 or 1 makes the `== 1` conversions below exact; a 2 is refused, not
  // read as false.
  if (record.due > 1 || record.soft_pending > 1) {
    return refuse("quillmere Runtime returned an invalid checkpoint status flag");
  }
  CheckpointReport report{record.due == 1, record.soft_pending == 1, {}};
  // Filled by position. The eleven entries must stay in the order documented on
  // `CheckpointReport`, since callers know them only by index.
  report.values = {record.soft_limit,     record.forced_threshold, record.wal_bytes,
                   record.soft_scheduled, record.forced_attempts,  record.manual,
                   record.completed,      record.failures,         record.stale_commands,
                   record.verified_pages, record.reclaimed_bytes};
  return std::optional<CheckpointReport>{report};
}

Expected<std::optional<PrefetchReport>> Connection::prefetch_status() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  QuillmereRuntimePrefetchStatusV1 record{};
  record.size = sizeof(record);
  record.version = 1;
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  const std::uint32_t status =
      runtime_exports().connection_prefetch_status(handle_, &record, sizeof(record), &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // Values of 2 and above are refused before the zero test, so from here on the flag is 0 or 1.
  // The background state is checked only when prefetch is enabled.
  if (record.enabled >= 2) return refuse("quillmere Runtime returned an invalid prefetch enabled flag");
  if (record.enabled == 0) return std::optional<PrefetchReport>{};
  if (record.background_state >= 9) {
    return refuse("quillmere Runtime returned an invalid prefetch background state");
  }
  PrefetchReport report;
  report.background_state = record.background_state;
  // The counters are the record's u64 words from offset 16 to its end, in order.
  static_assert(sizeof(QuillmereRuntimePrefetchStatusV1) == 16 + 22 * sizeof(std::uint64_t));
  // Copies 22 * 8 = 176 bytes starting at `concurrency_limit`, well past that one field. The
  // record's tail, the length of `PrefetchReport::counters` and the size assertion (16 + 176 =
  // 192) must therefore change together.
  std::memcpy(report.counters.data(), &record.concurrency_limit, sizeof(report.counters));
  return std::optional<PrefetchReport>{report};
}

Checked Connection::initialize_busy_timeout(std::uint64_t milliseconds) {
  if (auto open = require_open(); !open) return open;
  auto outcome = owner_initialize_busy_timeout(connection_sql_exports(), handle_, milliseconds);
  if (!outcome) return outcome;
  // The timeout is set; a failed wake surfaces at the next pause or explicit sync.
  (void)session_->wake_automatic_sync();
  return outcome;
}

// A query only, so the driver is not woken.
Expected<bool> Connection::in_transaction() {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_in_transaction(connection_sql_exports(), handle_);
}

// Bindings are encoded before the open check, so a binding that cannot be encoded is reported even
// on a closed connection. A failed statement returns without waking the driver.
Expected<SqliteRows> Connection::execute(std::string_view sql, const Bindings& bindings) {
  auto encoded = bindings.encode();
  if (!encoded) return std::unexpected(encoded.error());
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto rows = owner_execute(connection_sql_exports(), handle_, sql, *encoded);
  if (!rows) return rows;
  // The statement ran and may have committed; a failed wake must not make it look undone.
  (void)session_->wake_automatic_sync();
  return rows;
}

// Keeps the same order as `execute`: encode, check open, run, and wake only on success.
Expected<MutationOutcome> Connection::execute_mutation(std::string_view sql,
                                                       const Bindings& bindings) {
  auto encoded = bindings.encode();
  if (!encoded) return std::unexpected(encoded.error());
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto outcome = owner_execute_mutation(connection_sql_exports(), handle_, sql, *encoded);
  if (!outcome) return outcome;
  (void)session_->wake_automatic_sync();
  return outcome;
}

// Normally the flag test and the run are a single call through `owner_query_if_readonly`. Only
// bindings without engine values take the two-step route through `ask_then_run`.
Expected<std::optional<EncodedRows>> Connection::execute_if_readonly(std::string_view sql,
                                                               const Bindings& bindings) {
  auto values = bindings.engine_values();
  // Bindings that cannot be encoded fail the run, which comes after the flag is read.
  if (!values) {
    // `true` is the read-only flag value under which the callback should run; the mutation
    // counterpart passes `false`. `as_encoded` adapts the rows from `execute` to this method's
    // return type.
    return ask_then_run(sql, true, [&] { return as_encoded(execute(sql, bindings)); });
  }
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto rows = owner_query_if_readonly(connection_sql_exports(), handle_, sql, *values);
  // Two cases leave here without a wake: the call failed, or it succeeded with an empty optional
  // because the statement was not read-only.
  if (!rows || !*rows) return rows;
  (void)session_->wake_automatic_sync();
  return rows;
}

// Mirror image of `execute_if_readonly`: an empty result means the statement was read-only and did
// not run, so the caller has to run it another way if it wants rows.
Expected<std::optional<MutationOutcome>> Connection::execute_mutation_unless_readonly(
    std::string_view sql, const Bindings& bindings) {
  auto values = bindings.engine_values();
  if (!values) {
    return ask_then_run(sql, false, [&] { return execute_mutation(sql, bindings); });
  }
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  auto outcome = owner_mutation_unless_readonly(connection_sql_exports(), handle_, sql, *values);
  if (!outcome || !*outcome) return outcome;
  (void)session_->wake_automatic_sync();
  return outcome;
}

Expected<TransactionMutation> Connection::execute_mutation_in_transaction(std::string_view sql,
                                                                  const Bindings& bindings) {
  auto values = bindings.engine_values();
  // Hands the original bindings to the base-class version, named explicitly because this class has
  // its own method for the direct path.
  if (!values) return SqlOwner::execute_mutation_in_transaction_raw(sql, bindings);
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  // Passes the connection's own export function, where the other SQL methods pass the
  // `connection_sql_exports` table.
  auto outcome = owner_transaction_mutation(runtime_exports().connection_transaction_mutation,
                                            handle_, sql, *values);
  // A successful call does not prove that the statement ran; `ran` tells the two apart, and the
  // outcome is returned unchanged either way.
  if (!outcome || !outcome->ran) return outcome;
  (void)session_->wake_automatic_sync();
  return outcome;
}

// Like the three `statement_` methods below, it checks that the connection is open and delegates.
// None of them takes bindings or wakes the driver.
Expected<bool> Connection::statement_readonly(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_readonly(connection_sql_exports(), handle_, sql);
}

Expected<StatementInfo> Connection::statement_info(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_info(connection_sql_exports(), handle_, sql);
}

Expected<std::optional<PragmaProbe>> Connection::statement_pragma(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_pragma(connection_sql_exports(), handle_, sql);
}

Expected<StatementMetadata> Connection::statement_metadata(std::string_view sql) {
  if (auto open = require_open(); !open) return std::unexpected(open.error());
  return owner_statement_metadata(connection_sql_exports(), handle_, sql);
}

}  // namespace quillmere::application_sdk::integrator
