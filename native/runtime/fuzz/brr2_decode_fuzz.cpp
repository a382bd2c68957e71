// Rows blobs have exactly one encoding: whatever the decoder accepts re-encodes to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto decoded = quillmere::decode_rows(input);
  if (!decoded) return 0;
  const auto encoded = quillmere::encode_rows(*decoded);
  if (!encoded || encoded->size() != size || !std::equal(encoded->begin(), encoded->end(), data)) {
    std::abort();
  }
  return 0;
}
