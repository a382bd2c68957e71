/*
 * Runs analytical SQL in an in-memory DuckDB database and turns the answer into quillmere's own
 * values. Opening builds the database, the connection and the scanner callbacks, which share one
 * `ScannerExtra` with the runtime; its slot holds the state of the running query. A query places
 * its snapshot in that slot, then prepares, gates, binds and executes the statement and converts
 * the result chunk by chunk. Result and statement are released before the slot is emptied. The
 * slot takes one query at a time, and the runtime refuses to close while it is occupied.
 */
#include "analytical_runtime.hpp"

#include <cstring>
#include <map>
#include <utility>

#include "bridge_lock.hpp"
#include "callback_support.hpp"
#include "read_only_gate.hpp"
#include "scan_function.hpp"
#include "scanner.hpp"
#include "utf8.hpp"

namespace quillmere::analytical {
namespace {

constexpr std::string_view kActiveQueryLabel = "DuckDB active-query state";

// DuckDB C API type ids of the result surface.
enum : ffi::duckdb_type {
  kBoolean = 1,
  kTinyInt = 2,
  kSmallInt = 3,
  kInteger = 4,
  kBigInt = 5,
  kUTinyInt = 6,
  kUSmallInt = 7,
  kUInteger = 8,
  kUBigInt = 9,
  kFloat = 10,
  kDouble = 11,
  kTimestamp = 12,
  kDate = 13,
  kHugeInt = 16,
  kVarchar = 17,
  kBlob = 18,
  kUHugeInt = 32,
};

// SQL names of the DuckDB types outside the result surface, so that a refusal says what to cast
// from; a type missing here keeps its number.
constexpr std::pair<ffi::duckdb_type, std::string_view> kOutsideTypeNames[] = {
    {14, "TIME"},
    {15, "INTERVAL"},
    {19, "DECIMAL"},
    {20, "TIMESTAMP_S"},
    {21, "TIMESTAMP_MS"},
    {22, "TIMESTAMP_NS"},
    {23, "ENUM"},
    {24, "LIST"},
    {25, "STRUCT"},
    {26, "MAP"},
    {27, "UUID"},
    {28, "UNION"},
    {29, "BIT"},
    {30, "TIME WITH TIME ZONE"},
    {31, "TIMESTAMP WITH TIME ZONE"},
    {33, "ARRAY"},
    {35, "BIGNUM"},
    {36, "NULL"},
    {39, "TIME_NS"},
};

// A type found in the table gives its SQL name, so 19 becomes "DECIMAL"; one that is not listed,
// such as 34, becomes "34".
std::string outside_type_name(ffi::duckdb_type type) {
  for (const auto& [id, name] : kOutsideTypeNames) {
    if (id == type) return std::string(name);
  }
  return std::to_string(type);
}

// Decides which column types a query may return. `read_value` relies on this check and treats a
// type it has no case for as a blob, so a type added here needs its own case there too.
DuckDbResult<DuckDbResultKind> result_kind(ffi::duckdb_type type) {
  switch (type) {
    case kBoolean:
      return DuckDbResultKind::Boolean;
    case kTinyInt:
    case kSmallInt:
    case kInteger:
    case kBigInt:
    case kHugeInt:
      return DuckDbResultKind::Signed;
    case kUTinyInt:
    case kUSmallInt:
    case kUInteger:
    case kUBigInt:
    case kUHugeInt:
      return DuckDbResultKind::Unsigned;
    case kFloat:
    case kDouble:
      return DuckDbResultKind::Double;
    case kTimestamp:
    case kDate:
    case kVarchar:
      return DuckDbResultKind::Text;
    case kBlob:
      return DuckDbResultKind::Blob;
    default:
      return engine_failure("DuckDB result type {} is outside the quillmere analytical result surface",
                            outside_type_name(type));
  }
}

// Opens the in-memory database with `reader_count` workers, sealed off from the outside.
DuckDbResult<ffi::duckdb_database> open_configured_database(const ffi::Api& api,
                                                            std::uint64_t reader_count) {
  // This function owns the configuration until it destroys it; opening a database does not take it
  // over.
  ffi::duckdb_config config = nullptr;
  if (api.duckdb_create_config(&config) != ffi::kDuckDbSuccess || config == nullptr) {
    if (config != nullptr) api.duckdb_destroy_config(&config);
    return engine_failure("DuckDB could not create its in-memory database configuration");
  }
  // Gathered in a lambda so that whichever setting is refused, the configuration is destroyed at
  // one place below.
  const auto configure = [&]() -> DuckDbResult<void> {
    const std::string threads = std::to_string(reader_count);
    if (api.duckdb_set_config(config, "threads", threads.c_str()) != ffi::kDuckDbSuccess) {
      return engine_failure("DuckDB could not configure {} analytical workers", reader_count);
    }
    // Whatever the read-only mode: SQL that reaches DuckDB must not reach files, the network or
    // native code, and must not switch these back on.
    if (api.duckdb_set_config(config, "enable_external_access", "false") != ffi::kDuckDbSuccess) {
      return engine_failure(
          "DuckDB could not disable external access on its read-only analytical database");
    }
    if (api.duckdb_set_config(config, "autoinstall_known_extensions", "false") !=
            ffi::kDuckDbSuccess ||
        api.duckdb_set_config(config, "autoload_known_extensions", "false") !=
            ffi::kDuckDbSuccess) {
      return engine_failure("DuckDB could not disable extension loading on its analytical database");
    }
    if (api.duckdb_set_config(config, "lock_configuration", "true") != ffi::kDuckDbSuccess) {
      return engine_failure(
          "DuckDB could not lock the configuration of its read-only analytical database");
    }
    return {};
  };
  if (auto configured = configure(); !configured) {
    api.duckdb_destroy_config(&config);
    return std::unexpected(std::move(configured).error());
  }
  // The null path in the call below asks DuckDB for an in-memory database.
  ffi::duckdb_database database = nullptr;
  char* error = nullptr;
  const ffi::duckdb_state state = api.duckdb_open_ext(nullptr, &database, config, &error);
  std::string text;
  // DuckDB allocates the error text, so it is copied first and then given back through DuckDB's
  // own free function.
  if (error != nullptr) {
    text = lossy_text(error);
    api.duckdb_free(error);
  }
  api.duckdb_destroy_config(&config);
  if (state == ffi::kDuckDbSuccess && database != nullptr) return database;
  // A handle may be set although the state reports failure; it is closed here because the caller
  // receives just the error.
  if (database != nullptr) api.duckdb_close(&database);
  if (text.empty()) return engine_failure("DuckDB could not open its in-memory database");
  return engine_failure("DuckDB could not open its in-memory database: {}", text);
}

// The error text DuckDB gives, or "unknown DuckDB error".
std::string duckdb_text(const char* text) {
  return text == nullptr ? std::string("unknown DuckDB error") : lossy_text(text);
}

// Empties the active-query slot unless disarmed first.
class ActiveQuery {
 public:
  explicit ActiveQuery(std::shared_ptr<ScannerExtra> extra) : extra_(std::move(extra)) {}
  ActiveQuery(const ActiveQuery&) = delete;
  ActiveQuery& operator=(const ActiveQuery&) = delete;
  // Covers a scope left without `finish`, for instance by an exception. A destructor cannot report
  // the failure, so it is dropped.
  ~ActiveQuery() {
    if (extra_) (void)extra_->finish_query();
  }
  // Call at most once: the pointer is taken out first, which keeps the destructor from finishing
  // the query again but leaves nothing for a second call to use.
  DuckDbResult<void> finish() { return std::exchange(extra_, nullptr)->finish_query(); }

 private:
  std::shared_ptr<ScannerExtra> extra_;
};

// Binds the values by position or by name after comparing their number with what the statement
// expects. A mismatch is refused before the first value is bound.
DuckDbResult<void> bind_all(const ffi::Api& api, ffi::duckdb_prepared_statement statement,
                            const SqliteBindings& bindings) {
  const ffi::idx_t expected = api.duckdb_nparams(statement);
  // Gives messages such as "the analytical query takes 1 binding, 3 supplied".
  const auto count_failure = [expected](std::size_t supplied) {
    return engine_failure("the analytical query takes {} {}, {} supplied", expected,
                          expected == 1 ? "binding" : "bindings", supplied);
  };
  if (const auto* positional = std::get_if<SqliteBindings::Positional>(&bindings.values)) {
    if (positional->size() != expected) return count_failure(positional->size());
    for (std::size_t i = 0; i < positional->size(); ++i) {
      // DuckDB numbers parameters from 1, so element 0 goes to position 1.
      if (auto bound = bind_one(api, statement, i + 1, (*positional)[i]); !bound) return bound;
    }
    return {};
  }
  const auto& named = std::get<SqliteBindings::Named>(bindings.values);
  // Collects the names without their prefix to find duplicates: "$id" and ":id" both become "id",
  // and the second is refused. One leading character at most is removed, so "$$x" becomes "$x".
  std::map<std::string, const SqliteValue*> bare;
  for (const auto& [name, value] : named) {
    std::string stripped = name;
    if (!stripped.empty() && std::string_view("$:?@").find(stripped.front()) != std::string_view::npos) {
      stripped.erase(0, 1);
    }
    if (!bare.emplace(stripped, &value).second) {
      return engine_failure("named binding {} is supplied with and without its prefix", stripped);
    }
  }
  // The loop below sees just the names that were supplied, so a parameter left without a value has
  // to be caught by this count.
  if (bare.size() != expected) return count_failure(bare.size());
  // In the order of the names as given.
  for (const auto& [name, value] : named) {
    std::string stripped = name;
    if (!stripped.empty() && std::string_view("$:?@").find(stripped.front()) != std::string_view::npos) {
      stripped.erase(0, 1);
    }
    // The lookup takes a C string and would stop at the NUL, so "a\0b" would be looked up as "a".
    if (stripped.find('\0') != std::string::npos) {
      return engine_failure("an analytical binding name contains an interior NUL byte");
    }
    // Positions start at 1, so an index still at 0 after the lookup also means that the name was
    // not found.
    ffi::idx_t index = 0;
    if (api.duckdb_bind_parameter_index(statement, &index, stripped.c_str()) !=
            ffi::kDuckDbSuccess ||
        index == 0) {
      return engine_failure("the analytical query has no binding named {}", stripped);
    }
    if (auto bound = bind_one(api, statement, index, value); !bound) return bound;
  }
  return {};
}

// DuckDB's own text of a DATE or TIMESTAMP value.
DuckDbResult<std::string> temporal_text(const ffi::Api& api, ffi::duckdb_value value,
                                        std::string_view label) {
  // Takes over `value` and destroys it on each path on which it is not null. A null value means
  // that the create call in the argument failed.
  if (value == nullptr) return engine_failure("DuckDB could not allocate {}", label);
  char* text = api.duckdb_get_varchar(value);
  api.duckdb_destroy_value(&value);
  if (text == nullptr) return engine_failure("DuckDB could not format {}", label);
  // The text belongs to DuckDB, so the copy has to be made before it is freed, whether or not
  // `c_string` accepts it.
  auto copy = c_string(text, label);
  api.duckdb_free(text);
  return copy;
}

// Reads the element at index `row` of an array of T. Copying the bytes avoids any demand on the
// alignment or declared type of DuckDB's buffer.
template <typename T>
T element(const void* data, ffi::idx_t row) {
  T value;
  std::memcpy(&value, static_cast<const char*>(data) + row * sizeof(T), sizeof(T));
  return value;
}

// Converts one cell of a column vector. The caller must have ruled out NULL for this row and
// passed the type through `result_kind`; `data` must hold the layout that DuckDB uses for that
// type.
DuckDbResult<DuckDbValue> read_value(const ffi::Api& api, ffi::duckdb_type type, void* data,
                                     ffi::idx_t row) {
  switch (type) {
    case kBoolean:
      return DuckDbValue{DuckDbValue::Boolean{element<std::uint8_t>(data, row)}};
    case kTinyInt:
      return DuckDbValue{static_cast<Int128>(element<std::int8_t>(data, row))};
    case kSmallInt:
      return DuckDbValue{static_cast<Int128>(element<std::int16_t>(data, row))};
    case kInteger:
      return DuckDbValue{static_cast<Int128>(element<std::int32_t>(data, row))};
    case kBigInt:
      return DuckDbValue{static_cast<Int128>(element<std::int64_t>(data, row))};
    case kHugeInt: {
      // Lower 64 bits unsigned, then the upper 64 bits signed.
      const auto lower = element<std::uint64_t>(data, row * 2);
      // A row takes two 64-bit elements, so row 3 reads elements 6 and 7. The upper half is
      // sign-extended before the shift: for -1 it is -1 and the lower half is all ones, which
      // joins to 128 one bits, again -1.
      const auto upper = element<std::int64_t>(data, row * 2 + 1);
      return DuckDbValue{static_cast<Int128>(
          (static_cast<UInt128>(static_cast<Int128>(upper)) << 64) | lower)};
    }
    case kUTinyInt:
      return DuckDbValue{static_cast<UInt128>(element<std::uint8_t>(data, row))};
    case kUSmallInt:
      return DuckDbValue{static_cast<UInt128>(element<std::uint16_t>(data, row))};
    case kUInteger:
      return DuckDbValue{static_cast<UInt128>(element<std::uint32_t>(data, row))};
    case kUBigInt:
      return DuckDbValue{static_cast<UInt128>(element<std::uint64_t>(data, row))};
    case kUHugeInt: {
      // Same layout with both halves unsigned: lower 0 and upper 1 give 2 to the power of 64.
      const auto lower = element<std::uint64_t>(data, row * 2);
      const auto upper = element<std::uint64_t>(data, row * 2 + 1);
      return DuckDbValue{(static_cast<UInt128>(upper) << 64) | lower};
    }
    // A FLOAT is widened to double, which holds every float value exactly.
    case kFloat:
      return DuckDbValue{static_cast<double>(element<float>(data, row))};
    case kDouble:
      return DuckDbValue{element<double>(data, row)};
    case kTimestamp: {
      // `temporal_text` destroys the value created here.
      auto text = temporal_text(
          api, api.duckdb_create_timestamp(ffi::duckdb_timestamp{element<std::int64_t>(data, row)}),
          "DuckDB TIMESTAMP result");
      if (!text) return std::unexpected(std::move(text).error());
      return DuckDbValue{std::move(*text)};
    }
    case kDate: {
      auto text = temporal_text(
          api, api.duckdb_create_date(ffi::duckdb_date{element<std::int32_t>(data, row)}),
          "DuckDB DATE result");
      if (!text) return std::unexpected(std::move(text).error());
      return DuckDbValue{std::move(*text)};
    }
    case kVarchar: {
      auto bytes = read_string(api, static_cast<ffi::duckdb_string_t*>(data) + row);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      // Text must be valid UTF-8 to be returned; the blob case below passes its bytes on
      // unchecked.
      if (!is_valid_utf8(*bytes)) return engine_failure("DuckDB returned invalid UTF-8 text");
      return DuckDbValue{std::move(*bytes)};
    }
    default: {  // kBlob; the column kinds were checked before any chunk was read
      auto bytes = read_string(api, static_cast<ffi::duckdb_string_t*>(data) + row);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      return DuckDbValue{DuckDbValue::Blob{std::vector<std::uint8_t>(bytes->begin(), bytes->end())}};
    }
  }
}

// Converts one chunk, appending its rows to `rows`.
DuckDbResult<void> convert_chunk(const ffi::Api& api, ffi::duckdb_data_chunk chunk,
                                 const std::vector<ffi::duckdb_type>& types,
                                 std::vector<std::vector<DuckDbValue>>& rows) {
  // The loops below index the vectors by the schema's columns, so a chunk with another number of
  // columns is refused before any access.
  if (api.duckdb_data_chunk_get_column_count(chunk) != types.size()) {
    return engine_failure("DuckDB result chunk column count does not match its schema");
  }
  const ffi::idx_t size = api.duckdb_data_chunk_get_size(chunk);
  std::vector<ffi::duckdb_vector> vectors;
  for (ffi::idx_t column = 0; column < types.size(); ++column) {
    vectors.push_back(api.duckdb_data_chunk_get_vector(chunk, column));
    // In an empty chunk no vector is read, so a null one is tolerated there.
    if (size > 0 && vectors.back() == nullptr) {
      return engine_failure("DuckDB result chunk contains a null vector");
    }
  }
  for (ffi::idx_t row = 0; row < size; ++row) {
    std::vector<DuckDbValue> values;
    values.reserve(types.size());
    for (std::size_t column = 0; column < types.size(); ++column) {
      // A null mask means that the vector has no NULLs. The mask is consulted before the data
      // because the data slot of a NULL row holds no meaningful value.
      std::uint64_t* validity = api.duckdb_vector_get_validity(vectors[column]);
      if (validity != nullptr && !api.duckdb_validity_row_is_valid(validity, row)) {
        values.push_back(DuckDbValue{DuckDbValue::Null{}});
        continue;
      }
      void* data = api.duckdb_vector_get_data(vectors[column]);
      if (data == nullptr) return engine_failure("DuckDB result vector contains null data");
      auto value = read_value(api, types[column], data, row);
      // Rows converted earlier stay in `rows` on failure; the caller discards the whole answer in
      // that case.
      if (!value) return std::unexpected(std::move(value).error());
      values.push_back(std::move(*value));
    }
    rows.push_back(std::move(values));
  }
  return {};
}

}  // namespace

// Counts the scan in and raises the peak if needed. `fetch_add` returns the count before the
// addition, hence the + 1. A failed exchange reloads `peak`: if scans reach 3 and 4 together and 4
// is stored first, the thread holding 3 then reads 4 and stops, so the peak cannot go down.
void QueryMetricState::scan_started() {
  const std::uint64_t now = active_scans.fetch_add(1) + 1;
  std::uint64_t peak = peak_active_scans.load();
  while (peak < now && !peak_active_scans.compare_exchange_weak(peak, now)) {
  }
}

// Hands out a shared reference, so a caller that has it keeps the state alive even after the slot
// is emptied.
DuckDbResult<std::shared_ptr<QueryState>> ScannerExtra::query() {
  auto guard = lock(mutex_, kActiveQueryLabel);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (!active_) return engine_failure("DuckDB scanner has no active quillmere query");
  return active_;
}

// Fills the slot if it is empty. An occupied slot keeps its query, and the state passed in is
// dropped with the error.
DuckDbResult<void> ScannerExtra::start_query(std::shared_ptr<QueryState> state) {
  auto guard = lock(mutex_, kActiveQueryLabel);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (active_) return engine_failure("DuckDB analytical runtime already has an active query");
  active_ = std::move(state);
  return {};
}

// Empties the slot; finishing an already empty slot is an error. The state may hold the last
// reference to the snapshot, whose destruction should not run under the mutex that `query` and
// `busy` need.
DuckDbResult<void> ScannerExtra::finish_query() {
  std::shared_ptr<QueryState> finished;  // dropped after the unlock
  auto guard = lock(mutex_, kActiveQueryLabel);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (!active_) return engine_failure("DuckDB analytical query lifecycle is already complete");
  finished = std::move(active_);
  guard->release();
  return {};
}

DuckDbResult<bool> ScannerExtra::busy() {
  auto guard = lock(mutex_, kActiveQueryLabel);
  if (!guard) return std::unexpected(std::move(guard).error());
  return active_ != nullptr;
}

// Registers `quillmere_scan`, a table function with one VARCHAR parameter, on the connection. The
// function object is only a description that DuckDB copies, so it is destroyed here whether
// registration succeeds or not.
DuckDbResult<void> register_scanner(const ffi::Api& api, ffi::duckdb_connection connection,
                                    const std::shared_ptr<ScannerExtra>& extra) {
  ffi::duckdb_table_function function = api.duckdb_create_table_function();
  if (function == nullptr) return engine_failure("DuckDB could not create the quillmere scanner");
  api.duckdb_table_function_set_name(function, "quillmere_scan");
  ffi::duckdb_logical_type varchar = api.duckdb_create_logical_type(kVarchar);
  if (varchar == nullptr) {
    api.duckdb_destroy_table_function(&function);
    return engine_failure("DuckDB could not create the quillmere scanner parameter type");
  }
  api.duckdb_table_function_add_parameter(function, varchar);
  // The function keeps its own copy of the parameter type.
  api.duckdb_destroy_logical_type(&varchar);
  // DuckDB receives its own heap-allocated shared pointer and the callback that deletes it, so the
  // scanner state does not depend on the lifetime of the caller's pointer.
  api.duckdb_table_function_set_extra_info(function, new std::shared_ptr<ScannerExtra>(extra),
                                           &quillmere_drop_scanner_extra);
  api.duckdb_table_function_set_bind(function, &quillmere_scanner_bind_callback);
  api.duckdb_table_function_set_init(function, &quillmere_scanner_init_callback);
  api.duckdb_table_function_set_function(function, &quillmere_scanner_function_callback);
  // With this on, DuckDB asks the scan just for the columns a query uses, so the scan callbacks
  // must fill the requested columns and not the full table.
  api.duckdb_table_function_supports_projection_pushdown(function, true);
  const ffi::duckdb_state state = api.duckdb_register_table_function(connection, function);
  api.duckdb_destroy_table_function(&function);
  if (state != ffi::kDuckDbSuccess) {
    return engine_failure("DuckDB rejected quillmere's analytical table function");
  }
  return {};
}

// Binds one value at a position counted from 1. A Bool is bound as the integer 1 or 0, so the
// query sees a number and not a DuckDB BOOLEAN.
DuckDbResult<void> bind_one(const ffi::Api& api, ffi::duckdb_prepared_statement statement,
                            ffi::idx_t index, const SqliteValue& value) {
  ffi::duckdb_state state = ffi::kDuckDbSuccess;
  switch (value.kind()) {
    case SqliteValueKind::Null:
      state = api.duckdb_bind_null(statement, index);
      break;
    case SqliteValueKind::Bool:
      state = api.duckdb_bind_int64(statement, index, *value.as_bool() ? 1 : 0);
      break;
    case SqliteValueKind::Integer:
      state = api.duckdb_bind_int64(statement, index, *value.as_integer());
      break;
    case SqliteValueKind::Real:
      state = api.duckdb_bind_double(statement, index, *value.as_real());
      break;
    case SqliteValueKind::Text:
      // The length is passed along, so the text needs no terminator and may contain NUL bytes.
      state = api.duckdb_bind_varchar_length(statement, index, value.as_text()->data(),
                                             value.as_text()->size());
      break;
    case SqliteValueKind::Blob:
      state = api.duckdb_bind_blob(statement, index, value.as_blob()->data(),
                                   value.as_blob()->size());
      break;
  }
  if (state != ffi::kDuckDbSuccess) {
    return engine_failure("DuckDB refused the binding at position {}", index);
  }
  return {};
}

// Acquires the library, the database, the connection and the scanner in that order. No runtime
// object exists until all of them succeed, so each failure on the way has to release what was
// opened before it.
DuckDbResult<DuckDbAnalyticalRuntime> DuckDbAnalyticalRuntime::open(std::string_view library_path,
                                                                    std::uint64_t reader_count,
                                                                    bool read_only) {
  (void)read_only;  // the database is sealed off in both modes; the gate applies per query
  if (reader_count < 1 || reader_count > kMaxAnalyticalReaderCount) {
    return engine_failure("DuckDB analytical reader count must be between 1 and {}",
                          kMaxAnalyticalReaderCount);
  }
  auto api = scanner::acquire_api(library_path);
  if (!api) return std::unexpected(std::move(api).error());
  // Checked before the database is opened, while a failure has no handle to close.
  auto version = c_string((*api)->duckdb_library_version(), "DuckDB version");
  if (!version) return std::unexpected(std::move(version).error());
  auto database = open_configured_database(**api, reader_count);
  if (!database) return std::unexpected(std::move(database).error());

  // One object shared by the replacement scan, the table function and the runtime: this is how the
  // callbacks find the query that the runtime has started.
  auto extra = std::make_shared<ScannerExtra>();
  (*api)->duckdb_add_replacement_scan(*database, &quillmere_replacement_scan_callback,
                                      new std::shared_ptr<ScannerExtra>(extra),
                                      &quillmere_drop_scanner_extra);
  ffi::duckdb_connection connection = nullptr;
  if ((*api)->duckdb_connect(*database, &connection) != ffi::kDuckDbSuccess ||
      connection == nullptr) {
    // The connection goes before the database it belongs to, here and in the other release paths.
    if (connection != nullptr) (*api)->duckdb_disconnect(&connection);
    (*api)->duckdb_close(&*database);
    return engine_failure("DuckDB could not open an analytical connection");
  }
  if (auto registered = register_scanner(**api, connection, extra); !registered) {
    (*api)->duckdb_disconnect(&connection);
    (*api)->duckdb_close(&*database);
    return std::unexpected(std::move(registered).error());
  }
  // From here on the runtime owns both handles, and its destructor releases them once `open_` is
  // set.
  DuckDbAnalyticalRuntime runtime;
  runtime.version_ = std::move(*version);
  runtime.api_ = std::move(*api);
  runtime.extra_ = std::move(extra);
  runtime.database_ = *database;
  runtime.connection_ = connection;
  runtime.reader_count_ = reader_count;
  runtime.open_ = true;
  return runtime;
}

// Leaves the source closed with null handles, so its destructor returns at once and the handles
// are released by one owner.
DuckDbAnalyticalRuntime::DuckDbAnalyticalRuntime(DuckDbAnalyticalRuntime&& other) noexcept
    : version_(std::move(other.version_)),
      api_(std::move(other.api_)),
      extra_(std::move(other.extra_)),
      database_(std::exchange(other.database_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)),
      reader_count_(other.reader_count_),
      open_(std::exchange(other.open_, false)) {}

DuckDbAnalyticalRuntime::~DuckDbAnalyticalRuntime() {
  if (!open_) return;
  // A failed close (a query still holds the slot, or its lock is poisoned) leaves the runtime
  // open; the database goes all the same.
  (void)close();
  if (open_) shut();
}

// Requires an open runtime and does not look at the slot; `close` makes that check first, while
// the destructor may skip past its refusal.
void DuckDbAnalyticalRuntime::shut() {
  open_ = false;
  api_->duckdb_disconnect(&connection_);
  api_->duckdb_close(&database_);
}

// Closing a closed runtime succeeds and does nothing. On failure the handles stay open, so the
// call can be repeated after the query ends.
DuckDbResult<void> DuckDbAnalyticalRuntime::close() {
  if (!open_) return {};
  auto busy = extra_->busy();
  if (!busy) return std::unexpected(std::move(busy).error());
  if (*busy) return engine_failure("DuckDB analytical runtime cannot close during a query");
  shut();
  return {};
}

// Runs one statement against the snapshot, which it takes over. The two early refusals close the
// snapshot themselves; afterwards the query state holds it. On failure the caller gets the error
// and no partial rows.
DuckDbResult<DuckDbQueryResult> DuckDbAnalyticalRuntime::query_snapshot_with(
    AnalyticalReadSnapshot snapshot, std::string_view sql, const SqliteBindings& bindings,
    bool read_only) {
  if (!open_) {
    (void)snapshot.close();
    return engine_failure("DuckDB analytical runtime is closed");
  }
  // DuckDB takes the text as a C string and would run only the part before the NUL, while the gate
  // is given the full text.
  if (sql.find('\0') != std::string_view::npos) {
    (void)snapshot.close();
    return engine_failure("DuckDB SQL contains an interior NUL byte");
  }
  // A string view need not end in a NUL, so the text is copied to get a terminated string for the
  // prepare call.
  const std::string text(sql);
  auto state = std::make_shared<QueryState>();
  state->snapshot = std::make_shared<AnalyticalReadSnapshot>(std::move(snapshot));
  state->metrics = std::make_shared<QueryMetricState>();
  // Must come before prepare, since the scanner callbacks look up the query through this slot.
  if (auto started = extra_->start_query(state); !started) {
    return std::unexpected(std::move(started).error());
  }
  ActiveQuery active(extra_);
  // Compared again after the last chunk: a difference means that a callback lost the library in
  // the meantime, and the rows cannot be relied on.
  const std::uint64_t losses_before = callback_losses();
  const ffi::Api& api = *api_;

  ffi::duckdb_prepared_statement statement = nullptr;
  ffi::duckdb_result result{};
  bool executed = false;
  DuckDbQueryResult answer;
  // Each failure inside returns from the lambda alone, so the cleanup after it runs for success
  // and failure alike.
  const auto run = [&]() -> DuckDbResult<void> {
    if (api.duckdb_prepare(connection_, text.c_str(), &statement) != ffi::kDuckDbSuccess) {
      // A failed prepare can still leave a statement, which carries the error text and is
      // destroyed in the cleanup below.
      return engine_failure("DuckDB could not prepare the query: {}",
                            duckdb_text(statement != nullptr ? api.duckdb_prepare_error(statement)
                                                             : nullptr));
    }
    // The gate needs the statement type, which is known only after prepare, and it must decide
    // before anything is executed.
    if (read_only &&
        read_only_gate(api.duckdb_prepared_statement_type(statement), text) == GateVerdict::Refuse) {
      return std::unexpected(read_only_refusal());
    }
    if (auto bound = bind_all(api, statement, bindings); !bound) return bound;
    std::memset(&result, 0, sizeof(result));
    // Set before the call because a failed execution also fills the result, with the error text
    // read below, and that result has to be destroyed too.
    executed = true;
    if (api.duckdb_execute_prepared(statement, &result) != ffi::kDuckDbSuccess) {
      return engine_failure("DuckDB query failed: {}", duckdb_text(api.duckdb_result_error(&result)));
    }
    std::vector<ffi::duckdb_type> types;
    const ffi::idx_t columns = api.duckdb_column_count(&result);
    for (ffi::idx_t column = 0; column < columns; ++column) {
      auto name = c_string(api.duckdb_column_name(&result, column), "DuckDB result column name");
      if (!name) return std::unexpected(std::move(name).error());
      const ffi::duckdb_type type = api.duckdb_column_type(&result, column);
      // Refuses an unsupported column before the first chunk is fetched, even when the query
      // yields no rows.
      auto kind = result_kind(type);
      if (!kind) return std::unexpected(std::move(kind).error());
      answer.columns.push_back(DuckDbResultColumn{std::move(*name), *kind});
      types.push_back(type);
    }
    while (ffi::duckdb_data_chunk chunk = api.duckdb_fetch_chunk(result)) {
      auto converted = convert_chunk(api, chunk, types, answer.rows);
      // Destroyed before the outcome is looked at, so a failed conversion does not leak the chunk.
      api.duckdb_destroy_data_chunk(&chunk);
      if (!converted) return converted;
    }
    // A callback that lost the library could not fail the statement itself.
    if (callback_losses() != losses_before) {
      return engine_failure("quillmere DuckDB callback could not reach the DuckDB library");
    }
    return {};
  };
  DuckDbResult<void> outcome = run();
  if (executed) api.duckdb_destroy_result(&result);
  if (statement != nullptr) api.duckdb_destroy_prepare(&statement);
  // A failure to empty the slot replaces the outcome of the run, even an earlier error.
  if (auto finished = active.finish(); !finished) outcome = std::move(finished);
  if (!outcome) return std::unexpected(std::move(outcome).error());

  // The slot is empty by now, but the local `state` still keeps the metrics alive.
  QueryMetricState& metrics = *state->metrics;
  answer.metrics.scan_inits = metrics.scan_inits.load();
  answer.metrics.partitions = metrics.partitions.load();
  // If the lock cannot be taken, `readers_used` keeps its initial value; a missing metric does not
  // fail a query that has succeeded.
  if (auto guard = lock(metrics.readers_mutex, kReaderMetricsLabel)) {
    answer.metrics.readers_used = metrics.readers_used.size();
  }
  answer.metrics.batches = metrics.batches.load();
  answer.metrics.rows = metrics.rows.load();
  answer.metrics.peak_active_scans = metrics.peak_active_scans.load();
  return answer;
}

}  // namespace quillmere::analytical
