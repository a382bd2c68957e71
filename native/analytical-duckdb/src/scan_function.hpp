// `quillmere_scan`, the table function through which DuckDB reads the session's SQLite tables,
// and the replacement scan that makes any name DuckDB does not know a call of it.
//
// Bind plans the table on reader 0 of the running query's snapshot (its columns from the
// declared types, its rowid alias, one rowid range per reader) and, when the library takes one,
// gives DuckDB the rowids the ranges span as the table's size estimate; init re-plans a statement
// prepared for another query, applies DuckDB's projection and queues the ranges; the function
// callback hands each calling DuckDB worker one range at a time, range i read through reader i.
//
// Every callback begins with `scanner::callback_api`. One that finds no library cannot tell
// DuckDB (the set-error calls are in the table it lacks): it raises `callback_losses` instead,
// which the running query checks, so a scan never ends silently short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytical_runtime.hpp"
#include "duckdb_error.hpp"
#include "ffi.hpp"
#include "owner_analytical_snapshot.hpp"

namespace quillmere::analytical {

// DuckDB type ids of the six scan column types.
enum class ScanColumnType : ffi::duckdb_type {
  BigInt = 5,
  Double = 11,
  Date = 13,
  Timestamp = 12,
  Varchar = 17,
  Blob = 18,
};

struct ScanColumn {
  std::string name;
  ScanColumnType type;
  bool operator==(const ScanColumn&) const = default;
};

struct RowidPartition {
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  std::uint64_t index = 0;
  bool operator==(const RowidPartition&) const = default;
};

struct TablePlan {
  std::string name;
  std::vector<ScanColumn> columns;
  std::vector<RowidPartition> partitions;
  std::optional<std::string> rowid_alias;
  // What the plan tells DuckDB's optimiser about the table's size: the number of rowids its
  // ranges span, which gaps make an overestimate; none when the table is read whole. It only
  // steers the choice of plan (which side of a join to hash, the join order), never an answer.
  std::optional<std::uint64_t> estimated_rows;
};

// The scan column type of a declared SQLite column type.
ScanColumnType scan_column_type(std::string_view declared);

DuckDbResult<TablePlan> table_plan(const AnalyticalReadSnapshot& snapshot, std::string_view name);

DuckDbResult<std::vector<RowidPartition>> partition_table(
    const AnalyticalReadSnapshot& snapshot, std::string_view name,
    const std::optional<std::string>& rowid_alias);

// The ranges for rowids `lowest..=highest` over `readers` readers.
DuckDbResult<std::vector<RowidPartition>> rowid_partitions(std::int64_t lowest,
                                                           std::int64_t highest,
                                                           std::uint64_t readers);

// The day number (days since 1970-01-01) of `text` when it is a date in the canonical form
// YYYY-MM-DD, year 0001 to 9999, that exists in the proleptic Gregorian calendar; nothing for any
// other text, which DuckDB's own parse then decides. Both give the same day for every such text.
std::optional<std::int32_t> canonical_date_days(std::string_view text);

// How many callbacks so far found no library; never goes down.
std::uint64_t callback_losses();

// Tests only: `hook` runs at the start of every function callback's body (null: none), so a test
// can hold a scan or make it throw.
using ScanHook = void (*)();
void set_scan_hook_for_testing(ScanHook hook);

extern "C" {
void quillmere_replacement_scan_callback(ffi::duckdb_replacement_scan_info info,
                                         const char* table_name, void* data);
void quillmere_scanner_bind_callback(ffi::duckdb_bind_info info);
void quillmere_scanner_init_callback(ffi::duckdb_init_info info);
void quillmere_scanner_function_callback(ffi::duckdb_function_info info,
                                         ffi::duckdb_data_chunk output);
// Each does nothing for a null pointer.
void quillmere_drop_scanner_extra(void* data);
void quillmere_drop_bind_data(void* data);
void quillmere_drop_scan_state(void* data);
}

}  // namespace quillmere::analytical
