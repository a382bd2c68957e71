/*
 * Checks the container's checksum, its group encoding, and the index parsers that locate values
 * inside a stored file. Payloads are encoded from operations or assembled byte by byte, written
 * behind a short prefix and parsed from that offset, so extents must come out as positions in the
 * file and not in the payload. Locations computed from the operations alone must equal those
 * parsed from the encoded bytes. Malformed group payloads must be refused as integrity errors,
 * distinct from I/O errors.
 */
#include "local_container.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_storage_fixtures.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::local_container_test {
namespace {

namespace fs = std::filesystem;
using namespace quillmere::testing;

// A file holding `prefix` and then `payload`, opened for reading.
class PayloadFile {
 public:
  // The prefix keeps the payload away from file offset 0. With the default of 5, payload byte 0 is
  // file byte 5, so a parser that ignored the offset would read 0xee filler and report extents 5
  // too low.
  PayloadFile(const TempDirectory& directory, const Bytes& payload, std::size_t prefix = 5)
      : offset_(prefix) {
    const fs::path path = directory.path() / "payload.bin";
    write_file(path, concat({Bytes(prefix, 0xee), payload}));
    file_ = platform::open_file(platform::OpenOptions{.read = true}, path).value();
  }
  platform::File& file() { return file_; }
  std::uint64_t offset() const { return offset_; }

 private:
  std::uint64_t offset_;
  platform::File file_;
};

// The error is either a runtime error, shown with its kind, or an I/O error, shown with an "I/O"
// prefix. Comparing the text therefore also checks which of the two was raised.
std::string refusal_of(const ContainerError& error) {
  if (const auto* refused = std::get_if<QuillmereRuntimeError>(&error)) {
    return std::string(error_kind_name(refused->kind())) + ": " + refused->message();
  }
  return "I/O: " + std::get<platform::IoError>(error).message();
}

TEST(LocalContainerTest, ChecksumIsCrc32Ieee) {
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(container_crc32(bytes("123456789")), 0xCBF43926u);
  // Continued over pieces it equals the checksum of the whole.
  EXPECT_EQ(container_crc32(bytes("56789"), container_crc32(bytes("1234"))), 0xCBF43926u);
  EXPECT_EQ(container_crc32(std::span<const std::uint8_t>()), 0u);
}

// The storage writes a group from its pieces; they must make exactly the encoded payload.
TEST(LocalContainerTest, GroupPiecesMakeThePayloadAndItsChecksums) {
  // The mix covers an operation with no value, one with an empty value and one whose value is far
  // larger than its header.
  const std::vector<LocalOperation> operations{put("a", "xyz"), erase("d"), append("e", ""),
                                               put("f", std::string(5000, 'q'))};
  auto payload = local_codec::GroupPayload::encode("group-1", operations);
  ASSERT_TRUE(payload.has_value());
  const Bytes joined = payload->bytes();
  EXPECT_EQ(joined, local_codec::encode_group("group-1", operations).value());
  EXPECT_EQ(payload->size(), joined.size());
  EXPECT_EQ(container_crc32(payload->pieces()), container_crc32(joined));
  EXPECT_EQ(group_fingerprint(payload->pieces()), Digest::of(joined));
  // Moving the payload keeps its pieces pointing at live bytes.
  local_codec::GroupPayload moved = std::move(*payload);
  EXPECT_EQ(moved.bytes(), joined);
}

TEST(LocalContainerTest, EncodedGroupsDecodeToTheirOwnValueLocations) {
  TempDirectory directory;
  const std::vector<LocalOperation> operations{put("a", "xyz"), append("b/c", ""), erase("d"),
                                               put("e", std::string(300, 'q'))};
  auto payload = local_codec::encode_group("group-1", operations);
  ASSERT_TRUE(payload.has_value());
  PayloadFile stored(directory, *payload);
  auto parsed = parse_group_index(stored.file(), stored.offset(), payload->size());
  ASSERT_TRUE(parsed.has_value()) << refusal_of(parsed.error());
  EXPECT_EQ(parsed->group.text(), "group-1");
  // Computed without reading the file, from the operations, the payload's offset and its size; it
  // must agree with what the parser found in the bytes.
  auto computed = indexed_group_operations(7, operations, stored.offset(), payload->size());
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(parsed->operations, *computed);
  ASSERT_EQ(computed->size(), 4u);
  // "xyz" follows the 6 + 7 bytes before the first operation and its 11 + 1 bytes.
  EXPECT_EQ((*computed)[0].extent, (Extent{5 + 13 + 12, 3}));
  // The first value ends at 5 + 13 + 15 = 33; the next operation's 11 fixed bytes and the 3 of
  // "b/c" put its value at 47. An empty value still has an extent, of length 0, whereas a delete
  // has none.
  EXPECT_EQ((*computed)[1].extent, (Extent{5 + 13 + 15 + 14, 0}));
  EXPECT_EQ((*computed)[2].extent, std::nullopt);
  EXPECT_EQ((*computed)[2].kind, 3);

  // The size is given one byte too large, so the operations no longer add up to it. That is
  // refused instead of yielding locations that may be shifted.
  expect_failure(indexed_group_operations(7, operations, stored.offset(), payload->size() + 1),
                 ErrorKind::InternalFailure, "group value-location accounting drifted");
  EXPECT_EQ(local_codec::encode_group("g", {}).error(), "local operation group cannot be empty");
}

TEST(LocalContainerTest, GroupPayloadsBreakingARuleAreMalformed) {
  // One well-formed 13-byte operation: kind, 2-byte name length, 8-byte value length, name, value.
  // Cases that use it have their fault elsewhere in the payload.
  const Bytes put_a =
      concat({hex("01"), hex("0001"), hex("0000000000000001"), bytes("a"), bytes("v")});
  struct Case {
    const char* name;
    Bytes payload;
  };
  // Integers are big-endian. A group starts with a 2-byte identifier length and a 4-byte operation
  // count, then the identifier. For example, "value passing the end" claims 9 value bytes where 1
  // remains, and the last case holds 5 of the 6 prefix bytes.
  const Case cases[] = {
      {"delete carrying a value byte",
       concat({hex("0001"), hex("00000001"), bytes("g"), hex("03"), hex("0001"),
               hex("0000000000000001"), bytes("a"), bytes("v")})},
      {"operation count 0", concat({hex("0001"), hex("00000000"), bytes("g")})},
      {"trailing bytes after the last operation",
       concat({hex("0001"), hex("00000001"), bytes("g"), put_a, hex("00")})},
      {"name that is not a local name",
       concat({hex("0001"), hex("00000001"), bytes("g"), hex("01"), hex("0002"),
               hex("0000000000000000"), bytes("/a")})},
      {"identifier that is not a token",
       concat({hex("0002"), hex("00000001"), bytes("g!"), put_a})},
      {"unknown kind", concat({hex("0001"), hex("00000001"), bytes("g"), hex("04"), hex("0001"),
                               hex("0000000000000000"), bytes("a")})},
      {"value passing the end",
       concat({hex("0001"), hex("00000001"), bytes("g"), hex("01"), hex("0001"),
               hex("0000000000000009"), bytes("a"), bytes("v")})},
      {"more operations than could fit", concat({hex("0001"), hex("00000002"), bytes("g"), put_a})},
      {"non-ASCII name", concat({hex("0001"), hex("00000001"), bytes("g"), hex("01"), hex("0001"),
                                 hex("0000000000000000"), hex("c3")})},
      {"cut inside the prefix", hex("0001000000")},
  };
  TempDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadFile stored(directory, c.payload);
    auto parsed = parse_group_index(stored.file(), stored.offset(), c.payload.size());
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(refusal_of(parsed.error()), "Integrity: local group record is malformed");
  }
}

TEST(LocalContainerTest, SnapshotPayloadsDecodeToOneExtentPerValue) {
  TempDirectory directory;
  const Bytes digest(32, 0xab);
  // Two 4-byte counts, here 2 values and 1 receipt, then each value as name length, value length,
  // name and bytes, then each receipt as identifier length, identifier and 32 raw digest bytes.
  const Bytes payload =
      concat({hex("00000002"), hex("00000001"), hex("0001"), hex("0000000000000000"), bytes("a"),
              hex("0001"), hex("0000000000000002"), bytes("b"), bytes("xy"), hex("0001"),
              bytes("g"), digest});
  PayloadFile stored(directory, payload);
  auto parsed = parse_snapshot_index(stored.file(), stored.offset(), payload.size());
  ASSERT_TRUE(parsed.has_value()) << refusal_of(parsed.error());
  ASSERT_EQ(parsed->index.size(), 2u);
  // Unlike in a group, an empty value here has an empty list of extents and size 0.
  EXPECT_EQ(parsed->index.at(name("a")), (IndexedValue{{}, 0}));
  // 5 bytes of prefix, 8 of counts, 11 for the whole entry of "a" and 11 for the lengths and name
  // of "b" put "xy" at file offset 35.
  EXPECT_EQ(parsed->index.at(name("b")), (IndexedValue{{Extent{5 + 8 + 11 + 11, 2}}, 2}));
  ASSERT_EQ(parsed->receipts.size(), 1u);
  std::string fingerprint;
  // The raw digest bytes come back as lowercase hex text, two characters for each byte.
  for (int i = 0; i < 32; ++i) fingerprint += "ab";
  EXPECT_EQ(parsed->receipts.at(group("g")).text(), fingerprint);
  // An empty state is the 8-byte payload of two zero counts.
  PayloadFile empty(directory, hex("0000000000000000"));
  auto nothing = parse_snapshot_index(empty.file(), empty.offset(), 8);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->index.empty());
  EXPECT_TRUE(nothing->receipts.empty());
}

}  // namespace
}  // namespace quillmere::local_container_test
