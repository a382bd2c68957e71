// Builds a valid piece from the input with the writer's own encoder, damages it as the input says,
// then reads it back. Taking the digest from the input instead would stop nearly every run at the
// digest check; starting from a real envelope reaches the decompression and decryption paths.
//
// Input:
//   byte 0     mode: bit 0 seal the piece, bit 1 read with the wrong key setting (the key when the
//              piece is plain, none when it is sealed), bit 2 fill the page by repeating the
//              content instead of padding it with zeros
//   byte 1     number of edits (taken modulo kMaxEdits + 1)
//   edits      kEditBytes each: operation, offset (3 bytes, little-endian, taken modulo the
//              envelope's size plus one), value
//   the rest   the page content: up to one whole page
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "fuzz_key.hpp"
#include "wire.hpp"
#include "wire_format.hpp"

namespace {

using quillmere::wire::Bytes;
using quillmere::wire::ByteView;
using quillmere::wire::KeyView;

constexpr auto& kKey = quillmere::fuzzing::kFuzzKey;
constexpr std::size_t kPageBytes = quillmere::wire_format::kPageBytes;
constexpr std::size_t kMaxEdits = 8;
constexpr std::size_t kEditBytes = 5;

enum class Edit : std::uint8_t { Flip, Truncate, Insert, Erase };

struct Input {
  bool sealed = false;
  bool key_mismatch = false;
  bool repeat_content = false;
  std::span<const std::uint8_t> edits;  // whole edits only
  std::span<const std::uint8_t> content;
};

std::optional<Input> split(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  Input input;
  input.sealed = (data[0] & 1) != 0;
  input.key_mismatch = (data[0] & 2) != 0;
  input.repeat_content = (data[0] & 4) != 0;
  const std::size_t edit_bytes = (data[1] % (kMaxEdits + 1)) * kEditBytes;
  if (data.size() < 2 + edit_bytes) return std::nullopt;
  input.edits = data.subspan(2, edit_bytes);
  input.content = data.subspan(2 + edit_bytes);
  if (input.content.size() > kPageBytes) return std::nullopt;
  return input;
}

Bytes make_page(const Input& input) {
  Bytes page(kPageBytes, 0);
  if (input.content.empty()) return page;
  std::size_t filled = 0;
  do {
    const std::size_t n = std::min(input.content.size(), kPageBytes - filled);
    std::copy_n(input.content.begin(), n, page.begin() + static_cast<std::ptrdiff_t>(filled));
    filled += n;
  } while (input.repeat_content && filled < kPageBytes);
  return page;
}

// Applies the edits in order; each offset is taken modulo the envelope's current size plus one.
void apply_edits(std::span<const std::uint8_t> edits, Bytes& envelope) {
  for (std::size_t at = 0; at + kEditBytes <= edits.size(); at += kEditBytes) {
    const auto operation = static_cast<Edit>(edits[at] % 4);
    const std::size_t raw_offset = std::size_t{edits[at + 1]} | (std::size_t{edits[at + 2]} << 8) |
                                   (std::size_t{edits[at + 3]} << 16);
    const std::size_t offset = raw_offset % (envelope.size() + 1);
    const std::uint8_t value = edits[at + 4];
    const auto where = envelope.begin() + static_cast<std::ptrdiff_t>(offset);
    switch (operation) {
      case Edit::Flip:
        if (offset < envelope.size()) envelope[offset] ^= value;
        break;
      case Edit::Truncate:
        envelope.resize(offset);
        break;
      case Edit::Insert:
        envelope.insert(where, value);
        break;
      case Edit::Erase:
        if (offset < envelope.size()) envelope.erase(where);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  const std::optional<Input> input = split(std::span<const std::uint8_t>(data, size));
  if (!input) return -1;

  const Bytes page = make_page(*input);
  const std::string digest = wire::sha256_hex(ByteView(page));
  auto written = input->sealed ? wire::encode_sealed_piece(kKey, page)
                               : wire::encode_plain_piece(page);
  if (!written) std::abort();  // the writer takes every whole page
  Bytes envelope = *written;
  apply_edits(input->edits, envelope);

  const bool with_key = input->sealed != input->key_mismatch;
  const std::optional<KeyView> key = with_key ? std::optional<KeyView>(kKey) : std::nullopt;
  auto read = wire::decode_piece(digest, envelope, key);

  // What the writer wrote reads back under the right key setting, and never under the wrong one.
  if (envelope == *written && read.has_value() == input->key_mismatch) std::abort();
  // Whatever was accepted is exactly the page: the digest admits no other.
  if (read && *read != page) std::abort();
  return 0;
}
