// Byte classes the canonical JSON writer, its reader and the part-wise skimmer share.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillmere::canonical_json_bytes {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string content: for the writer the ones it escapes, for the
// readers the ones they must look at (the closing quote, an escape, a raw control character).
inline constexpr std::array<bool, 256> kStringSpecial = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

inline bool is_string_special(char c) { return kStringSpecial[static_cast<unsigned char>(c)]; }

// The position of the first string-special byte of `text` at or after `at`, or `text.size()`.
// Nearly all of a large record is string content, so it is searched a word at a time: in each
// word, a byte below 0x20 or equal to '"' or '\\' gets its high bit set. Borrows reach only bytes
// above a flagged one, so the lowest flagged byte is always a special one.
inline std::size_t plain_string_end(std::string_view text, std::size_t at) {
  const char* data = text.data();
  const std::size_t size = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    for (; at + sizeof(std::uint64_t) <= size; at += sizeof(std::uint64_t)) {
      std::uint64_t word;
      std::memcpy(&word, data + at, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      const std::uint64_t special = (((word - kOnes * 0x20) & ~word) |
                                     ((quote - kOnes) & ~quote) |
                                     ((backslash - kOnes) & ~backslash)) &
                                    kHigh;
      if (special != 0) return at + static_cast<std::size_t>(std::countr_zero(special)) / 8;
    }
  }
  while (at < size && !is_string_special(data[at])) ++at;
  return at;
}

}  // namespace quillmere::canonical_json_bytes
