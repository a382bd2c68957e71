// Bindings blobs come from the host. Whatever the decoder accepts must be canonical up to the
// order of named entries: re-encoding gives a blob of the same length that decodes to the same
// bindings and is itself a fixed point of decode and encode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sql.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto decoded = quillmere::decode_bindings(input);
  if (!decoded) return 0;
  const auto encoded = quillmere::encode_bindings(*decoded);
  if (!encoded || encoded->size() != size) std::abort();
  if (!decoded->is_named() && !std::equal(encoded->begin(), encoded->end(), data)) std::abort();
  const auto again = quillmere::decode_bindings(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
  const auto reencoded = quillmere::encode_bindings(*again);
  if (!reencoded || *reencoded != *encoded) std::abort();
  return 0;
}
