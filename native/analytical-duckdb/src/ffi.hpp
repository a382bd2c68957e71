// The DuckDB C API as the bridge sees it: the C types it passes across, declared here from the
// API's documented layout (DuckDB is loaded at run time and never compiled against), and `Api`,
// the table of the library's entry points.
//
// An `Api` is built only by `Api::load` and is read-only afterwards, so its entries may be called
// from any thread, DuckDB's own workers included. It owns the library handle: the library stays
// loaded while any holder of the table is alive and is closed when the last one lets go. Callers
// share it through `scanner::acquire_api`, which keeps one library per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "duckdb_error.hpp"
#include "loader.hpp"

namespace quillmere::analytical::ffi {

// C enumerations travel as int.
using duckdb_state = std::int32_t;
using duckdb_type = std::int32_t;
using duckdb_statement_type = std::int32_t;
using idx_t = std::uint64_t;

inline constexpr duckdb_state kDuckDbSuccess = 0;

// The statement types the read-only gate tells apart.
inline constexpr duckdb_statement_type kStatementTypeSelect = 1;
inline constexpr duckdb_statement_type kStatementTypeExplain = 4;

// Opaque handles: pointers to objects only DuckDB looks into.
using duckdb_config = struct DuckDbConfigObject*;
using duckdb_database = struct DuckDbDatabaseObject*;
using duckdb_connection = struct DuckDbConnectionObject*;
using duckdb_prepared_statement = struct DuckDbPreparedStatementObject*;
using duckdb_data_chunk = struct DuckDbDataChunkObject*;
using duckdb_vector = struct DuckDbVectorObject*;
using duckdb_logical_type = struct DuckDbLogicalTypeObject*;
using duckdb_table_function = struct DuckDbTableFunctionObject*;
using duckdb_bind_info = struct DuckDbBindInfoObject*;
using duckdb_init_info = struct DuckDbInitInfoObject*;
using duckdb_function_info = struct DuckDbFunctionInfoObject*;
using duckdb_value = struct DuckDbValueObject*;
using duckdb_replacement_scan_info = struct DuckDbReplacementScanInfoObject*;

// Days since 1970-01-01.
struct duckdb_date {
  std::int32_t days;
};
// Microseconds since 1970-01-01 00:00:00.
struct duckdb_timestamp {
  std::int64_t micros;
};

// One element of a string vector (16 bytes, passed by value): the length, then either the
// bytes inline (up to 12) or a 4-byte prefix and a pointer to the bytes.
struct duckdb_string_t {
  union {
    struct {
      std::uint32_t length;
      char prefix[4];
      char* ptr;
    } pointer;
    struct {
      std::uint32_t length;
      char inlined[12];
    } inlined;
  } value;
};
static_assert(sizeof(duckdb_string_t) == 16);

// A query result, filled by DuckDB and released with `duckdb_destroy_result`. Only
// `internal_data` matters; the rest are fields DuckDB keeps for old callers.
struct duckdb_result {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};
static_assert(sizeof(duckdb_result) == 48);
static_assert(offsetof(duckdb_result, internal_data) == 40);

// Callbacks the bridge hands to DuckDB.
using duckdb_delete_callback_t = void (*)(void* data);
using duckdb_table_function_bind_t = void (*)(duckdb_bind_info info);
using duckdb_table_function_init_t = void (*)(duckdb_init_info info);
using duckdb_table_function_t = void (*)(duckdb_function_info info, duckdb_data_chunk output);
using duckdb_replacement_callback_t = void (*)(duckdb_replacement_scan_info info,
                                               const char* table_name, void* data);

// How many entries the table holds.
inline constexpr std::size_t kApiEntryCount = 0
#define QUILLMERE_DUCKDB_ENTRY(name, result, parameters) +1
#include "ffi_entries.hpp"
#undef QUILLMERE_DUCKDB_ENTRY
    ;
static_assert(kApiEntryCount == 84);

class Api {
 public:
  // Opens the library at `path` (handed to the dynamic loader as it is) and resolves every entry
  // in table order. The first entry that cannot be resolved closes the library again and is the
  // failure (loader.hpp has the messages); no partly filled table is ever handed out.
  static DuckDbResult<std::shared_ptr<const Api>> load(std::string_view path);

  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The entry points, each the address of the DuckDB function of the same name.
#define QUILLMERE_DUCKDB_ENTRY(name, result, parameters) result(*name) parameters = nullptr;
#include "ffi_entries.hpp"
#undef QUILLMERE_DUCKDB_ENTRY

  // Calls a library may lack, outside the table: null when it does. Only speed depends on them,
  // so a library without them loads and answers the same.
  void (*duckdb_bind_set_cardinality)(duckdb_bind_info info, idx_t cardinality,
                                      bool is_exact) = nullptr;

 private:
  Api() = default;

  loader::Library library_;  // closed when the table goes
};

}  // namespace quillmere::analytical::ffi
