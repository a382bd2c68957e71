// The rows buffer written value by value as SQLite yields them is the buffer `encode_rows` writes
// of the same rows, byte for byte: every kind of value with its edges, rows of no values, no
// rows, no columns, and results that outgrow the writer's first room several times over; rows
// taken from a real statement's cursor, and a row whose value cannot be read leaving nothing
// of itself behind.
#include "rows_buffer_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sql.hpp"

namespace quillmere::rows_buffer_writer_test {
namespace {

// The value as SQLite would hand it over: texts and blobs in place.
SqliteValueRef ref_of(const SqliteValue& value) {
  SqliteValueRef ref{.kind = value.kind()};
  if (const auto* integer = value.as_integer()) ref.integer = *integer;
  if (const auto* real = value.as_real()) ref.real = *real;
  if (const auto* text = value.as_text()) ref.bytes = *text;
  if (const auto* blob = value.as_blob()) {
    ref.bytes = std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size());
  }
  return ref;
}

std::vector<std::uint8_t> written(const SqliteRows& rows) {
  RowsBufferWriter writer;
  for (const SqliteRow& row : rows.rows) {
    std::vector<SqliteValueRef> refs;
    for (const SqliteValue& value : row) refs.push_back(ref_of(value));
    writer.append(refs);
  }
  auto finished = std::move(writer).finish(rows.columns);
  EXPECT_TRUE(finished.has_value()) << finished.error().debug_string();
  return finished.value_or(std::vector<std::uint8_t>{});
}

SqliteRows many_rows(int count, std::size_t text_size) {
  SqliteRows rows{{"id", "label", "half", "raw", "nothing"}, {}};
  for (int i = 0; i < count; ++i) {
    rows.rows.push_back({SqliteValue::integer(i),
                         SqliteValue::text(std::string(text_size + i % 7, 'a' + i % 26)),
                         SqliteValue::real(i * 0.5),
                         SqliteValue::blob(SqliteValue::Blob(i % 5, static_cast<std::uint8_t>(i))),
                         SqliteValue::null()});
  }
  return rows;
}

TEST(RowsBufferWriter, WritesTheBufferEncodeRowsWrites) {
  constexpr auto kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    SqliteRows rows;
  };
  const Case cases[] = {
      {"nothing at all", SqliteRows{}},
      {"columns without rows", SqliteRows{{"a", "", "n\xC3\xA4me"}, {}}},
      {"rows without columns", SqliteRows{{}, {{SqliteValue::integer(1)}, {}}}},
      {"integers", SqliteRows{{"i"},
                              {{SqliteValue::integer(0)},
                               {SqliteValue::integer(-1)},
                               {SqliteValue::integer(kLeast)},
                               {SqliteValue::integer(kMost)}}}},
      {"reals", SqliteRows{{"r"},
                           {{SqliteValue::real(0.25)},
                            {SqliteValue::real(-0.0)},
                            {SqliteValue::real(std::numeric_limits<double>::infinity())},
                            {SqliteValue::real(std::numeric_limits<double>::denorm_min())}}}},
      {"texts and blobs, empty and not",
       SqliteRows{{"t", "b"},
                  {{SqliteValue::text(""), SqliteValue::blob({})},
                   {SqliteValue::text("h\xC3\xA9llo"), SqliteValue::blob({0, 0xFF})},
                   {SqliteValue::text(std::string("a\0b", 3)), SqliteValue::null()}}}},
      {"rows of differing widths",
       SqliteRows{{"a", "b"}, {{SqliteValue::null()}, {}, {SqliteValue::integer(3),
                                                           SqliteValue::text("x"),
                                                           SqliteValue::real(1.5)}}}},
      {"one value larger than the first room", SqliteRows{{"big"},
                                                          {{SqliteValue::text(std::string(
                                                              100'000, 'z'))}}}},
      {"many rows outgrowing the room again and again", many_rows(3000, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = encode_rows(c.rows);
    ASSERT_TRUE(expected.has_value()) << expected.error().debug_string();
    EXPECT_EQ(written(c.rows), *expected);
  }
}

// Steps `sql` on a fresh in-memory database, handing each row to `writer` until one is refused;
// the refusal, if any.
Status accept_rows_of(const char* sql, RowsBufferWriter& writer) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &handle), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  Status accepted;
  std::size_t row = 0;
  while (accepted && sqlite3_step(statement) == SQLITE_ROW) {
    const auto width = static_cast<std::size_t>(sqlite3_column_count(statement));
    accepted = writer.accept(row++, SqliteCursorRow(statement, width));
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return accepted;
}

TEST(RowsBufferWriter, TakesRowsFromAStatementAsEncodeRowsWritesThem) {
  const std::vector<std::string> columns{"i", "t", "r", "b", "n"};
  RowsBufferWriter writer;
  const Status accepted = accept_rows_of(
      "SELECT 1, 'one', 1.5, x'00FF', NULL "
      "UNION ALL SELECT -7, '', -0.25, x'', 'hÃ©' "
      "UNION ALL SELECT 9223372036854775807, 'long enough to pass twenty bytes', 0.0, x'01', 2",
      writer);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().debug_string();
  const SqliteRows rows{
      columns,
      {{SqliteValue::integer(1), SqliteValue::text("one"), SqliteValue::real(1.5),
        SqliteValue::blob({0x00, 0xFF}), SqliteValue::null()},
       {SqliteValue::integer(-7), SqliteValue::text(""), SqliteValue::real(-0.25),
        SqliteValue::blob({}), SqliteValue::text("hÃ©")},
       {SqliteValue::integer(std::numeric_limits<std::int64_t>::max()),
        SqliteValue::text("long enough to pass twenty bytes"), SqliteValue::real(0.0),
        SqliteValue::blob({0x01}), SqliteValue::integer(2)}}};
  auto expected = encode_rows(rows);
  ASSERT_TRUE(expected.has_value()) << expected.error().debug_string();
  auto finished = std::move(writer).finish(columns);
  ASSERT_TRUE(finished.has_value()) << finished.error().debug_string();
  EXPECT_EQ(*finished, *expected);
}

// A value that cannot be read fails its row after the values before it were read: the rows
// already taken stay, and nothing of the failed row does.
TEST(RowsBufferWriter, ARowThatCannotBeReadLeavesTheRowsAsTheyWere) {
  const std::vector<std::string> columns{"i", "t", "after"};
  RowsBufferWriter writer;
  const Status accepted = accept_rows_of(
      "SELECT 1, 'kept', 'x' UNION ALL SELECT 2, CAST(x'FF' AS TEXT), 'never read'", writer);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(accepted.error().message(), "SQLite returned invalid UTF-8 text");
  auto expected = encode_rows(SqliteRows{
      columns, {{SqliteValue::integer(1), SqliteValue::text("kept"), SqliteValue::text("x")}}});
  ASSERT_TRUE(expected.has_value()) << expected.error().debug_string();
  auto finished = std::move(writer).finish(columns);
  ASSERT_TRUE(finished.has_value()) << finished.error().debug_string();
  EXPECT_EQ(*finished, *expected);
}

}  // namespace
}  // namespace quillmere::rows_buffer_writer_test
