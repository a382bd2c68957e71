/*
 * Feeds JSON documents to a streaming skimmer in parts of several sizes and checks what it keeps,
 * what it refuses and what it hands to a sink. In the kept text a skipped top-level string, array
 * or object is emptied in place, so the text still parses. A run feeds the parts in order to a new
 * skimmer and calls `finish` last, which gives the kept text, or nothing after a refusal. Outcomes
 * are compared with literal expectations and, through `expect_agrees_with_whole_reader`, with a
 * reader that sees the document in one piece.
 */
#include "canonical_json_skimmer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical_json.hpp"

namespace quillmere::canonical_json_skimmer_test {
namespace {

// Given to the skimmer and to the whole reader alike, since their outcomes compare only when both
// skip the same keys. The names count at the top level alone: `{"b":{"recipes":[1,2]}}` comes
// through unchanged.
constexpr std::string_view kSkipped[] = {"recipes", "recipes_sealed"};

// A view, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The document fed in parts of `part` bytes (the last one shorter).
std::optional<std::string> skim(std::string_view document, std::size_t part) {
  CanonicalJsonSkimmer skimmer(kSkipped);
  // An empty document never enters the loop, so `finish` is then reached without a `feed`. `part`
  // must not be 0, or `at` would not advance.
  for (std::size_t at = 0; at < document.size(); at += part) {
    skimmer.feed(bytes_of(document.substr(at, part)));
  }
  return skimmer.finish();
}

// Part sizes that cut every token, escape and multi-byte character somewhere.
constexpr std::size_t kParts[] = {1, 2, 3, 5, 7, 64, 1 << 20};

// What the whole-document reader says, as text, for comparing outcomes.
std::string whole_outcome(std::string_view document) {
  // A refusal becomes a bare word that no accepted document can produce, because a text value is
  // written with its quotes.
  auto value = decode_canonical_json_skipping(bytes_of(document), kSkipped);
  if (!value) return "refused";
  // Both calls write the same value, so the length from the second fits the data of the first,
  // which lives until the string has copied it.
  return std::string(reinterpret_cast<const char*>(canonical_json(*value).data()),
                     canonical_json(*value).size());
}

// The skimmer may refuse more than the whole reader, never less; and what it keeps must read as
// the whole document reads.
void expect_agrees_with_whole_reader(std::string_view document) {
  const std::string whole = whole_outcome(document);
  for (std::size_t part : kParts) {
    SCOPED_TRACE("parts of " + std::to_string(part));
    const std::optional<std::string> kept = skim(document, part);
    // Refusing more is allowed, so a refusal passes silently here. A test that needs acceptance
    // has to assert it separately.
    if (!kept) continue;
    ASSERT_NE(whole, "refused") << "skimmer accepted what the reader refuses";
    // The kept text is read with the same skip list. `{"recipes":[1]}` is kept as
    // `{"recipes":[]}`, and both read as an object with an empty array.
    EXPECT_EQ(whole_outcome(*kept), whole);
  }
}

// The documents are canonical already, so bytes outside the skipped values must come through
// unchanged. A skipped `[...]` becomes `[]`, a string `""` and an object `{}`, while a number such
// as -12 is kept whole.
TEST(CanonicalJsonSkimmer, KeepsEverythingButTheSkippedTopLevelValues) {
  const struct {
    const char* name;
    std::string document;
    std::string kept;
  } cases[] = {
      {"plain recipes",
       R"({"a":1,"recipes":[{"sql":"INSERT \"x\"\n","v":[1,-2,null]}],"z":["t1","t2"]})",
       R"({"a":1,"recipes":[],"z":["t1","t2"]})"},
      {"sealed recipes", R"({"a":null,"recipes_sealed":"AAEC/w==","seq":7})",
       R"({"a":null,"recipes_sealed":"","seq":7})"},
      {"skipped object", R"({"recipes":{"k":{"j":[]}}})", R"({"recipes":{}})"},
      {"skipped empty array last", R"({"a":"recipes","recipes":[]})",
       R"({"a":"recipes","recipes":[]})"},
      {"skipped scalar kept", R"({"recipes":-12,"x":0})", R"({"recipes":-12,"x":0})"},
      {"nested key of that name kept", R"({"b":{"recipes":[1,2]}})", R"({"b":{"recipes":[1,2]}})"},
      {"control escapes and multi-byte text",
       "{\"k\\u0001\":\"\\u001f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"recipes\":[\"\xf0\x9f\x98\x80\"]}",
       "{\"k\\u0001\":\"\\u001f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"recipes\":[]}"},
      {"not an object", R"([1,"recipes",[2]])", R"([1,"recipes",[2]])"},
      {"top-level integer", "-9223372036854775808", "-9223372036854775808"},
      {"top-level null", "null", "null"},
      {"empty key first", R"({"":1,"a":2})", R"({"":1,"a":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t part : kParts) {
      SCOPED_TRACE("parts of " + std::to_string(part));
      EXPECT_EQ(skim(c.document, part), std::optional<std::string>(c.kept));
    }
    // The literal expectations could be mistaken themselves, so the kept text is also checked
    // against the whole reader.
    expect_agrees_with_whole_reader(c.document);
  }
}

TEST(CanonicalJsonSkimmer, RefusesWhatTheWriterWouldNotWriteInsideAndOutsideTheSkippedValue) {
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"escaped slash", R"({"recipes":["a\/b"]})"},
      {"upper-case unicode escape", R"({"recipes":["\u001F"]})"},
      {"unicode escape of a printable", R"({"recipes":["\u0041"]})"},
      {"unicode escape with a short form", R"({"recipes":["\u000a"]})"},
      {"surrogate escape", R"({"recipes":["\ud800"]})"},
      {"unknown escape", R"({"recipes":["\x"]})"},
      {"raw control byte", "{\"recipes\":[\"a\tb\"]}"},
      {"signed zero", R"({"recipes":[-0]})"},
      {"leading zero", R"({"recipes":[01]})"},
      {"float", R"({"recipes":[1.5]})"},
      {"exponent", R"({"recipes":[1e5]})"},
      {"integer past 64 bits", R"({"recipes":[9223372036854775808]})"},
      {"long integer", R"({"recipes":[123456789012345678901234]})"},
      {"bare minus", R"({"recipes":[-]})"},
      {"boolean", R"({"recipes":[true]})"},
      {"misspelt null", R"({"recipes":[nul]})"},
      {"whitespace", R"({"recipes": []})"},
      {"keys out of order", R"({"recipes":[{"b":1,"a":2}]})"},
      {"repeated key", R"({"recipes":[{"a":1,"a":1}]})"},
      {"repeated empty key", R"({"":1,"":2})"},
      {"repeated skipped key", R"({"recipes":[],"recipes":[]})"},
      {"top-level keys out of order", R"({"z":1,"recipes":[]})"},
      {"trailing comma", R"({"recipes":[1,]})"},
      {"missing separator", R"({"recipes":[1 2]})"},
      {"wrong closer", R"({"recipes":[1}})"},
      {"unclosed", R"({"recipes":[1])"},
      {"unterminated string", R"({"recipes":["abc)"},
      {"trailing input", R"({"recipes":[]}x)"},
      {"two documents", R"({}{})"},
      {"empty input", ""},
      {"invalid UTF-8 in a string", "{\"recipes\":[\"\xc3\x28\"]}"},
      {"overlong UTF-8", "{\"recipes\":[\"\xc0\xaf\"]}"},
      {"encoded surrogate", "{\"recipes\":[\"\xed\xa0\x80\"]}"},
      {"cut UTF-8 at the end", "{\"recipes\":[]}\xe2\x82"},
      {"byte above ASCII outside a string", "{\"recipes\":[\xc3\xa9]}"},
      {"key not a string", R"({1:2})"},
      {"missing colon", R"({"a" 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t part : kParts) {
      SCOPED_TRACE("parts of " + std::to_string(part));
      // `finish` gives no reason, so this shows that the document is refused, not at which byte.
      EXPECT_EQ(skim(c.document, part), std::nullopt);
    }
  }
}

TEST(CanonicalJsonSkimmer, RefusesNestingTheReaderRefuses) {
  // The outer object is one level and the brackets add `depth - 1`: a depth of 3 gives
  // `{"recipes":[[]]}`. `depth` must be at least 1, since the unsigned subtraction would wrap at
  // 0.
  const auto nested = [](std::size_t depth) {
    return "{\"recipes\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Parts of 7 bytes split the run of brackets, so the depth count has to survive from one `feed`
  // to the next.
  EXPECT_TRUE(skim(nested(JsonParser::kMaxDepth), 7).has_value());
  EXPECT_EQ(skim(nested(JsonParser::kMaxDepth + 1), 7), std::nullopt);
  expect_agrees_with_whole_reader(nested(JsonParser::kMaxDepth));
  expect_agrees_with_whole_reader(nested(JsonParser::kMaxDepth + 1));
}

// Every single-byte change of a record, and every cut of it: whatever the skimmer accepts, the
// whole reader accepts with the same value.
TEST(CanonicalJsonSkimmer, AgreesWithTheWholeReaderOnEveryAlteredByte) {
  // The skipped key sits between kept ones, and the record mixes escapes, multi-byte text,
  // integers, null and nested containers, so an altered byte can hit many kinds of token.
  const std::string record =
      "{\"client_id\":\"c\\u0001\xc3\xa9\",\"format\":2,\"hot_pieces\":[0,7],\"parent\":null,"
      "\"recipes\":[{\"statements\":[{\"params\":[-3,\"\\\"q\\\\\",null],\"sql\":\"INSERT "
      "\\n\xe2\x82\xac\"}],\"transaction_id\":\"t1\"},{}],\"seq\":10,"
      "\"transaction_ids\":[\"t1\"]}";
  ASSERT_EQ(skim(record, 3), skim(record, 1 << 20));
  // Two refusals would also compare equal above, so acceptance is asserted on its own.
  ASSERT_TRUE(skim(record, 3).has_value());
  // 0x80 is a continuation byte without a lead and 0xc3 a lead that wants a continuation, so these
  // two mostly break the UTF-8; the others turn one token into another.
  constexpr std::array<char, 20> kReplacements = {'"', '\\', '/', '0', '1', '-', 'u', 'n', '[',
                                                  ']', '{', '}', ',', ':', ' ', 'A', 'e',
                                                  '\x01', '\x80', '\xc3'};
  for (std::size_t at = 0; at < record.size(); ++at) {
    SCOPED_TRACE("byte " + std::to_string(at));
    for (char replacement : kReplacements) {
      if (record[at] == replacement) continue;
      std::string altered = record;
      altered[at] = replacement;
      expect_agrees_with_whole_reader(altered);
    }
    // A proper prefix lacks the closing brace and must be refused, whereas an altered byte can
    // leave a valid record, such as `"seq":11`.
    expect_agrees_with_whole_reader(record.substr(0, at));
    EXPECT_EQ(skim(record.substr(0, at), 5), std::nullopt) << "a cut record is refused";
  }
}

// Gathers what the skimmer hands over: each element whole, its pieces joined.
class GatheringSink final : public CanonicalJsonSkimmer::SkippedElementSink {
 public:
  void element_bytes(std::string_view piece) override { open_.append(piece); }
  // `std::exchange` leaves `open_` empty for the next element; a plain move would leave its
  // content unspecified.
  void element_ended() override { elements.push_back(std::exchange(open_, {})); }

  // In the order in which they ended. An end without bytes would add an empty string, so a stray
  // call shows up.
  std::vector<std::string> elements;
  // Bytes handed over that no `element_ended` closed.
  const std::string& unclosed() const { return open_; }

 private:
  std::string open_;
};

// An array is handed over without its outer brackets and separating commas; a string or object is
// a single element, quotes or braces included. Commas and brackets inside a string or a nested
// value do not split: `"t,1"` stays one element.
TEST(CanonicalJsonSkimmer, HandsTheSkippedValuesToItsSinkElementByElement) {
  const struct {
    const char* name;
    std::string document;
    std::vector<std::string> elements;
  } cases[] = {
      {"recipes of every kind of value",
       R"({"a":[1,2],"recipes":[{"sql":"x,]}\"","v":[[],{}]},"t,1",-12,null,[3,[4]],{},[]],"z":[5]})",
       {R"({"sql":"x,]}\"","v":[[],{}]})", R"("t,1")", "-12", "null", "[3,[4]]", "{}", "[]"}},
      {"one element", R"({"recipes":[{"transaction_id":"t1"}]})", {R"({"transaction_id":"t1"})"}},
      {"empty array", R"({"recipes":[],"seq":1})", {}},
      {"sealed string whole", R"({"a":null,"recipes_sealed":"AAEC/w==","seq":7})",
       {R"("AAEC/w==")"}},
      {"skipped object whole", R"({"recipes":{"k":{"j":[]}}})", {R"({"k":{"j":[]}})"}},
      {"skipped scalar kept, nothing handed over", R"({"recipes":-12,"x":0})", {}},
      {"nested key of that name", R"({"b":{"recipes":[1,2]}})", {}},
      {"multi-byte text", "{\"recipes\":[\"\xf0\x9f\x98\x80\",\"\xc3\xa9\"]}",
       {"\"\xf0\x9f\x98\x80\"", "\"\xc3\xa9\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t part : kParts) {
      SCOPED_TRACE("parts of " + std::to_string(part));
      // Declared before the skimmer that is given its address, so it is destroyed after it.
      GatheringSink sink;
      CanonicalJsonSkimmer skimmer(kSkipped, &sink);
      for (std::size_t at = 0; at < c.document.size(); at += part) {
        skimmer.feed(bytes_of(std::string_view(c.document).substr(at, part)));
      }
      ASSERT_TRUE(skimmer.finish().has_value());
      EXPECT_EQ(sink.elements, c.elements);
      // A last element that began but did not end would be missing from `elements` without leaving
      // another trace.
      EXPECT_EQ(sink.unclosed(), "");
    }
  }
}

TEST(CanonicalJsonSkimmer, KeepsTheSameBytesWithASinkAsWithout) {
  const std::string document =
      R"({"a":1,"recipes":[{"sql":"INSERT \"x\"\n","v":[1,-2,null]},7],"z":["t1","t2"]})";
  for (std::size_t part : kParts) {
    SCOPED_TRACE("parts of " + std::to_string(part));
    GatheringSink sink;
    CanonicalJsonSkimmer skimmer(kSkipped, &sink);
    for (std::size_t at = 0; at < document.size(); at += part) {
      skimmer.feed(bytes_of(std::string_view(document).substr(at, part)));
    }
    const std::optional<std::string> kept = skimmer.finish();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept, skim(document, part));
    // The object and the 7. The count shows that the sink was in use, so the equality above is not
    // between two runs without one.
    EXPECT_EQ(sink.elements.size(), 2u);
  }
}

// The parts join to `{"a":true,"b":1}`. No wire value starts with `t`, so the first part is
// refused already; the second may still be fed and must not revive the result.
TEST(CanonicalJsonSkimmer, IgnoresEverythingAfterARefusal) {
  CanonicalJsonSkimmer skimmer(kSkipped);
  skimmer.feed(bytes_of(R"({"a":tr)"));
  skimmer.feed(bytes_of(R"(ue,"b":1})"));
  EXPECT_EQ(skimmer.finish(), std::nullopt);
}

}  // namespace
}  // namespace quillmere::canonical_json_skimmer_test
