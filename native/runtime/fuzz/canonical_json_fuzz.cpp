// Arbitrary bytes into the canonical JSON reader. Whatever it accepts must write back to the same
// bytes, and its verdict must match the plain algorithm it shortcuts: parse, demand the end of the
// input, write the value again and compare.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "canonical_json.hpp"

namespace {

quillmere::WireResult<quillmere::WireValue> decode_by_rewriting(std::string_view input) {
  quillmere::JsonParser parser(input);
  auto value = parser.parse_value(0);
  if (!value) return value;
  if (parser.position() != input.size()) {
    return std::unexpected(quillmere::WireError::invalid_json("trailing input"));
  }
  const quillmere::wire::Bytes written = quillmere::canonical_json(*value);
  if (std::string_view(reinterpret_cast<const char*>(written.data()), written.size()) != input) {
    return std::unexpected(quillmere::WireError::non_canonical_json());
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quillmere::wire::ByteView bytes(data, size);
  const auto decoded = quillmere::decode_canonical_json(bytes);
  if (decoded) {
    const quillmere::wire::Bytes written = quillmere::canonical_json(*decoded);
    if (written.size() != size || !std::equal(written.begin(), written.end(), data)) std::abort();
  }

  const bool refused_as_utf8 =
      !decoded && decoded.error() == quillmere::WireError::invalid_json("input is not UTF-8");
  if (!refused_as_utf8) {
    const auto reference =
        decode_by_rewriting(std::string_view(reinterpret_cast<const char*>(data), size));
    if (decoded.has_value() != reference.has_value()) std::abort();
    if (decoded ? !(*decoded == *reference) : !(decoded.error() == reference.error())) {
      std::abort();
    }
  }
  return 0;
}
