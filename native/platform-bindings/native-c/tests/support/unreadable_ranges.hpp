// The (pointer, length) shapes no host can read. Every export that takes a byte range refuses
// them before it forms a pointer from one or reads a byte; the tests of both C interfaces walk
// the same table.
#pragma once

#include <cstdint>

namespace quillmere::testing {

// Eight readable bytes: a range that starts here but runs far past them must be refused unread.
inline const std::uint8_t kReadableBytes[8] = {};
inline constexpr std::uint64_t kTerabyte = std::uint64_t{1} << 40;

struct UnreadableRange {
  const char* name;
  const std::uint8_t* data;
  std::uint64_t length;
  const char* suffix;  // the refusal's message after the name of the argument
};

inline const UnreadableRange kUnreadableRanges[] = {
    {"null with a length", nullptr, 3, " data is null for a nonempty slice"},
    {"half the address space", kReadableBytes, std::uint64_t{1} << 63,
     " data runs past the end of the address space"},
    {"the largest length", kReadableBytes, UINT64_MAX,
     " data runs past the end of the address space"},
    {"wrapping past the last address", reinterpret_cast<const std::uint8_t*>(UINTPTR_MAX - 1), 2,
     " data runs past the end of the address space"},
};

}  // namespace quillmere::testing
