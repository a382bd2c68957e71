/*
 * Pins the names and JSON bytes of stored branch records against literal text, so a change in
 * either form shows up as a failed comparison. The name tests build a name, parse it back, then
 * feed the parsers names that are wrong in one part. The record tests do the same with JSON:
 * decode a valid text, encode the value back to the same bytes, then spoil single fields. Refusals
 * are compared by their full message through `outcome`, and inputs with two faults show which
 * check comes first. The tests share only constants and helpers, so they can run in any order.
 */
#include "branch_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "record_fixtures.hpp"

namespace quillmere::branch_state_test {
namespace {

using namespace record_fixtures;
namespace bs = branch_state;

// The text must itself be a valid LocalName, since the result is unwrapped unchecked. The
// malformed names below are therefore acceptable local names, and their refusals come from the
// branch_state parsers.
LocalName local(std::string_view text) { return LocalName::parse(text).value(); }

// Sequence 0 as it appears in a record name. Twenty digits is the width of UINT64_MAX, so every
// 64-bit sequence fits and byte order of the padded digits equals numeric order.
const std::string kTwentyZeros(20, '0');

// ---- Names ----------------------------------------------------------------------------------

TEST(BranchNames, FixedNamesAndPieceNames) {
  EXPECT_EQ(bs::name(bs::kIdentityName).text(), "branch/identity");
  EXPECT_EQ(bs::name(bs::kFrozenPrefixName).text(), "branch/sync/frozen.json");
  // A fixed name that cannot be valid, here one ending in a slash, throws instead of returning a
  // refusal.
  EXPECT_THROW(bs::name("branch/"), std::logic_error);

  const Digest digest = Digest::of("page");
  const LocalName piece = bs::piece_name(digest);
  EXPECT_EQ(piece.text(), "branch/pieces/" + digest.to_string());
  EXPECT_EQ(bs::parse_piece_name(piece).value(), digest);

  // A piece name ends in exactly 64 lower-case hex digits. The inputs miss that by one digit
  // either way, by case, by a prefix that lacks its "s", and by having no digest at all.
  for (const std::string& text :
       {"branch/pieces/" + std::string(63, 'a'), "branch/pieces/" + std::string(65, 'a'),
        "branch/pieces/" + std::string(64, 'A'), "branch/piece/" + std::string(64, 'a'),
        std::string("branch/pieces")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome(bs::parse_piece_name(local(text))),
              refused("invalid local piece name: " + text));
  }
}

// Checks the record name layout in both directions: family prefix, twenty-digit sequence, dash,
// two hex digits for each byte of the transaction ID, then ".json". "tx" gives 74 and 78, hence
// "-7478.json".
TEST(BranchNames, SequencesTakeTwentyDigitsAndIdsTheirHexBytes) {
  struct Case {
    bs::CommitRecordFamily family;
    std::uint64_t sequence;
    const char* transaction_id;
    std::string expected;
  };
  // Sequence 0 is all padding, while UINT64_MAX fills the twenty digits with none.
  // 10000000000000000000 lies above the signed 64-bit maximum, so names must be written and read
  // as unsigned. The mixed ID shows that punctuation such as ":" (3a) and "." (2e) is only ever
  // stored as hex.
  const Case cases[] = {
      {bs::kOutbox, 0, "tx", "branch/outbox/" + kTwentyZeros + "-7478.json"},
      {bs::kPrepared, 7, "A:b_c.d-e",
       "branch/prepared/00000000000000000007-413a625f632e642d65.json"},
      {bs::kReplayQueue, UINT64_MAX, "z", "branch/rebase/queue/18446744073709551615-7a.json"},
      {bs::kQuarantine, 10000000000000000000ULL, "9",
       "branch/quarantine/10000000000000000000-39.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const LocalName name =
        bs::transaction_record_name(c.family.prefix, c.sequence, c.transaction_id);
    EXPECT_EQ(name.text(), c.expected);
    auto parsed = bs::parse_commit_record_name(name, c.family.prefix, c.family.label);
    ASSERT_TRUE(parsed) << parsed.error().debug_string();
    EXPECT_EQ(parsed->sequence, c.sequence);
    EXPECT_EQ(parsed->transaction_id.text(), c.transaction_id);
  }

  // The longest transaction ID still gives a portable name.
  const std::string longest(TransactionId::kMaxBytes, 'x');
  // Hex doubles the ID, so the name has to hold 2 * kMaxBytes characters on top of the prefix, the
  // digits and the suffix, and must still be accepted as a LocalName and read back unchanged.
  const LocalName name = bs::transaction_record_name(bs::kOutbox.prefix, 1, longest);
  EXPECT_EQ(bs::parse_commit_record_name(name, bs::kOutbox.prefix, bs::kOutbox.label)
                .value()
                .transaction_id.text(),
            longest);
}

// Covers each way a commit record name can fail: the overall shape, the range of the sequence, the
// hex, and the ID that the hex decodes to. The hex refusals do not quote the name; the others do.
TEST(BranchNames, CommitRecordNamesAreRefusedWithTheFamilyLabel) {
  const std::string seq = "00000000000000000001";
  struct Case {
    const char* what;
    std::string name;
    std::string expected;  // "{}" stands for the name
  };
  // "json" is four bytes, too short to hold the five-byte ".json". 18446744073709551616 is 2^64:
  // it has twenty digits, so it passes the shape check and fails only on range. f8 is 248, beyond
  // ASCII's 127. 2d74 and 742f78 are good hex for "-t" and "t/x", which are then refused as
  // transaction IDs.
  const Case cases[] = {
      {"19 digits", "branch/outbox/" + seq.substr(1) + "-7478.json",
       "invalid outbox record name: {}"},
      {"21 digits", "branch/outbox/0" + seq + "-7478.json", "invalid outbox record name: {}"},
      {"a letter among the digits", "branch/outbox/0000000000000000000x-7478.json",
       "invalid outbox record name: {}"},
      {"no dash", "branch/outbox/" + seq + "7478.json", "invalid outbox record name: {}"},
      {"other suffix", "branch/outbox/" + seq + "-7478.jsn", "invalid outbox record name: {}"},
      {"remainder shorter than five bytes", "branch/outbox/json", "invalid outbox record name: {}"},
      {"other family", "branch/prepared/" + seq + "-7478.json", "invalid outbox record name: {}"},
      {"beyond 64 bits", "branch/outbox/99999999999999999999-7478.json",
       "invalid outbox sequence: {}"},
      {"one past the largest", "branch/outbox/18446744073709551616-7478.json",
       "invalid outbox sequence: {}"},
      {"empty hex", "branch/outbox/" + seq + "-.json", "outbox transaction hex is invalid"},
      {"odd hex", "branch/outbox/" + seq + "-747.json", "outbox transaction hex is invalid"},
      {"upper-case hex", "branch/outbox/" + seq + "-747A.json",
       "outbox transaction hex is invalid"},
      {"not ASCII", "branch/outbox/" + seq + "-74f8.json", "outbox transaction hex is not ASCII"},
      {"leading dash", "branch/outbox/" + seq + "-2d74.json",
       "invalid outbox transaction encoding: {}"},
      {"slash inside", "branch/outbox/" + seq + "-742f78.json",
       "invalid outbox transaction encoding: {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = c.expected;
    // Hex refusals carry no "{}" and are compared as written; the rest get the name put in.
    if (const auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, c.name);
    }
    // Each case is parsed as an outbox record, so the prepared name is refused for its prefix and
    // the message still says "outbox", the label of the caller's family.
    EXPECT_EQ(
        outcome(bs::parse_commit_record_name(local(c.name), bs::kOutbox.prefix, bs::kOutbox.label)),
        refused(expected));
  }

  // Another family names itself, but the hex refusals keep their one wording.
  const std::string prepared = "branch/prepared/" + seq + "-7g.json";
  // "g" is not a hex digit. Although the prepared label is passed in, the message says "outbox",
  // the same words `decode_ascii_hex` gives on its own. Changing them per family would break this
  // expectation.
  EXPECT_EQ(outcome(bs::parse_commit_record_name(local(prepared), bs::kPrepared.prefix,
                                                 bs::kPrepared.label)),
            refused("outbox transaction hex is invalid"));
  // The sequence 1 without its padding is refused, so a record has one possible name. Here the
  // prepared label does appear.
  const std::string short_prepared = "branch/prepared/1-78.json";
  EXPECT_EQ(outcome(bs::parse_commit_record_name(local(short_prepared), bs::kPrepared.prefix,
                                                 bs::kPrepared.label)),
            refused("invalid prepared record name: " + short_prepared));
}

// A tombstone name holds only the hex of the transaction ID, with no sequence, so one transaction
// maps to one tombstone name. The sequence is kept inside the record instead.
TEST(BranchNames, QuarantineTombstoneNames) {
  const LocalName name = bs::quarantine_tombstone_name("tx.1");
  EXPECT_EQ(name.text(), "branch/quarantine-tombstone/74782e31.json");
  EXPECT_EQ(bs::parse_quarantine_tombstone_name(name).value().text(), "tx.1");

  struct Case {
    std::string name;
    std::string expected;
  };
  // The plain quarantine prefix must not pass for the tombstone one. Byte 80 is 128, the first
  // value past ASCII. 5f78 decodes to "_x", refused because of its leading underscore: the same
  // character is accepted inside "A:b_c.d-e" above.
  const Case cases[] = {
      {"branch/quarantine-tombstone/7478.jsn",
       "invalid quarantine tombstone name: branch/quarantine-tombstone/7478.jsn"},
      {"branch/quarantine-tombstone/json",
       "invalid quarantine tombstone name: branch/quarantine-tombstone/json"},
      {"branch/quarantine/7478.json",
       "invalid quarantine tombstone name: branch/quarantine/7478.json"},
      {"branch/quarantine-tombstone/.json", "outbox transaction hex is invalid"},
      {"branch/quarantine-tombstone/80.json", "outbox transaction hex is not ASCII"},
      {"branch/quarantine-tombstone/5f78.json",
       "invalid quarantine tombstone transaction encoding: branch/quarantine-tombstone/5f78.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(bs::parse_quarantine_tombstone_name(local(c.name))), refused(c.expected));
  }
}

TEST(BranchNames, AsciiHex) {
  EXPECT_EQ(bs::ascii_hex("Az09~"), "417a30397e");
  EXPECT_EQ(bs::decode_ascii_hex("417a30397e").value(), "Az09~");
  // A zero byte counts as ASCII here; the decoder judges only hex digits and the 127 limit, not
  // whether the text makes a usable ID. The expected string is built by length because a "\0"
  // literal would convert to an empty string.
  EXPECT_EQ(bs::decode_ascii_hex("00").value(), std::string(1, '\0'));
  // A bad digit after a non-ASCII byte is still reported as bad hex.
  EXPECT_EQ(outcome(bs::decode_ascii_hex("ff0g")), refused("outbox transaction hex is invalid"));
  // 41 is "A" and ff is 255, so one byte out of range refuses the whole text.
  EXPECT_EQ(outcome(bs::decode_ascii_hex("41ff")), refused("outbox transaction hex is not ASCII"));
}

// ---- Records --------------------------------------------------------------------------------

using Decode = std::function<std::string(std::string_view)>;

// One record kind with a valid stored form written out field by field.
struct RecordKind {
  // Also the opening words of the shape and format refusals, so it must match the decoder's own
  // wording exactly.
  const char* label;
  // Keys are listed in byte order, the order the canonical form requires. Values are raw JSON
  // text, so a string carries its own quotes.
  RawFields fields;
  // Reduces the result to text, "ok" on success, so that decoders returning different types can
  // run through one loop.
  Decode decode;
};

// Each entry must decode as it stands, because the shared test spoils one thing at a time from it.
// The base record pairs a null revision with an empty page list, as pages without a revision are
// refused. A new record kind added here gets all the shared checks.
std::vector<RecordKind> record_kinds() {
  return {
      {"branch identity",
       {{"client_id", "\"client-1\""},
        {"encryption_key_id", "null"},
        {"engine_profile", "\"wal-exclusive-v1\""},
        {"format", "1"}},
       [](std::string_view json) { return outcome(bs::decode_identity(wire::bytes_of(json))); }},
      {"branch base",
       {{"format", "1"}, {"piece_digests", "[]"}, {"revision", "null"}},
       [](std::string_view json) { return outcome(bs::decode_base(wire::bytes_of(json))); }},
      {"branch clock",
       {{"format", "1"}, {"next_commit", "0"}, {"next_operation", "0"}},
       [](std::string_view json) { return outcome(bs::decode_clock(wire::bytes_of(json))); }},
      {"quarantine tombstone",
       {{"format", "1"},
        {"horizon_revision", json_string(digest_text('e'))},
        {"sequence", "0"},
        {"transaction_id", "\"tx\""}},
       [](std::string_view json) {
         return outcome(bs::decode_quarantine_tombstone(wire::bytes_of(json)));
       }},
  };
}

// The object with its first two keys out of byte order.
std::string first_two_swapped(const RawFields& fields) {
  std::vector<std::string> entries;
  for (const auto& [key, raw] : fields) entries.push_back(json_string(key) + ":" + raw);
  // Needs at least two fields; the record kinds above have three or four.
  std::swap(entries[0], entries[1]);
  std::string out = "{";
  // `out` starts as "{", so its size is 1 before the first entry, which therefore gets no comma.
  for (const std::string& entry : entries) out += (out.size() > 1 ? "," : "") + entry;
  return out + "}";
}

// Runs the checks common to all record kinds. The expected order is object, then key set, then
// format, so a record from another format with other keys is reported by its shape.
TEST(BranchRecords, EveryRecordHasOneShapeOneFormatAndOneByteForm) {
  for (const RecordKind& kind : record_kinds()) {
    SCOPED_TRACE(kind.label);
    const std::string label = kind.label;
    EXPECT_EQ(kind.decode(json_object(kind.fields)), "ok");
    EXPECT_EQ(kind.decode("[]"), refused(label + " must be an object"));
    // An extra or a missing key is refused even with an unsupported format beside it.
    const RawFields bad_format = with_field(kind.fields, "format", "2");
    EXPECT_EQ(kind.decode(json_object(with_field(bad_format, "extra", "0"))),
              refused(label + " has an invalid object shape"));
    // The empty replacement leaves the key out. When the key is "format" itself, the record has no
    // format at all, and this is still a shape refusal, not an unsupported format.
    for (const auto& [key, raw] : kind.fields) {
      EXPECT_EQ(kind.decode(json_object(with_field(bad_format, key, {}))),
                refused(label + " has an invalid object shape"))
          << key;
    }
    // The string "1" and null get the same refusal as the number 2; a wrong type in this field has
    // no message of its own.
    for (const char* format : {"2", "0", "\"1\"", "null"}) {
      EXPECT_EQ(kind.decode(json_object(with_field(kind.fields, "format", format))),
                refused(label + " format is unsupported"))
          << format;
    }
    // Only the one canonical byte form is read.
    std::string spaced = json_object(kind.fields);
    // A space after the first colon is legal in general JSON but stops this parser outright,
    // giving InvalidJson. Swapped keys do parse and are refused afterwards as NonCanonicalJson, so
    // the two faults have different errors.
    spaced.insert(spaced.find(':') + 1, " ");
    EXPECT_EQ(kind.decode(spaced), "InvalidJson(\"unexpected value\")");
    EXPECT_EQ(kind.decode(first_two_swapped(kind.fields)), "NonCanonicalJson");
  }
}

// The JSON is written by hand, so decoding and encoding are each held to a fixed text and cannot
// drift together. One identity has a key digest, the other stores its absence as an explicit null,
// since the key may not be left out.
TEST(BranchRecords, IdentityRoundTripsByteForByte) {
  const std::string keyed = "{\"client_id\":\"host-7:app_1.x\",\"encryption_key_id\":\"" +
                            digest_text('d') +
                            "\",\"engine_profile\":\"rollback-v1\",\"format\":1}";
  const std::string plain =
      "{\"client_id\":\"c\",\"encryption_key_id\":null,\"engine_profile\":\"wal-exclusive-v1\","
      "\"format\":1}";
  const BranchIdentity keyed_identity{"host-7:app_1.x", digest_of_char('d'),
                                      SqliteEngineProfile::RollbackV1};
  const BranchIdentity plain_identity{"c", std::nullopt, SqliteEngineProfile::WalExclusiveV1};
  for (const auto& [json, identity] :
       {std::pair{keyed, keyed_identity}, std::pair{plain, plain_identity}}) {
    auto decoded = bs::decode_identity(wire::bytes_of(json));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, identity);
    EXPECT_EQ(text_of(bs::identity_bytes(identity)), json);
  }
}

TEST(BranchRecords, IdentityFieldsAreReadInOrder) {
  const RawFields identity = {{"client_id", "\"c\""},
                              {"encryption_key_id", "null"},
                              {"engine_profile", "\"rollback-v1\""},
                              {"format", "1"}};
  struct Case {
    const char* what;
    RawFields fields;
    std::string expected;
  };
  // The first case has two faults and expects the client ID message, so that field is checked
  // before the profile. A wrong JSON type and a bad string get separate refusals. Sixty-four "A"s
  // have the right length and are hex digits, so only their case is at fault.
  const Case cases[] = {
      {"client id a number, profile bad too",
       with_field(with_field(identity, "client_id", "1"), "engine_profile", "\"wal\""),
       refused("client_id must be a string")},
      {"client id not a token", with_field(identity, "client_id", "\"-c\""),
       refused("branch client identity is invalid")},
      {"client id empty", with_field(identity, "client_id", "\"\""),
       refused("branch client identity is invalid")},
      {"client id too long", with_field(identity, "client_id", json_string(std::string(129, 'c'))),
       refused("branch client identity is invalid")},
      {"profile a number", with_field(identity, "engine_profile", "0"),
       refused("engine profile must be a string")},
      {"profile short name", with_field(identity, "engine_profile", "\"wal\""),
       refused("branch engine profile is invalid")},
      {"key identity upper-case",
       with_field(identity, "encryption_key_id", json_string(std::string(64, 'A'))),
       refused("encryption key identity is not a lowercase SHA-256 digest")},
      {"key identity a number", with_field(identity, "encryption_key_id", "7"),
       refused("encryption key identity must be a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(bs::decode_identity(wire::bytes_of(json_object(c.fields)))), c.expected);
  }
}

// A null revision means the branch has no published base, so it can have no base pages. The
// reverse does not hold: a published revision with an empty page list is valid.
TEST(BranchRecords, BaseRoundTripsAndAFreshBranchHasNoPages) {
  const std::string based = "{\"format\":1,\"piece_digests\":[\"" + digest_text('1') + "\",\"" +
                            digest_text('2') + "\"],\"revision\":\"" + digest_text('f') + "\"}";
  const std::string based_empty =
      "{\"format\":1,\"piece_digests\":[],\"revision\":\"" + digest_text('f') + "\"}";
  const std::string fresh = "{\"format\":1,\"piece_digests\":[],\"revision\":null}";
  // Page order is part of the value: the digests must come back in the order the array lists them.
  const bs::BranchBase based_base{digest_of_char('f'), {digest_of_char('1'), digest_of_char('2')}};
  const bs::BranchBase empty_base{digest_of_char('f'), {}};
  const bs::BranchBase fresh_base{std::nullopt, {}};
  for (const auto& [json, base] : {std::pair{based, based_base}, std::pair{based_empty, empty_base},
                                   std::pair{fresh, fresh_base}}) {
    auto decoded = bs::decode_base(wire::bytes_of(json));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, base);
    EXPECT_EQ(text_of(bs::base_bytes(base.revision, base.piece_digests)), json);
  }

  const RawFields fields = {{"format", "1"}, {"piece_digests", "[]"}, {"revision", "null"}};
  const std::string one_page = "[" + json_string(digest_text('1')) + "]";
  struct Case {
    const char* what;
    RawFields fields;
    std::string expected;
  };
  // In the second case both fields are bad and the revision is reported. In the last, the revision
  // is null while the list holds a digest and the number 1, and the refusal names the bad element.
  // Elements are thus read before the rule against pages on a fresh branch is applied.
  const Case cases[] = {
      {"fresh with a page", with_field(fields, "piece_digests", one_page),
       refused("an unpublished fresh branch cannot have base pieces")},
      {"revision checked first",
       with_field(with_field(fields, "revision", "\"f\""), "piece_digests", "{}"),
       refused("base revision is not a lowercase SHA-256 digest")},
      {"pages not an array", with_field(fields, "piece_digests", "{}"),
       refused("base piece_digests must be an array")},
      {"a page not a digest",
       with_field(fields, "piece_digests", "[\"" + digest_text('1') + "\",1]"),
       refused("base piece digest must be a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(bs::decode_base(wire::bytes_of(json_object(c.fields)))), c.expected);
  }
}

// Counters are unsigned in memory but limited to 0 through 2^63 - 1 when stored, and both encoder
// and decoder enforce it.
TEST(BranchRecords, ClockCountersKeepToTheSignedRange) {
  const std::uint64_t largest = 9223372036854775807ULL;
  const std::string json =
      "{\"format\":1,\"next_commit\":0,\"next_operation\":9223372036854775807}";
  // The largest value is accepted, so the limit is inclusive. Encoding a clock can fail, hence the
  // unwrapping that the identity and base encoders do not need.
  EXPECT_EQ(text_of(bs::clock_bytes(0, largest).value()), json);
  EXPECT_EQ(bs::decode_clock(wire::bytes_of(json)).value(), (bs::BranchClock{0, largest}));

  // Both counters are one too large and only the commit is named, so it is checked first. The next
  // check keeps the commit valid to reach the operation.
  EXPECT_EQ(outcome(bs::clock_bytes(largest + 1, largest + 1)),
            refused("next commit exceeds the signed 64-bit wire range"));
  EXPECT_EQ(outcome(bs::clock_bytes(1, UINT64_MAX)),
            refused("next operation exceeds the signed 64-bit wire range"));
  EXPECT_EQ(outcome(bs::decode_clock(
                wire::bytes_of("{\"format\":1,\"next_commit\":-1,\"next_operation\":-1}"))),
            refused("next commit must be a non-negative integer"));
  EXPECT_EQ(outcome(bs::decode_clock(
                wire::bytes_of("{\"format\":1,\"next_commit\":1,\"next_operation\":\"2\"}"))),
            refused("next operation must be a non-negative integer"));
  // 9223372036854775808 is 2^63. The JSON parser refuses such a number itself, so the error is
  // InvalidJson and not a message about the counter.
  EXPECT_EQ(bs::decode_clock(wire::bytes_of("{\"format\":1,\"next_commit\":9223372036854775808,"
                                            "\"next_operation\":0}"))
                .error()
                .variant(),
            WireError::Variant::InvalidJson);
}

TEST(BranchRecords, QuarantineTombstoneRoundTripsAndRefusesInOrder) {
  const std::string json = "{\"format\":1,\"horizon_revision\":\"" + digest_text('e') +
                           "\",\"sequence\":9223372036854775807,\"transaction_id\":\"t-1\"}";
  const QuarantineTombstone tombstone{TransactionId::parse("t-1").value(), digest_of_char('e'),
                                      9223372036854775807ULL};
  EXPECT_EQ(bs::decode_quarantine_tombstone(wire::bytes_of(json)).value(), tombstone);
  EXPECT_EQ(text_of(bs::encode_quarantine_tombstone(tombstone).value()), json);

  // A tombstone's sequence has the same signed limit as the clock, although a record name can
  // carry any unsigned 64-bit sequence. One past the limit, 2^63, is refused on encoding instead
  // of being written as bytes no decoder would read.
  QuarantineTombstone beyond = tombstone;
  beyond.sequence = 9223372036854775808ULL;
  EXPECT_EQ(outcome(bs::encode_quarantine_tombstone(beyond)),
            refused("quarantine sequence exceeds the signed 64-bit wire range"));

  const RawFields fields = {{"format", "1"},
                            {"horizon_revision", json_string(digest_text('e'))},
                            {"sequence", "0"},
                            {"transaction_id", "\"t\""}};
  struct Case {
    const char* what;
    RawFields fields;
    std::string expected;
  };
  // With both sequence and ID bad, the sequence is reported. The horizon revision is required:
  // null, which a base revision accepts, is refused here as not being a string. Sixty-three digits
  // fail the digest check by one.
  const Case cases[] = {
      {"negative sequence, bad id too",
       with_field(with_field(fields, "sequence", "-1"), "transaction_id", "1"),
       refused("quarantine sequence must be a non-negative integer")},
      {"id a number", with_field(fields, "transaction_id", "1"),
       refused("quarantine transaction ID must be a string")},
      {"id not a token", with_field(fields, "transaction_id", "\"t/1\""),
       refused("quarantine transaction ID is invalid")},
      {"horizon null", with_field(fields, "horizon_revision", "null"),
       refused("quarantine horizon revision must be a string")},
      {"horizon short", with_field(fields, "horizon_revision", json_string(std::string(63, 'e'))),
       refused("quarantine horizon revision is not a lowercase SHA-256 digest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(bs::decode_quarantine_tombstone(wire::bytes_of(json_object(c.fields)))),
              c.expected);
  }
}

}  // namespace
}  // namespace quillmere::branch_state_test
