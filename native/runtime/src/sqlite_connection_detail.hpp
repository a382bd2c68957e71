// Text helpers shared by the files of the SQLite connection module; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "utf8.hpp"

namespace quillmere::sqlite_connection_detail {

using quillmere::utf8_lossy;
inline bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }
// A null C string reads as the empty text.
inline std::string_view c_text(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}
using quillmere::ascii_lower;
// The white space SQLite's tokenizer starts a space token with (a vertical tab only continues one).
inline bool is_space_start(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
// Refuses SQL that SQLite cannot be handed whole: an embedded NUL, or more bytes than an int counts.
Status check_sql_text(std::string_view sql);

}  // namespace quillmere::sqlite_connection_detail
