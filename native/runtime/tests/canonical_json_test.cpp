/*
 * Checks the canonical JSON writer, the reader and their value types against literal texts and
 * against each other. Tables drive most tests: a value is written and its bytes compared, or a
 * text is read and its value or error compared. A value has one canonical spelling, so writing and
 * reading must undo each other. The random tests draw documents from a fixed seed, alter their
 * bytes and compare the decoder with the slower `decode_by_rewriting`, or the skipping reader with
 * the full one; the errors must match as well as the values.
 */
#include "canonical_json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quillmere::canonical_json_test {
namespace {

// Built from a range and not from a C string, so zero bytes stay in the text.
std::string as_text(const wire::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

WireValue text(std::string value) { return WireValue(std::move(value)); }
// The parameter type turns a plain literal such as `1` into a 64-bit integer before a `WireValue`
// constructor is chosen.
WireValue integer(std::int64_t value) { return WireValue(value); }
WireValue array(std::vector<WireValue> items) { return WireValue(std::move(items)); }
// Entries may be listed in any order, since `WireObject` sorts them by key.
WireValue object(std::initializer_list<WireEntry> entries) { return WireValue(WireObject(entries)); }

// The reading algorithm taken literally: parse, demand the end of input, write the value again
// and compare. The decoder skips the rewrite, so it must agree with this on every input.
WireResult<WireValue> decode_by_rewriting(std::string_view input) {
  JsonParser parser(input);
  auto value = parser.parse_value(0);
  if (!value) return value;
  // `parse_value` stops after one value, so leftover input needs its own check: `1 ` parses as 1
  // and leaves one byte. The check comes before the comparison below because the errors are
  // matched too: `-0 ` counts as trailing input, although `-0` is not canonical either.
  if (parser.position() != input.size()) {
    return std::unexpected(WireError::invalid_json("trailing input"));
  }
  // Any other spelling shows up as a difference: `{"b":1,"a":2}` is written back as
  // `{"a":2,"b":1}`.
  if (as_text(canonical_json(*value)) != input) {
    return std::unexpected(WireError::non_canonical_json());
  }
  return value;
}

// Keys are ordered by unsigned byte: `B` (0x42), `a` (0x61), `b` (0x62), then the key that starts
// with 0xc3. Compared as signed characters, that last one would come first.
TEST(CanonicalJsonWriter, WritesEachVariantWithoutWhitespace) {
  struct Case {
    const char* name;
    WireValue value;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"null", WireValue(), "null"},
      {"zero", integer(0), "0"},
      {"negative", integer(-42), "-42"},
      {"max", integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {"min", integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"empty text", text(""), "\"\""},
      {"empty array", array({}), "[]"},
      {"empty object", WireValue(WireObject{}), "{}"},
      {"keys sorted", object({{"x", array({integer(1), integer(-2)})}, {"a", WireValue()}}),
       R"({"a":null,"x":[1,-2]})"},
      {"nested", array({object({{"k", array({})}}), text("v"), WireValue()}),
       R"([{"k":[]},"v",null])"},
      {"keys by bytes", object({{"b", integer(1)}, {"B", integer(2)}, {"\xc3\xa9", integer(3)},
                                {"a", integer(4)}}),
       "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_text(canonical_json(c.value)), c.expected);
    // Reads the literal text and not the writer's output, so the two directions are checked
    // independently.
    const auto decoded = decode_canonical_json(c.expected);
    // An `ASSERT`, because the next line dereferences the result and needs a value in it.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, c.value);
  }
}

TEST(CanonicalJsonWriter, StringEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Inputs with a zero byte are built with an explicit length, since a conversion from a literal
  // stops at the first zero. The row with the SQL text needs the raw string delimiter `j`, because
  // its content holds `)"`, which would end a plain raw string.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x0b\x1f\x01", R"("\u000b\u001f\u0001")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xf0\x9f\x99\x82\""},
      // Longer than a word: escapes in the first word, on a word boundary, deep in a long plain
      // run, next to each other and among bytes above 0x7f, and plain runs between them.
      {"INSERT INTO items(value, label) VALUES (?, ?)",
       R"j("INSERT INTO items(value, label) VALUES (?, ?)")j"},
      {"0123456\n89abcdef\t", R"("0123456\n89abcdef\t")"},
      {"a long plain run before a quote \" and a backslash \\ then plain text again",
       R"("a long plain run before a quote \" and a backslash \\ then plain text again")"},
      {std::string(40, 'x') + "\x01", "\"" + std::string(40, 'x') + R"(\u0001")"},
      {"\x1f\"\\\n" + std::string(9, 'y') + std::string("\r\0", 2) + std::string(7, 'z'),
       R"("\u001f\"\\\n)" + std::string(9, 'y') + R"(\r\u0000)" + std::string(7, 'z') + "\""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"\xf0\x9f\x99\x82\xf0\x9f\x99\x82\\\xe2\x82\xac",
       "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\\"\xf0\x9f\x99\x82\xf0\x9f\x99\x82\\\\\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    wire::Bytes out{'>'};
    write_json_string(c.input, out);
    EXPECT_EQ(as_text(out), ">" + std::string(c.expected));  // appends, never replaces
    const auto decoded = decode_canonical_json(c.expected);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, text(c.input));
  }
}

// An object written key by key reads exactly as the same object written whole, whatever its
// keys: short and long (past the writer's short-key copy), empty, and ones needing escapes.
TEST(CanonicalJsonWriter, AnObjectWrittenKeyByKeyEqualsTheWholeObject) {
  // The 28 `m` and the 27 `l` with a quote are equally long, so one length is tried with and
  // without an escape.
  const std::vector<std::vector<std::string>> key_sets = {
      {"a"},
      {"", "outcome", "params", "sql"},
      {std::string(28, 'm'), std::string(29, 'n'), std::string(27, 'l') + "\"", "z"},
      {std::string(200, 'k'), "b"},
      {"quote\"d", "back\\slash", std::string("nul\0", 4), "tab\tbed"},
      {"caf\xc3\xa9", "\x7f", "\x1f control"},
  };
  for (const std::vector<std::string>& keys : key_sets) {
    SCOPED_TRACE(keys.front());
    std::vector<std::string> sorted = keys;
    // `WireObject` sorts by itself, but the key-by-key writer is given its keys in final order.
    // `std::string` compares as unsigned bytes, which is the canonical order.
    std::sort(sorted.begin(), sorted.end());
    WireObject whole;
    wire::Bytes by_key{'>'};
    CanonicalObjectWriter writer(by_key);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // The index serves as the value, so a value written under the wrong key would show.
      whole.insert(sorted[i], integer(static_cast<std::int64_t>(i)));
      writer.integer(sorted[i], static_cast<std::int64_t>(i));
    }
    // The bytes are compared only after `finish`, which completes the object.
    writer.finish();
    EXPECT_EQ(as_text(by_key), ">" + as_text(canonical_json(WireValue(std::move(whole)))));
  }
}

TEST(CanonicalJsonReader, RefusesWithTheFirstFault) {
  struct Case {
    std::string input;
    std::string_view reason;  // empty: not canonical
  };
  // The reason depends on where reading stops. `007` reads `0` and leaves `07`, which is trailing
  // input at the top level but a bad separator in `[007]`. `99999999999999999999.5` is named a
  // float although its integer part is out of range too, so the fraction is noticed before the
  // range is judged.
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {" 1", "unexpected value"},
      {"1\n", "trailing input"},
      {"1 ", "trailing input"},
      {"007", "trailing input"},
      {"[007]", "invalid array separator"},
      {"nul", "unexpected token"},
      {"nulL", "unexpected token"},
      {"true", "booleans are not wire values"},
      {"f", "booleans are not wire values"},
      {"[true]", "booleans are not wire values"},
      {"1.5", "floats are not wire values"},
      {"1e3", "floats are not wire values"},
      {"0.0", "floats are not wire values"},
      {"-1E2", "floats are not wire values"},
      {"99999999999999999999.5", "floats are not wire values"},
      {"9223372036854775808", "integer is outside signed 64-bit range"},
      {"-9223372036854775809", "integer is outside signed 64-bit range"},
      {"123456789012345678901234567890", "integer is outside signed 64-bit range"},
      {"-", "unexpected end of input"},
      {"-a", "invalid integer"},
      {"+1", "unexpected value"},
      {"[", "unexpected end of input"},
      {"[1", "unexpected end of input"},
      {"[1,", "unexpected end of input"},
      {"[1,]", "unexpected value"},
      {"[,]", "unexpected value"},
      {"[1;2]", "invalid array separator"},
      {"[1 ]", "invalid array separator"},
      {"]", "unexpected value"},
      {"{", "unexpected end of input"},
      {"{\"a\"", "unexpected end of input"},
      {"{\"a\":", "unexpected end of input"},
      {"{\"a\":1", "unexpected end of input"},
      {"{\"a\":1,", "unexpected end of input"},
      {"{a:1}", "object key is not a string"},
      {"{1:1}", "object key is not a string"},
      {"{\"a\":1,}", "object key is not a string"},
      {"{\"a\"=1}", "unexpected token"},
      {"{\"a\":1;\"b\":2}", "invalid object separator"},
      {"{\"a\":1]", "invalid object separator"},
      {"\"abc", "unexpected end of input"},
      {"\"a\tb\"", "unescaped control character"},
      {"\"a\nb\"", "unescaped control character"},
      {"\"\\", "unexpected end of input"},
      {"\"\\x\"", "invalid string escape"},
      {"\"\\U0041\"", "invalid string escape"},
      {"\"\\u00", "unexpected end of input"},
      {"\"\\u00g0\"", "invalid Unicode escape"},
      {"\"\\ud83d\\ude42\"", "invalid Unicode scalar"},
      {"\"\\uDFFF\"", "invalid Unicode scalar"},
      {"\xff", "input is not UTF-8"},
      {"\"\xc0\xaf\"", "input is not UTF-8"},            // overlong '/'
      {"\"\xe0\x80\xaf\"", "input is not UTF-8"},        // overlong, three bytes
      {"\"\xed\xa0\x80\"", "input is not UTF-8"},        // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "input is not UTF-8"},    // above U+10FFFF
      {"\"\xc3\"", "input is not UTF-8"},                // truncated sequence
      {"\"\x80\"", "input is not UTF-8"},                // lone continuation byte
      {"[1,2,3,4,5,6,7,8,\xc3]", "input is not UTF-8"},  // after an ASCII run
      {"{\"a\":1", "unexpected end of input"},
      // Not canonical: the reader takes them, the writer would spell them otherwise.
      {R"({"b":1,"a":2})", ""},
      {R"({"a": 1})", "unexpected value"},
      {"-0", ""},
      {"[-0]", ""},
      {R"("\/")", ""},
      {R"("\u0041")", ""},
      {R"("\u00e9")", ""},
      {R"("\u001F")", ""},
      {R"("\u000a")", ""},
      {R"("\u0008")", ""},
      {"\"\\u00E9\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = decode_canonical_json(c.input);
    ASSERT_FALSE(result.has_value());
    // Not being canonical is an error of its own, without a reason, for text that parses to its
    // end. Whitespace does not get that far: in `{"a": 1}` the space is already an unexpected
    // value.
    const WireError expected = c.reason.empty() ? WireError::non_canonical_json()
                                                : WireError::invalid_json(c.reason);
    EXPECT_EQ(result.error(), expected) << result.error().debug_string();
  }
}

// The smallest integer is an edge because its magnitude, 9223372036854775808, does not fit the
// signed type before it is negated. `{"a":{"a":[null]}}` repeats a key at another level, which is
// no duplicate, since keys are unique per object.
TEST(CanonicalJsonReader, AcceptsTheCanonicalFormsOfEdgeValues) {
  struct Case {
    std::string input;
    WireValue expected;
  };
  const std::vector<Case> cases = {
      {"-9223372036854775808", integer(std::numeric_limits<std::int64_t>::min())},
      {"\"\xc3\xa9\"", text("\xc3\xa9")},
      {R"("\u001f")", text("\x1f")},
      {"\"\xf4\x8f\xbf\xbf\"", text("\xf4\x8f\xbf\xbf")},  // U+10FFFF
      {"\"\xef\xbf\xbf\"", text("\xef\xbf\xbf")},          // U+FFFF
      {R"({"":0})", object({{"", integer(0)}})},
      {R"({"a":{"a":[null]}})", object({{"a", object({{"a", array({WireValue()})}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = decode_canonical_json(c.input);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.expected);
  }
}

// A duplicate is reported once the repeated key's value has been read. In `{"b":1,"a":2,"a":[}}`
// the fault inside that value therefore wins, while in `{"k":1,"k":2,` the duplicate wins over the
// missing rest. Wrong order alone does not stop the reading, so a later duplicate is still found.
TEST(CanonicalJsonReader, DuplicateKeysAreNamedWhateverTheirOrder) {
  struct Case {
    std::string input;
    // Empty when the fault in the value is expected instead, so a repeated empty key cannot be a
    // row here.
    std::string_view key;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":1})", "a"},
      {R"({"a":1,"b":2,"b":3})", "b"},
      // Keys out of order are not canonical, but a duplicate among them is reported first.
      {R"({"b":1,"a":2,"b":3})", "b"},
      {R"({"c":1,"a":2,"b":3,"a":4})", "a"},
      {R"({"b":1,"a":2,"a":[}})", ""},       // a fault inside the value comes first
      {R"([{"x":1},{"x":2,"x":3}])", "x"},
      {R"({"\u0061":1,"a":2})", "a"},  // the key is compared after unescaping
      {R"({"k":1,"k":2,)", "k"},        // found before the fault that follows it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = decode_canonical_json(c.input);
    ASSERT_FALSE(result.has_value());
    if (c.key.empty()) {
      EXPECT_EQ(result.error(), WireError::invalid_json("unexpected value"));
    } else {
      EXPECT_EQ(result.error(), WireError::duplicate_key(std::string(c.key)));
      // Pins the wording as well, which comparing the errors does not show.
      EXPECT_EQ(result.error().display(), "duplicate JSON key: " + std::string(c.key));
    }
  }
}

TEST(CanonicalJsonReader, NestingStopsAtTheDepthLimit) {
  // Puts `depth` containers around `inner`; objects get the key `k` at each level, so depth 2
  // around `1` gives `{"k":{"k":1}}`.
  const auto nested = [](char open, char close, std::size_t depth, std::string_view inner) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) {
      out += open;
      if (open == '{') out += "\"k\":";
    }
    out += inner;
    out.append(depth, close);
    return out;
  };
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    SCOPED_TRACE(open);
    // A scalar adds no level: 128 containers around `1` are 128 levels, and so are 127 around
    // `[]`. Both sit exactly on the limit.
    EXPECT_TRUE(decode_canonical_json(nested(open, close, 128, "1")).has_value());
    EXPECT_TRUE(decode_canonical_json(nested(open, close, 127, "[]")).has_value());
    const auto too_deep = decode_canonical_json(nested(open, close, 129, "1"));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), WireError::invalid_json("JSON nesting exceeds the depth limit"));
    // An empty container counts as a level too.
    const auto empty_too_deep = decode_canonical_json(nested(open, close, 128, "[]"));
    ASSERT_FALSE(empty_too_deep.has_value());
    EXPECT_EQ(empty_too_deep.error(),
              WireError::invalid_json("JSON nesting exceeds the depth limit"));
  }
  // Far deeper input is refused at the limit without descending further.
  const auto very_deep = decode_canonical_json(std::string(1'000'000, '['));
  // No bracket is closed, so a reader that went on to the end would report the end of input
  // instead. Recursing once per bracket, it could also exhaust the stack.
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error(), WireError::invalid_json("JSON nesting exceeds the depth limit"));
}

// A parse fault is shown as a fixed prefix and its reason; text that is not canonical gets one
// fixed sentence.
TEST(CanonicalJsonReader, MessagesAsTheUserSeesThem) {
  EXPECT_EQ(decode_canonical_json(std::string_view("[1 ]")).error().display(),
            "invalid wire JSON: invalid array separator");
  EXPECT_EQ(decode_canonical_json(std::string_view("-0")).error().display(),
            "wire JSON is not canonical");
}

TEST(CanonicalJsonReader, ByteViewAndTextInputsAgree) {
  const std::string input = R"({"a":[1,"x"]})";
  const wire::Bytes bytes(input.begin(), input.end());
  // `value()` throws on a refusal, so two equal errors cannot pass as agreement.
  EXPECT_EQ(decode_canonical_json(wire::ByteView(bytes)).value(),
            decode_canonical_json(input).value());
}

TEST(JsonParserSteps, ReadFormsTheWriterNeverProducesAndSaySo) {
  // Used directly, the parser accepts more than the decoder: it notes a form that is not
  // canonical, goes on, and leaves `tail` unread after the one value.
  JsonParser parser(R"({"b":"\/","a":-0}tail)");
  const auto value = parser.parse_value(0);
  ASSERT_TRUE(value.has_value());
  // The escaped slash, the key order and `-0` would each clear the flag, so this does not tell
  // which one did.
  EXPECT_FALSE(parser.canonical());
  EXPECT_EQ(parser.position(), std::string_view(R"({"b":"\/","a":-0})").size());
  EXPECT_EQ(*value, object({{"a", integer(0)}, {"b", text("/")}}));

  JsonParser strings(R"("x\u0041y")");
  EXPECT_EQ(strings.parse_string().value(), "xAy");
  EXPECT_FALSE(strings.canonical());

  // Called directly, `parse_string` demands the opening quote as a token. In key position the
  // reader words the same fault as "object key is not a string".
  JsonParser not_a_string("1");
  EXPECT_EQ(not_a_string.parse_string().error(), WireError::invalid_json("unexpected token"));
}

TEST(WireObjectValue, KeepsKeysUniqueAndSorted) {
  WireObject built;
  EXPECT_TRUE(built.insert("m", integer(1)));
  EXPECT_TRUE(built.insert("c", integer(2)));
  EXPECT_TRUE(built.insert("x", integer(3)));
  // `insert` leaves a present key alone, so `c` stays 2 and does not become 9; `insert_or_assign`
  // below does replace it.
  EXPECT_FALSE(built.insert("c", integer(9)));
  EXPECT_EQ(built.size(), 3u);
  EXPECT_EQ(*built.find("c"), integer(2));
  EXPECT_EQ(built.find("z"), nullptr);
  built.insert_or_assign("c", text("new"));
  built.insert_or_assign("a", WireValue());
  std::string keys;
  for (const WireEntry& entry : built) keys += entry.key;
  // Inserted as m, c, x and a, but visited in key order. The replaced `c` appears once.
  EXPECT_EQ(keys, "acmx");
  EXPECT_EQ(*built.find("c"), text("new"));

  const WireObject listed{{"x", integer(3)}, {"m", integer(1)}, {"a", WireValue()},
                          {"c", text("new")}, {"m", integer(7)}};
  // The two were filled in different orders and by different calls, so equality depends on the
  // entries and not on their history.
  EXPECT_EQ(built, listed);
  EXPECT_EQ(*listed.find("m"), integer(1));  // the first of a repeated key stays
}

// The kind counts before the content: null is not 0 and `"1"` is not 1. Arrays compare in order,
// objects whatever the order of listing, and a key that holds null differs from a missing key.
TEST(WireValueEquality, SameVariantAndContent) {
  EXPECT_NE(WireValue(), integer(0));
  EXPECT_NE(text("1"), integer(1));
  EXPECT_NE(array({integer(1), integer(2)}), array({integer(2), integer(1)}));
  EXPECT_NE(object({{"a", integer(1)}}), object({{"a", integer(1)}, {"b", WireValue()}}));
  EXPECT_NE(object({{"a", integer(1)}}), object({{"b", integer(1)}}));
  EXPECT_EQ(object({{"b", WireValue()}, {"a", integer(1)}}),
            object({{"a", integer(1)}, {"b", WireValue()}}));
}

// Random documents and every single-byte corruption of them: the decoder must agree with the
// literal read-rewrite-compare algorithm, and accept exactly what it wrote.
class RandomDocuments {
 public:
  // The engine gives the same numbers for a seed everywhere, but the distributions may differ
  // between standard libraries, so a failing round repeats reliably only with the same one.
  explicit RandomDocuments(std::uint32_t seed) : random_(seed) {}

  WireValue value(int depth) {
    // Past depth 3 the draw is 0 to 2, which are the scalars, and this ends the recursion.
    // Containers thus occur at depths 0 to 3.
    switch (pick(depth > 3 ? 3 : 5)) {
      case 0: return WireValue();
      case 1: return text(string());
      case 2: return integer(number());
      case 3: {
        WireValue::Array items;
        for (int i = pick(4); i > 0; --i) items.push_back(value(depth + 1));
        return array(std::move(items));
      }
      default: {
        WireObject entries;
        // `string()` may repeat a key; `insert` then drops the later value and the object has
        // fewer entries than were drawn. Both arguments draw random numbers in an unspecified
        // order, so another compiler may build other documents.
        for (int i = pick(4); i > 0; --i) entries.insert(string(), value(depth + 1));
        return WireValue(std::move(entries));
      }
    }
  }

  // Gives 0 to `bound - 1`, so `bound` must be at least 1. The tests draw their replacement bytes
  // here too, from the same sequence as the documents.
  int pick(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

 private:
  std::string string() {
    // Multi-byte characters are whole pieces, so any joined string is valid UTF-8.
    static const std::vector<std::string> pieces = {"a", "b", "Z", "\"", "\\", "/", "\n", "\x01",
                                                    "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
                                                    "\xf0\x9f\x99\x82", "0", " "};
    std::string out;
    // 15 is the number of pieces and has to change with the list: a larger bound would index past
    // its end, a smaller one would leave out the last pieces.
    for (int i = pick(4); i > 0; --i) out += pieces[static_cast<std::size_t>(pick(15))];
    return out;
  }

  std::int64_t number() {
    // The two extremes get a quarter of the draws each, as a uniform draw over 64 bits would
    // hardly hit them. The first case gives -10 to 10; the default one covers 0 to the maximum,
    // since that is the distribution's default range.
    switch (pick(4)) {
      case 0: return pick(21) - 10;
      case 1: return std::numeric_limits<std::int64_t>::min();
      case 2: return std::numeric_limits<std::int64_t>::max();
      default: return std::uniform_int_distribution<std::int64_t>()(random_);
    }
  }

  // One engine serves all draws, so adding or removing a draw changes everything after it.
  std::mt19937 random_;
};

TEST(CanonicalJsonReader, AgreesWithRewritingOnRandomDocumentsAndCorruptions) {
  RandomDocuments documents(20240601);
  const std::string replacements = "\"\\/,:[]{}-0123456789eE.nultfu \x01\x7f\xc3\xa9\xff";
  for (int round = 0; round < 300; ++round) {
    const WireValue original = documents.value(0);
    const std::string bytes = as_text(canonical_json(original));
    SCOPED_TRACE(bytes);
    const auto decoded = decode_canonical_json(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
    ASSERT_EQ(*decoded, original);

    for (std::size_t at = 0; at < bytes.size(); ++at) {
      std::string corrupted = bytes;
      corrupted[at] = replacements[static_cast<std::size_t>(
          documents.pick(static_cast<int>(replacements.size())))];
      // At every fifth position the text also grows by one byte: `12` with a comma drawn at 0
      // becomes `,,2`. Elsewhere its length stays the same.
      if (at % 5 == 0) corrupted.insert(at, 1, corrupted[at]);
      SCOPED_TRACE(corrupted);
      const auto fast = decode_canonical_json(corrupted);
      // The rewriting reference starts after the UTF-8 check.
      if (!fast && fast.error() == WireError::invalid_json("input is not UTF-8")) continue;
      const auto reference = decode_by_rewriting(corrupted);
      ASSERT_EQ(fast.has_value(), reference.has_value());
      // A corruption can still be canonical, such as one digit replaced by another, so the values
      // are compared and not just the outcomes.
      if (fast) {
        ASSERT_EQ(*fast, *reference);
      } else {
        // Equal errors mean that both met the same first fault, so the decoder has to check things
        // in the order of the reference.
        ASSERT_EQ(fast.error(), reference.error());
      }
    }
  }
}

// The empty value of the kind a skipping reader leaves in place of `value`.
WireValue skipped_kind(const WireValue& value) {
  // `[1,2]` gives `[]` and `"x"` gives `""`, while null and integers come back unchanged.
  switch (value.kind()) {
    case WireValue::Kind::Text: return WireValue(WireValue::Text());
    case WireValue::Kind::Array: return WireValue(WireValue::Array());
    case WireValue::Kind::Object: return WireValue(WireValue::Object());
    default: return value;
  }
}

TEST(CanonicalJsonReader, SkippingAValueRefusesAndAcceptsExactlyWhatReadingItDoes) {
  RandomDocuments documents(20261215);
  const std::string replacements = "\"\\/,:[]{}-0123456789eE.nultfu \x01\x7f\xc3\xa9\xff";
  constexpr std::string_view kSkipped[] = {"r"};
  const auto skipping = [&](const std::string& text) {
    return decode_canonical_json_skipping(wire::bytes_of(text), kSkipped);
  };
  for (int round = 0; round < 200; ++round) {
    const WireValue document = documents.value(0);
    // The keys are in order, so the document is canonical. With `s` behind it, the skipped value
    // must end at exactly the right byte for the rest to be read.
    const std::string bytes =
        "{\"a\":1,\"r\":" + as_text(canonical_json(document)) + ",\"s\":[2]}";
    SCOPED_TRACE(bytes);
    const auto read = skipping(bytes);
    ASSERT_TRUE(read.has_value()) << read.error().debug_string();
    EXPECT_EQ(*read->as_object()->find("r"), skipped_kind(document));
    EXPECT_EQ(*read->as_object()->find("s"), WireValue(WireValue::Array{WireValue(WireValue::Integer{2})}));

    // Starts at the value of `a`, so the leading `{"a":` stays intact and whatever is still
    // accepted is an object.
    for (std::size_t at = 5; at < bytes.size(); ++at) {
      std::string corrupted = bytes;
      corrupted[at] = replacements[static_cast<std::size_t>(
          documents.pick(static_cast<int>(replacements.size())))];
      if (at % 5 == 0) corrupted.insert(at, 1, corrupted[at]);
      SCOPED_TRACE(corrupted);
      const auto full = decode_canonical_json(corrupted);
      const auto skipped = skipping(corrupted);
      ASSERT_EQ(full.has_value(), skipped.has_value());
      if (!full) {
        // Skipping a value must not skip its checks: a fault inside it gives the same error as a
        // full read.
        ASSERT_EQ(full.error(), skipped.error());
        continue;
      }
      // A corruption that still spells a canonical object may have moved the key.
      const WireObject* object = full->as_object();
      ASSERT_NE(object, nullptr);
      // Turning `r` into `n` keeps the key order a, n, s, so the document is still accepted, but
      // its value must then be kept whole. The expectation therefore follows the keys as read.
      for (const WireEntry& entry : *object) {
        const WireValue* kept = skipped->as_object()->find(entry.key);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(*kept, entry.key == "r" ? skipped_kind(entry.value) : entry.value);
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::canonical_json_test
