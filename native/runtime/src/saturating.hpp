// Unsigned counters that stop at their largest value instead of wrapping: a count that can only
// grow must never read as small again.
#pragma once

#include <cstdint>
#include <limits>

namespace quillmere {

inline constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kMaxU64 : sum;
}

}  // namespace quillmere
