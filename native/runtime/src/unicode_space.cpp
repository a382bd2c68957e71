/*
 * Decodes forward one character at a time and tests each against a fixed set of code points. The
 * trimmed results are views into the caller's bytes, so they last only as long as those.
 */
#include "unicode_space.hpp"

#include <cstddef>

#include "utf8.hpp"

namespace quillmere {

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Character point = lenient_utf8_character(text, at);
    if (!unicode_white_space(point.value)) break;
    at += point.length;
  }
  return text.substr(at);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = 0;  // just past the last character that is not white space
  // For "a b " the end moves to 1, then to 3, and the last space leaves it there.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Character point = lenient_utf8_character(text, at);
    at += point.length;
    if (!unicode_white_space(point.value)) end = at;
  }
  return text.substr(0, end);
}

}  // namespace quillmere
