#include "canonical_json_bytes.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace quillmere::canonical_json_bytes_test {
namespace {

using canonical_json_bytes::is_string_special;
using canonical_json_bytes::plain_string_end;

// The byte-at-a-time definition the word-at-a-time search must agree with.
std::size_t first_special(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_string_special(text[at])) ++at;
  return at;
}

TEST(PlainStringEnd, FindsEverySpecialByteAtEveryPositionOfAWord) {
  // Every byte value, alone in plain text, at each position of the first two words and the tail.
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    for (std::size_t position = 0; position < 19; ++position) {
      std::string text(19, 'a');
      text[position] = byte;
      for (std::size_t start = 0; start <= position; ++start) {
        const std::size_t expected = is_string_special(byte) ? position : text.size();
        ASSERT_EQ(plain_string_end(text, start), expected)
            << "byte " << value << " at " << position << " from " << start;
      }
    }
  }
}

TEST(PlainStringEnd, FindsTheFirstSpecialAmongBytesThatBorrowOrCarry) {
  // Bytes one off a special one, and bytes with the high bit, around the specials, where a
  // word-at-a-time search could flag a neighbour of the first special instead of it.
  const struct {
    const char* name;
    std::string text;
    std::size_t from;
    std::size_t end;
  } cases[] = {
      {"no special", "abcdefghijklmnopq", 0, 17},
      {"empty", "", 0, 0},
      {"from the end", "abc", 3, 3},
      {"space after a control character", std::string("ab\x1f ") + "cdefgh", 0, 2},
      {"space before a control character", std::string("ab \x1f") + "cdefgh", 0, 3},
      {"# and ! beside a quote", "ab#!\"cdefgh", 0, 4},
      {"] and [ beside a backslash", "ab][\\cdefgh", 0, 4},
      {"quote then backslash", "abcdefg\"\\", 0, 7},
      {"UTF-8 before a quote", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", 0, 9},
      {"0xa2 and 0xdc, a quote and a backslash with the high bit", "\xa2\xdc\xa0\xff" "abcdef\"", 0,
       10},
      {"zero byte", std::string("abcdefghijk\0", 12), 0, 11},
      {"DEL is plain", "abcdefgh\x7fi\"", 0, 10},
      {"special before the start is not seen", "\"abcdefghij\\", 1, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_string_end(c.text, c.from), c.end);
    EXPECT_EQ(first_special(c.text, c.from), c.end);
  }
}

TEST(PlainStringEnd, AgreesWithTheByteDefinitionOnTextsDenseInNearSpecials) {
  const std::string alphabet = std::string("\x00\x01\x1f\x20\x21\"#[\\]\x7f\x80\xa2\xdc\xff" "a", 16);
  std::mt19937 random(61);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // Mostly plain, so that runs span words and the first special lands anywhere in one.
  std::uniform_int_distribution<int> plain_odds(0, 15);
  for (int round = 0; round < 2000; ++round) {
    std::string text(1 + round % 41, 'a');
    for (char& c : text) {
      if (plain_odds(random) == 0) c = alphabet[pick(random)];
    }
    for (std::size_t start = 0; start <= text.size(); ++start) {
      ASSERT_EQ(plain_string_end(text, start), first_special(text, start))
          << "round " << round << " from " << start;
    }
  }
}

}  // namespace
}  // namespace quillmere::canonical_json_bytes_test
