// The detail buffer of a rebase result, "BRQ1" or "BRQ2". Integers are big-endian; a text (UTF-8,
// no terminator) or a byte string is a u64 length followed by that many bytes.
//
//   magic            4 bytes: "BRQ2" when a quarantined recipe carries checked outcomes, else "BRQ1"
//   u64 count, texts       the already-published transaction identifiers
//   u64 count, texts       the replayed transaction identifiers
//   u64 count, entries     the quarantined transactions, each:
//       u64 sequence, u8 error-code flag (0/1), u32 error code (0 without the flag),
//       text error name, text error message, text transaction identifier,
//       u64 statement count, then per statement: text SQL, bytes encoded bindings,
//       "BRQ2" only: bytes, the recipe as a one-element JSON array of the recipe codec
//   u64 count, texts       the transactions still pending publication
//
// Nothing follows. The four counts equal the count fields of the result record.
#pragma once

#include <array>
#include <cstddef>

namespace quillmere::rebase_detail {

inline constexpr std::size_t kMagicBytes = 4;
inline constexpr std::array<char, kMagicBytes> kPlainMagic{'B', 'R', 'Q', '1'};
inline constexpr std::array<char, kMagicBytes> kCheckedMagic{'B', 'R', 'Q', '2'};

}  // namespace quillmere::rebase_detail
