// The analytical engine client: the "DQR1" decoder's whole results and refusals, and a bound
// query on the DuckDB library the set-up script installs.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "application_sdk/integrator/duckdb_runtime.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::integrator::sdk_duckdb_client_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `width` bytes of the value, most significant first. For example, put(out, 6, 4)
// appends 0, 0, 0, 6.
void put(Bytes& out, DuckDbUInt128 value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}
// A column is one kind byte, a four-byte name length and the name, so a one-letter name takes six
// bytes.
void put_column(Bytes& out, std::uint8_t kind, std::string_view name) {
  put(out, kind, 1);
  put(out, name.size(), 4);
  out.insert(out.end(), name.begin(), name.end());
}

// Six columns, one of each kind, then `rows`.
Bytes result(std::uint64_t row_count, const Bytes& rows) {
  Bytes out{'D', 'Q', 'R', '1'};
  put(out, 6, 4);
  const char* names[] = {"b", "i", "u", "d", "t", "x"};
  // Kinds run from 1 to 6, in the order boolean, signed, unsigned, double, text, blob. The header
  // comes to 4 + 4 + 6 * 6 + 8 = 52 bytes, and the fault offsets below depend on that.
  for (std::uint8_t kind = 1; kind <= 6; ++kind) put_column(out, kind, names[kind - 1]);
  put(out, row_count, 8);
  out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

// Each value is a marker byte of 1 followed by its payload; text and blob put an eight-byte length
// before their bytes. The row takes 2 + 17 + 17 + 9 + 11 + 10 = 66 bytes, so a change here shifts
// the offsets used in the fault cases.
Bytes full_row() {
  Bytes row;
  put(row, 1, 1), put(row, 1, 1);                              // true
  // The cast gives the two's complement form, fifteen 0xFF bytes and then 0xFE, which must decode
  // back to -2.
  put(row, 1, 1), put(row, static_cast<DuckDbUInt128>(DuckDbInt128{-2}), 16);
  // A bit above the low 64 shows that both halves of the value survive.
  put(row, 1, 1), put(row, DuckDbUInt128{1} << 100, 16);
  put(row, 1, 1), put(row, std::bit_cast<std::uint64_t>(2.5), 8);
  put(row, 1, 1), put(row, 2, 8), row.push_back('h'), row.push_back('i');
  put(row, 1, 1), put(row, 1, 8), row.push_back(0xFF);
  return row;
}

TEST(DuckDbResult, DecodesEveryKindAndNulls) {
  Bytes rows = full_row();
  // A null is the marker 0 alone, with no payload, so a whole null row is six bytes.
  for (int i = 0; i < 6; ++i) rows.push_back(0);  // a row of nulls
  auto decoded = decode_duckdb_result(result(2, rows));
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->columns.size(), 6U);
  EXPECT_EQ(decoded->columns[4], (DuckDbColumn{"t", DuckDbKind::Text}));
  ASSERT_EQ(decoded->rows.size(), 2U);
  const auto& first = decoded->rows[0];
  EXPECT_EQ(first[0], DuckDbValue{true});
  EXPECT_EQ(first[1], DuckDbValue{DuckDbInt128{-2}});
  EXPECT_EQ(first[2], DuckDbValue{DuckDbUInt128{1} << 100});
  EXPECT_EQ(first[3], DuckDbValue{2.5});
  EXPECT_EQ(first[4], DuckDbValue{std::string("hi")});
  EXPECT_EQ(first[5], DuckDbValue{DuckDbValue::Blob{0xFF}});
  for (const DuckDbValue& value : decoded->rows[1]) EXPECT_EQ(value, DuckDbValue{});

  auto empty = decode_duckdb_result(result(0, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->columns.size(), 6U);
  EXPECT_TRUE(empty->rows.empty());

  // With no columns, each row is an empty list.
  Bytes no_columns{'D', 'Q', 'R', '1', 0, 0, 0, 0};
  // Two rows of no columns take up no bytes, so the padding added next is all left over and must
  // be refused.
  put(no_columns, 2, 8);
  no_columns.resize(no_columns.size() + 2, 0xAA);  // room the row count needs, then trailing
  EXPECT_EQ(decode_duckdb_result(no_columns).error(),
            contract("encoded DuckDB result has trailing bytes"));
}

// Each case breaks one thing in a valid result of one row, at an offset counted from the layout
// that result() and full_row() write. Offset 8 is the first column's kind and 13 its name.
TEST(DuckDbResult, EachFaultIsRefused) {
  // The length of a result without rows, 52, is where the first value's null marker lands. The
  // byte just before it is the low byte of the row count, so 0xF0 there claims 240 rows.
  const std::size_t first_value = result(0, {}).size();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> breaks;
    const char* message;
  };
  // In the text cases, 2 + 17 + 17 + 9 = 45 reaches the text's null marker, + 8 the low byte of
  // its length and + 9 its first character. A length of 0x40 claims 64 bytes where 12 remain. 0xC3
  // opens a two-byte sequence that the following 'i' cannot complete.
  const Case cases[] = {
      {"three bytes", [](Bytes& b) { b.resize(3); }, "encoded DuckDB result is truncated"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "encoded DuckDB result has invalid magic"},
      {"no column count", [](Bytes& b) { b.resize(6); }, "encoded DuckDB result is truncated"},
      {"column count beyond the bytes", [](Bytes& b) { b[4] = 0x7F; },
       "encoded DuckDB result is truncated"},
      {"column kind 7", [](Bytes& b) { b[8] = 7; }, "encoded DuckDB column type is invalid"},
      {"column kind 0", [](Bytes& b) { b[8] = 0; }, "encoded DuckDB column type is invalid"},
      {"column name not UTF-8", [](Bytes& b) { b[13] = 0xFF; },
       "encoded DuckDB column name is not UTF-8"},
      {"row count beyond the bytes", [first_value](Bytes& b) { b[first_value - 1] = 0xF0; },
       "encoded DuckDB result is truncated"},
      {"null marker 2", [first_value](Bytes& b) { b[first_value] = 2; },
       "encoded DuckDB null marker is invalid"},
      {"boolean 2", [first_value](Bytes& b) { b[first_value + 1] = 2; },
       "encoded DuckDB boolean is invalid"},
      {"text length past the end, not judged as UTF-8",
       [first_value](Bytes& b) { b[first_value + 2 + 17 + 17 + 9 + 8] = 0x40; },
       "encoded DuckDB result is truncated"},
      {"text not UTF-8", [first_value](Bytes& b) { b[first_value + 2 + 17 + 17 + 9 + 9] = 0xC3; },
       "encoded DuckDB text is not UTF-8"},
      {"a value cut short", [](Bytes& b) { b.pop_back(); }, "encoded DuckDB result is truncated"},
      {"trailing byte", [](Bytes& b) { b.push_back(0); },
       "encoded DuckDB result has trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every case, so one case's damage never carries into the next.
    Bytes bytes = result(1, full_row());
    c.breaks(bytes);
    auto decoded = decode_duckdb_result(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), contract(c.message));
  }
}

TEST(DuckDbRuntime, ABoundQueryGivesColumnsRowsAndMetrics) {
  testing::TempDirectory root{"sdk-duckdb"};
  SessionOptions options;
  options.sync_policy.manual = true;
  auto session = Session::open(root.path().string(), "client-1", options);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE((*session)->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)",
                                  Bindings::positional()));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE((*session)->execute_mutation(
        "INSERT INTO t VALUES (?, ?)",
        Bindings::positional({SqlValue::integer(i), SqlValue::text("n" + std::to_string(i))})));
  }

  // 0xC3 must be followed by a continuation byte and 0x28 is not one, so the library path is
  // refused as text.
  EXPECT_EQ((*session)->open_duckdb(std::string("\xC3\x28", 2), 4, 1).error(),
            contract("DuckDB shared library must be valid UTF-8"));

  auto analytical = (*session)->open_duckdb(QUILLMERE_TEST_DUCKDB_LIBRARY, 2, 1);
  ASSERT_TRUE(analytical) << analytical.error().message;
  // Binding 3 leaves ids 4 and 5 of the five rows. The INTEGER column comes back as a 128-bit
  // signed value.
  auto rows = analytical->query_with("SELECT id, name FROM t WHERE id > ? ORDER BY id",
                                     Bindings::positional({SqlValue::integer(3)}));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->columns.size(), 2U);
  EXPECT_EQ(rows->columns[1], (DuckDbColumn{"name", DuckDbKind::Text}));
  ASSERT_EQ(rows->rows.size(), 2U);
  EXPECT_EQ(rows->rows[0][0], DuckDbValue{DuckDbInt128{4}});
  EXPECT_EQ(rows->rows[1][1], DuckDbValue{std::string("n5")});
  EXPECT_GE(rows->metrics[0], 1U);  // a scan of the session's table started
  // Five, although only two rows are returned: the count covers the rows read and not those that
  // passed the filter.
  EXPECT_EQ(rows->metrics[4], 5U);  // every row was read

  // Close releases the handle; a second close and the drop call nothing more.
  ASSERT_TRUE(analytical->close());
  // A zero handle marks the runtime as closed, and a later query gets an error of its own.
  EXPECT_EQ(analytical->handle(), 0U);
  EXPECT_TRUE(analytical->close());
  EXPECT_EQ(analytical->query_with("SELECT 1", Bindings::positional()).error(),
            contract("DuckDB analytical runtime is closed"));

  // Dropping an open one closes and releases it, before the session closes.
  {
    // The inner block destroys this runtime without an explicit close, and the session close after
    // it must still succeed.
    auto dropped = (*session)->open_duckdb(QUILLMERE_TEST_DUCKDB_LIBRARY, 1, 0);
    ASSERT_TRUE(dropped) << dropped.error().message;
  }
  ASSERT_TRUE((*session)->close());
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_duckdb_client_test
