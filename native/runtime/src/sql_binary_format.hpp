// The two binary forms in which SQL data crosses the runtime interface: "BRB1" (the bindings of
// one statement) and "BRR2" (the result rows of one statement). The encoders and decoders of
// module `sql` are written against this header alone; nothing else knows the layout.
//
// Every integer is unsigned and big-endian.
//
// Value: tag (1 byte) then its payload
//   'N' null      nothing
//   'O' boolean   1 byte: 0x00 false, 0x01 true
//   'I' integer   8 bytes: two's-complement 64-bit
//   'F' real      8 bytes: IEEE 754 binary64 bit pattern
//   'T' text      length n (u64), n bytes of UTF-8
//   'B' blob      length n (u64), n bytes
//
// "BRB1":
//   magic "BRB1" (4) | kind 'S' or 'M' (1) | count (u32) | count items, nothing after the last
//   positional item: a value
//   named item:      key length k (u32) | k bytes of UTF-8 name | value
//
// "BRR2":
//   magic "BRR2" (4) | column count c (u32) | c x (name length (u32) | UTF-8 name)
//   | row count r (u32) | r x (value count v (u32) | v values), nothing after the last row
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillmere::sql_format {

inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::array<std::uint8_t, kMagicSize> kBindingsMagic{'B', 'R', 'B', '1'};
inline constexpr std::array<std::uint8_t, kMagicSize> kRowsMagic{'B', 'R', 'R', '2'};

inline constexpr std::uint8_t kPositionalKind = 'S';
inline constexpr std::uint8_t kNamedKind = 'M';

inline constexpr std::uint8_t kNullTag = 'N';
inline constexpr std::uint8_t kBoolTag = 'O';
inline constexpr std::uint8_t kIntegerTag = 'I';
inline constexpr std::uint8_t kRealTag = 'F';
inline constexpr std::uint8_t kTextTag = 'T';
inline constexpr std::uint8_t kBlobTag = 'B';

inline constexpr std::uint8_t kFalseByte = 0x00;
inline constexpr std::uint8_t kTrueByte = 0x01;

inline constexpr std::size_t kCountSize = 4;      // every count and name length: u32
inline constexpr std::size_t kPayloadLengthSize = 8;  // text and blob lengths: u64
inline constexpr std::size_t kScalarSize = 8;     // integer and real payloads

// magic + kind + count
inline constexpr std::size_t kBindingsHeaderSize = kMagicSize + 1 + kCountSize;
// The least bytes one item can take, used to bound a declared count before reserving room:
// a named entry is a key length and a tag; a positional value is a tag.
inline constexpr std::size_t kMinNamedEntrySize = kCountSize + 1;
inline constexpr std::size_t kMinPositionalValueSize = 1;
// A column is at least its name length; a row at least its value count; a value its tag.
inline constexpr std::size_t kMinColumnSize = kCountSize;
inline constexpr std::size_t kMinRowSize = kCountSize;
inline constexpr std::size_t kMinValueSize = 1;

// Counts and name lengths are u32: anything at or above this cannot be written.
inline constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 32;

}  // namespace quillmere::sql_format
