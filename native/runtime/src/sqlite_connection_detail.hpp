// Text helpers shared by the files of the SQLite connection module; not for other modules.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::sqlite_connection_detail {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view text);
// `text` with every maximal ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// A null C string reads as the empty text.
inline std::string_view c_text(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}
std::string ascii_lower(std::string_view text);

}  // namespace quillmere::sqlite_connection_detail
