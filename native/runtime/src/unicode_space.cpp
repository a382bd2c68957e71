#include "unicode_space.hpp"

#include <cstddef>

namespace quillmere {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // in bytes; 1 for a byte that starts no valid sequence
};

constexpr char32_t kNotACharacter = 0xFFFD;

CodePoint decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return {kNotACharacter, 1};
  }
  if (at + length > text.size()) return {kNotACharacter, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {kNotACharacter, 1};
    value = (value << 6) | (next & 0x3F);
  }
  return {value, length};
}

}  // namespace

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const CodePoint point = decode_at(text, at);
    if (!unicode_white_space(point.value)) break;
    at += point.length;
  }
  return text.substr(at);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  std::size_t end = 0;  // just past the last character that is not white space
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint point = decode_at(text, at);
    at += point.length;
    if (!unicode_white_space(point.value)) end = at;
  }
  return text.substr(0, end);
}

}  // namespace quillmere
