// The SQL exports: execute, execute-mutation, transact, busy timeout, last insert and transaction
// state, each on a connection handle and on a session's default connection.
//
// Every export first resets the error record, zeroes each output it was given and only then
// refuses a null one, so a failed call always leaves a rows token of 0; then it decodes its
// arguments, all before any handle is looked up. Outputs receive their values only when the whole
// call succeeded; a rows buffer is registered last, after every lock is released.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call_frames.hpp"
#include "classified_sql.hpp"
#include "export_arguments.hpp"
#include "export_frame.hpp"
#include "library_buffers.hpp"
#include "quillmere_runtime.h"
#include "runtime_records.hpp"
#include "sql.hpp"
#include "sql_calls.hpp"
#include "utf8.hpp"

namespace quillmere {
namespace {

// Takes the bytes by value and moves them on to allocate_buffer. `output` is assigned only after
// that succeeded, so a refusal leaves the zeros the caller stored there before.
Status write_buffer(std::vector<std::uint8_t> bytes, BufferV1* output) {
  auto buffer = allocate_buffer(std::move(bytes));
  if (!buffer) return std::unexpected(std::move(buffer).error());
  *output = BufferV1{buffer->token, buffer->data, buffer->length};
  return {};
}

// Two steps can fail, the encoding and the registration. Encoding comes first, so rows that cannot
// be encoded never take up a buffer token.
Status write_rows(const SqliteRows& rows, BufferV1* output) {
  auto bytes = encode_rows(rows);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return write_buffer(std::move(*bytes), output);
}

// A statement's rows and whether it left a local commit of its own.
struct CommittedRows {
  // Outlives the job: the rows are encoded from here after `run_on` has returned.
  SqliteRows rows;
  bool committed = false;
};

// Adapts the connection's own result to the shape handed back through `run_on`: `observed` becomes
// `committed`, the rows are moved rather than copied, and an error passes through unchanged.
Result<CommittedRows> observed_rows(Result<ObservedRows> observed) {
  if (!observed) return std::unexpected(std::move(observed).error());
  return CommittedRows{std::move(observed->rows), observed->observed};
}

// The run of a statement that runs only when its read-only flag is the one asked for, if it ran,
// and whether it left a local commit of its own (which the call frame reports).
template <typename Run>
struct RunIfMatching {
  // Empty when the flag was not the one asked for, which is a success and not an error.
  // `committed` is then false, since nothing ran.
  std::optional<Run> run;
  bool committed = false;
};

// Keeps three cases apart: an error stays an error, an empty optional becomes a blank
// RunIfMatching, and a run is wrapped together with its commit flag. `committed` is a callable
// because the run types name that flag differently: `observed` on a query's buffer, `committed` on
// a MutationOutcome.
template <typename Run, typename Committed>
Result<RunIfMatching<Run>> run_if_matching(Result<std::optional<Run>> outcome,
                                           Committed committed) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (!*outcome) return RunIfMatching<Run>{};
  // Read before the move on the next line, because the callable inspects the very run that is
  // about to be moved out of `outcome`.
  const bool left_commit = committed(**outcome);
  return RunIfMatching<Run>{std::move(*outcome), left_commit};
}

// A statement's text and bindings judged and decoded, its text left in the caller's bytes: every
// statement call's job borrows the statement while the call waits.
struct BorrowedStatement {
  // A view into the caller's bytes, so it must not outlive the export call. The bindings beside it
  // are decoded values which this struct holds itself.
  std::string_view sql;
  SqliteBindings bindings;
};

// A statement's text judged and left in the caller's bytes.
Result<std::string_view> borrow_sql(const std::uint8_t* sql, std::uint64_t sql_len) {
  // Refuses text that is not UTF-8 and caps the length at kSqliteLongestText. The "sql" label is
  // what the refusals name the argument by.
  return view_utf8(sql, sql_len, "sql", kSqliteLongestText);
}

// The text is judged before the bindings, so when both are bad the caller gets the error about the
// text. Swapping the two steps would change which error a host sees.
Result<BorrowedStatement> borrow_statement(const std::uint8_t* sql, std::uint64_t sql_len,
                                           const std::uint8_t* bindings,
                                           std::uint64_t bindings_len) {
  auto text = borrow_sql(sql, sql_len);
  if (!text) return std::unexpected(std::move(text).error());
  auto bound = read_bindings(bindings, bindings_len);
  if (!bound) return std::unexpected(std::move(bound).error());
  return BorrowedStatement{*text, std::move(*bound)};
}

// The library's own calls hand over bindings already built: the text is judged first, then the
// values as their decoding would judge them.
Result<std::string_view> borrow_sql_with_values(const std::uint8_t* sql, std::uint64_t sql_len,
                                                const SqliteBindings& bindings) {
  // Gives back only the view: the bindings stay with the caller, whose reference the job uses
  // directly, so both must live until the call returns.
  auto text = borrow_sql(sql, sql_len);
  if (!text) return std::unexpected(std::move(text).error());
  // These values never went through the blob decoder, so this is where a value the decoder would
  // refuse gets refused, before a handle is looked up.
  QM_TRY_STATUS(validate_binding_values(bindings));
  return *text;
}

// Shared body of the two execute exports; `target` decides whether `handle` is read as a
// connection or as a session. It runs whatever statement it is given, without asking for the
// read-only flag.
Status execute_sql(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                   std::uint64_t sql_len, const std::uint8_t* bindings, std::uint64_t bindings_len,
                   BufferV1* rows) {
  QM_TRY_STATUS(zero_outputs("row output is null", rows));
  auto statement = borrow_statement(sql, sql_len, bindings, bindings_len);
  if (!statement) return std::unexpected(std::move(statement).error());
  // The lambda captures by reference, which is sound because `run_on` hands back the job's result:
  // `statement` and the host's SQL bytes stay alive on this frame for as long as the job needs
  // them.
  auto ran = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    return observed_rows(connection.execute_observed(statement->sql, statement->bindings));
  });
  if (!ran) return std::unexpected(std::move(ran).error());
  // Encoding follows the run, so an error from here does not mean that the statement did not run.
  return write_rows(ran->rows, rows);
}

// A query run only when its read-only flag is set; `ran` says whether it did.
Status query_if_readonly(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                         std::uint64_t sql_len, const SqliteBindings& bindings, std::uint32_t* ran,
                         BufferV1* rows) {
  // `ran` is zeroed along with `rows`, which makes 0 the answer for each early return below. It
  // shares the row output's message, so a null `ran` is also reported as "row output is null".
  QM_TRY_STATUS(zero_outputs("row output is null", ran, rows));
  auto text = borrow_sql_with_values(sql, sql_len, bindings);
  if (!text) return std::unexpected(std::move(text).error());
  auto outcome = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    // Flag and query are handled by one call on the connection. Asking for the flag first and
    // running in a second call would leave room between the two.
    return run_if_matching(connection.query_observed_if_readonly(*text, bindings),
                           [](const ObservedRowsBuffer& ran) { return ran.observed; });
  });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // Success with `ran` 0 and an empty buffer: the statement's read-only flag was clear and nothing
  // was executed. Callers must look at `ran` before they treat the rows as a result.
  if (!outcome->run) return {};
  // Unlike `write_rows`, no SqliteRows is encoded here: the run already holds a row buffer, and
  // `finish` completes it with the columns. It is called on an rvalue, so the buffer is used up
  // and must not be read afterwards.
  auto bytes = std::move(outcome->run->rows).finish(outcome->run->columns);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // `ran` is set only after the buffer is in place, so `ran` 1 means that `rows` holds a
  // registered buffer, even for a query that found no rows.
  QM_TRY_STATUS(write_buffer(std::move(*bytes), rows));
  *ran = 1;
  return {};
}

// Cannot fail, so callers put it after the last step that can. The outputs must have been zeroed
// already, since the row ID pair is written only in one case.
void write_mutation_counts(const MutationOutcome& outcome, std::uint64_t* changes,
                           std::uint32_t* present, std::int64_t* rowid) {
  *changes = static_cast<std::uint64_t>(outcome.changes);
  // With no row ID both outputs keep their 0. The presence flag is what tells that apart from a
  // real row ID of 0: present 0, rowid 0 against present 1, rowid 0.
  if (outcome.last_insert_rowid) {
    *present = 1;
    *rowid = *outcome.last_insert_rowid;
  }
}

// Registers the rows first and writes the counts after. Were the order reversed, a failed encoding
// would return an error with `changes` already filled in.
Status write_mutation(const MutationOutcome& outcome, BufferV1* rows, std::uint64_t* changes,
                      std::uint32_t* present, std::int64_t* rowid) {
  QM_TRY_STATUS(write_rows(outcome.rows, rows));
  write_mutation_counts(outcome, changes, present, rowid);
  return {};
}

// What the library's own mutation calls hand back: as `write_mutation`, except that a result with
// neither columns nor rows, what nearly every write yields, leaves the rows output empty (token 0)
// instead of a buffer made only to be decoded and released at once.
Status write_classified_mutation(const MutationOutcome& outcome, BufferV1* rows,
                                 std::uint64_t* changes, std::uint32_t* present,
                                 std::int64_t* rowid) {
  // Both must be empty to skip the buffer. A statement that returns columns but matched no row,
  // such as an UPDATE with a RETURNING clause that touched nothing, still gets a buffer, so its
  // column names reach the caller.
  if (!outcome.rows.columns.empty() || !outcome.rows.rows.empty()) {
    QM_TRY_STATUS(write_rows(outcome.rows, rows));
  }
  // Written in either case: an insert of one row without RETURNING gives token 0 and `changes` 1,
  // so a caller must not take the empty buffer for a statement that did nothing.
  write_mutation_counts(outcome, changes, present, rowid);
  return {};
}

// Shared body of the two execute-mutation exports. It does not consult the read-only flag, so a
// plain SELECT runs here as well and reports its rows with 0 changes.
Status mutate(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
              std::uint64_t sql_len, const std::uint8_t* bindings, std::uint64_t bindings_len,
              BufferV1* rows, std::uint64_t* changes, std::uint32_t* present, std::int64_t* rowid) {
  QM_TRY_STATUS(zero_outputs("mutation output is null", rows, changes, present, rowid));
  auto statement = borrow_statement(sql, sql_len, bindings, bindings_len);
  if (!statement) return std::unexpected(std::move(statement).error());
  auto outcome = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    // Changes, row ID and commit flag come back inside one MutationOutcome, gathered in the same
    // job as the statement, so no second call on the connection is needed to read them.
    return quillmere::execute_mutation(connection, statement->sql, statement->bindings);
  });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return write_mutation(*outcome, rows, changes, present, rowid);
}

// A mutation run only when its read-only flag is clear; `ran` says whether it did.
Status mutate_unless_readonly(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                              std::uint64_t sql_len, const SqliteBindings& bindings,
                              std::uint32_t* ran, BufferV1* rows, std::uint64_t* changes,
                              std::uint32_t* present, std::int64_t* rowid) {
  // Six outputs share one message, so the error does not tell which of them was null.
  QM_TRY_STATUS(zero_outputs("mutation output is null", ran, rows, changes, present, rowid));
  auto text = borrow_sql_with_values(sql, sql_len, bindings);
  if (!text) return std::unexpected(std::move(text).error());
  auto outcome = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    // The counterpart of `query_if_readonly`: what that one skips, this one runs, and the other
    // way round. The bindings are only borrowed here, so a caller may offer the same statement and
    // values to both in turn.
    return run_if_matching(quillmere::execute_mutation_unless_readonly(connection, *text, bindings),
                           [](const MutationOutcome& ran) { return ran.committed; });
  });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // The statement was read-only: the call succeeds with `ran` 0, and the zeros in rows, changes
  // and row ID say nothing about the statement.
  if (!outcome->run) return {};
  // Has to come before `ran` is set. If the rows cannot be encoded or registered, the call fails
  // with `ran` still 0, although the statement itself has already run.
  QM_TRY_STATUS(write_classified_mutation(*outcome->run, rows, changes, present, rowid));
  *ran = 1;
  return {};
}

// A mutation of an application transaction, run only while SQLite is inside the transaction and
// only when its read-only flag is clear; `states` says what the one job found.
Status mutate_in_transaction(CallTarget target, std::uint64_t handle, const std::uint8_t* sql,
                             std::uint64_t sql_len, const SqliteBindings& bindings,
                             classified_sql::TransactionStates* states, std::uint32_t* ran,
                             BufferV1* rows, std::uint64_t* changes, std::uint32_t* present,
                             std::int64_t* rowid) {
  // Handled apart from `zero_outputs` and ahead of it, so that the states are blank even when the
  // next line refuses another output.
  if (states != nullptr) *states = classified_sql::TransactionStates{};
  QM_TRY_STATUS(zero_outputs("mutation output is null", ran, rows, changes, present, rowid));
  // Refused only now, after the other outputs were zeroed, so a null `states` does not leave old
  // values in them.
  if (states == nullptr) return std::unexpected(contract("mutation output is null"));
  auto text = borrow_sql_with_values(sql, sql_len, bindings);
  if (!text) return std::unexpected(std::move(text).error());
  auto outcome = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    // Passes the outcome on as it is, without `run_if_matching`: here an empty run has two
    // possible reasons, and the states beside it are needed to tell them apart.
    return quillmere::execute_mutation_in_transaction(connection, *text, bindings);
  });
  if (!outcome) return std::unexpected(std::move(outcome).error());
  // Without a run the outputs stay zero and `states` explains why: `inside_before` 0 means SQLite
  // was in no transaction, `inside_before` 1 with `ran` 0 means the statement was read-only.
  if (outcome->ran) {
    QM_TRY_STATUS(write_classified_mutation(*outcome->ran, rows, changes, present, rowid));
    *ran = 1;
  }
  // Filled in last and for skipped statements too. A failed write above returns before this, so
  // after an error both states read 0 and must not be taken for an answer.
  states->inside_before = outcome->inside_before ? 1 : 0;
  states->inside_after = outcome->inside_after ? 1 : 0;
  return {};
}

// Shared body of the two transact exports: the whole list is handed to the connection in one call,
// and one set of rows comes back for it.
Status transact(CallTarget target, std::uint64_t handle, const StatementCallV1* calls,
                std::uint64_t count, std::uint32_t mode, BufferV1* rows) {
  QM_TRY_STATUS(zero_outputs("row output is null", rows));
  // Judged before the list is read, so a bad mode is reported even when the calls are bad too. The
  // lower bound also guards the subtraction below: `mode` is unsigned, and 0 - 1 would wrap to
  // 4294967295.
  if (mode < 1 || mode > 3) return std::unexpected(contract("transaction mode is invalid"));
  auto statements = read_statement_batch(calls, count);
  if (!statements) return std::unexpected(std::move(statements).error());
  // The host counts modes from 1 and the engine's enum from 0, so 1, 2 and 3 become 0, 1 and 2.
  // Reordering TransactionMode or adding to it must keep to this mapping and to the range check
  // above.
  const auto engine_mode = static_cast<TransactionMode>(mode - 1);
  auto ran = run_on(target, handle, [&](const SqliteSessionRuntime& connection) {
    // The batch is moved into the connection, so this lambda is good for one run only; a second
    // run would find a moved-from batch.
    return observed_rows(connection.transact_observed(std::move(*statements), engine_mode));
  });
  if (!ran) return std::unexpected(std::move(ran).error());
  return write_rows(ran->rows, rows);
}

// Has no outputs to zero; the result is the status alone.
Status initialize_busy_timeout(CallTarget target, std::uint64_t handle,
                               std::uint64_t milliseconds) {
  // Judged first and without a connection, so an unacceptable timeout is refused with its own
  // error even when the handle is bad as well.
  auto validated = SqliteSessionRuntime::validate_owned_busy_timeout(milliseconds);
  if (!validated) return std::unexpected(std::move(validated).error());
  auto set =
      run_on(target, handle, [&](const SqliteSessionRuntime& connection) -> Result<bool> {
        // The connection's call yields only a status, while the lambda hands a value back through
        // `run_on`. The `true` is that value and carries no meaning; only success or failure is
        // looked at.
        QM_TRY_STATUS(connection.initialize_busy_timeout(milliseconds));
        return true;
      });
  if (!set) return std::unexpected(std::move(set).error());
  return {};
}

Status last_insert(CallTarget target, std::uint64_t handle, std::uint32_t* present,
                   std::int64_t* rowid) {
  // Zeroed before the lookup, so after a failure `present` is 0 as well. Only the returned status
  // separates "no row ID" from "the call failed".
  QM_TRY_STATUS(zero_outputs("last-insert output is null", present, rowid));
  auto last = run_on(target, handle, [](const SqliteSessionRuntime& connection) {
    return connection.last_insert();
  });
  if (!last) return std::unexpected(std::move(last).error());
  // Two layers: the outer Result was checked above, the inner optional is empty when the
  // connection has no row ID to report. That is a success with `present` 0.
  if (*last) {
    *present = 1;
    *rowid = **last;
  }
  return {};
}

// Writes 1 inside a transaction and 0 outside. Since 0 is also what a failed call leaves behind,
// the state counts only when the status reports success.
Status transaction_state(CallTarget target, std::uint64_t handle, std::uint32_t* state) {
  QM_TRY_STATUS(zero_outputs("transaction-state output is null", state));
  auto inside = run_on(target, handle, [](const SqliteSessionRuntime& connection) {
    return connection.in_transaction();
  });
  if (!inside) return std::unexpected(std::move(inside).error());
  *state = *inside ? 1 : 0;
  // Describes the moment the job ran. To tie the state to a statement, `mutate_in_transaction`
  // reads it in the same job instead.
  return {};
}

}  // namespace
}  // namespace quillmere

using quillmere::BufferV1;
using quillmere::CallTarget;
using quillmere::ErrorV1;
using quillmere::run_export;
using quillmere::StatementCallV1;

extern "C" {

// ---- On a connection handle ----

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_execute_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, BufferV1* rows, ErrorV1* error) {
  // The pattern of every export here: the lambda does the work and yields a Status, and
  // `run_export` turns that into the returned code and the error record. Work placed outside the
  // lambda would escape that handling.
  return run_export(error, [&] {
    return quillmere::execute_sql(CallTarget::Connection, connection, sql, sql_len, bindings,
                                  bindings_len, rows);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_execute_mutation_v1(
    uint64_t connection, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, BufferV1* rows, uint64_t* changes, uint32_t* last_insert_present,
    int64_t* last_insert_rowid, ErrorV1* error) {
  // `rows` is filled even for a write that returns nothing, because `mutate` goes through
  // `write_mutation`; on success the host has a buffer to release each time.
  return run_export(error, [&] {
    return quillmere::mutate(CallTarget::Connection, connection, sql, sql_len, bindings,
                             bindings_len, rows, changes, last_insert_present, last_insert_rowid);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_transact_v1(
    uint64_t connection, const StatementCallV1* calls, uint64_t call_count, uint32_t mode,
    BufferV1* rows, ErrorV1* error) {
  // `mode` travels as the host's plain number, and its range is checked in `transact`, not here.
  return run_export(error, [&] {
    return quillmere::transact(CallTarget::Connection, connection, calls, call_count, mode, rows);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_initialize_busy_timeout_v1(
    uint64_t connection, uint64_t milliseconds, ErrorV1* error) {
  // A `milliseconds` value out of range is refused before `connection` is looked at.
  return run_export(error, [&] {
    return quillmere::initialize_busy_timeout(CallTarget::Connection, connection, milliseconds);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_last_insert_v1(uint64_t connection,
                                                                           uint32_t* present,
                                                                           int64_t* rowid,
                                                                           ErrorV1* error) {
  // `rowid` means something only when `present` is 1.
  return run_export(error, [&] {
    return quillmere::last_insert(CallTarget::Connection, connection, present, rowid);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_connection_transaction_state_v1(
    uint64_t connection, uint32_t* state, ErrorV1* error) {
  // Reads the state without running any SQL of the host's.
  return run_export(error, [&] {
    return quillmere::transaction_state(CallTarget::Connection, connection, state);
  });
}

// ---- On a session's default connection ----

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_execute_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, BufferV1* rows, ErrorV1* error) {
  // Differs from the connection export only in CallTarget::Session. A change to the shared body
  // therefore reaches both, and a connection handle must not be passed where a session handle is
  // expected.
  return run_export(error, [&] {
    return quillmere::execute_sql(CallTarget::Session, session, sql, sql_len, bindings,
                                  bindings_len, rows);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_execute_mutation_v1(
    uint64_t session, const uint8_t* sql, uint64_t sql_len, const uint8_t* bindings,
    uint64_t bindings_len, BufferV1* rows, uint64_t* changes, uint32_t* last_insert_present,
    int64_t* last_insert_rowid, ErrorV1* error) {
  // The row ID and change count are those of the session's default connection, which other calls
  // on the same session use too; they are read in the statement's own job for that reason.
  return run_export(error, [&] {
    return quillmere::mutate(CallTarget::Session, session, sql, sql_len, bindings, bindings_len,
                             rows, changes, last_insert_present, last_insert_rowid);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_transact_v1(uint64_t session,
                                                                     const StatementCallV1* calls,
                                                                     uint64_t call_count,
                                                                     uint32_t mode, BufferV1* rows,
                                                                     ErrorV1* error) {
  // As on a connection: the list is copied into a batch before the session is looked up, so a
  // malformed call is reported ahead of a bad session handle.
  return run_export(error, [&] {
    return quillmere::transact(CallTarget::Session, session, calls, call_count, mode, rows);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_initialize_busy_timeout_v1(
    uint64_t session, uint64_t milliseconds, ErrorV1* error) {
  // Applies to the session's default connection.
  return run_export(error, [&] {
    return quillmere::initialize_busy_timeout(CallTarget::Session, session, milliseconds);
  });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_last_insert_v1(uint64_t session,
                                                                        uint32_t* present,
                                                                        int64_t* rowid,
                                                                        ErrorV1* error) {
  // Reports what the default connection holds, which may stem from any earlier call on this
  // session.
  return run_export(
      error, [&] { return quillmere::last_insert(CallTarget::Session, session, present, rowid); });
}

QUILLMERE_RUNTIME_API uint32_t quillmere_runtime_session_transaction_state_v1(uint64_t session,
                                                                              uint32_t* state,
                                                                              ErrorV1* error) {
  // Answers for the default connection only; a transaction open on another connection does not
  // show here.
  return run_export(
      error, [&] { return quillmere::transaction_state(CallTarget::Session, session, state); });
}

}  // extern "C"

namespace quillmere::classified_sql {

// The functions in this namespace are for the library's own callers: they take built
// SqliteBindings instead of a blob, and report through `ran` whether the statement matched. A
// caller reads the returned code first, then `ran`, then the outputs.
std::uint32_t session_query(std::uint64_t session, const std::uint8_t* sql, std::uint64_t sql_len,
                            const SqliteBindings& bindings, std::uint32_t* ran, BufferV1* rows,
                            ErrorV1* error) {
  return run_export(error, [&] {
    return query_if_readonly(CallTarget::Session, session, sql, sql_len, bindings, ran, rows);
  });
}

std::uint32_t connection_query(std::uint64_t connection, const std::uint8_t* sql,
                               std::uint64_t sql_len, const SqliteBindings& bindings,
                               std::uint32_t* ran, BufferV1* rows, ErrorV1* error) {
  // A statement skipped here with `ran` 0 has had no effect, so it can go on to
  // `connection_mutation` with the same text and bindings.
  return run_export(error, [&] {
    return query_if_readonly(CallTarget::Connection, connection, sql, sql_len, bindings, ran, rows);
  });
}

std::uint32_t session_mutation(std::uint64_t session, const std::uint8_t* sql,
                               std::uint64_t sql_len, const SqliteBindings& bindings,
                               std::uint32_t* ran, BufferV1* rows, std::uint64_t* changes,
                               std::uint32_t* last_insert_present, std::int64_t* last_insert_rowid,
                               ErrorV1* error) {
  // On success with `ran` 1 the rows token may still be 0, for a write without columns or rows, so
  // a caller must check the token before decoding.
  return run_export(error, [&] {
    return mutate_unless_readonly(CallTarget::Session, session, sql, sql_len, bindings, ran, rows,
                                  changes, last_insert_present, last_insert_rowid);
  });
}

std::uint32_t connection_mutation(std::uint64_t connection, const std::uint8_t* sql,
                                  std::uint64_t sql_len, const SqliteBindings& bindings,
                                  std::uint32_t* ran, BufferV1* rows, std::uint64_t* changes,
                                  std::uint32_t* last_insert_present,
                                  std::int64_t* last_insert_rowid, ErrorV1* error) {
  // The counterpart of `connection_query`: a read-only statement is left alone and reported by
  // `ran` 0.
  return run_export(error, [&] {
    return mutate_unless_readonly(CallTarget::Connection, connection, sql, sql_len, bindings, ran,
                                  rows, changes, last_insert_present, last_insert_rowid);
  });
}

std::uint32_t session_transaction_mutation(std::uint64_t session, const std::uint8_t* sql,
                                           std::uint64_t sql_len, const SqliteBindings& bindings,
                                           TransactionStates* states, std::uint32_t* ran,
                                           BufferV1* rows, std::uint64_t* changes,
                                           std::uint32_t* last_insert_present,
                                           std::int64_t* last_insert_rowid, ErrorV1* error) {
  // For statements that must not run on their own once the session's transaction has ended:
  // outside a transaction nothing is executed, and `states` says so instead of an error.
  return run_export(error, [&] {
    return mutate_in_transaction(CallTarget::Session, session, sql, sql_len, bindings, states, ran,
                                 rows, changes, last_insert_present, last_insert_rowid);
  });
}

std::uint32_t connection_transaction_mutation(std::uint64_t connection, const std::uint8_t* sql,
                                              std::uint64_t sql_len, const SqliteBindings& bindings,
                                              TransactionStates* states, std::uint32_t* ran,
                                              BufferV1* rows, std::uint64_t* changes,
                                              std::uint32_t* last_insert_present,
                                              std::int64_t* last_insert_rowid, ErrorV1* error) {
  // `states` must be given like the other outputs. On success it is filled whether or not the
  // mutation ran.
  return run_export(error, [&] {
    return mutate_in_transaction(CallTarget::Connection, connection, sql, sql_len, bindings, states,
                                 ran, rows, changes, last_insert_present, last_insert_rowid);
  });
}

}  // namespace quillmere::classified_sql
