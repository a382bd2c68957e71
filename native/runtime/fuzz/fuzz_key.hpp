// The key the fuzz targets seal and open under: bytes 0, 1, ..., 31. The sealed seeds in the
// corpora were written under it, so changing it turns them into plain noise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere::fuzzing {

inline constexpr std::array<std::uint8_t, 32> kFuzzKey = [] {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}();

}  // namespace quillmere::fuzzing
