/*
 * Pins down how the wire record helpers accept, refuse and convert values, comparing refusals
 * mostly by exact debug text. Test values are built in memory with small constructors, passed to a
 * helper, and the result is flattened to a string that is either "ok" or the error's text. Larger
 * groups of cases sit in tables whose name field is printed on failure. Conversions that have a
 * counterpart are checked in both directions, and the last tests work on canonical JSON bytes
 * instead of single values. The tests share only constant strings, so they can run in any order.
 */
#include "wire_records.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::wire_records_test {
namespace {

namespace wr = wire_records;

const std::string kDigestText(64, 'a');
// Mixes digits and letters, so upper-casing it changes some characters and leaves the others
// alone.
const std::string kOtherDigestText =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Drops the value on success, so "ok" proves acceptance only; tests that care about the value must
// look at it separately.
template <typename T>
std::string outcome(const WireResult<T>& result) {
  return result ? std::string("ok") : result.error().debug_string();
}

// Builds the debug text of an InvalidRecord error, with the message inserted as it stands.
// UnsupportedFormat and NonCanonicalJson have other forms and are spelled out where they are
// expected.
std::string refused(const std::string& message) {
  return "InvalidRecord(\"" + message + "\")";
}

WireValue text(std::string value) { return WireValue(std::move(value)); }
WireValue integer(std::int64_t value) { return WireValue(value); }
WireValue array_of(std::vector<WireValue> items) { return WireValue(std::move(items)); }

WireValue head_like() {
  return WireValue(WireObject{{"epoch", integer(4)},
                              {"revision", text(kDigestText)},
                              {"state", text("open")}});
}

// The keys given must match the object's keys as a set: order is irrelevant, but an extra, missing
// or renamed key is refused. The "status" case has three keys on both sides, so comparing counts
// alone would let it through. A value that is not an object gets a different message, even when no
// keys are asked for.
TEST(WireRecordShape, ExactObjectAcceptsOnlyTheNamedKeys) {
  struct Case {
    const char* name;
    WireValue value;
    std::vector<std::string_view> keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exact keys, listed in another order", head_like(), {"state", "epoch", "revision"}, "ok"},
      {"one key more",
       head_like(),
       {"epoch", "revision"},
       refused("head has an invalid object shape")},
      {"one key fewer",
       head_like(),
       {"epoch", "revision", "state", "ancestry_proof"},
       refused("head has an invalid object shape")},
      {"same count, another key",
       head_like(),
       {"epoch", "revision", "status"},
       refused("head has an invalid object shape")},
      {"empty object, no keys", WireValue(WireObject{}), {}, "ok"},
      {"array", array_of({}), {}, refused("head must be an object")},
      {"null", WireValue(), {"epoch"}, refused("head must be an object")},
      {"text", text("{}"), {}, refused("head must be an object")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::exact_object(c.value, c.keys, "head")), c.expected) << c.name;
  }
  // Held in a named variable so that the object is still alive when the result is compared with it
  // below.
  const WireValue head = head_like();
  auto object = wr::exact_object(head, {"epoch", "revision", "state"}, "head");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, head.as_object());
}

TEST(WireRecordShape, FieldNamesTheMissingKey) {
  const WireValue head = head_like();
  const WireObject& object = *head.as_object();
  auto epoch = wr::field(object, "epoch");
  ASSERT_TRUE(epoch);
  // The first dereference unwraps the result, the second reaches the WireValue itself.
  EXPECT_EQ(**epoch, integer(4));
  EXPECT_EQ(outcome(wr::field(object, "ancestry_proof")), refused("missing ancestry_proof"));
}

// An empty string passes the plain string rule and fails only the non-empty one. That rule checks
// the type first, so an array is reported as not being a string rather than as being empty.
TEST(WireRecordFields, TextsAndArrays) {
  EXPECT_EQ(*wr::string(text("open"), "head state"), "open");
  EXPECT_EQ(*wr::string(text(""), "head state"), "");
  EXPECT_EQ(*wr::nonempty_string(text("c1"), "client id"), "c1");
  EXPECT_EQ(wr::array(array_of({integer(1), WireValue()}), "piece_digests")->size(), 2u);

  struct Case {
    const char* name;
    WireResult<int> result;
    std::string expected;
  };
  // The helpers return different value types, which one table column cannot hold. This keeps the
  // error and replaces a successful value with a placeholder 0, so the cases share
  // WireResult<int>.
  const auto drop = [](const auto& result) -> WireResult<int> {
    if (!result) return std::unexpected(result.error());
    return 0;
  };
  const Case cases[] = {
      {"string of integer", drop(wr::string(integer(1), "head state")),
       refused("head state must be a string")},
      {"string of null", drop(wr::string(WireValue(), "head state")),
       refused("head state must be a string")},
      {"non-empty string of array", drop(wr::nonempty_string(array_of({}), "client id")),
       refused("client id must be a string")},
      {"non-empty string of empty", drop(wr::nonempty_string(text(""), "client id")),
       refused("client id must be a non-empty string")},
      {"array of object", drop(wr::array(WireValue(WireObject{}), "piece_digests")),
       refused("piece_digests must be an array")},
      {"array of text", drop(wr::array(text("[]"), "piece_digests")),
       refused("piece_digests must be an array")},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.result), c.expected) << c.name;
}

TEST(WireRecordFields, DigestsAreLowerCaseHexOfSixtyFourCharacters) {
  std::string upper = kOtherDigestText;
  // The cast matters because std::toupper is undefined for negative char values. Digits pass
  // through unchanged, so the result still has 64 hex characters and differs from the accepted
  // text only in case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    WireValue value;
    std::string expected;
  };
  // Wrong type and wrong text give different messages. The text cases each break one rule:
  // substr(1) leaves 63 characters, appending "a" makes 65, and 63 letters plus "g" has the right
  // length with one character outside hex.
  const std::vector<Case> cases = {
      {"lower-case digest", text(kOtherDigestText), "ok"},
      {"upper-case digest", text(upper), refused("piece digest is not a lowercase SHA-256 digest")},
      {"63 characters", text(kDigestText.substr(1)),
       refused("piece digest is not a lowercase SHA-256 digest")},
      {"65 characters", text(kDigestText + "a"),
       refused("piece digest is not a lowercase SHA-256 digest")},
      {"non-hex letter", text(std::string(63, 'a') + "g"),
       refused("piece digest is not a lowercase SHA-256 digest")},
      {"empty", text(""), refused("piece digest is not a lowercase SHA-256 digest")},
      {"integer 5", integer(5), refused("piece digest must be a string")},
      {"null", WireValue(), refused("piece digest must be a string")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::digest(c.value, "piece digest")), c.expected) << c.name;
  }

  // The digest keeps its own text once the parsed record is gone.
  std::optional<Digest> kept;
  {
    const WireValue value = text(kOtherDigestText);
    kept = *wr::digest(value, "piece digest");
  }
  EXPECT_EQ(kept->text(), kOtherDigestText);
}

// The outer result says whether the value was acceptable, the inner optional whether a digest was
// there. Null gives success with an empty optional, while an empty string and the integer 0 are
// refused like any other bad digest.
TEST(WireRecordFields, OptionalDigestsTreatOnlyNullAsAbsent) {
  auto absent = wr::optional_digest(WireValue(), "head ancestry proof");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto present = wr::optional_digest(text(kDigestText), "head ancestry proof");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ((*present)->text(), kDigestText);
  EXPECT_EQ(outcome(wr::optional_digest(text(""), "head ancestry proof")),
            refused("head ancestry proof is not a lowercase SHA-256 digest"));
  EXPECT_EQ(outcome(wr::optional_digest(integer(0), "head ancestry proof")),
            refused("head ancestry proof must be a string"));

  // The writing direction mirrors this: an absent digest becomes a null value, not an empty
  // string.
  EXPECT_EQ(wr::optional_digest_value(std::nullopt), WireValue());
  EXPECT_EQ(wr::optional_digest_value(*Digest::parse(kDigestText)), text(kDigestText));
  EXPECT_EQ(wr::digest_value(*Digest::parse(kOtherDigestText)), text(kOtherDigestText));
}

// Counters are unsigned in memory but signed 64-bit on the wire, so both directions need a bound.
// Reading refuses negatives, and writing refuses anything above 9223372036854775807.
TEST(WireRecordFields, CountersStayWithinTheSignedWireRange) {
  EXPECT_EQ(*wr::nonnegative(integer(0), "head epoch"), 0u);
  EXPECT_EQ(*wr::nonnegative(integer(INT64_MAX), "head epoch"), 9223372036854775807u);
  const std::string negative = refused("head epoch must be a non-negative integer");
  EXPECT_EQ(outcome(wr::nonnegative(integer(-1), "head epoch")), negative);
  EXPECT_EQ(outcome(wr::nonnegative(integer(INT64_MIN), "head epoch")), negative);
  EXPECT_EQ(outcome(wr::nonnegative(text("5"), "head epoch")), negative);
  EXPECT_EQ(outcome(wr::nonnegative(WireValue(), "head epoch")), negative);
  // display() puts a readable prefix before the bare message, unlike the quoted form that
  // debug_string() gives.
  EXPECT_EQ(wr::nonnegative(integer(-1), "head epoch").error().display(),
            "invalid wire record: head epoch must be a non-negative integer");

  auto largest = wr::wire_integer(9223372036854775807u, "head epoch");
  ASSERT_TRUE(largest);
  // Checks the digits as written: a detour through a double would round this value up to
  // 9223372036854775808.
  const wire::Bytes written = canonical_json(*largest);
  EXPECT_EQ(std::string(written.begin(), written.end()), "9223372036854775807");
  // One above INT64_MAX, the smallest value that must be refused.
  EXPECT_EQ(outcome(wr::wire_integer(9223372036854775808u, "head epoch")),
            refused("head epoch exceeds the signed 64-bit wire range"));
  EXPECT_EQ(outcome(wr::wire_integer(UINT64_MAX, "head epoch")),
            refused("head epoch exceeds the signed 64-bit wire range"));
}

TEST(WireRecordFields, ByteStringsAreCanonicalBase64) {
  const wire::Bytes bytes{0x00, 0xff, 0x10, 0x20};
  const WireValue value = wr::base64_value(bytes);
  EXPECT_EQ(value, text("AP8QIA=="));
  EXPECT_EQ(*wr::base64_bytes(value, "recipes_sealed"), bytes);
  // "B" differs from "A" only in bits that the padding discards, so a lenient decoder would return
  // the same four bytes. Refusing it, and the unpadded form below, leaves one accepted spelling
  // for these bytes.
  EXPECT_EQ(outcome(wr::base64_bytes(text("AP8QIB=="), "recipes_sealed")),
            refused("recipes_sealed is not canonical base64"));
  EXPECT_EQ(outcome(wr::base64_bytes(text("AP8QIA"), "recipes_sealed")),
            refused("recipes_sealed is not canonical base64"));
  EXPECT_EQ(outcome(wr::base64_bytes(integer(1), "recipes_sealed")),
            refused("recipes_sealed must be a string"));
}

// An integer other than 2 is reported as an unsupported format along with its number, while a
// value of another type is an invalid record. The text "2" is not converted.
TEST(WireRecordFields, FormatMustBeTheIntegerTwo) {
  EXPECT_EQ(outcome(wr::check_format(integer(2))), "ok");
  EXPECT_EQ(outcome(wr::check_format(integer(3))), "UnsupportedFormat(3)");
  EXPECT_EQ(outcome(wr::check_format(integer(-1))), "UnsupportedFormat(-1)");
  EXPECT_EQ(outcome(wr::check_format(text("2"))),
            refused("wire format version must be an integer"));
  EXPECT_EQ(outcome(wr::check_format(WireValue())),
            refused("wire format version must be an integer"));
}

TEST(WireRecordFields, InvalidCarriesItsOwnCopyOfTheText) {
  std::string message = "manifest chunk is missing: x";
  const WireError error = wr::invalid(message);
  // Overwrites the caller's string after the error is made, so an error that merely referred to it
  // would no longer show the original message.
  message.assign("changed");
  EXPECT_EQ(error.debug_string(), refused("manifest chunk is missing: x"));
}

TEST(WireRecordNames, ContentAddressedRecordsAreNamedByTheirBytes) {
  const wire::Bytes bytes = canonical_json(head_like());
  const Digest name = wr::content_digest(bytes);
  EXPECT_EQ(name.text(), wire::sha256_hex(wire::ByteView(bytes)));
  EXPECT_EQ(outcome(wr::verify_content_name(name, bytes)), "ok");
  wire::Bytes altered = bytes;
  // Replaces the closing brace with a space. The length stays the same, so only hashing the
  // content can reveal the change.
  altered.back() = ' ';
  EXPECT_EQ(outcome(wr::verify_content_name(name, altered)),
            refused("content-addressed object digest disagrees with its name"));
}

TEST(WireRecordDecoding, KeysOutOfOrderAreRefusedBeforeAnyFieldRule) {
  // "state" before "epoch", and an epoch that no field rule would accept either.
  const std::string bytes =
      "{\"state\":\"open\",\"epoch\":-1,\"revision\":\"" + kDigestText + "\"}";
  // The expected error is not an InvalidRecord, which shows that the decoder itself refused the
  // bytes and that the -1 never reached the non-negative check.
  EXPECT_EQ(outcome(decode_canonical_json(bytes)), "NonCanonicalJson");
}

}  // namespace
}  // namespace quillmere::wire_records_test
