// Text helpers shared by every module that takes text from outside the library (canonical JSON,
// the binary binding and row formats, SQLite's own texts and SQL keywords). Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "host_slice.hpp"

namespace quillmere {

// Well-formed UTF-8 as Unicode defines it: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One character of possibly ill-formed UTF-8, for scanners that must move forward over any bytes.
struct Utf8Character {
  char32_t value;
  std::size_t length;  // in bytes; never 0
};
// The character at `at` (< text.size()). A byte that starts no well-formed sequence reads as
// U+FFFD of one byte. Overlong forms and surrogates decode as they stand.
Utf8Character lenient_utf8_character(std::string_view text, std::size_t at);

// `text` with every maximal ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Text the host handed over as (pointer, length), judged in place: the view is of the host's
// memory and lives only as long as it. Length 0 is the empty text whatever the pointer. The range
// is judged by `check_host_slice` before a byte is read (a null pointer with a nonzero length
// fails with "{what} data is null for a nonempty slice"); bytes that are not UTF-8 fail with
// ContractViolation "{what} is not UTF-8".
Result<std::string_view> view_utf8(const void* data, std::uint64_t length, std::string_view what,
                                   std::uint64_t limit = kLargestObjectBytes);

// The same text judged alike, as an owned copy; nothing of the host's memory is kept.
Result<std::string> read_utf8(const void* data, std::uint64_t length, std::string_view what,
                              std::uint64_t limit = kLargestObjectBytes);

// `text` with A-Z lowered; SQL keywords and PRAGMA names compare this way.
std::string ascii_lower(std::string_view text);

}  // namespace quillmere
