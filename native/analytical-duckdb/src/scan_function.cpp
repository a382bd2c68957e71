#include "scan_function.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "bridge_lock.hpp"
#include "callback_support.hpp"
#include "scanner.hpp"
#include "unicode_space.hpp"

namespace quillmere::analytical {
namespace {

constexpr std::string_view kQueueLabel = "DuckDB scanner partition queue";
constexpr ffi::duckdb_type kBigIntId = 5;
constexpr ffi::duckdb_type kTimestampId = 12;
constexpr ffi::duckdb_type kDateId = 13;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
constexpr std::uint64_t kMaxBatchRows = 65'536;

std::atomic<std::uint64_t> lost_callbacks{0};
std::atomic<ScanHook> scan_hook{nullptr};

// The callbacks' way to the library; a miss is counted for the running query to see.
std::shared_ptr<const ffi::Api> reach_api() {
  auto api = scanner::callback_api();
  if (!api) lost_callbacks.fetch_add(1);
  return api;
}

std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return ascii_upper(left) == ascii_upper(right);
}

const SqliteBindings kNoBindings = SqliteBindings::positional();

DuckDbResult<std::optional<std::int64_t>> rowid_edge(const AnalyticalReadSnapshot& snapshot,
                                                     std::string sql) {
  auto rows = snapshot.execute(0, std::move(sql), kNoBindings);
  if (!rows) return engine_failure("could not inspect quillmere rowids: {}", rows.error().message());
  if (rows->rows.empty()) return std::optional<std::int64_t>();
  if (rows->rows.size() > 1) {
    return engine_failure("SQLite rowid metadata returned more than one boundary");
  }
  const SqliteRow& row = rows->rows.front();
  if (row.size() != 1 || row[0].as_integer() == nullptr) {
    return engine_failure("SQLite rowid metadata has an unexpected shape");
  }
  return std::optional<std::int64_t>(*row[0].as_integer());
}

// How many rowids bounded ranges span together, saturating (a table can span all 2^64).
std::uint64_t rowid_span(const std::vector<RowidPartition>& partitions) {
  std::uint64_t total = 0;
  for (const RowidPartition& partition : partitions) {
    const auto width = static_cast<std::uint64_t>(*partition.upper) -
                       static_cast<std::uint64_t>(*partition.lower) + 1;
    if (width == 0 || __builtin_add_overflow(total, width, &total)) {
      return std::numeric_limits<std::uint64_t>::max();
    }
  }
  return total;
}

struct BindData {
  TablePlan plan;
  std::shared_ptr<ScannerExtra> extra;
  std::weak_ptr<QueryState> query;
};

struct PartitionState {
  SqliteBindings bindings;
  std::optional<AnalyticalReadCursor> cursor;
  std::shared_ptr<const std::string> sql;
  std::uint64_t index = 0;
};

struct ScanState {
  std::vector<ScanColumn> columns;
  std::shared_ptr<QueryState> query;
  PoisonableMutex queue_mutex;
  std::deque<PartitionState> queue;  // guarded by `queue_mutex`
};

// A double as DuckDB converts it to BIGINT; mismatch when it cannot.
DuckDbResult<std::int64_t> duckdb_double_to_i64(const ffi::Api& api, const ScanColumn& column,
                                                double value) {
  ffi::duckdb_value boxed = api.duckdb_create_double(value);
  if (boxed == nullptr) return engine_failure("DuckDB could not allocate a numeric scan value");
  const std::int64_t converted = api.duckdb_get_int64(boxed);
  ffi::duckdb_logical_type type = api.duckdb_get_value_type(boxed);
  const ffi::duckdb_type id = type != nullptr ? api.duckdb_get_type_id(type) : 0;
  api.duckdb_destroy_value(&boxed);
  if (id != kBigIntId) {
    return engine_failure("SQLite value in column {} does not match its declared DuckDB type",
                          column.name);
  }
  return converted;
}

// Text parsed by DuckDB as a DATE (days) or TIMESTAMP (microseconds).
DuckDbResult<std::int64_t> parse_temporal(const ffi::Api& api, const ScanColumn& column,
                                          std::string_view text, bool date) {
  ffi::duckdb_value boxed = api.duckdb_create_varchar_length(text.data(), text.size());
  if (boxed == nullptr) return engine_failure("DuckDB could not allocate a temporal scan value");
  const std::int64_t parsed = date ? api.duckdb_get_date(boxed).days
                                   : api.duckdb_get_timestamp(boxed).micros;
  ffi::duckdb_logical_type type = api.duckdb_get_value_type(boxed);
  const ffi::duckdb_type id = type != nullptr ? api.duckdb_get_type_id(type) : 0;
  api.duckdb_destroy_value(&boxed);
  if (id != (date ? kDateId : kTimestampId)) {
    return engine_failure("SQLite value in column {} does not match its declared DuckDB type",
                          column.name);
  }
  return parsed;
}

std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

// `canonical_date_days` as the scan calls it, once per date it reads: with no optional to pass
// back through memory.
inline bool read_canonical_date(std::string_view text, std::int32_t& days) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Unsigned throughout, so that every division is by a constant the compiler turns into a
  // multiplication.
  const auto digit = [&text](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(text[at])) - unsigned{'0'};
  };
  const unsigned digits[] = {digit(0), digit(1), digit(2), digit(3),
                             digit(5), digit(6), digit(8), digit(9)};
  if (std::ranges::any_of(digits, [](unsigned d) { return d > 9; })) return false;
  const unsigned year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const unsigned month = digits[4] * 10 + digits[5];
  const unsigned day = digits[6] * 10 + digits[7];
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Days from the civil date, counting years from March so that the leap day comes last.
  const unsigned y = year - (month <= 2 ? 1 : 0);
  const unsigned era = y / 400;
  const unsigned year_of_era = y - era * 400;
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  days = static_cast<std::int32_t>(era * 146'097 + day_of_era) - 719'468;
  return true;
}

template <typename T>
void store(void* data, std::size_t row, T value) {
  std::memcpy(static_cast<char*>(data) + row * sizeof(T), &value, sizeof(T));
}

// Writes one non-null value at `row` of the column's vector.
DuckDbResult<void> write_value(const ffi::Api& api, const ScanColumn& column,
                               ffi::duckdb_vector vector, void* data, std::size_t row,
                               const SqliteValueRef& value) {
  const auto mismatch = [&column]() {
    return engine_failure("SQLite value in column {} does not match its declared DuckDB type",
                          column.name);
  };
  const bool integer = value.kind == SqliteValueKind::Integer;
  const bool real = value.kind == SqliteValueKind::Real;
  const bool text = value.kind == SqliteValueKind::Text;
  switch (column.type) {
    case ScanColumnType::BigInt:
      if (!integer) return mismatch();
      store<std::int64_t>(data, row, value.integer);
      return {};
    case ScanColumnType::Double:
      if (real) {
        store<double>(data, row, value.real);
        return {};
      }
      if (integer) {
        const double converted = static_cast<double>(value.integer);
        // A double at or above 2^63 would saturate back to INT64_MAX and look exact.
        if (!(converted < 9223372036854775808.0) ||
            static_cast<std::int64_t>(converted) != value.integer) {
          return mismatch();
        }
        store<double>(data, row, converted);
        return {};
      }
      return mismatch();
    case ScanColumnType::Date:
    case ScanColumnType::Timestamp: {
      const bool date = column.type == ScanColumnType::Date;
      std::int64_t micros = 0;
      if (integer) {
        if (__builtin_mul_overflow(value.integer, std::int64_t{1'000'000}, &micros)) {
          return mismatch();
        }
      } else if (real) {
        auto converted = duckdb_double_to_i64(api, column, value.real * 1'000'000.0);
        if (!converted) return std::unexpected(std::move(converted).error());
        micros = *converted;
      } else if (text) {
        if (date) {
          // Most dates are stored in this form; DuckDB's parse needs a value object per call.
          if (std::int32_t days = 0; read_canonical_date(value.bytes, days)) {
            store<std::int32_t>(data, row, days);
            return {};
          }
        }
        auto parsed = parse_temporal(api, column, value.bytes, date);
        if (!parsed) return std::unexpected(std::move(parsed).error());
        if (date) {
          store<std::int32_t>(data, row, static_cast<std::int32_t>(*parsed));
        } else {
          store<std::int64_t>(data, row, *parsed);
        }
        return {};
      } else {
        return mismatch();
      }
      if (date) {
        store<std::int32_t>(data, row,
                            static_cast<std::int32_t>(floor_divide(micros, kMicrosPerDay)));
      } else {
        store<std::int64_t>(data, row, micros);
      }
      return {};
    }
    case ScanColumnType::Varchar:
      if (!text) return mismatch();
      api.duckdb_vector_assign_string_element_len(vector, row, value.bytes.data(),
                                                  value.bytes.size());
      return {};
    case ScanColumnType::Blob:
      if (value.kind != SqliteValueKind::Blob) return mismatch();
      api.duckdb_vector_assign_string_element_len(vector, row, value.bytes.data(),
                                                  value.bytes.size());
      return {};
  }
  return mismatch();
}

bool same_schema(const TablePlan& left, const TablePlan& right) {
  return left.columns == right.columns && left.rowid_alias == right.rowid_alias;
}

DuckDbResult<void> bind_table(const ffi::Api& api, ffi::duckdb_bind_info info) {
  if (api.duckdb_bind_get_parameter_count(info) != 1) {
    return engine_failure("quillmere_scan requires exactly one table-name argument");
  }
  auto* extra_ref = static_cast<std::shared_ptr<ScannerExtra>*>(api.duckdb_bind_get_extra_info(info));
  if (extra_ref == nullptr) return engine_failure("DuckDB scanner context is unavailable");
  std::shared_ptr<ScannerExtra> extra = *extra_ref;
  ffi::duckdb_value parameter = api.duckdb_bind_get_parameter(info, 0);
  if (parameter == nullptr) return engine_failure("DuckDB scanner table name is null");
  char* raw = api.duckdb_get_varchar(parameter);
  api.duckdb_destroy_value(&parameter);
  if (raw == nullptr) return engine_failure("DuckDB scanner table name is not a string");
  auto name = c_string(raw, "DuckDB scanner table name");
  api.duckdb_free(raw);
  if (!name) return std::unexpected(std::move(name).error());

  auto query = extra->query();
  if (!query) return std::unexpected(std::move(query).error());
  auto plan = table_plan(*(*query)->snapshot, *name);
  if (!plan) return std::unexpected(std::move(plan).error());
  for (const ScanColumn& column : plan->columns) {
    if (column.name.find('\0') != std::string::npos) {
      return engine_failure("SQLite column name contains an interior NUL byte");
    }
    ffi::duckdb_logical_type type =
        api.duckdb_create_logical_type(static_cast<ffi::duckdb_type>(column.type));
    if (type == nullptr) {
      return engine_failure("DuckDB could not create the type for quillmere column {}", column.name);
    }
    api.duckdb_bind_add_result_column(info, column.name.c_str(), type);
    api.duckdb_destroy_logical_type(&type);
  }
  // Without an estimate DuckDB takes every scan for the same size, and may hash a large table to
  // probe it with a few filtered rows.
  if (plan->estimated_rows && api.duckdb_bind_set_cardinality != nullptr) {
    api.duckdb_bind_set_cardinality(info, *plan->estimated_rows, false);
  }
  auto* data = new BindData{std::move(*plan), std::move(extra), *query};
  api.duckdb_bind_set_bind_data(info, data, &quillmere_drop_bind_data);
  return {};
}

DuckDbResult<void> init_scan(const ffi::Api& api, ffi::duckdb_init_info info) {
  auto* bind = static_cast<BindData*>(api.duckdb_init_get_bind_data(info));
  if (bind == nullptr) return engine_failure("DuckDB scanner bind state is unavailable");
  auto query = bind->extra->query();
  if (!query) return std::unexpected(std::move(query).error());
  std::vector<RowidPartition> partitions;
  if (bind->query.lock() == *query) {
    partitions = bind->plan.partitions;
  } else {
    auto replanned = table_plan(*(*query)->snapshot, bind->plan.name);
    if (!replanned) return std::unexpected(std::move(replanned).error());
    if (!same_schema(bind->plan, *replanned)) {
      return engine_failure(
          "quillmere table {} changed schema after DuckDB prepared the query; prepare it again",
          bind->plan.name);
    }
    partitions = std::move(replanned->partitions);
  }
  QueryMetricState& metrics = *(*query)->metrics;
  metrics.scan_inits.fetch_add(1);
  metrics.partitions.fetch_add(partitions.size());

  auto state = std::make_unique<ScanState>();
  const ffi::idx_t projected = api.duckdb_init_get_column_count(info);
  for (ffi::idx_t i = 0; i < projected; ++i) {
    const ffi::idx_t index = api.duckdb_init_get_column_index(info, i);
    if (index >= bind->plan.columns.size()) {
      return engine_failure("DuckDB projected a quillmere column outside its schema");
    }
    state->columns.push_back(bind->plan.columns[index]);
  }
  std::string select;
  for (const ScanColumn& column : state->columns) {
    if (!select.empty()) select += ", ";
    const std::string quoted = quote_identifier(column.name);
    select += column.type == ScanColumnType::Blob ? "CAST(" + quoted + " AS BLOB)" : quoted;
  }
  if (select.empty()) select = "1";
  std::string sql = "SELECT " + select + " FROM " + quote_identifier(bind->plan.name);
  if (bind->plan.rowid_alias) {
    sql += " WHERE " + quote_identifier(*bind->plan.rowid_alias) + " BETWEEN ?1 AND ?2";
  }
  auto shared_sql = std::make_shared<const std::string>(std::move(sql));
  for (const RowidPartition& partition : partitions) {
    PartitionState entry;
    entry.bindings = partition.lower && partition.upper
                         ? SqliteBindings::positional({SqliteValue::integer(*partition.lower),
                                                       SqliteValue::integer(*partition.upper)})
                         : SqliteBindings::positional();
    entry.sql = shared_sql;
    entry.index = partition.index;
    state->queue.push_back(std::move(entry));
  }
  state->query = std::move(*query);
  api.duckdb_init_set_max_threads(info, std::max<std::size_t>(partitions.size(), 1));
  api.duckdb_init_set_init_data(info, state.release(), &quillmere_drop_scan_state);
  return {};
}

// The SQLite kind (SQLITE_INTEGER ...) that a column of `type` stores as it is, or 0 for a type
// that converts every kind.
constexpr int stored_sqlite_kind(ScanColumnType type) {
  switch (type) {
    case ScanColumnType::BigInt:
      return SQLITE_INTEGER;
    case ScanColumnType::Double:
      return SQLITE_FLOAT;
    case ScanColumnType::Varchar:
      return SQLITE_TEXT;
    case ScanColumnType::Blob:
      return SQLITE_BLOB;
    case ScanColumnType::Date:
    case ScanColumnType::Timestamp:
      break;
  }
  return 0;
}

// One projected column of an output chunk, ready to be written.
struct OutputColumn {
  ffi::duckdb_vector vector;
  std::uint64_t* validity;
  void* data;
  int stored_kind;  // stored_sqlite_kind of the column's type
};

DuckDbResult<std::vector<OutputColumn>> output_columns(const ffi::Api& api, const ScanState& state,
                                                       ffi::duckdb_data_chunk output) {
  if (api.duckdb_data_chunk_get_column_count(output) != state.columns.size()) {
    return engine_failure("DuckDB output chunk does not match its projected quillmere schema");
  }
  std::vector<OutputColumn> columns;
  columns.reserve(state.columns.size());
  for (std::size_t column = 0; column < state.columns.size(); ++column) {
    ffi::duckdb_vector vector = api.duckdb_data_chunk_get_vector(output, column);
    if (vector == nullptr) return engine_failure("DuckDB output chunk contains a null vector");
    api.duckdb_vector_ensure_validity_writable(vector);
    std::uint64_t* validity = api.duckdb_vector_get_validity(vector);
    if (validity == nullptr) return engine_failure("DuckDB output validity mask remained unavailable");
    void* data = api.duckdb_vector_get_data(vector);
    if (data == nullptr) return engine_failure("DuckDB output vector contains null data");
    columns.push_back(
        OutputColumn{vector, validity, data, stored_sqlite_kind(state.columns[column].type)});
  }
  return columns;
}

// The most bytes DuckDB keeps inside a string element.
constexpr std::size_t kInlineStringBytes = sizeof(ffi::duckdb_string_t{}.value.inlined.inlined);
static_assert(std::endian::native == std::endian::little,
              "string elements are assembled as little-endian words");

// The first `size` (at most 8) bytes at `data` as a little-endian word, zero above them; no byte
// past them is read.
inline std::uint64_t string_low_bytes(const char* data, std::size_t size) {
  if (size >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, data, sizeof first);
    std::memcpy(&last, data + size - sizeof last, sizeof last);
    // `last` ends at the string's end; its top `size - 4` bytes follow `first`.
    return first | (std::uint64_t{last} >> (8 * (8 - size))) << 32;
  }
  std::uint64_t word = 0;
  for (std::size_t at = 0; at < size; ++at) {
    word |= std::uint64_t{static_cast<unsigned char>(data[at])} << (8 * at);
  }
  return word;
}

// Writes each row a cursor steps straight into the output chunk's vectors. It runs on the
// reader's thread while the DuckDB worker that owns the chunk waits for the read, so the values
// go from SQLite's memory to DuckDB's without an owned copy in between.
//
// The failure reported is the one a batch read whole and then written column by column would
// meet first: a row of the wrong width before any value, then the value failure with the
// lowest column and, within it, the lowest row. Writing goes on after a failure so that a later
// row can still show an earlier one.
class ChunkWriter final : public SqliteRowSink {
 public:
  // Every row up to `max_rows` starts valid, so that only a NULL touches the mask; the mask's
  // layout is DuckDB's published one (bit `row % 64` of word `row / 64`).
  ChunkWriter(const ffi::Api& api, const std::vector<ScanColumn>& columns,
              const std::vector<OutputColumn>& outputs, std::size_t max_rows)
      : api_(api),
        columns_(columns),
        outputs_(outputs),
        width_(columns.empty() ? 1 : columns.size()) {
    for (const OutputColumn& output : outputs_) {
      std::fill_n(output.validity, (max_rows + 63) / 64, ~std::uint64_t{0});
    }
  }

  Status accept(std::size_t row, const SqliteCursorRow& values) override {
    if (values.width() != width_) return accept_misshapen(values);
    // Read into locals once a row: across the SQLite calls below the compiler must otherwise
    // assume the members changed and load them again for every value.
    const std::span<const OutputColumn> outputs = outputs_;
    for (std::size_t column = 0; column < outputs.size(); ++column) {
      sqlite3_value* value = values.value(column);
      const int kind = sqlite3_value_type(value);
      const OutputColumn& output = outputs[column];
      // The kind a declared type admits as it is goes straight to the vector, read with SQLite's
      // own calls; NULLs, conversions, mismatches and unreadable values go the long way.
      if (kind == output.stored_kind && store_as_is(output, kind, row, value)) continue;
      if (kind == SQLITE_NULL) {
        output.validity[row / 64] &= ~(std::uint64_t{1} << (row % 64));
        continue;
      }
      QM_TRY_STATUS(write_converted(column, row, value));
    }
    return {};
  }

  // The failure met, if any.
  DuckDbResult<void> outcome() && {
    if (width_failure_) return std::move(*width_failure_);
    if (value_failure_) return std::move(value_failure_->error);
    return {};
  }

 private:
  struct ValueFailure {
    std::size_t column;
    std::size_t row;
    DuckDbResult<void> error;
  };

  // A row of the wrong width. Its values are still read: a value SQLite cannot hand over fails
  // the read first. Kept out of the per-value loop, as are the conversions, so that the loop's
  // frame holds no error.
  [[gnu::noinline]] Status accept_misshapen(const SqliteCursorRow& values) {
    SqliteValueRef value;
    for (std::size_t column = 0; column < values.width(); ++column) {
      QM_TRY_STATUS(values.read(column, value));
    }
    if (!width_failure_) {
      width_failure_ = engine_failure("quillmere scan row does not match its projected schema");
    }
    return {};
  }

  // Stores a value of `kind`, the SQLite kind its column takes as it is
  // (`OutputColumn::stored_kind`); false for text or a blob that SQLite cannot hand over whole,
  // or text that is not UTF-8, which `write_converted` then reads again and fails as
  // `read_value_ref` does. Dispatched on the kind, which the caller has in a register already.
  bool store_as_is(const OutputColumn& output, int kind, std::size_t row, sqlite3_value* value) {
    switch (kind) {
      case SQLITE_INTEGER:
        store<std::int64_t>(output.data, row, sqlite3_value_int64(value));
        return true;
      case SQLITE_FLOAT:
        store<double>(output.data, row, sqlite3_value_double(value));
        return true;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        std::string_view bytes;
        if (sqlite_value_detail::take_whole_bytes(value, kind == SQLITE_TEXT, bytes) !=
            sqlite_value_detail::WholeBytes::Taken) {
          return false;
        }
        store_string(output, row, bytes);
        return true;
      }
      default:
        break;  // no column type stores another kind as it is: never here
    }
    return false;
  }

  // Any other non-NULL value: read whole, then converted into the vector, or recorded as the
  // column's mismatch.
  [[gnu::noinline]] Status write_converted(std::size_t column, std::size_t row,
                                           sqlite3_value* sqlite_value) {
    SqliteValueRef value;
    QM_TRY_STATUS(read_value_ref(sqlite_value, value));
    const OutputColumn& output = outputs_[column];
    auto written = write_value(api_, columns_[column], output.vector, output.data, row, value);
    if (!written && (!value_failure_ || column < value_failure_->column)) {
      value_failure_.emplace(ValueFailure{column, row, std::move(written)});
    }
    return {};
  }

  // A string short enough for DuckDB to keep inside its element is written there as the
  // library's published element layout has it (the length, then the bytes, zero-padded), sparing
  // a call for most values; a longer one goes to the vector's own heap through the library. The
  // element is put together in registers and stored as two words: assembled in memory and then
  // copied, its narrow stores would stall the wide load that copies it.
  void store_string(const OutputColumn& output, std::size_t row, std::string_view bytes) {
    const std::size_t size = bytes.size();
    if (size > kInlineStringBytes) {
      api_.duckdb_vector_assign_string_element_len(output.vector, row, bytes.data(), size);
      return;
    }
    const char* data = bytes.data();
    const std::uint64_t head = size > 8 ? string_low_bytes(data, 8) : string_low_bytes(data, size);
    const std::uint64_t tail = size > 8 ? string_low_bytes(data + 8, size - 8) : 0;
    const std::uint64_t words[2] = {size | head << 32, head >> 32 | tail << 32};
    static_assert(sizeof words == sizeof(ffi::duckdb_string_t));
    std::memcpy(static_cast<char*>(output.data) + row * sizeof words, words, sizeof words);
  }

  const ffi::Api& api_;
  const std::vector<ScanColumn>& columns_;
  const std::vector<OutputColumn>& outputs_;
  const std::size_t width_;  // the values a row must hold: 1 when no column is projected
  std::optional<DuckDbResult<void>> width_failure_;
  std::optional<ValueFailure> value_failure_;
};

DuckDbResult<void> produce_rows(const ffi::Api& api, ffi::duckdb_function_info info,
                                ffi::duckdb_data_chunk output) {
  auto* state = static_cast<ScanState*>(api.duckdb_function_get_init_data(info));
  if (state == nullptr) return engine_failure("DuckDB scanner execution state is unavailable");
  if (output == nullptr) return engine_failure("DuckDB scanner output chunk is null");
  if (ScanHook hook = scan_hook.load()) hook();
  QueryMetricState& metrics = *state->query->metrics;
  metrics.scan_started();
  struct ScanEnd {
    QueryMetricState& metrics;
    ~ScanEnd() { metrics.active_scans.fetch_sub(1); }
  } scan_end{metrics};

  const std::uint64_t batch_size = std::min<std::uint64_t>(api.duckdb_vector_size(), kMaxBatchRows);
  if (batch_size == 0) return engine_failure("DuckDB reported a zero vector size");
  for (;;) {
    std::optional<PartitionState> partition;
    {
      auto guard = lock(state->queue_mutex, kQueueLabel);
      if (!guard) return std::unexpected(std::move(guard).error());
      if (!state->queue.empty()) {
        partition.emplace(std::move(state->queue.front()));
        state->queue.pop_front();
      }
    }
    if (!partition) {
      api.duckdb_data_chunk_set_size(output, 0);
      return {};
    }
    if (!partition->cursor) {
      auto cursor = state->query->snapshot->open_cursor(partition->index, *partition->sql,
                                                        partition->bindings);
      if (!cursor) {
        return engine_failure("could not open quillmere scan cursor: {}", cursor.error().message());
      }
      partition->cursor.emplace(std::move(*cursor));
      auto guard = lock(metrics.readers_mutex, kReaderMetricsLabel);
      if (!guard) return std::unexpected(std::move(guard).error());
      metrics.readers_used.insert(partition->index);
    }
    for (;;) {
      auto outputs = output_columns(api, *state, output);
      if (!outputs) return std::unexpected(std::move(outputs).error());
      ChunkWriter writer(api, state->columns, *outputs, batch_size);
      auto batch = partition->cursor->next_batch_into(batch_size, writer);
      if (!batch) return engine_failure("quillmere scan failed: {}", batch.error().message());
      metrics.batches.fetch_add(1);
      metrics.rows.fetch_add(batch->rows);
      if (batch->rows == 0) {
        if (batch->done) break;  // finished; take the next partition
        continue;
      }
      if (auto written = std::move(writer).outcome(); !written) return written;
      api.duckdb_data_chunk_set_size(output, batch->rows);
      if (!batch->done) {
        auto guard = lock(state->queue_mutex, kQueueLabel);
        if (!guard) return std::unexpected(std::move(guard).error());
        state->queue.push_back(std::move(*partition));
      }
      return {};
    }
  }
}

}  // namespace

ScanColumnType scan_column_type(std::string_view declared) {
  const std::string type = ascii_upper(trim_white_space(declared));
  const auto has = [&type](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("INT") || has("BOOL")) return ScanColumnType::BigInt;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return ScanColumnType::Varchar;
  if (type.empty() || has("BLOB")) return ScanColumnType::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return ScanColumnType::Double;
  if (type == "DATE") return ScanColumnType::Date;
  if (has("TIME")) return ScanColumnType::Timestamp;
  if (has("DEC") || has("NUM")) return ScanColumnType::Double;
  return ScanColumnType::Varchar;
}

DuckDbResult<TablePlan> table_plan(const AnalyticalReadSnapshot& snapshot, std::string_view name) {
  auto tables = snapshot.execute(
      0,
      "SELECT name, type, wr FROM pragma_table_list WHERE schema='main' AND name COLLATE NOCASE = ?1",
      SqliteBindings::positional({SqliteValue::text(std::string(name))}));
  if (!tables) return engine_failure("could not inspect quillmere table: {}", tables.error().message());
  if (tables->rows.empty()) {
    return engine_failure("quillmere main schema has no table or view named {}", name);
  }
  if (tables->rows.size() > 1) return engine_failure("SQLite table-list metadata is ambiguous");
  const SqliteRow& table = tables->rows.front();
  if (table.size() != 3 || table[0].as_text() == nullptr || table[1].as_text() == nullptr ||
      table[2].as_integer() == nullptr) {
    return engine_failure("SQLite table-list metadata has an unexpected shape");
  }
  TablePlan plan;
  plan.name = *table[0].as_text();
  const bool rowid_table = *table[1].as_text() == "table" && *table[2].as_integer() == 0;

  auto columns = snapshot.execute(
      0, "SELECT name, type, hidden FROM pragma_table_xinfo(?1) ORDER BY cid",
      SqliteBindings::positional({SqliteValue::text(plan.name)}));
  if (!columns) {
    return engine_failure("could not inspect quillmere columns: {}", columns.error().message());
  }
  for (const SqliteRow& column : columns->rows) {
    if (column.size() != 3 || column[0].as_text() == nullptr ||
        !(column[1].as_text() != nullptr || column[1].is_null()) ||
        column[2].as_integer() == nullptr) {
      return engine_failure("SQLite column metadata has an unexpected shape");
    }
    const std::int64_t hidden = *column[2].as_integer();
    if (hidden == 1) continue;
    if (hidden != 0 && hidden != 2 && hidden != 3) {
      return engine_failure("SQLite column {} has an unknown hidden-column class {}",
                            *column[0].as_text(), hidden);
    }
    const std::string declared = column[1].as_text() != nullptr ? *column[1].as_text() : "";
    plan.columns.push_back(ScanColumn{*column[0].as_text(), scan_column_type(declared)});
  }
  if (plan.columns.empty()) {
    return engine_failure("quillmere table {} exposes no readable columns", name);
  }
  if (rowid_table) {
    for (const std::string_view alias : {"rowid", "_rowid_", "oid"}) {
      const bool taken = std::ranges::any_of(plan.columns, [alias](const ScanColumn& column) {
        return equal_ignoring_ascii_case(column.name, alias);
      });
      if (!taken) {
        plan.rowid_alias = std::string(alias);
        break;
      }
    }
  }
  auto partitions = partition_table(snapshot, plan.name, plan.rowid_alias);
  if (!partitions) return std::unexpected(std::move(partitions).error());
  plan.partitions = std::move(*partitions);
  if (std::ranges::any_of(plan.partitions,
                          [](const RowidPartition& p) { return !p.lower || !p.upper; })) {
    plan.rowid_alias.reset();
  } else {
    plan.estimated_rows = rowid_span(plan.partitions);
  }
  return plan;
}

DuckDbResult<std::vector<RowidPartition>> partition_table(
    const AnalyticalReadSnapshot& snapshot, std::string_view name,
    const std::optional<std::string>& rowid_alias) {
  const std::vector<RowidPartition> whole{RowidPartition{std::nullopt, std::nullopt, 0}};
  if (!rowid_alias) return whole;
  const std::string table = quote_identifier(name);
  const std::string alias = quote_identifier(*rowid_alias);
  auto lowest = rowid_edge(snapshot, "SELECT " + alias + " FROM " + table + " ORDER BY " + alias +
                                         " ASC LIMIT 1");
  if (!lowest) return std::unexpected(std::move(lowest).error());
  auto highest = rowid_edge(snapshot, "SELECT " + alias + " FROM " + table + " ORDER BY " + alias +
                                          " DESC LIMIT 1");
  if (!highest) return std::unexpected(std::move(highest).error());
  if (!*lowest || !*highest) return whole;
  return rowid_partitions(**lowest, **highest, snapshot.reader_count());
}

DuckDbResult<std::vector<RowidPartition>> rowid_partitions(std::int64_t lowest,
                                                           std::int64_t highest,
                                                           std::uint64_t readers) {
  if (lowest > highest || readers == 0) {
    return engine_failure("invalid quillmere rowid partition request");
  }
  const Int128 low = lowest;
  const Int128 span = static_cast<Int128>(highest) - low + 1;
  const Int128 count = std::min<Int128>(span, readers);
  if (count > static_cast<Int128>(std::numeric_limits<std::size_t>::max())) {
    return engine_failure("quillmere partition count is too large");
  }
  constexpr Int128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr Int128 kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<RowidPartition> partitions;
  for (Int128 i = 0; i < count; ++i) {
    const Int128 lower = low + i * span / count;
    const Int128 upper = low - 1 + (i + 1) * span / count;
    if (lower < kMin || lower > kMax) {
      return engine_failure("quillmere rowid partition lower bound overflowed");
    }
    if (upper < kMin || upper > kMax) {
      return engine_failure("quillmere rowid partition upper bound overflowed");
    }
    partitions.push_back(RowidPartition{static_cast<std::int64_t>(lower),
                                        static_cast<std::int64_t>(upper),
                                        static_cast<std::uint64_t>(i)});
  }
  return partitions;
}

std::optional<std::int32_t> canonical_date_days(std::string_view text) {
  std::int32_t days = 0;
  if (!read_canonical_date(text, days)) return std::nullopt;
  return days;
}

std::uint64_t callback_losses() { return lost_callbacks.load(); }

void set_scan_hook_for_testing(ScanHook hook) { scan_hook.store(hook); }

extern "C" {

void quillmere_replacement_scan_callback(ffi::duckdb_replacement_scan_info info,
                                         const char* table_name, void* data) {
  auto api = reach_api();
  if (!api) return;
  auto outcome = callback_result([&]() -> DuckDbResult<void> {
    if (data == nullptr) return engine_failure("DuckDB scanner context is unavailable");
    if (table_name == nullptr) {
      return engine_failure("DuckDB replacement scan supplied a null table name");
    }
    ffi::duckdb_value name = api->duckdb_create_varchar_length(table_name, std::strlen(table_name));
    if (name == nullptr) {
      return engine_failure("DuckDB could not allocate a quillmere table-name parameter");
    }
    api->duckdb_replacement_scan_set_function_name(info, "quillmere_scan");
    api->duckdb_replacement_scan_add_parameter(info, name);
    api->duckdb_destroy_value(&name);
    return {};
  });
  if (!outcome) api->duckdb_replacement_scan_set_error(info, error_message(outcome.error()).c_str());
}

void quillmere_scanner_bind_callback(ffi::duckdb_bind_info info) {
  auto api = reach_api();
  if (!api) return;
  auto outcome = callback_result([&] { return bind_table(*api, info); });
  if (!outcome) api->duckdb_bind_set_error(info, error_message(outcome.error()).c_str());
}

void quillmere_scanner_init_callback(ffi::duckdb_init_info info) {
  auto api = reach_api();
  if (!api) return;
  auto outcome = callback_result([&] { return init_scan(*api, info); });
  if (!outcome) api->duckdb_init_set_error(info, error_message(outcome.error()).c_str());
}

void quillmere_scanner_function_callback(ffi::duckdb_function_info info,
                                         ffi::duckdb_data_chunk output) {
  auto api = reach_api();
  if (!api) return;
  auto outcome = callback_result([&] { return produce_rows(*api, info, output); });
  if (!outcome) api->duckdb_function_set_error(info, error_message(outcome.error()).c_str());
}

void quillmere_drop_scanner_extra(void* data) {
  delete static_cast<std::shared_ptr<ScannerExtra>*>(data);
}

void quillmere_drop_bind_data(void* data) { delete static_cast<BindData*>(data); }

void quillmere_drop_scan_state(void* data) { delete static_cast<ScanState*>(data); }

}  // extern "C"

}  // namespace quillmere::analytical
