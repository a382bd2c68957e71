// A verified page: made only by hashing its bytes, so the digest it carries is always the one of
// the bytes it holds.
#include "verified_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::verified_page_test {
namespace {

// A uniform fill makes pages with different fills differ in every byte, so a test can tell them
// apart from one value.
std::vector<std::uint8_t> page_of(std::uint8_t fill) {
  return std::vector<std::uint8_t>(65536, fill);
}

// The short and long cases pass the digest of their own bytes, so the digest matches and the
// length alone must get them refused. The other two failing cases have the right length and the
// wrong digest.
TEST(VerifiedPage, OnlyBytesThatHashToTheDigestAreVerified) {
  const Digest digest = Digest::of(page_of(0x11));
  std::vector<std::uint8_t> flipped = page_of(0x11);
  // Turns the byte 0x11 into 0x10, far from either end of the page.
  flipped[40000] ^= 0x01;
  std::vector<std::uint8_t> short_page = page_of(0x11);
  short_page.pop_back();
  std::vector<std::uint8_t> long_page = page_of(0x11);
  long_page.push_back(0x11);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    Digest expected;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"the page", page_of(0x11), digest, true},
      {"another page", page_of(0x12), digest, false},
      {"one bit flipped", flipped, digest, false},
      {"one byte short", short_page, Digest::of(short_page), false},
      {"one byte long", long_page, Digest::of(long_page), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<VerifiedPage> page = VerifiedPage::verify(SharedPage(c.bytes), c.expected);
    ASSERT_EQ(page.has_value(), c.verified);
    if (!page) continue;
    EXPECT_EQ(page->digest(), c.expected);
    EXPECT_EQ(page->bytes(), c.bytes);
  }
}

// Copies the page, then releases one copy and overwrites it. The other copy must keep its bytes,
// since its digest was computed from them.
TEST(VerifiedPage, ReleasingNeverChangesWhatAnotherHolderReads) {
  const Digest digest = Digest::of(page_of(0x21));
  std::optional<VerifiedPage> first = VerifiedPage::verify(SharedPage(page_of(0x21)), digest);
  ASSERT_TRUE(first);
  const VerifiedPage second = *first;
  std::vector<std::uint8_t> copied = std::move(*first).release();
  copied[0] = 0x22;  // the released bytes are the releaser's to change
  EXPECT_EQ(second.bytes(), page_of(0x21));
  // Hashing again ties the digest to the bytes held now.
  EXPECT_EQ(Digest::of(second.bytes().view()), second.digest());
}

}  // namespace
}  // namespace quillmere::verified_page_test
