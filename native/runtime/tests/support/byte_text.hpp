// Byte strings written in tests as text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace quillmere::testing
