// The container checksum: the folding path against zlib's table over the lengths, alignments and
// starting values where folding changes course (its 64-byte blocks, its 16-byte lanes, the tail
// the table finishes), and a checksum continued piece by piece against the same bytes whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "crc32.hpp"

namespace quillmere::crc32_test {
namespace {

// The standard fixes the sequence of mt19937_64, so the same length and seed give the same bytes
// on every run and a failing case can be repeated. The cast keeps the low 8 bits of each draw.
std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// The span only borrows the text's storage, and a literal's terminating NUL is not part of the
// view, so "123456789" gives nine bytes.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32Test, KnownValues) {
  EXPECT_EQ(crc32_ieee({}), 0u);
  // This is the published check value of CRC-32. It ties the result to something outside this
  // code, which comparing the two implementations with each other cannot do.
  EXPECT_EQ(crc32_ieee(as_bytes("123456789")), 0xCBF43926u);
  const std::vector<std::uint8_t> zeros(4096, 0);
  EXPECT_EQ(crc32_ieee(zeros), crc32_ieee_table(zeros));
  const std::vector<std::uint8_t> ones(4096, 0xFF);
  EXPECT_EQ(crc32_ieee(ones), crc32_ieee_table(ones));
}

TEST(Crc32Test, AgreesWithTheTableAtEveryLengthAlignmentAndStart) {
  // The largest slice ends at 15 + 69'000 = 69'015, so 70'000 bytes keep every offset and length
  // in range. A longer case below needs a longer buffer.
  const std::vector<std::uint8_t> bytes = random_bytes(70'000, 7);
  const std::size_t lengths[] = {0,   1,   15,  16,  17,   63,   64,   65,    79,    80,
                                 127, 128, 129, 191, 192,  255,  256,  1000,  4096,  4111,
                                 65'536, 65'536 + 13, 69'000};
  const std::size_t offsets[] = {0, 1, 3, 8, 15};
  // A start other than 0 stands for a checksum already under way, so both paths must mix it in the
  // same way.
  const std::uint32_t starts[] = {0, 1, 0xCBF43926u, 0xFFFFFFFFu};
  for (std::size_t length : lengths) {
    for (std::size_t offset : offsets) {
      for (std::uint32_t start : starts) {
        SCOPED_TRACE(::testing::Message() << "length " << length << " offset " << offset
                                          << " start " << start);
        const std::span<const std::uint8_t> slice(bytes.data() + offset, length);
        EXPECT_EQ(crc32_ieee(slice, start), crc32_ieee_table(slice, start));
      }
    }
  }
}

TEST(Crc32Test, ContinuingPieceByPieceGivesTheChecksumOfTheWhole) {
  const std::vector<std::uint8_t> bytes = random_bytes(200'000, 11);
  const std::uint32_t whole = crc32_ieee(bytes);
  ASSERT_EQ(whole, crc32_ieee_table(bytes));
  std::mt19937_64 random(3);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size();) {
      // The draw can be 0. That piece is empty, must leave the checksum as it was, and does not
      // advance `at`; a later draw moves the loop on.
      const std::size_t piece = std::min<std::size_t>(bytes.size() - at, random() % 5000);
      crc = crc32_ieee(std::span(bytes).subspan(at, piece), crc);
      at += piece;
    }
    EXPECT_EQ(crc, whole);
  }
}

TEST(Crc32Test, TheChecksumOfASuffixComesFromThoseOfTheWholeAndItsPrefix) {
  const std::vector<std::uint8_t> bytes = random_bytes(300'000, 5);
  const std::uint32_t whole = crc32_ieee(bytes);
  // The two ends are the edge cases: split 0 has an empty prefix and the whole as suffix, while a
  // split at the full size leaves an empty suffix of length 0.
  for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63},
                                  std::size_t{4096}, std::size_t{299'999}, bytes.size()}) {
    SCOPED_TRACE(split);
    const std::span<const std::uint8_t> all(bytes);
    // The last argument is the length of the suffix, not the split position: for split 4096 it is
    // 295'904.
    EXPECT_EQ(crc32_ieee_of_suffix(whole, crc32_ieee(all.first(split)), bytes.size() - split),
              crc32_ieee(all.subspan(split)));
  }
}

TEST(Crc32Test, ZerosAfterBytesAreChecksummedWithoutReadingThem) {
  const std::vector<std::uint8_t> bytes = random_bytes(3000, 7);
  for (const std::size_t zeros : {std::size_t{0}, std::size_t{1}, std::size_t{511},
                                  std::size_t{70'000}}) {
    SCOPED_TRACE(zeros);
    std::vector<std::uint8_t> padded = bytes;
    padded.resize(bytes.size() + zeros, 0);
    EXPECT_EQ(crc32_ieee_of_zeros(crc32_ieee(bytes), zeros), crc32_ieee(padded));
    // 0 is the checksum of no bytes, so continuing from it must give the checksum of the zeros
    // alone.
    EXPECT_EQ(crc32_ieee_of_zeros(0, zeros), crc32_ieee(std::span(padded).subspan(bytes.size())));
  }
}

}  // namespace
}  // namespace quillmere::crc32_test
