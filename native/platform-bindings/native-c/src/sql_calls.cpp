#include "sql_calls.hpp"

#include <fmt/format.h>

#include <new>
#include <span>
#include <utility>

#include "utf8.hpp"

namespace quillmere {

namespace {

constexpr std::string_view kInvalidSummary = "quillmere returned an invalid change summary";
constexpr std::string_view kNonIntegerSummary = "quillmere returned a non-integer change summary";

// The `width` integers of a change-summary query's single row.
Result<std::vector<std::int64_t>> summary_values(const SqliteRows& rows, std::size_t width) {
  if (rows.rows.size() != 1 || rows.rows.front().size() != width) {
    return fail(ErrorKind::ContractViolation, "{}", kInvalidSummary);
  }
  std::vector<std::int64_t> values;
  for (const SqliteValue& value : rows.rows.front()) {
    const std::int64_t* integer = value.as_integer();
    if (integer == nullptr) return fail(ErrorKind::ContractViolation, "{}", kNonIntegerSummary);
    values.push_back(*integer);
  }
  return values;
}

}  // namespace

Result<SqliteBindings> read_bindings(const std::uint8_t* data, std::uint64_t length,
                                     std::string_view label) {
  QM_TRY_STATUS(check_host_slice(data, length, label));
  if (length == 0) return SqliteBindings::positional();
  return decode_bindings(std::span<const std::uint8_t>(data, length));
}

Result<std::vector<StatementCall>> read_statement_calls(const StatementCallV1* calls,
                                                        std::uint64_t count) {
  if (count == 0) return std::vector<StatementCall>{};
  if (calls == nullptr) {
    return fail(ErrorKind::ContractViolation,
                "statement-call data is null for a nonempty sequence");
  }
  if (count > kMaxStatementCalls) {
    return fail(ErrorKind::ContractViolation, "statement-call sequence exceeds the platform range");
  }
  std::vector<StatementCall> decoded;
  try {
    decoded.reserve(count);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::ContractViolation, "statement-call sequence is too large");
  } catch (const std::length_error&) {
    return fail(ErrorKind::ContractViolation, "statement-call sequence is too large");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const StatementCallV1& record = calls[i];
    if (record.size != sizeof(StatementCallV1)) {
      return fail(ErrorKind::ContractViolation, "statement call {} has the wrong structure size",
                  i);
    }
    if (record.version != 1) {
      return fail(ErrorKind::ContractViolation, "statement call {} has an unsupported ABI version",
                  i);
    }
    auto sql = read_utf8(record.sql, record.sql_len, fmt::format("statement call {} SQL", i),
                         kSqliteLongestText);
    if (!sql) return std::unexpected(std::move(sql).error());
    auto bindings = read_bindings(record.bindings, record.bindings_len,
                                  fmt::format("statement call {} bindings", i));
    if (!bindings) return std::unexpected(std::move(bindings).error());
    decoded.push_back(StatementCall{std::move(*sql), std::move(*bindings)});
  }
  return decoded;
}

Result<MutationOutcome> execute_mutation(const SqliteSessionRuntime& connection, std::string sql,
                                         SqliteBindings bindings) {
  auto before = connection.execute_observed("SELECT total_changes()", SqliteBindings::positional());
  if (!before) return std::unexpected(std::move(before).error());
  auto total_before = summary_values(before->rows, 1);
  if (!total_before) return std::unexpected(std::move(total_before).error());

  auto ran = connection.execute_observed(std::move(sql), std::move(bindings));
  if (!ran) return std::unexpected(std::move(ran).error());
  auto last_insert = connection.last_insert();
  if (!last_insert) return std::unexpected(std::move(last_insert).error());

  auto after = connection.execute_observed("SELECT changes(), total_changes()",
                                           SqliteBindings::positional());
  if (!after) return std::unexpected(std::move(after).error());
  auto summary = summary_values(after->rows, 2);
  if (!summary) return std::unexpected(std::move(summary).error());

  MutationOutcome outcome;
  outcome.rows = std::move(ran->rows);
  // changes() keeps the last count of a statement that changed rows; only a moved total tells
  // that this statement was one.
  outcome.changes = (*summary)[1] == (*total_before)[0] ? 0 : (*summary)[0];
  outcome.committed = before->observed || ran->observed || after->observed;
  if (outcome.changes > 0 && *last_insert) outcome.last_insert_rowid = **last_insert;
  return outcome;
}

}  // namespace quillmere
