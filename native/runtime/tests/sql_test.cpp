/*
 * Pins down, byte by byte, the encodings of SQLite bindings ("BRB1") and result rows ("BRR2"), and
 * the messages with which broken input is refused. Small helpers build big-endian integers and
 * sample values, so a test can spell out an expected blob by hand and compare it with what the
 * encoder wrote. Other tests send values through encode and decode and back, cut valid blobs at
 * each length, or feed tables of malformed ones. The bindings have several entry points (plain,
 * shared, decode into a used object, validate without building), and these are held to the same
 * bytes and the same refusals. The rest covers value equality, the position kept by the reader,
 * and the appending of row sets.
 */
#include "sql.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere::sql_test {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

// Shifts by 24, 16, 8 and 0, and the cast to char keeps the low eight bits each time, so
// 0x01020304 becomes the bytes 01 02 03 04. The shift must stay signed: it ends the loop by
// reaching -8, which an unsigned counter could not do.
std::string be32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  return out;
}

// Writes the high half first, which makes the whole eight bytes big-endian: be64(2) is seven zero
// bytes and then 02.
std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// The view carries its own length, so zero bytes inside it are copied too. A plain literal
// converted to a view stops at its first zero byte, which is why test data with an embedded \x00
// is written with the s suffix.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string string_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

SqliteValue text(std::string s) { return SqliteValue::text(std::move(s)); }
// Takes a string view so that byte payloads can be written as literals; the bytes are copied into
// a vector and never judged as text.
SqliteValue blob(std::string_view s) { return SqliteValue::blob(bytes_of(s)); }

// One value of every kind, with the payloads that are easy to get wrong.
std::vector<SqliteValue> every_kind_of_value() {
  // The tests compare these with SqliteValue equality, which goes by bit pattern for reals. That
  // is what lets the NaN payloads and -0.0 show a lost bit; with ordinary double comparison a NaN
  // would not even equal itself. Both empty payloads are here because a text or blob of length 0
  // still has to keep its kind.
  return {
      SqliteValue::null(),
      SqliteValue::boolean(false),
      SqliteValue::boolean(true),
      SqliteValue::integer(0),
      SqliteValue::integer(-1),
      SqliteValue::integer(std::numeric_limits<std::int64_t>::min()),
      SqliteValue::integer(std::numeric_limits<std::int64_t>::max()),
      SqliteValue::real(1.5),
      SqliteValue::real(-0.0),
      SqliteValue::real(std::bit_cast<double>(std::uint64_t{0x7FF8000000000123})),  // NaN payload
      SqliteValue::real(std::bit_cast<double>(std::uint64_t{0xFFF0000000000001})),  // signalling NaN
      SqliteValue::real(-std::numeric_limits<double>::infinity()),
      SqliteValue::real(std::numeric_limits<double>::denorm_min()),
      text(""),
      text("h\xC3\xA9llo \xF0\x9F\x98\x80"),
      text("nul\0inside"s),
      blob(""),
      blob("\x00\xFF\x80 bytes"s),
  };
}

// Compares the whole message, so rewording one in the encoder or decoder means changing the tables
// here as well. The detail must be NoDetail: these refusals carry nothing beyond kind and text.
void expect_contract_violation(const QuillmereRuntimeError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(error.message(), message);
  EXPECT_EQ(error.detail(), ErrorDetail(NoDetail{}));
}

// `value` encodes, decodes back to an equal value, and that value (which owns its bytes)
// re-encodes to the same blob.
template <typename T, typename Encode, typename Decode>
void expect_round_trip(const T& value, Encode encode, Decode decode) {
  // A failed ASSERT in this helper returns from the helper alone, so the calling test goes on with
  // its next statement.
  const auto encoded = encode(value);
  ASSERT_TRUE(encoded.has_value());
  const auto decoded = decode(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, value);
  // Comparing bytes as well as values catches a difference that equality might overlook, and shows
  // that a decoded value is fit to be encoded again.
  EXPECT_EQ(encode(*decoded).value(), *encoded);
}

// `decode` refuses every strict prefix of `full` as truncated, with `message`.
template <typename Decode>
void expect_every_prefix_truncated(const Bytes& full, Decode decode, std::string_view message) {
  // Starts at the empty prefix and stops one byte short of the full blob, which is valid. The
  // first wrong answer ends the loop, so a single mistake does not produce one failure for each
  // remaining length.
  for (std::size_t length = 0; length < full.size(); ++length) {
    const auto decoded = decode(std::span(full).first(length));
    ASSERT_FALSE(decoded.has_value()) << "prefix of " << length;
    ASSERT_EQ(decoded.error().message(), message) << "prefix of " << length;
  }
}

// Reals differ from IEEE comparison in both directions: a NaN equals the same NaN, and 0.0 does
// not equal -0.0. Kinds are never converted for a comparison, so integer 1, real 1.0 and boolean
// true are three different values.
TEST(SqliteValue, EqualityIsKindAndPayloadWithRealsByBitPattern) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(SqliteValue::real(nan), SqliteValue::real(nan));
  EXPECT_NE(SqliteValue::real(0.0), SqliteValue::real(-0.0));
  EXPECT_NE(SqliteValue::integer(1), SqliteValue::real(1.0));
  EXPECT_NE(SqliteValue::integer(1), SqliteValue::boolean(true));
  EXPECT_NE(text("a"), blob("a"));
  EXPECT_EQ(SqliteValue(), SqliteValue::null());
}

TEST(SqliteValueEncoding, EachKindIsItsTagThenABigEndianPayload) {
  struct Case {
    SqliteValue value;
    std::string expected;
  };
  // The length of a text or blob counts bytes, not characters: "\xC3\xA9" is one character with
  // length 2. Integers are two's complement, so -2 ends in FE after seven FF bytes, and reals are
  // their IEEE 754 bits, so 1.0 is 3F F0 followed by six zero bytes.
  const Case cases[] = {
      {SqliteValue::null(), "N"},
      {SqliteValue::boolean(false), "O\x00"s},
      {SqliteValue::boolean(true), "O\x01"s},
      {SqliteValue::integer(1), "I" + be64(1)},
      {SqliteValue::integer(-2), "I\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE"s},
      {SqliteValue::real(1.0), "F\x3F\xF0\x00\x00\x00\x00\x00\x00"s},
      {SqliteValue::real(-0.0), "F\x80\x00\x00\x00\x00\x00\x00\x00"s},
      {text("\xC3\xA9"), "T" + be64(2) + "\xC3\xA9"},
      {blob(""), "B" + be64(0)},
      {blob("\x00\x01"s), "B" + be64(2) + "\x00\x01"s},
  };
  for (const Case& c : cases) {
    // Starts with a byte already in the buffer to show that encode_value appends and leaves
    // earlier content alone; building a blob value by value depends on that.
    Bytes out = {'x'};
    encode_value(out, c.value);
    EXPECT_EQ(string_of(out), "x" + c.expected) << c.expected;
  }
}

// The nine bytes are four of magic, one of kind (S for positional, M for named) and four of count.
// The kind byte is what keeps empty named bindings apart from empty positional ones after
// decoding.
TEST(BindingsFormat, EmptyBindingsAreNineBytesAndDecodeBack) {
  const auto positional = encode_bindings(SqliteBindings::positional());
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(string_of(*positional), "BRB1S"s + be32(0));
  const auto named = encode_bindings(SqliteBindings::named({}));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(string_of(*named), "BRB1M"s + be32(0));

  const auto back = decode_bindings(*positional);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, SqliteBindings::positional());
  const auto named_back = decode_bindings(*named);
  ASSERT_TRUE(named_back.has_value());
  EXPECT_TRUE(named_back->is_named());
  EXPECT_EQ(named_back->size(), 0u);
}

TEST(BindingsFormat, EveryValueKindSurvivesARoundTrip) {
  expect_round_trip(SqliteBindings::positional(every_kind_of_value()), encode_bindings,
                    decode_bindings);

  SqliteBindings::Named named;
  int i = 0;
  // The running number makes each name unique, so no value is lost to a name already taken. Moving
  // out of the loop variable is fine, because the vector is a temporary that lives until the loop
  // ends.
  for (SqliteValue& value : every_kind_of_value()) named.emplace(":p" + std::to_string(i++), std::move(value));
  expect_round_trip(SqliteBindings::named(std::move(named)), encode_bindings, decode_bindings);
}

TEST(BindingsFormat, NamedEntriesAreWrittenInRawByteOrderOfTheirNames) {
  // ':' < 'Z' < 'a' < 'b' < 0xC3 (the lead byte of "é", which sorts after ASCII as unsigned).
  SqliteBindings::Named named;
  // Inserted in the reverse of the expected order, with the integers numbered by expected
  // position, so output in insertion order would read 5, 4, 3, 2, 1 and fail.
  named.emplace("\xC3\xA9", SqliteValue::integer(5));
  named.emplace("b", SqliteValue::integer(4));
  named.emplace("a", SqliteValue::integer(3));
  named.emplace("Z", SqliteValue::integer(2));
  named.emplace(":a", SqliteValue::integer(1));  // distinct from "a": prefixes are binding's business
  const auto encoded = encode_bindings(SqliteBindings::named(std::move(named)));
  ASSERT_TRUE(encoded.has_value());
  const std::string expected = "BRB1M"s + be32(5) +                                  //
                               be32(2) + ":a" + "I" + be64(1) +                      //
                               be32(1) + "Z" + "I" + be64(2) +                       //
                               be32(1) + "a" + "I" + be64(3) +                       //
                               be32(1) + "b" + "I" + be64(4) +                       //
                               be32(2) + "\xC3\xA9" + "I" + be64(5);
  EXPECT_EQ(string_of(*encoded), expected);
}

// Sorting is a habit of the encoder, not a demand of the decoder. Input with ":b" before ":a" is
// accepted, and encoding the result again gives the sorted form, so equal bindings end up as equal
// bytes.
TEST(BindingsFormat, NamedEntriesMayArriveInAnyOrder) {
  const std::string unordered = "BRB1M"s + be32(2) + be32(2) + ":b" + "I" + be64(1) + be32(2) + ":a" + "N";
  const auto decoded = decode_bindings(bytes_of(unordered));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const std::string sorted = "BRB1M"s + be32(2) + be32(2) + ":a" + "N" + be32(2) + ":b" + "I" + be64(1);
  EXPECT_EQ(string_of(encode_bindings(*decoded).value()), sorted);
}

TEST(BindingsFormat, MalformedBlobsAreRefusedWithTheirOwnMessage) {
  const std::string truncated = "encoded SQLite bindings are truncated";
  struct Case {
    const char* what;
    std::string blob;
    std::string message;
  };
  // The rows also fix which fault wins when several are possible. A bad kind with only two count
  // bytes is truncated; with a full count it is an invalid kind. Lengths split in two: a value's
  // data starts at offset 18 here (9 header, 1 tag, 8 length), and 18 + 2^63 still fits in 64
  // bits, so that is truncated, while 18 + (2^64 - 4) would wrap round to 14 and is too large. The
  // "\xC3" text has all the bytes its length promises, so it is a UTF-8 fault and not a
  // truncation.
  const Case cases[] = {
      {"empty", "", truncated},
      {"short magic", "BRB", truncated},
      {"magic only", "BRB1", truncated},
      {"wrong magic", "BRR1S"s + be32(0), "encoded SQLite bindings have invalid magic"},
      {"bad kind with short count", "BRB1X\x00\x00"s, truncated},
      {"bad kind", "BRB1X"s + be32(0), "encoded SQLite bindings have invalid kind"},
      {"positional count beyond bytes", "BRB1S"s + be32(2) + "N", truncated},
      {"huge positional count", "BRB1S"s + be32(0xFFFFFFFF) + "NNNN", truncated},
      {"named count beyond bytes", "BRB1M"s + be32(2) + be32(1) + "aN" + "NNN", truncated},
      {"huge named count", "BRB1M"s + be32(0xFFFFFFFF) + be32(1) + "aN", truncated},
      {"trailing byte", "BRB1S"s + be32(1) + "N" + "N", "encoded SQLite bindings have trailing bytes"},
      {"boolean 2", "BRB1S"s + be32(1) + "O\x02", "encoded SQLite boolean is invalid"},
      {"boolean cut", "BRB1S"s + be32(1) + "O", truncated},
      {"unknown tag", "BRB1S"s + be32(1) + "X", "encoded SQLite binding has an unknown type"},
      {"lower-case tag", "BRB1S"s + be32(1) + "n", "encoded SQLite binding has an unknown type"},
      {"integer cut", "BRB1S"s + be32(1) + "I\x00\x00\x00"s, truncated},
      {"text length past end", "BRB1S"s + be32(1) + "T" + be64(4) + "abc", truncated},
      {"text length near 2^63", "BRB1S"s + be32(1) + "T" + be64(std::uint64_t{1} << 63) + "abc", truncated},
      {"text length overflows", "BRB1S"s + be32(1) + "T" + be64(~std::uint64_t{0}) + "abc",
       "encoded SQLite bindings are too large"},
      {"blob length overflows", "BRB1S"s + be32(1) + "B" + be64(~std::uint64_t{0} - 3),
       "encoded SQLite bindings are too large"},
      {"text not UTF-8", "BRB1S"s + be32(1) + "T" + be64(1) + "\xFF", "encoded SQLite text is not UTF-8"},
      {"text surrogate", "BRB1S"s + be32(1) + "T" + be64(3) + "\xED\xA0\x80", "encoded SQLite text is not UTF-8"},
      {"text overlong", "BRB1S"s + be32(1) + "T" + be64(2) + "\xC0\x80", "encoded SQLite text is not UTF-8"},
      {"text cut sequence", "BRB1S"s + be32(1) + "T" + be64(1) + "\xC3", "encoded SQLite text is not UTF-8"},
      {"key not UTF-8", "BRB1M"s + be32(1) + be32(1) + "\x80" + "N", "encoded SQLite binding key is not UTF-8"},
      {"key length past end", "BRB1M"s + be32(1) + be32(9) + "abN", truncated},
      {"duplicate key", "BRB1M"s + be32(2) + be32(1) + "a" + "N" + be32(1) + "a" + "I" + be64(1),
       "encoded SQLite binding key is duplicated"},
      // The value of the second entry is read before the duplicate is noticed.
      {"duplicate key with bad value", "BRB1M"s + be32(2) + be32(1) + "a" + "N" + be32(1) + "a" + "O\x07",
       "encoded SQLite boolean is invalid"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported inside the shared helper too, whose own line would
    // not tell which row was at fault. A failed ASSERT in this loop ends the whole test, leaving
    // later rows untried.
    SCOPED_TRACE(c.what);
    const auto decoded = decode_bindings(bytes_of(c.blob));
    ASSERT_FALSE(decoded.has_value());
    expect_contract_violation(decoded.error(), c.message);
    // Judging the bytes without building them refuses alike.
    const Status checked = validate_bindings(bytes_of(c.blob));
    ASSERT_FALSE(checked.has_value());
    expect_contract_violation(checked.error(), c.message);
  }
}

// One bindings value decoded into again and again keeps nothing of what it held: each decode
// equals a fresh one, whatever came before (longer, named, positional, texts and blobs).
TEST(BindingsFormat, DecodingIntoUsedBindingsKeepsNothingOfThem) {
  SqliteBindings::Named named;
  named.emplace(":text", text("a text long enough to live outside the string"));
  named.emplace(":n", SqliteValue::integer(-7));
  SqliteBindings::Named other_named;
  other_named.emplace(":blob", blob("\x01\x02"s));
  // The order is the point, since each entry is decoded over the one before it. The neighbours
  // change shape between named and positional and shrink and grow; in the last three, slot 2 goes
  // from text to blob, slot 3 from integer to text and slot 4 from text to real, and then five
  // values shrink to two.
  const std::vector<SqliteBindings> sequence = {
      SqliteBindings::positional(every_kind_of_value()),
      SqliteBindings::positional({text("short")}),
      SqliteBindings::named(named),
      SqliteBindings::positional(),
      SqliteBindings::named(other_named),
      SqliteBindings::positional({SqliteValue::null(), blob("")}),
      SqliteBindings::positional(every_kind_of_value()),
      // Each value overwritten in place: a text or blob over a longer one of its kind, over the
      // other kind and over a scalar, and a scalar over a text.
      SqliteBindings::positional({text("a long text that lives outside the string, written first"),
                                  blob("a long blob that lives outside the vector"s), text("t"),
                                  SqliteValue::integer(3), text("text over an integer, long")}),
      SqliteBindings::positional({text("shorter"), blob("b"s), blob("blob over a text"s),
                                  text("text over an integer"), SqliteValue::real(2.5)}),
      SqliteBindings::positional({blob(""), text("")}),
  };
  // Must stay outside the loop: a fresh object for each step would leave nothing old to overwrite,
  // and the test would pass without checking reuse.
  SqliteBindings reused;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes encoded = encode_bindings(sequence[i]).value();
    EXPECT_TRUE(validate_bindings(encoded).has_value());
    ASSERT_TRUE(decode_bindings_into(encoded, reused).has_value());
    EXPECT_EQ(reused, sequence[i]);
    EXPECT_EQ(reused, decode_bindings(encoded).value());
  }
}

// A decode refused partway leaves some of its own values and none of the values decoded before.
TEST(BindingsFormat, ARefusedDecodeIntoUsedBindingsKeepsNoneOfTheirValues) {
  const SqliteBindings earlier = SqliteBindings::positional(
      {text("an earlier text long enough to live outside the string"), blob("earlier"s),
       SqliteValue::integer(9), text("earlier again")});
  // Its one text, "new", and its integers 1 to 3 differ from all the earlier values, so any match
  // found later can only be a leftover.
  const Bytes good_prefix =
      encode_bindings(SqliteBindings::positional({text("new"), SqliteValue::integer(1),
                                                  SqliteValue::integer(2),
                                                  SqliteValue::integer(3)}))
          .value();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // The count says four values; the bytes stop after the first or hold an unknown tag there.
  Bytes truncated = good_prefix;
  // An integer takes 9 bytes, one of tag and eight of payload, so this drops the last three
  // values. Of 48 bytes 21 stay: the 9-byte header, whose count still says four, and the 12 bytes
  // of the text "new".
  truncated.resize(truncated.size() - 3 * 9);
  Bytes unknown_tag = truncated;
  unknown_tag.push_back(0xEE);
  const Case cases[] = {{"truncated after one value", truncated},
                        {"an unknown tag after one value", unknown_tag}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SqliteBindings reused;
    ASSERT_TRUE(decode_bindings_into(encode_bindings(earlier).value(), reused).has_value());
    ASSERT_FALSE(decode_bindings_into(c.bytes, reused).has_value());
    // Checked before the loops because std::get throws if the variant holds the named alternative.
    ASSERT_FALSE(reused.is_named());
    for (const SqliteValue& value : std::get<SqliteBindings::Positional>(reused.values)) {
      for (const SqliteValue& old : std::get<SqliteBindings::Positional>(earlier.values)) {
        EXPECT_NE(value, old);
      }
    }
    // An upper limit and not an exact count: only one whole value is present in the bytes, and a
    // decode that refuses before storing it is allowed as well.
    EXPECT_LE(reused.size(), 1u);
  }
}

// The encoder never writes what the decoder refuses: texts and names must be UTF-8.
TEST(BindingsFormat, TextThatIsNotUtf8IsRefusedBeforeEncoding) {
  const auto named_one = [](std::string key, SqliteValue value) {
    SqliteBindings::Named named;
    named.emplace(std::move(key), std::move(value));
    return SqliteBindings::named(std::move(named));
  };
  struct Case {
    const char* what;
    SqliteBindings bindings;
    std::string message;
  };
  // The encoder's messages lack the word "encoded" that the decoder's carry, so the two sides can
  // be told apart. The first row puts a good text before the bad one, so checking only the first
  // value would not be enough.
  const Case cases[] = {
      {"positional text", SqliteBindings::positional({text("ok"), text("caf\xE9")}),
       "SQLite binding text is not UTF-8"},
      {"surrogate", SqliteBindings::positional({text("\xED\xA0\x80")}),
       "SQLite binding text is not UTF-8"},
      {"named value", named_one(":k", text("\xC0\x80")), "SQLite binding text is not UTF-8"},
      {"named key", named_one(":\xFF", SqliteValue::integer(1)),
       "named SQLite binding key is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto encoded = encode_bindings(c.bindings);
    ASSERT_FALSE(encoded.has_value());
    expect_contract_violation(encoded.error(), c.message);
    // The shared encoder is a second way to the same bytes and must refuse the same bindings with
    // the same message.
    const auto shared = encode_shared_bindings(c.bindings);
    ASSERT_FALSE(shared.has_value());
    expect_contract_violation(shared.error(), c.message);
  }
  // Bytes that are not text stay bytes.
  EXPECT_TRUE(encode_bindings(SqliteBindings::positional({blob("\xFF\xFE"s)})).has_value());
  EXPECT_TRUE(
      encode_shared_bindings(SqliteBindings::positional({blob("\xFF\xFE"s)})).has_value());
}

// A recipe entry keeps its bindings in a block of their own: the same bytes as the plain
// encoding, every one of them, whatever the shape.
TEST(BindingsFormat, SharedEncodingHoldsExactlyThePlainEncoding) {
  SqliteBindings::Named every_kind_named;
  int i = 0;
  for (SqliteValue& value : every_kind_of_value()) {
    every_kind_named.emplace(":p" + std::to_string(i++), std::move(value));
  }
  SqliteBindings::Named long_names;
  // These sizes need more than the lowest byte of their length fields: 300 is 01 2C and 5000 is 13
  // 88. A length written or measured in a single byte would pass with the short names and values
  // of the other cases, but not here.
  long_names.emplace(std::string(300, 'k'), text(std::string(5000, 'v')));
  long_names.emplace(":", blob(""));
  const std::pair<const char*, SqliteBindings> cases[] = {
      {"no positional values", SqliteBindings::positional()},
      {"no named values", SqliteBindings::named({})},
      {"every kind, positional", SqliteBindings::positional(every_kind_of_value())},
      {"every kind, named", SqliteBindings::named(std::move(every_kind_named))},
      {"long names and values", SqliteBindings::named(std::move(long_names))},
  };
  for (const auto& [what, bindings] : cases) {
    SCOPED_TRACE(what);
    const Bytes plain = encode_bindings(bindings).value();
    const SharedBytes shared = encode_shared_bindings(bindings).value();
    EXPECT_EQ(shared.to_vector(), plain);
  }
}

// The "BRB1" bytes of `bindings` as they stand, texts and keys unjudged: what a writer that does
// not check them would hand the decoder.
Bytes unjudged_bytes(const SqliteBindings& bindings) {
  // Builds the blob by hand because encode_bindings refuses invalid UTF-8 and so could never
  // supply the bad input. It follows the container's own order, so the decoder meets the entries
  // in the order in which a walk over the values does.
  const auto* named = std::get_if<SqliteBindings::Named>(&bindings.values);
  std::string header = (named != nullptr ? "BRB1M"s : "BRB1S"s) +
                       be32(static_cast<std::uint32_t>(bindings.size()));
  Bytes out = bytes_of(header);
  if (named == nullptr) {
    for (const SqliteValue& value : std::get<SqliteBindings::Positional>(bindings.values)) {
      encode_value(out, value);
    }
    return out;
  }
  for (const auto& [key, value] : *named) {
    const std::string length = be32(static_cast<std::uint32_t>(key.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), key.begin(), key.end());
    encode_value(out, value);
  }
  return out;
}

// Bindings handed over as values are judged as the decoder judges their bytes: the same
// refusal, or none, whatever the kind of fault and wherever it stands.
TEST(BindingsFormat, BuiltBindingsAreJudgedAsTheirDecodingJudgesThem) {
  const auto named = [](std::vector<std::pair<std::string, SqliteValue>> entries) {
    return SqliteBindings::named(SqliteBindings::Named(entries.begin(), entries.end()));
  };
  struct Case {
    const char* what;
    SqliteBindings bindings;
  };
  // Several rows hold more than one thing to judge, so both sides must settle on the same fault
  // first. With {":\xFF", text("\xFF")} the key and its value are both bad; with ":a" before
  // ":\xFF" the bad value belongs to an earlier entry than the bad key.
  const Case cases[] = {
      {"no values", SqliteBindings::positional()},
      {"no names", named({})},
      {"every kind", SqliteBindings::positional(every_kind_of_value())},
      {"named kinds", named({{":a", text("h\xC3\xA9")}, {"$b", blob("\xFF"s)}, {"", text("")}})},
      {"a text after good values", SqliteBindings::positional({text("ok"), text("caf\xE9")})},
      {"a surrogate", SqliteBindings::positional({text("\xED\xA0\x80")})},
      {"a cut sequence last", SqliteBindings::positional({blob("\xFF"s), text("\xC3")})},
      {"a named value", named({{":k", text("\xC0\x80")}})},
      {"a key", named({{":\xFF", SqliteValue::integer(1)}})},
      {"a key before its own bad value", named({{":\xFF", text("\xFF")}})},
      {"a value before a later bad key", named({{":a", text("\xFF")}, {":\xFF", text("ok")}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode_bindings(unjudged_bytes(c.bindings));
    const Status judged = validate_binding_values(c.bindings);
    // Has to hold before anything else is compared: past this point either both succeeded, and
    // there is no error to read, or both were refused.
    ASSERT_EQ(judged.has_value(), decoded.has_value());
    if (decoded) {
      EXPECT_EQ(*decoded, c.bindings);
      continue;
    }
    EXPECT_EQ(judged.error().kind(), decoded.error().kind());
    EXPECT_EQ(judged.error().message(), decoded.error().message());
  }
}

TEST(BindingsFormat, EveryStrictPrefixOfAValidBlobIsTruncated) {
  SqliteBindings::Named named;
  named.emplace(":text", text("abc\xC3\xA9"));
  named.emplace(":blob", blob("\x01\x02"s));
  named.emplace(":flag", SqliteValue::boolean(true));
  named.emplace(":n", SqliteValue::integer(-7));
  for (const SqliteBindings& bindings :
       {SqliteBindings::positional(every_kind_of_value()), SqliteBindings::named(named)}) {
    // ":text" sorts last among the names, so the longest prefix ends between C3 and A9 with four
    // of the text's five bytes there. It must still count as truncated, which means the length has
    // to be checked before the UTF-8.
    expect_every_prefix_truncated(encode_bindings(bindings).value(), decode_bindings,
                                  "encoded SQLite bindings are truncated");
  }
}

TEST(BindingReader, FailedReadsLeaveThePositionWhereItWas) {
  // Twelve bytes in all: the tag, an eight-byte length claiming 10, and only three bytes of data.
  // Reading a whole value therefore gets past tag and length before it fails, and the position
  // must still return to 0.
  const Bytes blob = bytes_of("T"s + be64(10) + "abc");
  BindingReader reader(blob, 0);
  ASSERT_FALSE(reader.value().has_value());
  EXPECT_EQ(reader.position(), 0u);
  ASSERT_FALSE(reader.take(20).has_value());
  EXPECT_EQ(reader.position(), 0u);
  // The same bytes can be read piece by piece after the failures: the tag ends at 1, the length at
  // 9 and the data at 12, which leaves nothing.
  const auto tag = reader.byte();
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(*tag, 'T');
  const auto length = reader.u64();
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 10u);
  const auto rest = reader.take(3);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(std::string(rest->begin(), rest->end()), "abc");
  EXPECT_EQ(reader.remaining(), 0u);
}

// Four bytes of magic, a column count and a row count. Unlike bindings, rows have no kind byte.
TEST(RowsFormat, EmptyRowsAreTwelveBytes) {
  const auto encoded = encode_rows(SqliteRows{});
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(string_of(*encoded), "BRR2"s + be32(0) + be32(0));
  const auto decoded = decode_rows(*encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, SqliteRows{});
}

// Since each row carries its own count, the second row can hold one value under two columns. Names
// are measured in bytes: "n\xC3\xA4me" is four characters but has length 5.
TEST(RowsFormat, LayoutIsColumnsThenRowsEachWithItsOwnCount) {
  SqliteRows rows;
  rows.columns = {"id", "n\xC3\xA4me"};
  rows.rows = {{SqliteValue::integer(1), text("x")}, {SqliteValue::null()}};
  const auto encoded = encode_rows(rows);
  ASSERT_TRUE(encoded.has_value());
  const std::string expected = "BRR2"s + be32(2) + be32(2) + "id" + be32(5) + "n\xC3\xA4me" + be32(2) +  //
                               be32(2) + "I" + be64(1) + "T" + be64(1) + "x" +                          //
                               be32(1) + "N";
  EXPECT_EQ(string_of(*encoded), expected);
}

TEST(RowsFormat, EveryValueKindSurvivesARoundTrip) {
  SqliteRows rows;
  rows.columns = {"a", "", "\xE2\x82\xAC"};
  // This row holds 18 values under three columns, so a row may also be wider than the column list.
  rows.rows.push_back(every_kind_of_value());
  rows.rows.push_back({});                          // a row may hold fewer values than columns
  rows.rows.push_back({SqliteValue::boolean(true)});
  expect_round_trip(rows, encode_rows, decode_rows);
}

TEST(RowsFormat, MalformedBlobsAreRefusedWithTheirOwnMessage) {
  const std::string truncated = "encoded SQLite rows are truncated";
  // Magic and a column count of zero, eight bytes in all. Rows that test something after the
  // columns start from here and go on with the row count.
  const std::string no_columns = "BRR2"s + be32(0);
  struct Case {
    const char* what;
    std::string blob;
    std::string message;
  };
  // Truncation, trailing bytes and unknown tags are worded for rows, while the boolean and text
  // messages are the same as for bindings. One outcome differs: a text length of 2^64 - 1 is plain
  // truncation here, where the bindings decoder calls it too large.
  const Case cases[] = {
      {"empty", "", truncated},
      {"magic only", "BRR2", truncated},
      {"wrong magic", "BRB1"s + be32(0) + be32(0), "encoded SQLite rows have invalid magic"},
      {"trailing byte", no_columns + be32(0) + "N", "encoded SQLite rows have trailing bytes"},
      {"column count beyond bytes", "BRR2"s + be32(2) + be32(0), truncated},
      {"huge column count", "BRR2"s + be32(0xFFFFFFFF) + be32(0) + be32(0), truncated},
      {"column name past end", "BRR2"s + be32(1) + be32(9) + "ab" + be32(0), truncated},
      {"column name not UTF-8", "BRR2"s + be32(1) + be32(1) + "\xFE" + be32(0),
       "encoded SQLite column name is not UTF-8"},
      {"row count missing", no_columns, truncated},
      {"huge row count", no_columns + be32(0xFFFFFFFF) + be32(0), truncated},
      {"value count beyond bytes", no_columns + be32(1) + be32(3) + "NN", truncated},
      {"boolean 2", no_columns + be32(1) + be32(1) + "O\x02", "encoded SQLite boolean is invalid"},
      {"unknown tag", no_columns + be32(1) + be32(1) + "X", "encoded SQLite row has an unknown type"},
      {"real cut", no_columns + be32(1) + be32(1) + "F\x00\x00"s, truncated},
      {"text not UTF-8", no_columns + be32(1) + be32(1) + "T" + be64(2) + "\xC3\x28",
       "encoded SQLite text is not UTF-8"},
      {"text length overflows", no_columns + be32(1) + be32(1) + "T" + be64(~std::uint64_t{0}) + "ab", truncated},
      {"blob length past end", no_columns + be32(1) + be32(1) + "B" + be64(5) + "ab", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decode_rows(bytes_of(c.blob));
    ASSERT_FALSE(decoded.has_value());
    expect_contract_violation(decoded.error(), c.message);
  }
}

// Each count comes before the items it covers, so even a cut exactly between two values or two
// rows is noticed and reported as truncated.
TEST(RowsFormat, EveryStrictPrefixOfAValidBlobIsTruncated) {
  SqliteRows rows;
  rows.columns = {"a", "b"};
  rows.rows = {every_kind_of_value(), {text("z"), SqliteValue::boolean(false)}};
  expect_every_prefix_truncated(encode_rows(rows).value(), decode_rows,
                                "encoded SQLite rows are truncated");
}

TEST(SqliteRows, AppendKeepsOrReplacesColumnNamesAndAddsRowsInOrder) {
  SqliteRows combined;
  combined.columns = {"a"};
  combined.rows = {{SqliteValue::integer(1)}};

  SqliteRows nameless;
  nameless.rows = {{SqliteValue::integer(2)}, {SqliteValue::integer(3)}};
  // An empty column list on the appended side means that it has no names to offer, so the existing
  // ones stay.
  combined.append(std::move(nameless));
  EXPECT_EQ(combined.columns, std::vector<std::string>{"a"});

  SqliteRows named;
  named.columns = {"b", "c"};
  named.rows = {{SqliteValue::integer(4)}};
  // A non-empty list replaces the old names outright instead of being merged with them. The widths
  // are not compared: the rows keep one value each under what are now two columns.
  combined.append(std::move(named));
  EXPECT_EQ(combined.columns, (std::vector<std::string>{"b", "c"}));

  const std::vector<SqliteRow> expected = {
      {SqliteValue::integer(1)}, {SqliteValue::integer(2)}, {SqliteValue::integer(3)}, {SqliteValue::integer(4)}};
  // Comes last because into_rows is called on an rvalue, after which combined should no longer be
  // relied on.
  EXPECT_EQ(std::move(combined).into_rows(), expected);
}

}  // namespace
}  // namespace quillmere::sql_test
