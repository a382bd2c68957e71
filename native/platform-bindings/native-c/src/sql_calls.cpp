#include "sql_calls.hpp"

#include <fmt/format.h>

#include <new>
#include <span>
#include <utility>

#include "utf8.hpp"

namespace quillmere {

Result<SqliteBindings> read_bindings(const std::uint8_t* data, std::uint64_t length,
                                     std::string_view label) {
  QM_TRY_STATUS(check_host_slice(data, length, label));
  if (length == 0) return SqliteBindings::positional();
  return decode_bindings(std::span<const std::uint8_t>(data, length));
}

namespace {

// `read(label)` of one part of statement call `index`, labelled "statement call {index} {part}".
// The label appears only in a refusal, so it is formatted only then: `read` is pure, and read
// again under its label it refuses alike.
template <typename Read>
auto read_naming_call_on_refusal(std::uint64_t index, std::string_view part, const Read& read) {
  auto read_once = read(std::string_view{});
  if (read_once) return read_once;
  return read(fmt::format("statement call {} {}", index, part));
}

}  // namespace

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
    auto sql = read_naming_call_on_refusal(i, "SQL", [&](std::string_view label) {
      return read_utf8(record.sql, record.sql_len, label, kSqliteLongestText);
    });
    if (!sql) return std::unexpected(std::move(sql).error());
    auto bindings = read_naming_call_on_refusal(i, "bindings", [&](std::string_view label) {
      return read_bindings(record.bindings, record.bindings_len, label);
    });
    if (!bindings) return std::unexpected(std::move(bindings).error());
    decoded.push_back(StatementCall{std::move(*sql), std::move(*bindings)});
  }
  return decoded;
}

namespace {

MutationOutcome mutation_outcome_of(ObservedMutation ran) {
  MutationOutcome outcome;
  outcome.rows = std::move(ran.ran.rows);
  outcome.changes = ran.changes;
  outcome.committed = ran.ran.observed;
  outcome.last_insert_rowid = ran.last_insert_rowid;
  return outcome;
}

}  // namespace

Result<MutationOutcome> execute_mutation(const SqliteSessionRuntime& connection, std::string sql,
                                         SqliteBindings bindings) {
  auto ran = connection.execute_mutation_observed(std::move(sql), std::move(bindings));
  if (!ran) return std::unexpected(std::move(ran).error());
  return mutation_outcome_of(std::move(*ran));
}

Result<std::optional<MutationOutcome>> execute_mutation_unless_readonly(
    const SqliteSessionRuntime& connection, std::string sql, SqliteBindings bindings) {
  auto ran = connection.execute_mutation_observed_if_readonly_is(false, std::move(sql),
                                                                 std::move(bindings));
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!*ran) return std::nullopt;
  return mutation_outcome_of(std::move(**ran));
}

Result<TransactionMutationOutcome> execute_mutation_in_transaction(
    const SqliteSessionRuntime& connection, std::string sql, SqliteBindings bindings) {
  auto ran = connection.execute_mutation_in_transaction(std::move(sql), std::move(bindings));
  if (!ran) return std::unexpected(std::move(ran).error());
  TransactionMutationOutcome outcome{ran->inside_before, std::nullopt, ran->inside_after};
  if (ran->ran) outcome.ran = mutation_outcome_of(std::move(*ran->ran));
  return outcome;
}

}  // namespace quillmere
