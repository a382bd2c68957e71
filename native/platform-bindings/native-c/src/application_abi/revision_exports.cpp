// Revisions as text: 64 hexadecimal characters, two per digest byte, high nibble first. Format
// writes lower case; parse takes either case and writes its output only once every character
// decoded. Neither touches a handle, so both may be called anywhere.
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "application_abi/errors.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/parsers.hpp"
#include "library_buffers.hpp"
#include "quillmere_quillmere.h"

namespace abi = quillmere::application_abi;

namespace {

constexpr std::size_t kRevisionBytes = 32;
constexpr std::size_t kRevisionChars = 2 * kRevisionBytes;

// The letter cases add 10 because 'a' stands for ten: 'c' gives 2 + 10 = 12. The optional keeps a
// decoded 0 apart from a refused character, so callers must test whether a value is present, not
// whether it is nonzero.
std::optional<std::uint8_t> nibble(std::uint8_t character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return std::nullopt;
}

abi::AbiStatus format(const std::uint8_t* revision, QuillmereBufferV1* text) {
  if (revision == nullptr || text == nullptr) {
    return abi::failed(
        abi::invalid_argument("revision or text output is null",
                              "Pass a readable revision and writable output, then retry."));
  }
  *text = QuillmereBufferV1{0, nullptr, 0};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::uint8_t> characters;
  // The final length is known, 64 characters, so the pushes below never have to grow the vector.
  characters.reserve(kRevisionChars);
  for (std::size_t i = 0; i < kRevisionBytes; ++i) {
    // The shift leaves a value from 0 to 15 and so does the mask below, which keeps both lookups
    // inside the 16 digits. Byte 0xa7 gives 10 then 7, written as "a7".
    characters.push_back(static_cast<std::uint8_t>(kDigits[revision[i] >> 4]));
    characters.push_back(static_cast<std::uint8_t>(kDigits[revision[i] & 0x0f]));
  }
  auto buffer = quillmere::allocate_buffer(std::move(characters));
  // When no buffer could be allocated, `text` keeps the empty record written above, with token 0
  // and length 0.
  if (!buffer) return abi::failed(abi::internal_failure(buffer.error()));
  *text = QuillmereBufferV1{buffer->token, buffer->data, buffer->length};
  return {};
}

abi::AbiStatus parse(const std::uint8_t* text, std::uint64_t length, std::uint8_t* revision) {
  if (revision == nullptr) {
    return abi::failed(abi::invalid_argument("revision output is null",
                                             "Pass a writable revision output and retry."));
  }
  // Cleared before the input is judged, so each refusal below leaves 32 zero bytes. `text` is read
  // only after this, so it must not overlap `revision`.
  std::memset(revision, 0, kRevisionBytes);
  if (auto sound = abi::check_slice("revision", text, length); !sound) return sound;
  // The loop relies on this exact length: its last pair is read at indexes 62 and 63.
  if (length != kRevisionChars) {
    return abi::failed(
        abi::invalid_argument("revision must contain exactly 64 hexadecimal characters",
                              "Pass a complete revision and retry."));
  }
  // Decoding goes into a local array so that a bad character late in the text, even the last one,
  // cannot leave a half-written revision with the host.
  std::array<std::uint8_t, kRevisionBytes> decoded{};
  for (std::size_t i = 0; i < kRevisionBytes; ++i) {
    auto high = nibble(text[2 * i]);
    auto low = nibble(text[2 * i + 1]);
    if (!high || !low) {
      return abi::failed(abi::invalid_argument("revision contains a non-hexadecimal character",
                                               "Pass a hexadecimal revision and retry."));
    }
    // The shift and the or are done in int, hence the cast back to a byte. "a7" gives 10 << 4 =
    // 160, or 7, which is 167.
    decoded[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  std::memcpy(revision, decoded.data(), kRevisionBytes);
  return {};
}

}  // namespace

extern "C" {

QUILLMERE_API uint32_t quillmere_revision_format_v1(const uint8_t* revision,
                                                    QuillmereBufferV1* text,
                                                    QuillmereErrorV1* error) {
  return abi::run_export(error, [&] { return format(revision, text); });
}

QUILLMERE_API uint32_t quillmere_revision_parse_v1(const uint8_t* text, uint64_t text_len,
                                                   uint8_t* revision, QuillmereErrorV1* error) {
  return abi::run_export(error, [&] { return parse(text, text_len, revision); });
}

}  // extern "C"
