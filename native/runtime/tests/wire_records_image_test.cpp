/*
 * Checks the records that describe an image: the head, the floor cell, chunks of page digests and
 * the manifest that lists chunk digests. Pages are cut into chunks, each chunk is named by the
 * digest of its encoded bytes, the manifest lists those names, and flattening follows them back to
 * the original pages. Encodings are compared with handwritten text and pinned digests, because a
 * changed byte would also change a name. Tables of altered JSON fix the error text as well as the
 * order in which the decoders apply their checks.
 */
#include "wire_records_image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "record_fixtures.hpp"

namespace quillmere::wire_records_image_test {
namespace {

using namespace record_fixtures;
namespace wr = wire_records;

// Page digests that differ page by page: the SHA-256 of the page number's text.
std::vector<Digest> page_digests(std::size_t count) {
  std::vector<Digest> pages;
  // Entry i depends on i alone, so a shorter list is a prefix of a longer one, and a page that
  // lands in the wrong place shows up as a different digest.
  for (std::size_t i = 0; i < count; ++i) pages.push_back(Digest::of(std::to_string(i)));
  return pages;
}

// Raw JSON values for a valid head without an ancestry proof. The keys are in alphabetical order,
// since the reader refuses another order as non-canonical.
RawFields head_fields() {
  return {{"epoch", "7"}, {"revision", json_string(digest_text('a'))}, {"state", "\"open\""}};
}

// ---- head ----------------------------------------------------------------------------------

TEST(HeadRecord, EncodesCanonicallyAndRoundTrips) {
  // With no proof the ancestry_proof key is left out altogether. Writing it as null would not do:
  // the decoder refuses null there.
  const Head plain{digest_of_char('a'), 7, HeadState::Open, std::nullopt};
  const std::string plain_bytes = json_object(head_fields());
  EXPECT_EQ(text_of(wr::encode_head(plain).value()),
            "{\"epoch\":7,\"revision\":\"" + digest_text('a') + "\",\"state\":\"open\"}");

  // This epoch is 2^63 - 1, the largest value a signed 64-bit integer holds, so it must still be
  // written and read back exactly.
  const Head cleaning{digest_of_char('b'), 9223372036854775807ULL, HeadState::Cleaning,
                      digest_of_char('c')};
  const std::string cleaning_bytes = "{\"ancestry_proof\":\"" + digest_text('c') +
                                     "\",\"epoch\":9223372036854775807,\"revision\":\"" +
                                     digest_text('b') + "\",\"state\":\"cleaning\"}";
  EXPECT_EQ(text_of(wr::encode_head(cleaning).value()), cleaning_bytes);

  // Decoding starts from the expected text, not from the encoder's output, so an error made alike
  // in both directions cannot cancel itself out.
  for (const auto& [head, bytes] :
       {std::pair{plain, plain_bytes}, std::pair{cleaning, cleaning_bytes}}) {
    auto decoded = wr::decode_head(wire::bytes_of(bytes));
    ASSERT_TRUE(decoded) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, head);
    EXPECT_EQ(text_of(wr::encode_head(*decoded).value()), bytes);
  }
}

TEST(HeadRecord, EpochBeyondTheSignedRangeCannotBeWritten) {
  // One more than the largest epoch in the previous test, that is 2^63. The unsigned field can
  // hold it, so the limit has to be applied when encoding, which returns an error instead of
  // bytes.
  const Head head{digest_of_char('a'), 9223372036854775808ULL, HeadState::Open, std::nullopt};
  EXPECT_EQ(outcome(wr::encode_head(head)),
            refused("head epoch exceeds the signed 64-bit wire range"));
}

TEST(HeadRecord, DecodingRefusesAnythingButTheExactShape) {
  // The valid starting point; each case except the array replaces, adds or removes fields in it.
  const RawFields head = head_fields();
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // Where two fields are wrong, the expected text shows which check comes first: shape before
  // state, and state before revision. Swapping the checks in the decoder would change these
  // messages even though the input is still refused.
  const std::vector<Case> cases = {
      {"array", "[]", refused("head must be an object")},
      // The shape is checked before the state is looked at.
      {"extra key", json_object(with_field(with_field(head, "note", "1"), "state", "\"bad\"")),
       refused("head has an invalid object shape")},
      {"no state", json_object(with_field(head, "state", {})),
       refused("head has an invalid object shape")},
      {"proof as null", json_object(with_field(head, "ancestry_proof", "null")),
       refused("head ancestry proof must be a string")},
      {"proof not a digest", json_object(with_field(head, "ancestry_proof", "\"abc\"")),
       refused("head ancestry proof is not a lowercase SHA-256 digest")},
      {"state in capitals", json_object(with_field(head, "state", "\"OPEN\"")),
       refused("head state is invalid")},
      {"state empty", json_object(with_field(head, "state", "\"\"")),
       refused("head state must be a non-empty string")},
      {"state a number", json_object(with_field(head, "state", "1")),
       refused("head state must be a string")},
      {"revision upper-case",
       json_object(with_field(head, "revision", json_string(std::string(64, 'A')))),
       refused("head revision is not a lowercase SHA-256 digest")},
      {"revision a number", json_object(with_field(head, "revision", "5")),
       refused("head revision must be a string")},
      {"epoch negative", json_object(with_field(head, "epoch", "-1")),
       refused("head epoch must be a non-negative integer")},
      {"epoch as text", json_object(with_field(head, "epoch", "\"7\"")),
       refused("head epoch must be a non-negative integer")},
      {"state checked before revision",
       json_object(with_field(with_field(head, "state", "\"shut\""), "revision", "5")),
       refused("head state is invalid")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_head(wire::bytes_of(c.json))), c.expected) << c.name;
  }
}

TEST(HeadRecord, TheJsonReaderRefusesFirst) {
  // Valid JSON with the right fields, but revision stands before epoch. Accepting it would give
  // one head two encodings.
  const std::string out_of_order =
      "{\"revision\":\"" + digest_text('a') + "\",\"epoch\":7,\"state\":\"open\"}";
  EXPECT_EQ(wr::decode_head(wire::bytes_of(out_of_order)).error(), WireError::non_canonical_json());
  // A single line end after the object is already too much; the record must end with its closing
  // brace.
  EXPECT_EQ(wr::decode_head(wire::bytes_of(json_object(head_fields()) + "\n")).error(),
            WireError::invalid_json("trailing input"));
}

// ---- floor ---------------------------------------------------------------------------------

TEST(FloorCell, HoldsExactlyTheDigestText) {
  // The cell is the bare 64 characters, without JSON quotes or an object around them.
  EXPECT_EQ(wr::decode_floor(wire::bytes_of(digest_text('e'))).value(), digest_of_char('e'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Two cases keep the length at 64 bytes, 62 + 2 and 63 + 1, so a length check alone would let
  // them through. Bytes that are not valid UTF-8 are reported as not ASCII, while a well-formed
  // accented letter gets as far as the digest check.
  const std::vector<Case> cases = {
      {"line end after the digest", digest_text('e') + "\n",
       refused("floor is not a lowercase SHA-256 digest")},
      {"quoted", json_string(digest_text('e')), refused("floor is not a lowercase SHA-256 digest")},
      {"upper-case", std::string(64, 'E'), refused("floor is not a lowercase SHA-256 digest")},
      {"empty", "", refused("floor is not a lowercase SHA-256 digest")},
      {"valid UTF-8 but not ASCII", std::string(62, 'e') + "\xc3\xa9",
       refused("floor is not a lowercase SHA-256 digest")},
      {"not UTF-8", std::string(63, 'e') + "\xff", refused("floor is not ASCII")},
      {"overlong UTF-8", "\xc0\xaf", refused("floor is not ASCII")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_floor(wire::bytes_of(c.bytes))), c.expected) << c.name;
  }
}

// ---- chunk ---------------------------------------------------------------------------------

TEST(ChunkRecord, HoldsOneTo256Digests) {
  // Both sides of each limit are tried: 0 and 257 are refused, 1 and 256 are accepted.
  EXPECT_EQ(outcome(Chunk::create({})), refused("chunk piece count is invalid"));
  EXPECT_EQ(outcome(Chunk::create(page_digests(257))), refused("chunk piece count is invalid"));
  EXPECT_EQ(outcome(Chunk::create(page_digests(1))), "ok");
  EXPECT_EQ(outcome(Chunk::create(page_digests(256))), "ok");
}

TEST(ChunkRecord, EncodesToItsHandWrittenBytesAndName) {
  const Chunk chunk = Chunk::create({digest_of_char('1')}).value();
  const wire::Bytes bytes = wr::encode_chunk(chunk);
  EXPECT_EQ(text_of(bytes), "{\"format\":2,\"piece_digests\":[\"" + digest_text('1') + "\"]}");
  // This digest is the chunk's name. The manifest test for a one-page image expects the same
  // value, so the two literals must change together or not at all.
  EXPECT_EQ(Digest::of(bytes).text(),
            "f34080f48c0954a0360a7c88c06f1a9a0103ad07a46631ec8a7e51d60d61346c");

  // Covers the smallest and largest sizes and their neighbours, where a wrong bound or a misplaced
  // comma would show.
  for (std::size_t count : {1u, 2u, 255u, 256u}) {
    const Chunk original = Chunk::create(page_digests(count)).value();
    const wire::Bytes encoded = wr::encode_chunk(original);
    auto decoded = wr::decode_chunk(encoded);
    ASSERT_TRUE(decoded) << count;
    EXPECT_EQ(*decoded, original);
    EXPECT_EQ(wr::encode_chunk(*decoded), encoded);
  }
}

// Writes the array as text without going through Chunk, so that it can also hold 257 digests, a
// count Chunk::create refuses.
std::string digest_array_json(std::size_t count) {
  std::string out = "[";
  for (const Digest& digest : page_digests(count)) {
    // A size above 1 means something already follows the opening bracket, so a comma is due. With
    // count 0 the result is "[]".
    if (out.size() > 1) out += ",";
    out += json_string(digest.text());
  }
  return out + "]";
}

TEST(ChunkRecord, DecodingRefusesAnythingButTheExactShape) {
  // Two digests make a valid chunk, so a refusal in the table comes from the altered field.
  const RawFields chunk = {{"format", "2"}, {"piece_digests", digest_array_json(2)}};
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // An extra key together with format 3 gives the shape error here, whereas the ancestry proof
  // reports the unsupported format for the same mix. The count limits of Chunk::create apply to
  // decoded records too: 256 digests pass, 257 do not.
  const std::vector<Case> cases = {
      {"not an object", "1", refused("chunk must be an object")},
      // The shape is checked before the format.
      {"extra key, unknown format",
       json_object(with_field(with_field(chunk, "x", "1"), "format", "3")),
       refused("chunk has an invalid object shape")},
      {"no format", json_object(with_field(chunk, "format", {})),
       refused("chunk has an invalid object shape")},
      {"format 3", json_object(with_field(chunk, "format", "3")), "UnsupportedFormat(3)"},
      {"format as text", json_object(with_field(chunk, "format", "\"2\"")),
       refused("wire format version must be an integer")},
      {"digests not an array", json_object(with_field(chunk, "piece_digests", "{}")),
       refused("piece_digests must be an array")},
      {"digest a number", json_object(with_field(chunk, "piece_digests", "[5]")),
       refused("piece digest must be a string")},
      {"digest truncated",
       json_object(
           with_field(chunk, "piece_digests", "[" + json_string(std::string(63, 'a')) + "]")),
       refused("piece digest is not a lowercase SHA-256 digest")},
      {"no digests", json_object(with_field(chunk, "piece_digests", "[]")),
       refused("chunk piece count is invalid")},
      {"257 digests", json_object(with_field(chunk, "piece_digests", digest_array_json(257))),
       refused("chunk piece count is invalid")},
      {"256 digests", json_object(with_field(chunk, "piece_digests", digest_array_json(256))),
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_chunk(wire::bytes_of(c.json))), c.expected) << c.name;
  }
}

// ---- manifest ------------------------------------------------------------------------------

TEST(Manifest, CutsImagesInto256PageChunks) {
  // Pairs a page count with the sizes of the chunks it should be cut into, in order.
  struct Case {
    std::size_t pages;
    std::vector<std::size_t> chunk_sizes;
  };
  // Chunks are filled from the front and only the last may be short: 600 pages give 256 + 256 +
  // 88. An exact 256 must not leave an empty chunk behind, and zero pages give no chunk at all.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{256, {256}}, Case{257, {256, 1}},
                        Case{600, {256, 256, 88}}}) {
    const std::vector<Digest> pages = page_digests(c.pages);
    const Manifest manifest = wr::build_manifest(pages);
    // Both sizes are asserted, not just expected, because the loops below index the two lists in
    // step.
    ASSERT_EQ(manifest.chunks.size(), c.chunk_sizes.size()) << c.pages;
    ASSERT_EQ(manifest.chunk_digests.size(), c.chunk_sizes.size()) << c.pages;
    ChunkMap chunks;
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
      EXPECT_EQ(manifest.chunks[i].piece_digests().size(), c.chunk_sizes[i]) << c.pages;
      // The names must match the chunks position by position, each being the digest of the encoded
      // record and not of the bare page digests.
      EXPECT_EQ(manifest.chunk_digests[i], Digest::of(wr::encode_chunk(manifest.chunks[i])));
      // Builds the lookup from name to chunk that flattening needs. The pages all differ, so no
      // two chunks share a name.
      chunks.emplace(manifest.chunk_digests[i], manifest.chunks[i]);
    }
    // Page p is entry p mod 256 of chunk p div 256.
    for (std::size_t p = 0; p < c.pages; ++p) {
      // Page 257 of the 600-page image, for example, is entry 1 of chunk 1. Stopping at the first
      // mismatch avoids hundreds of repeated failures.
      ASSERT_EQ(manifest.chunks[p / 256].piece_digests()[p % 256], pages[p]) << p;
    }
    // Flattening undoes the cut: following the names in listed order gives back the page list, and
    // an empty list for zero pages.
    EXPECT_EQ(wr::flatten_manifest(manifest.chunk_digests, chunks).value(), pages);
  }
}

TEST(Manifest, RecordAndRootOfSmallImagesMatchHandComputedDigests) {
  // No pages: no chunks, an empty list, and the root is the digest of "[]".
  const Manifest empty = wr::build_manifest({});
  const wire::Bytes empty_record = wr::encode_manifest(empty.chunk_digests);
  // An image without pages still has a record and a name of its own; an empty manifest is valid,
  // unlike an empty chunk.
  EXPECT_EQ(text_of(empty_record), "{\"chunk_digests\":[],\"format\":2}");
  EXPECT_EQ(Digest::of(empty_record).text(),
            "3aad23437d22be44a1a0cadcf96565a9e01ec5b26fa7f35663e8e984b5e36873");
  EXPECT_EQ(wr::manifest_root(empty.chunk_digests).text(),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(wr::manifest_root(empty.chunk_digests), Digest::of(std::string_view("[]")));

  // One page: one chunk named by the digest of its record; the root covers the chunk digests
  // alone, the record's name covers "format" too.
  const Manifest one = wr::build_manifest(std::vector<Digest>{digest_of_char('1')});
  // The size is asserted first because the next check reads entry 0.
  ASSERT_EQ(one.chunk_digests.size(), 1u);
  // The name pinned in the chunk test for the single piece '1', which ties the two record formats
  // together.
  const std::string chunk = "f34080f48c0954a0360a7c88c06f1a9a0103ad07a46631ec8a7e51d60d61346c";
  EXPECT_EQ(one.chunk_digests[0].text(), chunk);
  const wire::Bytes record = wr::encode_manifest(one.chunk_digests);
  EXPECT_EQ(text_of(record), "{\"chunk_digests\":[\"" + chunk + "\"],\"format\":2}");
  EXPECT_EQ(Digest::of(record).text(),
            "e60cbc6f05bd2bf68363912ee6020e11e62db5f39768c8e47d9ad4f40c40936f");
  // Differs from the record digest just above although both come from the same list, so one must
  // not be used in place of the other.
  EXPECT_EQ(wr::manifest_root(one.chunk_digests).text(),
            "96d2e5e3e3c2352a0c85b4844bf727d124217a56a068584c5014e1a17cf9b370");
  EXPECT_EQ(wr::manifest_root(one.chunk_digests), Digest::of("[\"" + chunk + "\"]"));

  // Two chunk digests: the quoted digests separated by one comma.
  const std::vector<Digest> two = {digest_of_char('a'), digest_of_char('b')};
  // The order of the digests is part of the hashed text, so exchanging two chunks gives another
  // root.
  EXPECT_EQ(wr::manifest_root(two),
            Digest::of("[\"" + digest_text('a') + "\",\"" + digest_text('b') + "\"]"));
}

TEST(Manifest, RecordRoundTripsAndRefusesAnythingElse) {
  // Encoding and decoding treat the entries as plain digests and never look up a chunk, so page
  // digests can serve as chunk digests here. Count 0 must survive the round trip too.
  for (std::size_t count : {0u, 1u, 3u}) {
    const std::vector<Digest> chunk_digests = page_digests(count);
    const wire::Bytes bytes = wr::encode_manifest(chunk_digests);
    auto decoded = wr::decode_manifest(bytes);
    ASSERT_TRUE(decoded) << count;
    EXPECT_EQ(*decoded, chunk_digests);
    EXPECT_EQ(wr::encode_manifest(*decoded), bytes);
  }

  // Valid fields to start from; the two digests name no existing chunk, which decoding does not
  // mind.
  const RawFields manifest = {{"chunk_digests", digest_array_json(2)}, {"format", "2"}};
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // The messages speak of the chunk digest and not of the piece digest, so an error tells which of
  // the two similar records was malformed.
  const std::vector<Case> cases = {
      {"not an object", "\"manifest\"", refused("manifest must be an object")},
      {"extra key", json_object(with_field(manifest, "root", "null")),
       refused("manifest has an invalid object shape")},
      {"format 1", json_object(with_field(manifest, "format", "1")), "UnsupportedFormat(1)"},
      {"format null", json_object(with_field(manifest, "format", "null")),
       refused("wire format version must be an integer")},
      {"digests not an array", json_object(with_field(manifest, "chunk_digests", "\"\"")),
       refused("chunk_digests must be an array")},
      {"digest null", json_object(with_field(manifest, "chunk_digests", "[null]")),
       refused("chunk digest must be a string")},
      {"digest upper-case",
       json_object(
           with_field(manifest, "chunk_digests", "[" + json_string(std::string(64, 'F')) + "]")),
       refused("chunk digest is not a lowercase SHA-256 digest")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_manifest(wire::bytes_of(c.json))), c.expected) << c.name;
  }
}

TEST(Manifest, FlatteningChecksEveryChunkAgainstItsName) {
  // Chunks need not be full: only the concatenation fixes page numbers.
  const Chunk first = Chunk::create({digest_of_char('1')}).value();
  // One piece in the first chunk and two in the second: placing pages by a fixed 256 per chunk
  // would go wrong here, while joining the pieces in listed order gives 1, 2, 3.
  const Chunk second = Chunk::create({digest_of_char('2'), digest_of_char('3')}).value();
  const Digest first_name = Digest::of(wr::encode_chunk(first));
  const Digest second_name = Digest::of(wr::encode_chunk(second));
  const std::vector<Digest> listed = {first_name, second_name};

  const ChunkMap both = {{first_name, first}, {second_name, second}};
  EXPECT_EQ(wr::flatten_manifest(listed, both).value(),
            (std::vector<Digest>{digest_of_char('1'), digest_of_char('2'), digest_of_char('3')}));
  // Only listed names are followed, so chunks in the map that the manifest does not mention add no
  // pages.
  EXPECT_TRUE(wr::flatten_manifest({}, both).value().empty());

  // The first chunk is found, so the refusal must name the second one; the message carries its
  // full digest.
  const ChunkMap missing = {{first_name, first}};
  EXPECT_EQ(outcome(wr::flatten_manifest(listed, missing)),
            refused("manifest chunk is missing: " + second_name.to_string()));

  // A different chunk stored under a listed name.
  const ChunkMap swapped = {{first_name, second}, {second_name, second}};
  EXPECT_EQ(outcome(wr::flatten_manifest(listed, swapped)),
            refused("content-addressed object digest disagrees with its name"));
}

}  // namespace
}  // namespace quillmere::wire_records_image_test
