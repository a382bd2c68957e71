// Trimming of Unicode white space (the characters with the White_Space property) from UTF-8
// text. Bytes that form no valid UTF-8 sequence count as ordinary characters. Pure functions.
#pragma once

#include <string_view>

namespace quillmere {

bool unicode_white_space(char32_t c);
// `text` without its leading white space.
std::string_view trim_white_space_start(std::string_view text);
// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace quillmere
