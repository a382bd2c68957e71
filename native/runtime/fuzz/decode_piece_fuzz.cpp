// Input: one mode byte (bit 0: read with the key), the 64-character expected digest, then the
// stored piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz_key.hpp"
#include "wire.hpp"

namespace {

constexpr std::size_t kDigestChars = 64;
constexpr auto& kKey = quillmere::fuzzing::kFuzzKey;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  if (size < 1 + kDigestChars) return -1;
  const bool with_key = (data[0] & 1) != 0;
  const std::string_view digest(reinterpret_cast<const char*>(data + 1), kDigestChars);
  const wire::ByteView stored(data + 1 + kDigestChars, size - 1 - kDigestChars);
  const std::optional<wire::KeyView> key =
      with_key ? std::optional<wire::KeyView>(kKey) : std::nullopt;

  auto page = wire::decode_piece(digest, stored, key);
  if (!page) return 0;
  // Whatever was accepted is one whole page with exactly the expected digest.
  if (page->size() != wire_format::kPageBytes) std::abort();
  if (wire::sha256_hex(wire::ByteView(*page)) != digest) std::abort();
  // And the writer's form of that page reads back to it.
  auto rewritten =
      with_key ? wire::encode_sealed_piece(kKey, *page) : wire::encode_plain_piece(*page);
  if (!rewritten) std::abort();
  auto reread = wire::decode_piece(digest, *rewritten, key);
  if (!reread || *reread != *page) std::abort();
  return 0;
}
