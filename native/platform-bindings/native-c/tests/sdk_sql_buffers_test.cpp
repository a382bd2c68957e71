/*
 * Checks the byte formats that carry SQL bindings and result rows between the SDK's value types
 * and the engine's. Bindings are compared with byte strings assembled by hand, then random ones go
 * through the SDK encoder and the engine's reader. Rows go the other way: the engine's writer or a
 * handmade buffer feeds both decode_rows and EncodedRows::read, which must agree on contents and
 * error messages. Random input comes from RandomValues with a fixed seed per test, and
 * engine_value and engine_bindings give the expected engine form without using bytes.
 */
#include "application_sdk/integrator/sql_buffers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql.hpp"

namespace quillmere::application_sdk::integrator::sdk_sql_buffers_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Big-endian, most significant byte first: be32(0x01020304) gives 01 02 03 04. The casts keep the
// low eight bits of each shifted value.
Bytes be32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}
// The high half goes first, so be64(7) is seven zero bytes and then 07.
Bytes be64(std::uint64_t value) {
  return concat({be32(value >> 32), be32(static_cast<std::uint32_t>(value))});
}

Bytes encoded(const Bindings& bindings) {
  auto result = bindings.encode();
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return result.value_or(Bytes{});
}

TEST(BindingsEncoding, WritesTheBytesTheFormatPrescribes) {
  // With no entries the buffer is still nine bytes: the four-character magic, S for positional or
  // M for named, and a zero count.
  EXPECT_EQ(encoded(Bindings::positional()), concat({bytes("BRB1S"), be32(0)}));
  EXPECT_EQ(encoded(Bindings::named({})), concat({bytes("BRB1M"), be32(0)}));
  // Named entries go in ascending byte order of their names, whatever order they were given in.
  EXPECT_EQ(encoded(Bindings::named({{":b", SqlValue::integer(1)}, {":a", SqlValue::null()}})),
            concat({bytes("BRB1M"), be32(2), be32(2), bytes(":aN"), be32(2), bytes(":bI"),
                    be64(1)}));

  struct Case {
    SqlValue value;
    Bytes expected;
  };
  // Text and blob lengths are eight bytes wide and count bytes, not characters: "hé" is 3 because
  // é takes two bytes in UTF-8. Integers are two's complement, and a real is its IEEE 754 pattern,
  // 3FF0000000000000 for 1.0.
  const Case cases[] = {
      {SqlValue::null(), bytes("N")},
      {SqlValue::boolean(true), {'O', 0x01}},
      {SqlValue::boolean(false), {'O', 0x00}},
      {SqlValue::integer(-2), concat({bytes("I"), be64(0xFFFFFFFFFFFFFFFEull)})},
      {SqlValue::real(1.0), {'F', 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {SqlValue::text("hé"), concat({bytes("T"), be64(3), bytes("hé")})},
      {SqlValue::blob({}), concat({bytes("B"), be64(0)})},
      {SqlValue::blob({0x00, 0xFF}), concat({bytes("B"), be64(2), {0x00, 0xFF}})},
  };
  for (const Case& test : cases) {
    Bytes out;
    encode_value(out, test.value);
    EXPECT_EQ(out, test.expected);
  }
}

// Between the SDK's values and the engine's, for the round trips.
SqliteValue engine_value(const SqlValue& value) {
  // The cases rely on the order of the variant's alternatives: null, bool, int64, double, string,
  // blob. If that order changed without this switch, std::get would throw for a mismatched
  // alternative.
  switch (value.value.index()) {
    case 0: return SqliteValue::null();
    case 1: return SqliteValue::boolean(std::get<bool>(value.value));
    case 2: return SqliteValue::integer(std::get<std::int64_t>(value.value));
    case 3: return SqliteValue::real(std::get<double>(value.value));
    case 4: return SqliteValue::text(std::get<std::string>(value.value));
    default: return SqliteValue::blob(std::get<SqlValue::Blob>(value.value));
  }
}

SqliteBindings engine_bindings(const Bindings& bindings) {
  if (const auto* named = std::get_if<Bindings::Named>(&bindings.values)) {
    SqliteBindings::Named out;
    for (const auto& [name, value] : *named) out.emplace(name, engine_value(value));
    return SqliteBindings::named(std::move(out));
  }
  SqliteBindings::Positional out;
  for (const SqlValue& value : std::get<Bindings::Positional>(bindings.values)) {
    out.push_back(engine_value(value));
  }
  return SqliteBindings::positional(std::move(out));
}

// The seed fixes the number sequence, so a failing round comes back on a rerun with the same
// standard library. Adding or reordering a draw changes the values that follow.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : random_(seed) {}

  // Gives 0 to bound - 1, since the distribution includes both ends. The bound must be at least 1:
  // with 0 the subtraction would wrap to the largest size_t.
  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }
  std::string text() {
    // Each piece is a whole UTF-8 character of one to four bytes, so any sequence of them is valid
    // UTF-8. At most eleven are joined, giving up to 44 bytes; none gives an empty string.
    static const std::string_view kPieces[] = {"a", "Z", ":", "$", " ", "é", "\xE2\x82\xAC",
                                               "\xF0\x9F\x98\x80", "\n", "'"};
    std::string out;
    for (std::size_t n = below(12); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out;
  }
  SqlValue value() {
    switch (below(6)) {
      case 0: return SqlValue::null();
      case 1: return SqlValue::boolean(below(2) == 1);
      case 2: return SqlValue::integer(static_cast<std::int64_t>(random_()));
      // Any 64-bit pattern may come out, including infinities, subnormals and NaNs, so the round
      // trips must preserve bits and not merely numeric values.
      case 3: return SqlValue::real(std::bit_cast<double>(random_()));
      case 4: return SqlValue::text(text());
      default: {
        SqlValue::Blob blob(below(20));
        for (auto& byte : blob) byte = static_cast<std::uint8_t>(below(256));
        return SqlValue::blob(std::move(blob));
      }
    }
  }

  // Up to 7 values, positional or named.
  Bindings bindings() {
    if (below(2) == 0) {
      Bindings::Positional values;
      for (std::size_t n = below(8); n > 0; --n) values.push_back(value());
      return Bindings::positional(std::move(values));
    }
    Bindings::Named values;
    // A repeated name replaces the earlier value, so the set can hold fewer entries than were
    // drawn. Since C++17 the right side of the assignment runs first, so the value is drawn before
    // its name.
    for (std::size_t n = below(8); n > 0; --n) values[text()] = value();
    return Bindings::named(std::move(values));
  }

 private:
  std::mt19937_64 random_;
};

TEST(BindingsEncoding, RoundTripsThroughTheEngineReader) {
  RandomValues random(48);
  for (int round = 0; round < 300; ++round) {
    const Bindings bindings = random.bindings();
    const Bytes buffer = encoded(bindings);
    const auto decoded = decode_bindings(buffer);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, engine_bindings(bindings));
  }
}

// The library's own calls take the values unencoded: what decoding the encoding would give.
TEST(BindingsEncoding, EngineValuesAreWhatTheEngineReaderMakesOfTheEncoding) {
  RandomValues random(1207);
  for (int round = 0; round < 300; ++round) {
    const Bindings bindings = random.bindings();
    const auto decoded = decode_bindings(encoded(bindings));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
    const auto values = bindings.engine_values();
    ASSERT_TRUE(values.has_value()) << values.error().message;
    EXPECT_EQ(*values, *decoded);
  }
}

TEST(RowsDecoding, RoundTripsFromTheEngineWriter) {
  RandomValues random(2067);
  for (int round = 0; round < 300; ++round) {
    // Inside this namespace the bare name SqliteRows finds the SDK's type, so the engine's has to
    // be qualified. The two are filled side by side with matching contents.
    quillmere::SqliteRows engine_rows;
    SqliteRows expected;
    for (std::size_t n = random.below(5); n > 0; --n) {
      const std::string name = random.text();
      engine_rows.columns.push_back(name);
      expected.columns.push_back(name);
    }
    for (std::size_t r = random.below(6); r > 0; --r) {
      SqliteRow engine_row;
      std::vector<SqlValue> row;
      // Row widths vary on purpose: the decoder takes each row's own count.
      for (std::size_t n = random.below(6); n > 0; --n) {
        SqlValue value = random.value();
        // The engine's copy has to be made before the next line moves the value away.
        engine_row.push_back(engine_value(value));
        row.push_back(std::move(value));
      }
      engine_rows.rows.push_back(std::move(engine_row));
      expected.rows.push_back(std::move(row));
    }
    const auto buffer = encode_rows(engine_rows);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(decode_rows(*buffer), expected);
    // Kept encoded and read in place, the same rows; and the same once more from values.
    const auto kept = EncodedRows::read(*buffer);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->decoded(), expected);
    EXPECT_EQ(EncodedRows::of(expected).decoded(), expected);
  }
}

// Columns "a" and "bc"; one row with every kind of value.
Bytes full_rows() {
  // Laid out as magic, column count, names behind four-byte lengths, row count, then the row's
  // value count and its tagged values. That is 27 bytes before the first tag and 42 of values, 69
  // in all.
  return concat({bytes("BRR2"), be32(2), be32(1), bytes("a"), be32(2), bytes("bc"), be32(1),
                 be32(6), bytes("N"), {'O', 1}, bytes("I"), be64(7), bytes("F"), be64(0),
                 bytes("T"), be64(2), bytes("hi"), bytes("B"), be64(1), {0xFF}});
}

TEST(RowsDecoding, DecodesEveryKindAndRowsNarrowerThanTheColumns) {
  const auto rows = decode_rows(full_rows());
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"a", "bc"}));
  // The row has six values under two columns, so its own count decides its width and the column
  // count does not limit it.
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{
                            {SqlValue::null(), SqlValue::boolean(true), SqlValue::integer(7),
                             SqlValue::real(0.0), SqlValue::text("hi"), SqlValue::blob({0xFF})}}));

  EXPECT_EQ(decode_rows(concat({bytes("BRR2"), be32(0), be32(0)})), SqliteRows{});
  // One value under two columns comes back as one value; the missing one is not filled in with
  // null.
  const auto narrow =
      decode_rows(concat({bytes("BRR2"), be32(2), be32(1), bytes("a"), be32(1), bytes("b"),
                          be32(1), be32(1), bytes("N")}));
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(narrow->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::null()}}));
}

// Each value of `full_rows()` as a view: its kind, its payload, and bytes that point into the
// kept buffer rather than into a copy.
TEST(RowsDecoding, ReadsEveryKindInPlace) {
  const Bytes full = full_rows();
  auto kept = EncodedRows::read(full);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->columns, (std::vector<std::string>{"a", "bc"}));
  const RowValues& rows = kept->rows;
  ASSERT_EQ(rows.size(), 1U);
  ASSERT_EQ(rows.value_count(0), 6U);
  using Kind = SqlValueView::Kind;
  const Kind kinds[] = {Kind::Null, Kind::Boolean, Kind::Integer,
                        Kind::Real, Kind::Text,    Kind::Blob};
  for (std::size_t column = 0; column < 6; ++column) {
    EXPECT_EQ(rows.value(0, column).kind, kinds[column]) << column;
  }
  EXPECT_TRUE(rows.value(0, 1).boolean);
  EXPECT_EQ(rows.value(0, 2).integer, 7);
  // Comparing the bits tells 0.0 from -0.0, which compare equal as doubles.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(rows.value(0, 3).real), 0U);
  const auto text = rows.value(0, 4).bytes;
  EXPECT_EQ(std::string(text.begin(), text.end()), "hi");
  EXPECT_EQ(rows.value(0, 5).bytes.size(), 1U);
  EXPECT_EQ(rows.value(0, 5).bytes[0], 0xFF);
  // The same bytes on every read: the views are the buffer's own.
  EXPECT_EQ(rows.value(0, 4).bytes.data(), text.data());

  // Extremes and bit patterns survive as they were written.
  const std::vector<std::vector<SqlValue>> edges = {
      {SqlValue::integer(std::numeric_limits<std::int64_t>::min()),
       SqlValue::integer(std::numeric_limits<std::int64_t>::max()), SqlValue::real(-0.0),
       SqlValue::real(std::numeric_limits<double>::quiet_NaN()),
       SqlValue::real(-std::numeric_limits<double>::infinity())},
      {SqlValue::text(std::string("a\0b", 3)), SqlValue::text(""), SqlValue::blob({}),
       SqlValue::blob(SqlValue::Blob(100000, 0xA5)), SqlValue::boolean(false)},
      {},
  };
  // The edge rows go straight from values into RowValues. The text with a NUL was built with an
  // explicit length of 3, as a plain literal would stop after the a.
  const RowValues values(edges);
  ASSERT_EQ(values.size(), edges.size());
  for (std::size_t row = 0; row < edges.size(); ++row) {
    // A NaN is unequal to itself as a double, so the first row matches only if SqlValue's
    // comparison does not rest on plain == for reals.
    EXPECT_EQ(values.owned_row(row), edges[row]) << row;
  }
  EXPECT_EQ(values.value(1, 0).bytes.size(), 3U);
  EXPECT_EQ(values.value(1, 1).bytes.size(), 0U);
  EXPECT_EQ(values.value_count(2), 0U);
}

TEST(RowsDecoding, EveryStrictPrefixIsTruncated) {
  const Bytes full = full_rows();
  // A cut between two values is as truncated as one inside a value, because the counts read
  // earlier promise more: after 27 bytes the row still owes six values. The full length is left
  // out, as that buffer is valid.
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    const auto rows = decode_rows(std::span(full).first(length));
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), contract("encoded SQLite rows are truncated"));
    const auto kept = EncodedRows::read(Bytes(full.begin(), full.begin() + length));
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), contract("encoded SQLite rows are truncated"));
  }
}

TEST(RowsDecoding, RefusesMalformedBuffersWithTheirOwnMessage) {
  struct Case {
    const char* name;
    Bytes buffer;
    const char* message;
  };
  // No columns and one row, so a case adds that row's value count and its values.
  const Bytes header = concat({bytes("BRR2"), be32(0), be32(1)});
  // Two columns need at least eight bytes of lengths, and only four follow. The largest text
  // length would wrap past zero if added to a position, so it has to be caught before that. C3
  // opens a two-byte UTF-8 sequence that is not finished, and ED A0 begins a surrogate, which
  // UTF-8 forbids.
  const Case cases[] = {
      {"wrong magic", concat({bytes("BRR1"), be32(0), be32(0)}),
       "encoded SQLite rows have invalid magic"},
      {"a column count larger than its bytes allow", concat({bytes("BRR2"), be32(2), be32(0)}),
       "encoded SQLite rows are truncated"},
      {"a row count larger than its bytes allow",
       concat({bytes("BRR2"), be32(0), be32(2), be32(0)}),
       "encoded SQLite rows are truncated"},
      {"a value count larger than the bytes left", concat({header, be32(2), bytes("N")}),
       "encoded SQLite rows are truncated"},
      {"a text length whose end overflows",
       concat({header, be32(1), bytes("T"), be64(std::numeric_limits<std::uint64_t>::max())}),
       "encoded SQLite rows are truncated"},
      {"a column name that is not UTF-8",
       concat({bytes("BRR2"), be32(1), be32(1), {0xC3}, be32(0)}),
       "encoded SQLite column name is not UTF-8"},
      {"a text that is not UTF-8", concat({header, be32(1), bytes("T"), be64(2), {0xED, 0xA0}}),
       "encoded SQLite text is not UTF-8"},
      {"boolean 2", concat({header, be32(1), {'O', 2}}), "encoded SQLite boolean is invalid"},
      {"tag X", concat({header, be32(1), bytes("X")}), "encoded SQLite row has an unknown type"},
      {"one trailing byte", concat({bytes("BRR2"), be32(0), be32(0), {0}}),
       "encoded SQLite rows have trailing bytes"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto rows = decode_rows(test.buffer);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), contract(test.message));
    const auto kept = EncodedRows::read(test.buffer);
    ASSERT_FALSE(kept.has_value());
    EXPECT_EQ(kept.error(), contract(test.message));
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_sql_buffers_test
