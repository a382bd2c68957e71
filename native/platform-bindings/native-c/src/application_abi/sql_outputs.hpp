// The outputs and inputs every SQL export checks alike: the execute result record, the rows
// handle with a query's engine, SQL and bindings, and the statement-inspection outputs. Each
// `prepare_` call checks an output and writes its empty value before any other work, so a failed
// export leaves it empty. Pure functions over the host's pointers; any thread.
#pragma once

#include <cstdint>

#include "application_abi/errors.hpp"
#include "application_abi/parsers.hpp"
#include "application_sdk/query.hpp"
#include "application_sdk/rows.hpp"
#include "application_sdk/statement_classification.hpp"
#include "quillmere_quillmere.h"

namespace quillmere::application_abi {

// "execute result output is null", then a size other than 24; then size 24 and zeros.
AbiStatus prepare_execute_result(QuillmereExecuteResultV1* result, std::uint32_t result_size);
void write_execute_result(QuillmereExecuteResultV1& result,
                          const application_sdk::ExecuteResult& executed);

// "rows output is null"; then 0.
AbiStatus prepare_rows_output(std::uint64_t* rows);
// "query engine is unknown" for anything but 0 and 1.
AbiResult<application_sdk::QueryEngine> query_engine(std::uint32_t engine);
// What every query export checks before it looks up its handle, in this order: the rows output
// (then 0), the engine selector, the SQL text (no longer than SQLite prepares when SQLite runs
// it), the bindings.
struct ParsedQuery {
  ParsedStatement statement;
  application_sdk::QueryEngine engine;
};
AbiResult<ParsedQuery> parse_query(std::uint64_t* rows, std::uint32_t engine,
                                   const std::uint8_t* sql, std::uint64_t sql_len,
                                   const QuillmereBindingsV1* bindings);
// Registers the rows and answers the new handle.
AbiResult<std::uint64_t> register_rows(application_sdk::Rows rows);

// The statement-inspection outputs: 1 query, 2 mutation.
std::uint32_t statement_kind(bool is_query);
// "statement kind output is null"; then 0.
AbiStatus prepare_kind_output(std::uint32_t* kind);
// Each non-null output set to 0; either null fails with "statement metadata output is null".
AbiStatus prepare_info_outputs(std::uint32_t* kind, std::uint32_t* parameter_count);
AbiStatus prepare_metadata_outputs(std::uint32_t* kind, std::uint32_t* parameter_count,
                                   std::uint64_t* rows);
// "statement admission output is null", then a size other than 16; then size 16 and zeros.
AbiStatus prepare_admission_output(QuillmereStatementAdmissionV1* record,
                                   std::uint32_t record_size);
void write_admission(QuillmereStatementAdmissionV1& record,
                     const application_sdk::StatementAdmission& admission);
// The metadata's result columns as rows without a row.
application_sdk::Rows metadata_rows(application_sdk::StatementMetadata metadata);

}  // namespace quillmere::application_abi
