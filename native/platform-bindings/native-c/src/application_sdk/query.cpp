#include "application_sdk/query.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "application_sdk/sql_text.hpp"
#include "application_sdk/statement_classification.hpp"
#include "utf8.hpp"

namespace quillmere::application_sdk {

namespace {

constexpr std::string_view kUnresolvedLibrary = "could not resolve DuckDB shared library ";
constexpr std::uint32_t kReaderCount = 4;
constexpr std::uint8_t kLockedEngine = 1;  // external access off, configuration locked
constexpr std::uint32_t kExecutionEngineStatus = 21;
constexpr std::string_view kCastRemedy = "Cast the column to BIGINT or narrower in the query.";
constexpr std::string_view kResultTypeCastRemedy =
    "Cast the column to BIGINT, DOUBLE or VARCHAR in the query.";
constexpr std::string_view kAnalyticalReadOnlyRemedy =
    "Send only SELECT, or EXPLAIN without ANALYZE, to the analytical engine.";

bool is_busy(const integrator::Error& error) {
  return error.status == integrator::kSqliteStatus &&
         (error.detail[0] == kSqliteBusy || error.detail[0] == kSqliteLocked);
}

// A runtime failure of a query, translated; a statement-count refusal names query, the call made,
// rather than the runtime's execute.
QuillmereError query_failure(integrator::Error error) {
  return naming_call(translate(std::move(error)), "query");
}

// The analytical engine's read-only gate refuses what SQLite could not judge (SET, CALL, LOAD,
// EXPLAIN ANALYZE …): not a read-only query either, but SQL that execute cannot run.
bool is_analytical_gate_refusal(const integrator::Error& error) {
  return error.status == integrator::kContractStatus &&
         error.message ==
             "query accepts only read-only SQL, and the analytical engine accepts only SELECT and "
             "EXPLAIN; EXPLAIN ANALYZE is refused because it runs the statement it explains";
}

// A result column whose DuckDB type has no SQL value here; its message names the type.
bool is_outside_result_surface(const integrator::Error& error) {
  return error.status == kExecutionEngineStatus &&
         error.message.starts_with("DuckDB result type ") &&
         error.message.ends_with(" is outside the quillmere analytical result surface");
}

QuillmereError analytical_query_failure(integrator::Error error) {
  if (is_analytical_gate_refusal(error)) {
    return sdk_error(std::move(error.message), code::kWriteInQuery, kAnalyticalReadOnlyRemedy,
                     ErrorCategory::ChangeRequired);
  }
  const bool outside_surface = is_outside_result_surface(error);
  QuillmereError failure = translate(std::move(error));
  if (outside_surface) failure.remedy = kResultTypeCastRemedy;
  return failure;
}

QuillmereError not_a_query() {
  return sdk_error("query accepts only read-only SQL", code::kWriteInQuery, remedy::kUseExecute,
                   ErrorCategory::ChangeRequired);
}

SdkResult<void> within_limit(std::size_t rows, std::uint64_t maximum_rows) {
  if (rows <= maximum_rows) return {};
  return std::unexpected(sdk_error(fmt::format("query returned more than {} rows", maximum_rows),
                                   code::kResultLimitExceeded, remedy::kAddLimit,
                                   ErrorCategory::ChangeRequired));
}

// SQLite's read-only flag. On the analytical engine SQLite need not understand the SQL, so only a
// statement-count refusal or a busy database ends the query; any other failure counts as read-only.
SdkResult<bool> query_readonly_flag(integrator::SqlOwner& owner, std::string_view sql,
                                    QueryEngine engine) {
  auto readonly = owner.statement_readonly_raw(sql);
  if (readonly) return *readonly;
  const integrator::Error& error = readonly.error();
  if (engine == QueryEngine::Sqlite || is_busy(error) ||
      is_statement_count_refusal(error.status, error.message)) {
    return std::unexpected(query_failure(std::move(readonly).error()));
  }
  return true;
}

SdkResult<Rows> rows_within_limit(integrator::EncodedRows result, const QueryRequest& request) {
  if (auto limit = within_limit(result.rows.size(), request.maximum_rows); !limit) {
    return std::unexpected(std::move(limit).error());
  }
  return Rows(std::move(result));
}

SdkResult<Rows> sqlite_query(integrator::SqlOwner& owner, std::string_view sql,
                             const QueryRequest& request) {
  auto result = integrator::as_encoded(owner.execute_raw(sql, request.bindings));
  if (!result) return std::unexpected(translate(std::move(result).error()));
  return rows_within_limit(std::move(*result), request);
}

// A text whose kind SQLite's read-only flag alone decides: no EXPLAIN, whose flag does not
// count, no ATTACH, DETACH or PRAGMA, whose kind the text rules and the PRAGMA probe decide, and
// no schema or maintenance statement, a mutation by its text. Reading the flag and running the
// statement can then be one call to the owner.
bool kind_is_readonly_flag(const LeadingWord& word) {
  return !word.explain() && !word.is("pragma") && !word.is("attach") && !word.is("detach") &&
         !is_schema_or_maintenance(word);
}

// The query as one call: what the flag, the probe and the run give for such a text. A
// statement-count refusal can only come from reading the flag, before anything runs.
SdkResult<Rows> sqlite_query_if_readonly(integrator::SqlOwner& owner, std::string_view sql,
                                         const QueryRequest& request) {
  auto result = owner.execute_if_readonly_raw(sql, request.bindings);
  if (!result) return std::unexpected(query_failure(std::move(result).error()));
  if (!*result) return std::unexpected(not_a_query());
  return rows_within_limit(std::move(**result), request);
}

// The statement as a mutation, whatever its read-only flag.
SdkResult<ExecuteResult> run_mutation(integrator::SqlOwner& owner, std::string_view sql,
                                      const integrator::Bindings& bindings) {
  auto outcome = owner.execute_mutation_raw(sql, bindings);
  if (!outcome) return std::unexpected(translate(std::move(outcome).error()));
  return ExecuteResult{outcome->changes, outcome->last_insert_rowid};
}

QuillmereError not_a_mutation() {
  return sdk_error("execute accepts only mutating SQL", code::kReadInExecute, remedy::kUseQuery,
                   ErrorCategory::ChangeRequired);
}

struct LibraryChoice {
  std::string path;
  // Named by the options or the environment, rather than the built-in name.
  bool named = false;
};

LibraryChoice choose_library(const AnalyticalEnginePath* configured) {
  if (configured != nullptr) return {configured->resolved, true};
  const char* environment = std::getenv("QUILLMERE_DUCKDB_LIBRARY");
  if (environment != nullptr && *environment != '\0' && is_valid_utf8(environment)) {
    return {environment, true};
  }
  return {std::string(kBuiltInAnalyticalLibrary), false};
}

// A failed load names the library as the application configured it, not as it was resolved.
void name_as_configured(integrator::Error& error, const AnalyticalEnginePath& path) {
  const std::string resolved_prefix = std::string(kUnresolvedLibrary) + path.resolved + ":";
  if (!error.message.starts_with(resolved_prefix)) return;
  error.message = std::string(kUnresolvedLibrary) + path.configured + ":" +
                  error.message.substr(resolved_prefix.size());
}

QuillmereError failed_open(integrator::Error error, const LibraryChoice& library,
                           const AnalyticalEnginePath* configured) {
  if (configured != nullptr) name_as_configured(error, *configured);
  if (is_busy(error)) return translate(std::move(error));
  if (library.named) {
    // Opening runs no SQL: the engine's failure points at the library, not at the statement.
    const bool engine_failure = error.status == kExecutionEngineStatus;
    QuillmereError failure = translate(std::move(error));
    if (engine_failure) failure.remedy = kNamedAnalyticalEngineRemedy;
    return failure;
  }
  return sdk_error("no analytical engine is available", code::kAnalyticalEngineUnavailable,
                   kAnalyticalEngineRemedy, ErrorCategory::DataCondition);
}

SdkResult<Rows> analytical_rows(integrator::DuckDbAnalyticalRuntime& runtime, std::string_view sql,
                                const QueryRequest& request) {
  auto result = runtime.query_with(sql, request.bindings);
  if (!result) return std::unexpected(analytical_query_failure(std::move(result).error()));
  if (auto limit = within_limit(result->rows.size(), request.maximum_rows); !limit) {
    return std::unexpected(std::move(limit).error());
  }
  std::vector<std::string> columns;
  columns.reserve(result->columns.size());
  for (auto& column : result->columns) columns.push_back(std::move(column.name));
  std::vector<std::vector<integrator::SqlValue>> rows;
  rows.reserve(result->rows.size());
  for (auto& analytical_row : result->rows) {
    std::vector<integrator::SqlValue> values;
    values.reserve(analytical_row.size());
    for (auto& analytical : analytical_row) {
      auto value = analytical_value(std::move(analytical));
      if (!value) return std::unexpected(std::move(value).error());
      values.push_back(std::move(*value));
    }
    rows.push_back(std::move(values));
  }
  return Rows(std::move(columns), rows);
}

SdkResult<Rows> analytical_query(integrator::Session& session, std::string_view sql,
                                 const QueryRequest& request) {
  const LibraryChoice library = choose_library(request.analytical_path);
  auto runtime = session.open_duckdb(library.path, kReaderCount, kLockedEngine);
  if (!runtime) {
    return std::unexpected(
        failed_open(std::move(runtime).error(), library, request.analytical_path));
  }
  auto rows = analytical_rows(*runtime, sql, request);
  // Nothing survives between queries; a failed close changes nothing of the result.
  (void)runtime->close();
  return rows;
}

}  // namespace

AnalyticalEnginePath::AnalyticalEnginePath(std::string configured_text)
    : configured(std::move(configured_text)), resolved(configured) {
  const std::filesystem::path given(configured);
  if (given.is_absolute() || std::distance(given.begin(), given.end()) < 2) return;
  std::error_code failure;
  const std::filesystem::path absolute = std::filesystem::absolute(given, failure);
  if (failure) return;
  std::string text = absolute.string();
  if (is_valid_utf8(text)) resolved = std::move(text);
}

SdkResult<Rows> query(integrator::SqlOwner& owner, integrator::Session& session,
                      std::string_view sql, QueryRequest request) {
  const LeadingWord word(sql);
  if (auto refused = reject_transaction_control(word); !refused) {
    return std::unexpected(std::move(refused).error());
  }
  if (request.engine == QueryEngine::Sqlite && kind_is_readonly_flag(word)) {
    return sqlite_query_if_readonly(owner, sql, request);
  }
  auto readonly = query_readonly_flag(owner, sql, request.engine);
  if (!readonly) return std::unexpected(std::move(readonly).error());
  auto probe = observe_pragma(owner, sql);
  if (!probe) return std::unexpected(std::move(probe).error());
  if (!is_query_by_rule(sql, special_mutating_intent(sql, *probe), *readonly)) {
    return std::unexpected(not_a_query());
  }
  if (request.engine == QueryEngine::Sqlite) return sqlite_query(owner, sql, request);
  return analytical_query(session, sql, request);
}

SdkResult<ExecuteResult> execute(integrator::SqlOwner& owner, std::string_view sql,
                                 const integrator::Bindings& bindings) {
  const LeadingWord word(sql);
  // Run whether or not it changes anything this time: a migration run twice repeats it.
  if (is_schema_or_maintenance(word)) return run_mutation(owner, sql, bindings);
  if (kind_is_readonly_flag(word)) {
    if (auto refused = reject_transaction_control(word); !refused) {
      return std::unexpected(std::move(refused).error());
    }
    auto outcome = owner.execute_mutation_unless_readonly_raw(sql, bindings);
    if (!outcome) return std::unexpected(translate(std::move(outcome).error()));
    if (!*outcome) return std::unexpected(not_a_mutation());
    return ExecuteResult{(*outcome)->changes, (*outcome)->last_insert_rowid};
  }
  auto is_query = statement_is_query(owner, sql);
  if (!is_query) return std::unexpected(std::move(is_query).error());
  if (*is_query) return std::unexpected(not_a_mutation());
  return run_mutation(owner, sql, bindings);
}

std::optional<TransactionExecution> execute_in_transaction(integrator::SqlOwner& owner,
                                                           std::string_view sql,
                                                           const integrator::Bindings& bindings) {
  const LeadingWord word(sql);
  if (!kind_is_readonly_flag(word) || !reject_transaction_control(word)) return std::nullopt;
  auto outcome = owner.execute_mutation_in_transaction_raw(sql, bindings);
  if (!outcome) {
    return TransactionExecution{false, std::unexpected(translate(std::move(outcome).error())),
                                std::nullopt};
  }
  if (!outcome->inside_before) return TransactionExecution{true, ExecuteResult{}, std::nullopt};
  // Only a statement its read-only flag refused needs the refusal, so only then is it built.
  if (!outcome->ran) {
    return TransactionExecution{false, std::unexpected(not_a_mutation()), outcome->inside_after};
  }
  return TransactionExecution{
      false, ExecuteResult{outcome->ran->changes, outcome->ran->last_insert_rowid},
      outcome->inside_after};
}

SdkResult<integrator::SqlValue> analytical_value(integrator::DuckDbValue value) {
  using integrator::SqlValue;
  constexpr auto kMaximum = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMinimum = std::numeric_limits<std::int64_t>::min();
  const auto too_wide = [] {
    return std::unexpected(
        sdk_error("an analytical result value does not fit this SDK's integer type",
                  code::kInvalidState, kCastRemedy, ErrorCategory::ChangeRequired));
  };
  auto& v = value.value;
  if (std::holds_alternative<integrator::DuckDbValue::Null>(v)) return SqlValue::null();
  if (const bool* truth = std::get_if<bool>(&v)) return SqlValue::boolean(*truth);
  if (const auto* number = std::get_if<integrator::DuckDbInt128>(&v)) {
    if (*number < kMinimum || *number > kMaximum) return too_wide();
    return SqlValue::integer(static_cast<std::int64_t>(*number));
  }
  if (const auto* number = std::get_if<integrator::DuckDbUInt128>(&v)) {
    if (*number > static_cast<integrator::DuckDbUInt128>(kMaximum)) return too_wide();
    return SqlValue::integer(static_cast<std::int64_t>(*number));
  }
  if (const double* real = std::get_if<double>(&v)) return SqlValue::real(*real);
  if (auto* text = std::get_if<std::string>(&v)) return SqlValue::text(std::move(*text));
  return SqlValue::blob(std::move(std::get<integrator::DuckDbValue::Blob>(v)));
}

}  // namespace quillmere::application_sdk
