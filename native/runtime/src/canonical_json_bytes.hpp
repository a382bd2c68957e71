// Byte classes the canonical JSON writer, its reader and the part-wise skimmer share.
#pragma once

#include <array>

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

}  // namespace quillmere::canonical_json_bytes
