// One statement: preparing exactly one, binding, stepping, reading rows and finalizing, with the
// observation, uncertainty and last-insert facts kept for captured execution.
#include <fmt/format.h>

#include <climits>
#include <set>

#include "sqlite_connection.hpp"
#include "sqlite_connection_detail.hpp"
#include "statement_refusal_texts.hpp"

namespace quillmere {

using sqlite_connection_detail::is_space_start;
using sqlite_connection_detail::valid_utf8;

namespace {

// SQLite takes bind indexes as a plain int, so indexes held as std::size_t are checked against
// this before they are cast.
constexpr std::size_t kMaxSqliteIndex = INT32_MAX;

// Tests the characters that may continue a run of space, after is_space_start has accepted its
// first one. The vertical tab is added for this case alone.
bool is_space(unsigned char c) { return is_space_start(c) || c == '\v'; }

// `at` must not be past the end of `text`, because the subtraction is unsigned and would wrap.
// With fewer than three bytes left the first test fails and no byte is read.
bool has_bom(std::string_view text, std::size_t at) {
  return text.size() - at >= 3 && static_cast<unsigned char>(text[at]) == 0xEF &&
         static_cast<unsigned char>(text[at + 1]) == 0xBB &&
         static_cast<unsigned char>(text[at + 2]) == 0xBF;
}

}  // namespace

// Joins the facts that are present in a fixed order, so the same facts give the same text. With
// host "a" and cleanup "b" the result is "host: a; cleanup: b".
std::optional<std::string> ExecutionUncertainty::description() const {
  // Asked after every statement, and almost every statement leaves all four absent.
  if (!host && !callback && !result_conversion && !cleanup) return std::nullopt;
  std::string joined;
  auto add = [&](std::string_view label, const std::optional<std::string>& text) {
    if (!text) return;
    if (!joined.empty()) joined.append("; ");
    joined.append(fmt::format("{}: {}", label, *text));
  };
  add("host", host);
  add("callback", callback);
  add("result conversion", result_conversion);
  add("cleanup", cleanup);
  return joined;
}

// Tells whether the text after a first statement holds nothing that could be another one. "; --
// done" and the empty text give true, while "; SELECT 1" stops at the S and gives false. Each
// branch moves `at` forward, so the loop ends.
bool only_sql_trivia(std::string_view text) {
  std::size_t at = 0;
  const std::size_t n = text.size();
  while (at < n) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (is_space_start(c)) {
      ++at;
      while (at < n && is_space(static_cast<unsigned char>(text[at]))) ++at;
    } else if (has_bom(text, at)) {
      at += 3;
    } else if (c == ';') {
      ++at;
    } else if (c == '-' && at + 1 < n && text[at + 1] == '-') {
      // The newline that ends the comment is left in place for the next pass. Without a newline
      // the comment runs to the end of the text.
      const std::size_t end = text.find('\n', at + 2);
      at = end == std::string_view::npos ? n : end;
    } else if (c == '/' && at + 2 < n && text[at + 1] == '*') {
      const std::size_t close = text.find("*/", at + 2);
      at = close == std::string_view::npos ? n : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Replaces the whole observation, so nothing from an earlier phase survives in it. The transaction
// flag is read from SQLite at this moment, and finish_observed later compares it with the state
// after cleanup. `readonly` stays absent until bind_prepared has asked SQLite about the statement.
void SqliteConnection::observe_codes(std::int32_t primary, std::int32_t extended,
                                     ExecutionPhase phase, bool step_entered) {
  observation_ = ExecutionObservation{
      .phase = phase,
      .primary = primary,
      .extended = extended,
      .step_entered = step_entered,
      .readonly = statement_is_readonly_,
      .in_transaction = handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0,
  };
}

// SQLITE_ROW and SQLITE_DONE are successes and are recorded as code 0. For a failure the extended
// code is read from the connection, so call this before another SQLite call replaces it. The
// primary code is the low byte: extended 2067 (a unique constraint) gives 2067 & 0xFF = 19.
void SqliteConnection::observe(int result, ExecutionPhase phase, bool step_entered) {
  std::int32_t extended = 0;
  if (result != SQLITE_OK && result != SQLITE_ROW && result != SQLITE_DONE) {
    extended = sqlite3_extended_errcode(handle_);
  }
  observe_codes(extended & 0xFF, extended, phase, step_entered);
}

// Drops the facts of the previous statement, so that one refused before it is prepared does not
// appear to have them. It uses the open handle, which is why execute checks the connection first.
void SqliteConnection::reset_statement_state() {
  last_insert_rowid_.reset();
  clear_hook_failure(*hook_state_);
  statement_is_readonly_.reset();
  statement_bound_ = false;
  step_started_ = false;
  uncertainty_ = ExecutionUncertainty{};
  authorizer_state_->context_change_attempted = false;
  // sqlite3_db_readonly returns -1 when there is no open database of that name, and 0 or 1
  // otherwise, so this only asks whether the temp database exists yet.
  authorizer_state_->temp_open_at_start = sqlite3_db_readonly(handle_, "temp") >= 0;
  hook_state_->guard_refused_commit = false;
  // Cleared only when raised: this runs before every statement, and most leave both down.
  for (std::atomic<bool>* flag :
       {hook_state_->rollback_observed.get(), hook_state_->commit_observed.get()}) {
    if (flag->load()) flag->store(false);
  }
  // This comes last because the observation copies statement_is_readonly_, which must already be
  // cleared.
  observe(SQLITE_OK, ExecutionPhase::Prepare, false);
}

// The order matters: the owner and handle check comes before any state is touched, and the reset
// comes before the text is judged, so a refused statement leaves fresh facts behind and not those
// of the one before.
Result<SqliteRows> SqliteConnection::execute(std::string_view sql, const SqliteBindings& bindings,
                                             SqliteRowSink* sink) {
  QM_TRY_STATUS(check_owner_and_open());
  reset_statement_state();
  QM_TRY_STATUS(ensure_statement_allowed(sql));
  return execute_prepared(sql, bindings, sink);
}

// Clears the last insert id itself, and run_bound sets it only on full success, so a failure in
// preparing, binding or running leaves none. `bindings` must stay unchanged until the run ends,
// since texts and blobs are bound without a copy.
Result<SqliteRows> SqliteConnection::execute_prepared(std::string_view sql,
                                                      const SqliteBindings& bindings,
                                                      SqliteRowSink* sink) {
  last_insert_rowid_.reset();
  auto prepared = prepare_one(sql);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  auto write_target = bind_prepared(*prepared, bindings);
  if (!write_target) return std::unexpected(std::move(write_target).error());
  return run_bound(std::move(*prepared), *write_target, sink);
}

Result<PreparedStatement> SqliteConnection::prepare_one(std::string_view sql) {
  QM_TRY_STATUS(sqlite_connection_detail::check_sql_text(sql));
  // The copy supplies the terminating null that a string_view need not have. SQLite's `tail`
  // points into this copy, so the checks below measure against `text` and not `sql`.
  const std::string text(sql);
  AuthorizerState& auth = *authorizer_state_;
  // The denial and the write target are cleared before preparing, so whatever is found in them
  // afterwards belongs to this statement.
  auth.denial.reset();
  settle_context_effects(false);
  auth.write_target.reset();

  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  ++statements_prepared_;
  const int rc =
      sqlite3_prepare_v2(handle_, text.c_str(), static_cast<int>(text.size()), &statement, &tail);
  settle_context_effects(rc == SQLITE_OK);
  observe(rc, ExecutionPhase::Prepare, false);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);  // SQLite returns none on failure; harmless when null
    // When a denial was recorded during the prepare, it is returned in place of the SQLite error
    // and moved out, so that it cannot be reported a second time.
    if (auth.denial) {
      QuillmereRuntimeError denial = std::move(*auth.denial);
      auth.denial.reset();
      return fail(std::move(denial));
    }
    return fail(sqlite_failure(handle_, "prepare SQLite statement", rc));
  }
  // SQLite reports success with no statement when the text is empty or holds only spaces and
  // comments.
  if (statement == nullptr) {
    return fail(ErrorKind::ContractViolation, "{}", statement_refusal::kNoStatement);
  }
  // From here `prepared` owns the statement, so each return path below either finalizes it or
  // hands it to the caller.
  PreparedStatement prepared(handle_, statement);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // The result of finishing is dropped because the refusal is the error to report. The destructor
  // then finds nothing left to end.
  auto refuse = [&](ErrorKind kind, std::string_view message) -> Result<PreparedStatement> {
    (void)prepared.finish();
    return fail(kind, "{}", message);
  };
  if (tail == nullptr) return refuse(ErrorKind::InternalFailure, "SQLite returned a null SQL tail");
  if (tail < begin)
    return refuse(ErrorKind::InternalFailure, "SQLite returned an invalid SQL tail");
  // A tail equal to `end` is normal and means the whole text was used. A byte of the form 10xxxxxx
  // continues a UTF-8 character, so a tail there would cut a character in two.
  if (tail > end || (tail < end && (static_cast<unsigned char>(*tail) & 0xC0) == 0x80)) {
    return refuse(ErrorKind::InternalFailure, "SQLite returned an out-of-range SQL tail");
  }
  // SQLite compiles only the first statement and leaves the rest in the tail. For "SELECT 1;
  // SELECT 2" the tail still holds the second SELECT, so the text is refused before anything has
  // run.
  if (!only_sql_trivia(std::string_view(tail, static_cast<std::size_t>(end - tail)))) {
    return refuse(ErrorKind::ContractViolation, statement_refusal::kSeveralStatements);
  }
  return prepared;
}

// Values must match the parameters exactly, with none missing and none left over. SQLite's count
// is the largest parameter index, so a lone "?5" needs five positional values.
Status SqliteConnection::bind(sqlite3* handle, sqlite3_stmt* statement,
                              const SqliteBindings& bindings) {
  const int count = sqlite3_bind_parameter_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "negative SQLite bind count");
  const auto n = static_cast<std::size_t>(count);

  if (const auto* positional = std::get_if<SqliteBindings::Positional>(&bindings.values)) {
    if (positional->size() != n) {
      return fail(ErrorKind::InvalidArgument,
                  "SQLite statement requires {} positional bindings, received {}", n,
                  positional->size());
    }
    // SQLite numbers parameters from 1, while the vector starts at 0.
    for (std::size_t index = 1; index <= n; ++index) {
      QM_TRY_STATUS(bind_value(handle, statement, index, (*positional)[index - 1]));
    }
    return {};
  }

  const auto& named = std::get<SqliteBindings::Named>(bindings.values);
  // Holds views of the keys in `named`, which outlives it. It is a set because one entry may serve
  // several parameters: with ":a" and "@a" in the SQL, the single key "a" is used twice but
  // counted once.
  std::set<std::string_view> used;
  for (std::size_t index = 1; index <= n; ++index) {
    if (index > kMaxSqliteIndex)
      return fail(ErrorKind::InternalFailure, "SQLite bind index overflowed");
    const char* raw = sqlite3_bind_parameter_name(statement, static_cast<int>(index));
    // SQLite gives no name for a plain "?" or for an index skipped by numbered parameters, and
    // neither can be matched by name.
    if (raw == nullptr) {
      return fail(ErrorKind::InvalidArgument,
                  "named bindings require every SQL parameter to have a name");
    }
    const std::string_view name(raw);
    if (!valid_utf8(name)) {
      return fail(ErrorKind::InternalFailure, "SQLite returned a non-UTF-8 parameter name");
    }
    // A key may be written with or without the prefix, so ":id" is looked up as ":id" and as "id".
    std::string_view short_name = name;
    if (!name.empty() && (name[0] == ':' || name[0] == '@' || name[0] == '$' || name[0] == '?')) {
      short_name.remove_prefix(1);
    }
    const auto full = named.find(std::string(name));
    const auto bare = named.find(std::string(short_name));
    // Supplying both ":id" and "id" would leave it unclear which value is meant, so it is refused.
    // The last comparison lets through a name without a prefix, where both lookups find the same
    // entry.
    if (full != named.end() && bare != named.end() && full != bare) {
      return fail(ErrorKind::InvalidArgument,
                  "named binding {} is supplied with and without its prefix", name);
    }
    if (full == named.end() && bare == named.end()) {
      return fail(ErrorKind::InvalidArgument, "missing named binding {}", name);
    }
    const auto entry = full != named.end() ? full : bare;
    used.insert(entry->first);
    QM_TRY_STATUS(bind_value(handle, statement, index, entry->second));
  }
  // Each parameter has found its entry by now, so a difference means some entry matched none. For
  // the one parameter ":a" with keys "a" and "b", one key was used out of two.
  if (used.size() != named.size()) {
    return fail(ErrorKind::InvalidArgument, "named bindings contain unused values");
  }
  return {};
}

// Texts and blobs are bound with SQLITE_STATIC, so SQLite keeps a pointer into `value`. The value
// must stay alive and unchanged until the statement is finalized or its bindings are cleared.
Status SqliteConnection::bind_value(sqlite3* handle, sqlite3_stmt* statement, std::size_t index,
                                    const SqliteValue& value) {
  if (index > kMaxSqliteIndex)
    return fail(ErrorKind::InternalFailure, "SQLite bind index overflowed");
  const int i = static_cast<int>(index);
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case SqliteValueKind::Null:
      rc = sqlite3_bind_null(statement, i);
      break;
    case SqliteValueKind::Bool:
      // SQLite has no boolean storage type, so the value is stored as the integer 1 or 0 and reads
      // back as an integer.
      rc = sqlite3_bind_int64(statement, i, *value.as_bool() ? 1 : 0);
      break;
    case SqliteValueKind::Integer:
      rc = sqlite3_bind_int64(statement, i, *value.as_integer());
      break;
    case SqliteValueKind::Real:
      rc = sqlite3_bind_double(statement, i, *value.as_real());
      break;
    case SqliteValueKind::Text: {
      const std::string& text = *value.as_text();
      rc = sqlite3_bind_text64(statement, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    case SqliteValueKind::Blob: {
      const SqliteValue::Blob& blob = *value.as_blob();
      // An empty vector may have a null data pointer, and SQLite binds a null blob pointer as
      // NULL. The zero-length zeroblob keeps an empty blob distinct from NULL.
      rc = blob.empty()
               ? sqlite3_bind_zeroblob64(statement, i, 0)
               : sqlite3_bind_blob64(statement, i, blob.data(), blob.size(), SQLITE_STATIC);
      break;
    }
  }
  if (rc != SQLITE_OK) return fail(sqlite_failure(handle, "bind SQLite value", rc));
  return {};
}

// Returns its own copy of the write target recorded while preparing. If binding fails, the
// statement is finished here and must not be used by the caller again.
Result<std::optional<WriteTarget>> SqliteConnection::bind_prepared(PreparedStatement& statement,
                                                                   const SqliteBindings& bindings) {
  std::optional<WriteTarget> write_target = authorizer_state_->write_target;
  statement_is_readonly_ = sqlite3_stmt_readonly(statement.statement()) != 0;
  // Binding changes nothing an observation holds, so the phase is observed once, after it.
  if (auto bound = bind(handle_, statement.statement(), bindings); !bound) {
    // An error with SQLite detail carries its own codes, which are recorded as they are. A refusal
    // made by `bind` itself, such as a wrong count, has none, so the phase is recorded with code
    // 0.
    if (const auto* codes = std::get_if<SqliteDetail>(&bound.error().detail())) {
      observe_codes(codes->extended_code & 0xFF, codes->extended_code, ExecutionPhase::Bind, false);
    } else {
      observe(SQLITE_OK, ExecutionPhase::Bind, false);
    }
    // Runs after the observation, which finish_observed uses for its comparison. A failure in
    // cleanup takes the place of the binding error.
    if (auto finished = finish_observed(std::move(statement)); !finished)
      return std::unexpected(std::move(finished).error());
    return std::unexpected(std::move(bound).error());
  }
  statement_bound_ = true;
  observe(SQLITE_OK, ExecutionPhase::Bind, false);
  return write_target;
}

// Takes the statement by value and finishes it on every path. When several things fail, the
// cleanup error is returned first, then the hook failure, then the error from stepping or
// converting rows.
Result<SqliteRows> SqliteConnection::run_bound(PreparedStatement statement,
                                               const std::optional<WriteTarget>& write_target,
                                               SqliteRowSink* sink) {
  sqlite3_stmt* stmt = statement.statement();
  auto names = column_names(stmt);
  if (!names) {
    uncertainty_.result_conversion = names.error().message();
    if (auto finished = finish_observed(std::move(statement)); !finished)
      return std::unexpected(std::move(finished).error());
    return std::unexpected(std::move(names).error());
  }
  // The names belong to the compiled program: they stand unless a step compiled it again.
  const int preparations_before = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);

  const bool tracks_insert = write_target && write_target->action == SQLITE_INSERT;
  const sqlite3_int64 rowid_before = sqlite3_last_insert_rowid(handle_);
  UpdateHookState& tracker = *update_hook_state_;
  // Points into the caller's `write_target`, so it is set back to null once stepping ends. The
  // hooks are installed only for an insert, and the flags are cleared first so that they describe
  // this run alone.
  tracker.target = tracks_insert ? &*write_target : nullptr;
  tracker.rowid_before = rowid_before;
  tracker.matched = false;
  tracker.pending_insert = false;
  if (tracker.target) {
    sqlite3_preupdate_hook(handle_, &preupdate_hook, &tracker);
    sqlite3_update_hook(handle_, &update_hook, &tracker);
  }

  SqliteRows result;
  std::optional<QuillmereRuntimeError> execution_error;
  std::size_t rows_read = 0;
  // Without a sink each row is copied into the result. With one, the sink gets the row's number
  // from 0 and a cursor on SQLite's current row, to be read before the next step, and result.rows
  // stays empty.
  auto take_row = [&]() -> Status {
    if (sink == nullptr) {
      auto row = read_row(stmt);
      if (!row) return std::unexpected(std::move(row).error());
      result.rows.push_back(std::move(*row));
      return {};
    }
    const int width = sqlite3_column_count(stmt);
    if (width < 0) return fail(ErrorKind::InternalFailure, "negative SQLite column count");
    return sink->accept(rows_read++, SqliteCursorRow(stmt, static_cast<std::size_t>(width)));
  };
  while (true) {
    // Set before the call, so a statement whose very first step fails still counts as started.
    step_started_ = true;
    const int rc = step_statement(stmt);
    // Observed after each step, so the codes and transaction state of the last step are the ones
    // finish_observed compares with.
    observe(rc, ExecutionPhase::Step, true);
    if (rc == SQLITE_ROW) {
      if (Status taken = take_row(); !taken) {
        uncertainty_.result_conversion = taken.error().message();
        execution_error = std::move(taken).error();
        break;
      }
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      execution_error = sqlite_failure(handle_, "execute SQLite statement", rc);
      break;
    }
  }

  // Both hooks are removed whether or not they were installed, so none is left on the connection
  // holding a pointer to the tracker.
  sqlite3_preupdate_hook(handle_, nullptr, nullptr);
  sqlite3_update_hook(handle_, nullptr, nullptr);
  const sqlite3_int64 rowid_after = sqlite3_last_insert_rowid(handle_);
  tracker.target = nullptr;
  const bool matched = tracker.matched;

  // Another connection may have changed the schema, so that "SELECT *" now yields other columns.
  // The names are then read again, which must happen before the statement is finished.
  if (!execution_error &&
      sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != preparations_before) {
    names = column_names(stmt);
    if (!names) {
      uncertainty_.result_conversion = names.error().message();
      execution_error = std::move(names).error();
    }
  }
  if (!execution_error) result.columns = std::move(*names);

  Status finished = finish_observed(std::move(statement));

  // Taken only after the statement is finished, so a hook failure raised during cleanup is
  // included. It is then cleared from the shared state, so that the next statement does not
  // inherit it.
  std::optional<QuillmereRuntimeError> hook_failure = std::move(hook_state_->hook_failure);
  hook_state_->hook_failure.reset();
  if (hook_failure) {
    uncertainty_.callback = hook_failure->message();
    if (!finished) return std::unexpected(std::move(finished).error());
    return fail(std::move(*hook_failure));
  }
  if (!finished) return std::unexpected(std::move(finished).error());
  if (execution_error) return fail(std::move(*execution_error));
  // A changed id is not enough as a test: if the last id was 5 and this insert also creates row 5,
  // before and after are equal and only `matched` shows the insert. An insert that adds no row,
  // with neither sign, leaves the id absent.
  if (tracks_insert && (rowid_after != rowid_before || matched)) last_insert_rowid_ = rowid_after;
  return result;
}

// Detects a recompilation by comparing SQLite's counter before and after the step. The final 0
// reads the counter without resetting it, which run_bound needs for its own comparison across all
// steps.
int SqliteConnection::step_statement(sqlite3_stmt* statement) {
  const auto preparations = [statement] {
    return sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
  };
  const int prepared_before = preparations();
  const int rc = sqlite3_step(statement);
  // SQLite found the schema changed by another connection, rolled back the attempt it had begun
  // (the rollback hook heard of it) and ran the statement again. A run that then succeeds rolled
  // nothing back itself: that rollback belonged to the discarded attempt.
  if ((rc == SQLITE_ROW || rc == SQLITE_DONE) && preparations() != prepared_before) {
    hook_state_->rollback_observed->exchange(false);
  }
  return rc;
}

// Finalizing or resetting returns the error of a failed step again, which is no new failure. If
// the step left 2067 and ending gives 2067, it is ignored here and the caller reports the step's
// error. Another code, or one with no step entered, is recorded as a cleanup failure and returned.
Status SqliteConnection::finish_observed(PreparedStatement statement) {
  const std::int32_t remembered = observation_.extended;
  if (const int rc = statement.end(); rc != SQLITE_OK) {
    QuillmereRuntimeError error = sqlite_failure(handle_, "finalize statement", rc);
    const auto* codes = std::get_if<SqliteDetail>(&error.detail());
    const bool repeats_step = observation_.step_entered && remembered != 0 && codes != nullptr &&
                              codes->extended_code == remembered;
    if (!repeats_step) {
      uncertainty_.cleanup = error.message();
      return fail(std::move(error));
    }
  }
  auto inside = in_transaction();
  if (!inside) return std::unexpected(std::move(inside).error());
  // A change since the last observation is recorded as an uncertainty but does not fail the
  // statement.
  if (*inside != observation_.in_transaction) {
    uncertainty_.cleanup = "transaction state changed during cleanup";
  }
  return {};
}

namespace {

// SQLite's bytes of one text or blob value; empty for a zero length.
Result<std::string_view> value_view(sqlite3_value* value, bool as_text) {
  // The pointer is fetched before the length, because sqlite3_value_text may convert the value and
  // the length must be that of the converted form.
  const void* data = as_text ? static_cast<const void*>(sqlite3_value_text(value))
                             : sqlite3_value_blob(value);
  const int length = sqlite3_value_bytes(value);
  if (length < 0) return fail(ErrorKind::InternalFailure, "negative SQLite value length");
  // Tested before the pointer, because SQLite returns a null pointer for a zero-length blob and
  // that is not an error.
  if (length == 0) return std::string_view();
  if (data == nullptr) {
    return fail(ErrorKind::InternalFailure, "SQLite returned a null pointer for a nonempty value");
  }
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

Result<std::string_view> column_view(sqlite3_stmt* statement, int column, bool as_text) {
  return value_view(sqlite3_column_value(statement, column), as_text);
}

}  // namespace

namespace sqlite_value_detail {

// Builds the error for a value whose bytes cannot be used. Only the sign of `length` picks the
// message, so any length from 0 up is reported as a null pointer.
Status bytes_failure(int length) {
  if (length < 0) return fail(ErrorKind::InternalFailure, "negative SQLite value length");
  return fail(ErrorKind::InternalFailure, "SQLite returned a null pointer for a nonempty value");
}

Status invalid_text() { return fail(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text"); }

Status unknown_type(int type) {
  return fail(ErrorKind::InternalFailure, "unknown SQLite column type {}", type);
}

}  // namespace sqlite_value_detail

// Copies text and blob bytes, so the result no longer depends on the memory the reference points
// into. A Bool reference becomes null, just as a Null one does.
SqliteValue owned_value(const SqliteValueRef& value) {
  switch (value.kind) {
    case SqliteValueKind::Integer:
      return SqliteValue::integer(value.integer);
    case SqliteValueKind::Real:
      return SqliteValue::real(value.real);
    case SqliteValueKind::Text:
      return SqliteValue::text(std::string(value.bytes));
    case SqliteValueKind::Blob:
      return SqliteValue::blob(SqliteValue::Blob(value.bytes.begin(), value.bytes.end()));
    case SqliteValueKind::Null:
    case SqliteValueKind::Bool:
      break;
  }
  return SqliteValue::null();
}

// One SqliteValueRef serves all the columns, so each value is copied out by owned_value before the
// next column overwrites it. A statement without columns gives an empty row.
Result<SqliteRow> read_row(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "negative SQLite column count");
  SqliteRow row;
  row.reserve(static_cast<std::size_t>(count));
  SqliteValueRef value;
  for (int column = 0; column < count; ++column) {
    QM_TRY_STATUS(read_value_ref(sqlite3_column_value(statement, column), value));
    row.push_back(owned_value(value));
  }
  return row;
}

// Returns a copy that stays valid after the next step. A NULL column has length 0 and so gives an
// empty string, the same as an empty value.
Result<std::string> column_bytes(sqlite3_stmt* statement, int column, bool as_text) {
  auto bytes = column_view(statement, column, as_text);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::string(*bytes);
}

// The names are copied because SQLite's pointers last only until the statement is finalized or
// compiled again. A statement that returns no columns gives an empty list.
Result<std::vector<std::string>> column_names(sqlite3_stmt* statement) {
  const int count = sqlite3_column_count(statement);
  if (count < 0) return fail(ErrorKind::InternalFailure, "SQLite reported a negative column count");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int column = 0; column < count; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    if (name == nullptr) {
      return fail(ErrorKind::InternalFailure, "SQLite could not allocate a column name");
    }
    if (!valid_utf8(name)) {
      return fail(ErrorKind::Integrity, "SQLite returned an invalid UTF-8 column name");
    }
    names.emplace_back(name);
  }
  return names;
}

// A destructor cannot report the result, so code that needs it calls `end` or `finish` first.
PreparedStatement::~PreparedStatement() { (void)end(); }

// Taking the pointer out first makes a second call do nothing and return SQLITE_OK, so the
// destructor may follow an explicit end. An owned statement is finalized, while a borrowed one is
// only reset so that its keeper can run it again.
int PreparedStatement::end() {
  sqlite3_stmt* statement = std::exchange(statement_, nullptr);
  if (statement == nullptr) return SQLITE_OK;
  if (!borrowed_) return sqlite3_finalize(statement);
  const int rc = sqlite3_reset(statement);
  // Texts and blobs are bound in place; the kept statement must not point into them.
  sqlite3_clear_bindings(statement);
  return rc;
}

// Does the same as `end` but turns a bad code into an error. That code may merely repeat a failed
// step, which finish_observed tells apart and this does not.
Status PreparedStatement::finish() {
  if (const int rc = end(); rc != SQLITE_OK) {
    return fail(sqlite_failure(handle_, "finalize statement", rc));
  }
  return {};
}

}  // namespace quillmere
