#include "sql_calls.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "utf8.hpp"

namespace quillmere {

namespace {

// The host's bindings bytes with their range judged under `label`, the "BRB1" bytes not yet read;
// empty for length 0, the pointer unread.
Result<std::span<const std::uint8_t>> host_bindings_range(const std::uint8_t* data,
                                                          std::uint64_t length,
                                                          std::string_view label) {
  QM_TRY_STATUS(check_host_slice(data, length, label));
  if (length == 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(data, length);
}

}  // namespace

Result<SqliteBindings> read_bindings(const std::uint8_t* data, std::uint64_t length,
                                     std::string_view label) {
  auto bytes = host_bindings_range(data, length, label);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (bytes->empty()) return SqliteBindings::positional();
  return decode_bindings(*bytes);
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

// The host's SQL text of a call, judged as `read_utf8` judges it, in place.
Result<std::string_view> host_sql(const StatementCallV1& record, std::string_view label) {
  return view_utf8(record.sql, record.sql_len, label, kSqliteLongestText);
}

// The host's bindings of a call, judged as `read_bindings` judges them, in place.
Result<std::span<const std::uint8_t>> host_bindings(const StatementCallV1& record,
                                                    std::string_view label) {
  auto bytes = host_bindings_range(record.bindings, record.bindings_len, label);
  if (bytes && !bytes->empty()) QM_TRY_STATUS(validate_bindings(*bytes));
  return bytes;
}

}  // namespace

Result<StatementBatch> read_statement_batch(const StatementCallV1* calls, std::uint64_t count) {
  if (count == 0) return StatementBatch{};
  if (calls == nullptr) {
    return fail(ErrorKind::ContractViolation,
                "statement-call data is null for a nonempty sequence");
  }
  if (count > kMaxStatementCalls) {
    return fail(ErrorKind::ContractViolation, "statement-call sequence exceeds the platform range");
  }
  StatementBatch batch;
  const auto too_large = [] {
    return fail(ErrorKind::ContractViolation, "statement-call sequence is too large");
  };
  try {
    batch.reserve(count, 0);
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  // Judged whole first, so the bytes are sized once.
  std::uint64_t total_bytes = 0;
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
    auto sql = read_naming_call_on_refusal(
        i, "SQL", [&](std::string_view label) { return host_sql(record, label); });
    if (!sql) return std::unexpected(std::move(sql).error());
    auto bindings = read_naming_call_on_refusal(
        i, "bindings", [&](std::string_view label) { return host_bindings(record, label); });
    if (!bindings) return std::unexpected(std::move(bindings).error());
    // Each slice fits the address space, so their sum over a sequence that fits it too cannot
    // wrap; saturate anyway rather than trust that.
    const std::uint64_t call_bytes = sql->size() + bindings->size();
    total_bytes = call_bytes > UINT64_MAX - total_bytes ? UINT64_MAX : total_bytes + call_bytes;
  }
  try {
    if (total_bytes > SIZE_MAX) return too_large();
    batch.reserve(count, static_cast<std::size_t>(total_bytes));
    for (std::uint64_t i = 0; i < count; ++i) {
      const StatementCallV1& record = calls[i];
      batch.add(std::string_view(reinterpret_cast<const char*>(record.sql), record.sql_len),
                std::span<const std::uint8_t>(record.bindings, record.bindings_len));
    }
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  return batch;
}

Result<std::vector<StatementCall>> read_statement_calls(const StatementCallV1* calls,
                                                        std::uint64_t count) {
  auto batch = read_statement_batch(calls, count);
  if (!batch) return std::unexpected(std::move(batch).error());
  return batch->decode_all();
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

Result<MutationOutcome> execute_mutation(const SqliteSessionRuntime& connection,
                                         std::string_view sql, const SqliteBindings& bindings) {
  auto ran = connection.execute_mutation_observed(sql, bindings);
  if (!ran) return std::unexpected(std::move(ran).error());
  return mutation_outcome_of(std::move(*ran));
}

Result<std::optional<MutationOutcome>> execute_mutation_unless_readonly(
    const SqliteSessionRuntime& connection, std::string_view sql, const SqliteBindings& bindings) {
  auto ran = connection.execute_mutation_observed_if_readonly_is(false, sql, bindings);
  if (!ran) return std::unexpected(std::move(ran).error());
  if (!*ran) return std::nullopt;
  return mutation_outcome_of(std::move(**ran));
}

Result<TransactionMutationOutcome> execute_mutation_in_transaction(
    const SqliteSessionRuntime& connection, std::string_view sql, const SqliteBindings& bindings) {
  auto ran = connection.execute_mutation_in_transaction(sql, bindings);
  if (!ran) return std::unexpected(std::move(ran).error());
  TransactionMutationOutcome outcome{ran->inside_before, std::nullopt, ran->inside_after};
  if (ran->ran) outcome.ran = mutation_outcome_of(std::move(*ran->ran));
  return outcome;
}

}  // namespace quillmere
