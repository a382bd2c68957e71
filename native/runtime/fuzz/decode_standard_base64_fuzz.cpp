// Input: a text that may or may not be canonical standard Base64.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = wire::decode_standard_base64(text)) {
    // Exactly one text is accepted per byte string: the encoder's.
    if (wire::encode_standard_base64(*bytes) != text) std::abort();
  }
  // Every byte string's text is accepted and gives the bytes back.
  const std::string encoded = wire::encode_standard_base64(wire::ByteView(data, size));
  auto decoded = wire::decode_standard_base64(encoded);
  if (!decoded || decoded->size() != size ||
      (size > 0 && !std::equal(decoded->begin(), decoded->end(), data))) {
    std::abort();
  }
  return 0;
}
