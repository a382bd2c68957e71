// Query results read through the C interface beside the same SQL on plain SQLite: every kind of
// value SQLite returns, with its edges (integer extremes, -0.0, infinities, a NaN SQLite stores as
// NULL, empty texts and blobs, a NUL inside a text, values far larger than a row), many columns,
// many rows, the row limit met exactly and passed, and statements that fail part-way through
// their rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "application_calls.hpp"
#include "application_errors.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_query_rows_test {
namespace {

using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using test::Failure;

// One value as a host reads it: the whole record, the bytes copied out.
struct Read {
  // The defaults describe an SQL NULL: null kind, zero in the numeric fields and no data. Expected
  // values set only the fields their kind uses, so a stray number in an unused field shows up as a
  // difference.
  std::uint32_t kind = QUILLMERE_VALUE_NULL_V1;
  std::uint32_t boolean = 0;
  std::int64_t integer = 0;
  // Kept as bits because doubles compare -0.0 and 0.0 as equal, while their bit patterns differ in
  // the sign.
  std::uint64_t real_bits = 0;
  // Kept apart from bytes, since an empty string alone cannot tell a null pointer from a pointer
  // with length zero.
  bool data_null = true;
  std::string bytes;

  bool operator==(const Read&) const = default;
};

// GoogleTest finds this overload by argument lookup when a comparison fails. It prints the number
// of bytes, not the bytes, so a text of 200000 characters stays one short line.
void PrintTo(const Read& read, std::ostream* out) {
  *out << "{kind " << read.kind << ", integer " << read.integer << ", real bits " << read.real_bits
       << ", " << (read.data_null ? "no data" : "data") << ", " << read.bytes.size() << " bytes}";
}

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<Read>> rows;

  // Compares names, row count, the width of each row and each value, so a missing row fails as
  // surely as a wrong one.
  bool operator==(const Table&) const = default;
};

void PrintTo(const Table& table, std::ostream* out) {
  *out << table.columns.size() << " columns, " << table.rows.size() << " rows:";
  for (const std::vector<Read>& row : table.rows) {
    *out << "\n ";
    for (const Read& read : row) PrintTo(read, out);
  }
}

// Serves texts and blobs alike. The bytes are copied by length and not up to a terminator, so a
// NUL inside a text survives.
Read read_text(std::uint32_t kind, const void* data, int length) {
  Read read{.kind = kind};
  // With length zero the defaults stand, giving no data and empty bytes; an empty text then
  // differs from NULL only in its kind.
  if (length > 0) {
    read.data_null = false;
    read.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  return read;
}

// What plain SQLite returns for `sql`, in the records the interface promises for it: NULL
// without data, an empty text or blob with a null pointer.
Table plain_rows(std::string_view sql, std::optional<double> bound) {
  sqlite3* db = nullptr;
  // Each call gets its own empty database in memory, so the SQL has to produce its rows without
  // any table.
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  // SQLite numbers parameters from 1. A NaN bound here is stored as NULL, which is what the NaN
  // case compares against.
  if (bound) sqlite3_bind_double(statement, 1, *bound);
  Table table;
  // Names are read before the first step, so a query without rows still reports its columns.
  for (int column = 0; column < sqlite3_column_count(statement); ++column) {
    table.columns.emplace_back(sqlite3_column_name(statement, column));
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<Read>& row = table.rows.emplace_back();
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      // The type is asked for each value, not once for the column, because SQLite values in one
      // column may differ in type.
      switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
          row.push_back({.kind = QUILLMERE_VALUE_INTEGER_V1,
                         .integer = sqlite3_column_int64(statement, column)});
          break;
        case SQLITE_FLOAT:
          row.push_back({.kind = QUILLMERE_VALUE_REAL_V1,
                         .real_bits = std::bit_cast<std::uint64_t>(
                             sqlite3_column_double(statement, column))});
          break;
        case SQLITE_TEXT: {
          // The pointer is fetched in its own statement before the byte count, since the order in
          // which arguments are evaluated is unspecified. read_text copies the bytes at once,
          // before the next step can invalidate the pointer.
          const unsigned char* text = sqlite3_column_text(statement, column);
          row.push_back(
              read_text(QUILLMERE_VALUE_TEXT_V1, text, sqlite3_column_bytes(statement, column)));
          break;
        }
        case SQLITE_BLOB: {
          // SQLite returns a null pointer for a blob of length zero; read_text goes by the length
          // and does not touch the pointer then.
          const void* blob = sqlite3_column_blob(statement, column);
          row.push_back(
              read_text(QUILLMERE_VALUE_BLOB_V1, blob, sqlite3_column_bytes(statement, column)));
          break;
        }
        // The remaining type is SQLITE_NULL, which the default record already describes.
        default:
          row.push_back({});
      }
    }
  }
  // The statement must go first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement
  // is still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return table;
}

// Every name and value of a rows handle, read through the interface; the handle stays
// registered.
Table interface_rows(std::uint64_t rows) {
  Table table = {.columns = test::column_names(rows), .rows = {}};
  ErrorRecord error;
  std::uint64_t count = 0;
  EXPECT_TRUE(test::succeeded(quillmere_rows_row_count_v1(rows, &count, error.get()), error));
  for (std::uint64_t r = 0; r < count; ++r) {
    // The width is asked for every row, so a row with too few or too many values comes out as a
    // difference from the expected table.
    std::uint64_t width = 0;
    EXPECT_TRUE(
        test::succeeded(quillmere_rows_column_count_v1(rows, r, &width, error.get()), error));
    std::vector<Read>& row = table.rows.emplace_back();
    for (std::uint64_t column = 0; column < width; ++column) {
      QuillmereValueV1 value;
      EXPECT_TRUE(test::succeeded(
          quillmere_rows_value_v1(rows, r, column, &value, sizeof(value), error.get()), error));
      EXPECT_EQ(value.size, sizeof(value));
      EXPECT_EQ(value.reserved, 0u);
      // All fields are copied whatever the kind, so the comparison also covers those that should
      // have stayed zero. The bytes are copied too, which lets the table outlive the rows handle.
      row.push_back({.kind = value.kind,
                     .boolean = value.boolean_value,
                     .integer = value.integer_value,
                     .real_bits = std::bit_cast<std::uint64_t>(value.real_value),
                     .data_null = value.data == nullptr,
                     .bytes = value.data == nullptr
                                  ? std::string()
                                  : std::string(reinterpret_cast<const char*>(value.data),
                                                value.data_len)});
      // A null pointer has to come with length zero, for NULL and numbers as for empty texts and
      // blobs.
      if (value.data == nullptr) {
        EXPECT_EQ(value.data_len, 0u);
      }
    }
  }
  return table;
}

// `sql` as a query on a connection, with a real bound to its one parameter if given.
std::uint32_t query(std::uint64_t connection, std::string_view sql, std::optional<double> bound,
                    std::uint64_t& rows, ErrorRecord& error) {
  // The item and the bindings that point to it are both locals of this function, so they live
  // until the query call returns.
  QuillmereBindingV1 item;
  quillmere_binding_init_v1(&item);
  QuillmereBindingsV1 bindings;
  quillmere_bindings_init_v1(&bindings);
  // Without a bound value the call gets a null pointer for its bindings, not a record with count
  // zero. With one, the item keeps the name fields its init call left.
  if (bound) {
    item.value.kind = QUILLMERE_VALUE_REAL_V1;
    item.value.real_value = *bound;
    bindings.items = &item;
    bindings.count = 1;
  }
  return quillmere_connection_query_v1(connection, test::bytes(sql), sql.size(),
                                       bound ? &bindings : nullptr, &rows, error.get());
}

// 300 columns, the kinds taking turns.
std::string wide_select() {
  // The kind follows column % 5 and the digit follows column % 10: column 7 becomes 7.5 AS c7,
  // column 13 NULL AS c13 and column 14 x'04' AS c14.
  std::string sql = "SELECT ";
  for (int column = 0; column < 300; ++column) {
    if (column > 0) sql += ", ";
    static constexpr std::string_view kValues[] = {"{}", "'v{}'", "{}.5", "NULL", "x'0{}'"};
    const std::string number = std::to_string(column % 10);
    std::string value(kValues[column % 5]);
    // The NULL template has no placeholder, and replacing at npos would throw. The blob template
    // carries a leading 0 so that one digit still makes a whole hex byte.
    if (const auto hole = value.find("{}"); hole != std::string::npos) {
      value.replace(hole, 2, number);
    }
    sql += value + " AS c" + std::to_string(column);
  }
  return sql;
}

// Gives x from 1 to 2500, as the last x that passes x < 2500 is 2499. The mixed column changes
// type from row to row: row 1 holds a one-byte blob, row 2 an empty text, row 3 an empty blob and
// row 4 NULL.
constexpr std::string_view kManyRows =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500) "
    "SELECT x, 'row ' || x AS label, x * 0.5 AS half, "
    "CASE x % 4 WHEN 0 THEN NULL WHEN 1 THEN x'01' WHEN 2 THEN '' ELSE x'' END AS mixed FROM c";

// Each test gets a fresh database in its own temporary directory. Connections opened through
// connect are remembered here and ended by the fixture, while rows handles are released by the
// tests.
class QueryRows : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = test::open_database(directory_.file("rows"));
    ASSERT_NE(database_, 0u);
  }
  // Every connection is closed and released before the database it came from.
  void TearDown() override {
    for (std::uint64_t connection : connections_) {
      EXPECT_TRUE(test::ok(test::close_connection(connection)));
      EXPECT_TRUE(test::ok(test::release_connection(connection)));
    }
    EXPECT_TRUE(test::ok(test::close_database(database_)));
    EXPECT_TRUE(test::ok(test::release_database(database_)));
  }

  // Changes only the row limit and leaves the other options as the init call set them.
  std::uint64_t connect(std::uint64_t maximum_rows) {
    QuillmereConnectionOptionsV1 options;
    quillmere_connection_options_init_v1(&options);
    options.maximum_rows = maximum_rows;
    std::uint64_t connection = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_database_connect_v1(database_, &options, &connection, error.get()), error));
    connections_.push_back(connection);
    return connection;
  }

  TempDirectory directory_{"application-query-rows"};
  std::uint64_t database_ = 0;
  std::vector<std::uint64_t> connections_;
};

TEST_F(QueryRows, EveryValueReadsAsPlainSqliteReturnsIt) {
  struct Case {
    const char* name;
    std::string sql;
    std::optional<double> bound;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"null", "SELECT NULL AS absent", std::nullopt},
      {"integer extremes",
       "SELECT 9223372036854775807 AS most, -9223372036854775807 - 1 AS least, 0, -1",
       std::nullopt},
      {"reals", "SELECT 0.25, -0.0, 1e308, -2.2250738585072014e-308, 4.9e-324", std::nullopt},
      {"infinities", "SELECT 1e999, -1e999", std::nullopt},
      {"a NaN SQLite keeps as NULL", "SELECT ? AS bound", nan},
      {"a bound negative zero", "SELECT ? AS bound", -0.0},
      {"texts",
       "SELECT '' AS empty, 'h\xc3\xa9llo', CAST(x'6100620063' AS TEXT) AS nul_inside",
       std::nullopt},
      {"blobs", "SELECT x'' AS empty, x'00ff', zeroblob(100000) AS large", std::nullopt},
      {"a text far larger than a row", "SELECT printf('%.*c', 200000, 'x')", std::nullopt},
      {"no rows", "SELECT 1 AS one WHERE 0", std::nullopt},
      {"many columns", wide_select(), std::nullopt},
      {"many rows, kinds changing within a column", std::string(kManyRows), std::nullopt},
  };
  // The limit lies far above the 2500 rows of the largest case, so it plays no part here, and one
  // connection serves all cases in turn.
  const std::uint64_t connection = connect(1'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t rows = 0;
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(query(connection, c.sql, c.bound, rows, error), error));
    const Table expected = plain_rows(c.sql, c.bound);
    // A statement plain SQLite could not prepare would leave a table without columns; this stops
    // the test before such a table counts as the expected answer.
    ASSERT_FALSE(expected.columns.empty());
    EXPECT_EQ(interface_rows(rows), expected);
    EXPECT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
  }
}

TEST_F(QueryRows, TheRowLimitAdmitsExactlyItsRows) {
  const Table expected = plain_rows(kManyRows, std::nullopt);
  // Pins the count that the limits of 2500 and 2499 below are built around.
  ASSERT_EQ(expected.rows.size(), 2500u);
  {
    const std::uint64_t exact = connect(2500);
    std::uint64_t rows = 0;
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(query(exact, kManyRows, std::nullopt, rows, error), error));
    EXPECT_EQ(interface_rows(rows), expected);
    EXPECT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
  }
  const std::uint64_t short_by_one = connect(2499);
  // Starts at a value other than zero, so the zero checked after the refusal must have been
  // written by the call.
  std::uint64_t rows = 7;
  ErrorRecord error;
  EXPECT_NE(query(short_by_one, kManyRows, std::nullopt, rows, error), 0u);
  EXPECT_EQ(rows, 0u);
  const Failure failure = error.take();
  EXPECT_EQ(failure.message, "query returned more than 2499 rows");
  EXPECT_EQ(failure.code, "result_limit_exceeded");
}

// A statement that fails after rows were read hands out no rows handle, whatever it had read.
TEST_F(QueryRows, AFailurePartWayThroughTheRowsHandsOutNone) {
  // Both cases fail at x = 3, after two good rows. The smallest 64-bit integer has no positive
  // counterpart, so abs overflows inside SQLite. The byte ff can never occur in UTF-8, yet SQLite
  // returns it as text, so that refusal comes from the interface.
  struct Case {
    const char* name;
    const char* sql;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"SQLite fails at the third row",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
       "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END FROM c",
       "sqlite_error", "execute SQLite statement failed with SQLite code 1: integer overflow"},
      {"the third row holds a text that is not UTF-8",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
       "SELECT CASE WHEN x = 3 THEN CAST(x'ff' AS TEXT) ELSE 'ok' END FROM c",
       "integrity_failure", "SQLite returned invalid UTF-8 text"},
  };
  // Shared by both cases, so the second also runs on a connection that has already seen a failed
  // query.
  const std::uint64_t connection = connect(1'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t rows = 7;
    ErrorRecord error;
    EXPECT_NE(query(connection, c.sql, std::nullopt, rows, error), 0u);
    EXPECT_EQ(rows, 0u);
    const Failure failure = error.take();
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.message, c.message);
    // The connection reads on afterwards.
    EXPECT_EQ(test::connection_count_rows(connection, "SELECT 1 UNION ALL SELECT 2"), 2u);
  }
}

}  // namespace
}  // namespace quillmere::application_abi::application_query_rows_test
