/*
 * Connects the host's raw output pointers and records with the SDK's SQL types. The prepare
 * functions refuse null or wrongly sized outputs and set the writable ones to zero, so they belong
 * before the work whose failure should leave zeros behind; the write functions fill the records
 * afterwards. `parse_query` joins the steps on the way in and stops at the first refusal, while
 * `register_rows` turns a finished result into a handle on the way out. Nothing here keeps state
 * of its own.
 */
#include "application_abi/sql_outputs.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "application_abi/handles.hpp"
#include "application_abi/records.hpp"

namespace quillmere::application_abi {

namespace {

constexpr std::string_view kMetadataOutputRemedy =
    "Pass writable statement kind and parameter-count outputs.";

QuillmereError metadata_output_null() {
  return invalid_argument("statement metadata output is null", kMetadataOutputRemedy);
}

}  // namespace

AbiStatus prepare_execute_result(QuillmereExecuteResultV1* result, std::uint32_t result_size) {
  if (result == nullptr) return failed(null_output("execute result"));
  // Compared before the clearing below, which writes the whole record and would overrun a smaller
  // one.
  if (result_size != kSize<QuillmereExecuteResultV1>) {
    return failed(wrong_output_size("execute result"));
  }
  *result = sized_zero<QuillmereExecuteResultV1>();
  return {};
}

void write_execute_result(QuillmereExecuteResultV1& result,
                          const application_sdk::ExecuteResult& executed) {
  result = sized_zero<QuillmereExecuteResultV1>();
  // The flag tells a missing rowid from a rowid of 0, as `last_insert_rowid` reads 0 in both
  // cases.
  result.last_insert_rowid_present = executed.last_insert_rowid ? 1 : 0;
  result.changes = executed.changes;
  result.last_insert_rowid = executed.last_insert_rowid.value_or(0);
}

AbiStatus prepare_rows_output(std::uint64_t* rows) {
  if (rows == nullptr) {
    return failed(invalid_argument("rows output is null", "Pass a writable rows output and retry."));
  }
  *rows = 0;
  return {};
}

AbiResult<application_sdk::QueryEngine> query_engine(std::uint32_t engine) {
  if (engine == QUILLMERE_QUERY_SQLITE_V1) return application_sdk::QueryEngine::Sqlite;
  if (engine == QUILLMERE_QUERY_DUCKDB_V1) return application_sdk::QueryEngine::Analytical;
  // An unlisted number is refused rather than cast, so no value outside the two engines reaches
  // the SDK.
  return failed(invalid_argument("query engine is unknown", remedy::kQueryEngine));
}

AbiResult<ParsedQuery> parse_query(std::uint64_t* rows, std::uint32_t engine,
                                   const std::uint8_t* sql, std::uint64_t sql_len,
                                   const QuillmereBindingsV1* bindings) {
  // Runs first so that an unknown engine or a faulty statement leaves the host's rows handle at 0.
  if (auto prepared = prepare_rows_output(rows); !prepared) {
    return std::unexpected(std::move(prepared).error());
  }
  auto selected = query_engine(engine);
  if (!selected) return std::unexpected(std::move(selected).error());
  // SQLite's limit is not DuckDB's: analytical SQL is only bounded by what memory can hold.
  const std::uint64_t sql_limit =
      *selected == application_sdk::QueryEngine::Sqlite ? kSqliteLongestText : kLargestObjectBytes;
  // The engine has to be settled by now, because it decides the length limit passed here.
  auto statement = parse_statement(sql, sql_len, bindings, sql_limit);
  if (!statement) return std::unexpected(std::move(statement).error());
  return ParsedQuery{std::move(*statement), *selected};
}

AbiResult<std::uint64_t> register_rows(application_sdk::Rows rows) {
  // Stored as const and shared: readers hold views into these rows, so they must not change once
  // registered.
  return insert_rows(std::make_shared<const application_sdk::Rows>(std::move(rows)));
}

// Neither result is 0, which the prepare functions write, so a kind of 0 means that no statement
// was described.
std::uint32_t statement_kind(bool is_query) { return is_query ? 1 : 2; }

AbiStatus prepare_kind_output(std::uint32_t* kind) {
  if (kind == nullptr) {
    return failed(
        invalid_argument("statement kind output is null", "Pass a writable statement kind output."));
  }
  *kind = 0;
  return {};
}

AbiStatus prepare_info_outputs(std::uint32_t* kind, std::uint32_t* parameter_count) {
  // Each writable output is cleared before the refusal, even when its partner is null: with a null
  // `kind` and a count of 7, the host gets the error and reads 0.
  if (kind != nullptr) *kind = 0;
  if (parameter_count != nullptr) *parameter_count = 0;
  if (kind == nullptr || parameter_count == nullptr) return failed(metadata_output_null());
  return {};
}

AbiStatus prepare_metadata_outputs(std::uint32_t* kind, std::uint32_t* parameter_count,
                                   std::uint64_t* rows) {
  if (rows != nullptr) *rows = 0;
  if (kind != nullptr) *kind = 0;
  if (parameter_count != nullptr) *parameter_count = 0;
  if (kind == nullptr || parameter_count == nullptr || rows == nullptr) {
    return failed(metadata_output_null());
  }
  return {};
}

AbiStatus prepare_admission_output(QuillmereStatementAdmissionV1* record,
                                   std::uint32_t record_size) {
  if (record == nullptr) return failed(null_output("statement admission"));
  if (record_size != kSize<QuillmereStatementAdmissionV1>) {
    return failed(wrong_output_size("statement admission"));
  }
  *record = sized_zero<QuillmereStatementAdmissionV1>();
  return {};
}

void write_admission(QuillmereStatementAdmissionV1& record,
                     const application_sdk::StatementAdmission& admission) {
  record = sized_zero<QuillmereStatementAdmissionV1>();
  // `get_if` yields null when the admission holds another alternative. A query with three
  // parameters gives kind 1, intent 1 and count 3; the other branch gives kind 2 and intent 2 and
  // leaves the count at 0.
  if (const auto* info = std::get_if<application_sdk::StatementInfo>(&admission)) {
    record.kind = statement_kind(info->is_query);
    record.intent = 1;
    record.parameter_count = info->parameter_count;
  } else {
    record.kind = 2;
    record.intent = 2;
  }
}

application_sdk::Rows metadata_rows(application_sdk::StatementMetadata metadata) {
  // Only the column names are carried over. For two columns the host reads a name count of 2 and a
  // row count of 0.
  return application_sdk::Rows(std::move(metadata.rows.columns), {});
}

}  // namespace quillmere::application_abi
