#include "application_sdk/integrator/owner_sql.hpp"

#include "utf8.hpp"

namespace quillmere::application_sdk::integrator {

namespace {

// Statement text and bindings go as pointer and length, a null pointer for no bytes.
const std::uint8_t* bytes_of(std::string_view text) {
  // An empty view may still carry a non-null pointer, so emptiness is tested rather than the
  // pointer; the runtime then sees one form of "no bytes", null with length 0.
  return text.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(text.data());
}
// The same rule for bindings: a statement without any is passed as null and 0.
const std::uint8_t* bytes_of(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? nullptr : bytes.data();
}

// Turns a read-only word into a bool without guessing: 0 gives false, 1 gives true, and 2 or more
// is an error rather than a truthy value.
Expected<bool> readonly_flag(std::uint32_t word) {
  if (word > 1) return refuse("quillmere Runtime returned an invalid statement-readonly flag");
  return word == 1;
}

// `take_buffer` copies the bytes and releases the library's buffer before decoding starts, so a
// decoding failure leaves no buffer held.
Expected<SqliteRows> take_rows(const QuillmereRuntimeBufferV1& buffer) {
  auto bytes = take_buffer(buffer);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_rows(*bytes);
}

// The rows kept as the runtime encoded them: the buffer's one copy is the result's storage.
Expected<EncodedRows> take_encoded_rows(const QuillmereRuntimeBufferV1& buffer) {
  auto bytes = take_buffer(buffer);
  if (!bytes) return std::unexpected(bytes.error());
  return EncodedRows::read(std::move(*bytes));
}

}  // namespace

// Picks the session entries out of the table now in force. The pointers are copied, so a result
// obtained before a ScopedRuntimeExports replaces the table goes on calling the earlier functions.
OwnerSqlExports session_sql_exports() {
  const RuntimeExports& exports = runtime_exports();
  // These initializers are positional and must stay in the field order of OwnerSqlExports.
  return {exports.session_transaction_state, exports.session_execute,
          exports.session_execute_mutation,  exports.session_statement_info,
          exports.session_statement_readonly, exports.session_statement_pragma,
          exports.session_statement_metadata, exports.session_initialize_busy_timeout,
          exports.session_query_if_readonly,  exports.session_mutation_unless_readonly,
          exports.session_transaction_mutation};
}

OwnerSqlExports connection_sql_exports() {
  const RuntimeExports& exports = runtime_exports();
  // The fields take their types from the session exports, so this compiles only while every
  // connection export listed can convert to the type of its session counterpart.
  return {exports.connection_transaction_state, exports.connection_execute,
          exports.connection_execute_mutation,  exports.connection_statement_info,
          exports.connection_statement_readonly, exports.connection_statement_pragma,
          exports.connection_statement_metadata, exports.connection_initialize_busy_timeout,
          exports.connection_query_if_readonly,  exports.connection_mutation_unless_readonly,
          exports.connection_transaction_mutation};
}

Checked owner_initialize_busy_timeout(const OwnerSqlExports& exports, std::uint64_t token,
                                      std::uint64_t milliseconds) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  // There is no output to validate here, so the status and the error record decide the whole
  // result; the milliseconds are passed on unchanged.
  const std::uint32_t status = exports.initialize_busy_timeout(token, milliseconds, &error);
  return checked(status, error);
}

Expected<bool> owner_in_transaction(const OwnerSqlExports& exports, std::uint64_t token) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t state = 0;
  const std::uint32_t status = exports.transaction_state(token, &state, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // Without this test the comparison below would report a word such as 2 as "not in a
  // transaction".
  if (state > 1) return refuse("invalid transaction-state flag");
  return state == 1;
}

Expected<SqliteRows> owner_execute(const OwnerSqlExports& exports, std::uint64_t token,
                                   std::string_view sql, std::span<const std::uint8_t> bindings) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  QuillmereRuntimeBufferV1 rows{};
  const std::uint32_t status = exports.execute(token, bytes_of(sql), sql.size(),
                                               bytes_of(bindings), bindings.size(), &rows, &error);
  // The error is rewrapped because the function's value type differs from that of `checked`;
  // `rows` has not been looked at yet.
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return take_rows(rows);
}

namespace {

// The outputs of an execute-mutation call.
struct MutationWords {
  // Still owned by the library after the call. It has to pass through `take_buffer`, directly or
  // by way of `take_rows` or `ran_flag`, to be released.
  QuillmereRuntimeBufferV1 rows{};
  std::uint64_t changes = 0;
  // Says whether `rowid` holds a value. A separate word is needed because 0 is itself a possible
  // 64-bit integer result.
  std::uint32_t rowid_present = 0;
  std::int64_t rowid = 0;
};

// Joins rows that are already decoded with the plain words of the call. With `rowid_present` 0 the
// row id stays empty whatever `rowid` holds; with `rowid_present` 1 and `rowid` 0 the result holds
// a real 0.
MutationOutcome outcome_with_rows(SqliteRows rows, const MutationWords& words) {
  MutationOutcome result{std::move(rows), words.changes, std::nullopt};
  if (words.rowid_present != 0) result.last_insert_rowid = words.rowid;
  return result;
}

Expected<MutationOutcome> mutation_outcome(const MutationWords& words) {
  // For calls that encode their rows even when there are none: an empty buffer is given to the
  // decoder like any other, with no shortcut.
  auto decoded = take_rows(words.rows);
  if (!decoded) return std::unexpected(decoded.error());
  return outcome_with_rows(std::move(*decoded), words);
}

// The outcome of one of the library's own mutation calls, which hand back no buffer for a result
// with neither columns nor rows.
Expected<MutationOutcome> classified_mutation_outcome(const MutationWords& words) {
  // Both words must be 0 to skip the buffer. Token 0 means there is nothing to release, and length
  // 0 means nothing to decode; a buffer with token 7 and length 0 still goes on to `take_rows`,
  // which releases it.
  if (words.rows.token == 0 && words.rows.len == 0) return outcome_with_rows({}, words);
  return mutation_outcome(words);
}

// Whether a call that runs only on a matching read-only flag ran; a buffer it handed out anyway
// is released.
Expected<bool> ran_flag(std::uint32_t word, const QuillmereRuntimeBufferV1& rows) {
  // The buffer is left alone here, so on true the caller still has to take it.
  if (word == 1) return true;
  (void)take_buffer(rows);
  // Tested after the release above, so an invalid word and a plain 0 both give the buffer back
  // first. A word of 2 ends as an error, 0 as false.
  if (word != 0) return refuse("quillmere Runtime returned an invalid statement-readonly flag");
  return false;
}

}  // namespace

Expected<MutationOutcome> owner_execute_mutation(const OwnerSqlExports& exports,
                                                 std::uint64_t token, std::string_view sql,
                                                 std::span<const std::uint8_t> bindings) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  // Every output starts at zero through the member initializers, so a word the runtime leaves
  // unset reads as 0 or absent.
  MutationWords words;
  const std::uint32_t status = exports.execute_mutation(
      token, bytes_of(sql), sql.size(), bytes_of(bindings), bindings.size(), &words.rows,
      &words.changes, &words.rowid_present, &words.rowid, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return mutation_outcome(words);
}

// Gives three outcomes: an error, a successful empty optional when the statement was not read-only
// and did not run, or the encoded rows. Callers must test the error and the optional separately.
Expected<std::optional<EncodedRows>> owner_query_if_readonly(
    const OwnerSqlExports& exports, std::uint64_t token, std::string_view sql,
    const quillmere::SqliteBindings& bindings) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t ran = 0;
  QuillmereRuntimeBufferV1 rows{};
  const std::uint32_t status =
      exports.query_if_readonly(token, bytes_of(sql), sql.size(), bindings, &ran, &rows, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // Has to come before the rows are taken: on 0 it has already released the buffer, so taking it
  // again would release the same token twice.
  auto flag = ran_flag(ran, rows);
  if (!flag) return std::unexpected(flag.error());
  if (!*flag) return std::nullopt;
  return take_encoded_rows(rows);
}

// Mirrors the query call with the condition reversed: an empty optional means the statement was
// read-only and was not run, so the caller can pick another path without classifying the SQL
// itself.
Expected<std::optional<MutationOutcome>> owner_mutation_unless_readonly(
    const OwnerSqlExports& exports, std::uint64_t token, std::string_view sql,
    const quillmere::SqliteBindings& bindings) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t ran = 0;
  MutationWords words;
  const std::uint32_t status = exports.mutation_unless_readonly(
      token, bytes_of(sql), sql.size(), bindings, &ran, &words.rows, &words.changes,
      &words.rowid_present, &words.rowid, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto flag = ran_flag(ran, words.rows);
  if (!flag) return std::unexpected(flag.error());
  if (!*flag) return std::nullopt;
  // Uses the classified form because this export may leave the buffer untouched for a statement
  // that yields no columns.
  return classified_mutation_outcome(words);
}

Expected<TransactionMutation> owner_transaction_mutation(
    decltype(OwnerSqlExports::transaction_mutation) transaction_mutation, std::uint64_t token,
    std::string_view sql, const quillmere::SqliteBindings& bindings) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  classified_sql::TransactionStates states;
  std::uint32_t ran = 0;
  MutationWords words;
  const std::uint32_t status = transaction_mutation(
      token, bytes_of(sql), sql.size(), bindings, &states, &ran, &words.rows, &words.changes,
      &words.rowid_present, &words.rowid, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto flag = ran_flag(ran, words.rows);
  if (!flag) return std::unexpected(flag.error());
  if (states.inside_before > 1 || states.inside_after > 1) {
    return refuse("quillmere Runtime returned an invalid transaction-state flag");
  }
  // The states are filled in even when the statement did not run. With ran 0 and both state words
  // 1, the result is inside before, no outcome, inside after.
  TransactionMutation result{states.inside_before == 1, std::nullopt, states.inside_after == 1};
  if (!*flag) return result;
  auto outcome = classified_mutation_outcome(words);
  // By this point the runtime has reported that the statement ran, so an error from reading its
  // rows does not mean that nothing was executed.
  if (!outcome) return std::unexpected(outcome.error());
  result.ran = std::move(*outcome);
  return result;
}

Expected<StatementInfo> owner_statement_info(const OwnerSqlExports& exports, std::uint64_t token,
                                             std::string_view sql) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t readonly = 0;
  std::uint32_t parameters = 0;
  const std::uint32_t status =
      exports.statement_info(token, bytes_of(sql), sql.size(), &readonly, &parameters, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  auto flag = readonly_flag(readonly);
  if (!flag) return std::unexpected(flag.error());
  // The runtime fills the read-only word first and the parameter count second, while StatementInfo
  // takes the count first.
  return StatementInfo{parameters, *flag};
}

// Asks for the read-only word alone, for callers that have no use for the parameter count; the
// word is judged by the same rule as in the fuller calls.
Expected<bool> owner_statement_readonly(const OwnerSqlExports& exports, std::uint64_t token,
                                        std::string_view sql) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t readonly = 0;
  const std::uint32_t status =
      exports.statement_readonly(token, bytes_of(sql), sql.size(), &readonly, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  return readonly_flag(readonly);
}

Expected<std::optional<PragmaProbe>> owner_statement_pragma(const OwnerSqlExports& exports,
                                                            std::uint64_t token,
                                                            std::string_view sql) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t is_pragma = 0;
  QuillmereRuntimeBufferV1 name{};
  std::uint32_t has_value = 0;
  const std::uint32_t status = exports.statement_pragma(token, bytes_of(sql), sql.size(),
                                                        &is_pragma, &name, &has_value, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // The name buffer is released whatever the flags say, so a broken promise leaks nothing.
  auto bytes = take_buffer(name);
  if (is_pragma == 0) return std::optional<PragmaProbe>{};
  if (is_pragma != 1) return refuse("quillmere Runtime returned an invalid pragma flag");
  // The result of taking the name matters only from here on, once the flag has confirmed that a
  // name is expected.
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes become a std::string unchanged below, and that type checks no encoding, so the test
  // is made while they are still raw bytes.
  if (!is_valid_utf8(std::span<const std::uint8_t>(*bytes))) {
    return refuse("quillmere Runtime returned a non-UTF-8 pragma name");
  }
  if (has_value > 1) return refuse("quillmere Runtime returned an invalid pragma value flag");
  return std::optional<PragmaProbe>{
      PragmaProbe{std::string(bytes->begin(), bytes->end()), has_value == 1}};
}

Expected<StatementMetadata> owner_statement_metadata(const OwnerSqlExports& exports,
                                                     std::uint64_t token, std::string_view sql) {
  QuillmereRuntimeErrorV1 error = fresh_error_record();
  std::uint32_t readonly = 0;
  std::uint32_t parameters = 0;
  QuillmereRuntimeBufferV1 columns{};
  const std::uint32_t status = exports.statement_metadata(token, bytes_of(sql), sql.size(),
                                                          &readonly, &parameters, &columns, &error);
  if (auto outcome = checked(status, error); !outcome) return std::unexpected(outcome.error());
  // The columns arrive in the same encoding as query rows. They are taken before the read-only
  // word is judged, so that refusing the word cannot leave the buffer unreleased.
  auto rows = take_rows(columns);
  if (!rows) return std::unexpected(rows.error());
  auto flag = readonly_flag(readonly);
  if (!flag) return std::unexpected(flag.error());
  return StatementMetadata{StatementInfo{parameters, *flag}, std::move(*rows)};
}

}  // namespace quillmere::application_sdk::integrator
