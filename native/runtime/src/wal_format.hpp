// SQLite's write-ahead-log file as the WAL capture reads it and as tests write it: file format
// 3007000, 65,536-byte pages, every integer big-endian.
//
//   header (32 bytes, at offset 0)
//     magic (4) | format version (4) | page size (4) | checkpoint sequence (4)
//     salt-1 (4) | salt-2 (4) | checksum-1 (4) | checksum-2 (4)
//   frame n (65,560 bytes, at offset 32 + n * 65,560)
//     page number (4, 1-based) | commit field (4: database size in pages after a commit, else 0)
//     salt-1 (4) | salt-2 (4) | checksum-1 (4) | checksum-2 (4) | page data (65,536)
//
// Checksums: two wrapping 32-bit sums over 32-bit words taken two at a time, the words read in the
// byte order the magic selects. The header's covers its first 24 bytes starting from (0, 0); a
// frame's continues from the pair stored in the frame before it (frame 0: the header's) over its
// first 8 bytes and then the page. A pair is kept as one u64: checksum-1 low, checksum-2 high.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire_format.hpp"

namespace quillmere::wal_format {

inline constexpr std::uint64_t kHeaderBytes = 32;
inline constexpr std::uint64_t kFrameHeaderBytes = 24;
inline constexpr std::uint64_t kPageBytes = wire_format::kPageBytes;
inline constexpr std::uint64_t kFrameBytes = kFrameHeaderBytes + kPageBytes;
static_assert(kFrameBytes == 65560);

// Checksum words little-endian (…82) or big-endian (…83).
inline constexpr std::uint32_t kMagicLittleEndian = 0x377F0682;
inline constexpr std::uint32_t kMagicBigEndian = 0x377F0683;
inline constexpr std::uint32_t kFormatVersion = 3007000;

// Header fields.
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kPageSizeOffset = 8;
inline constexpr std::size_t kCheckpointSequenceOffset = 12;
inline constexpr std::size_t kHeaderSaltOffset = 16;  // salt-1, then salt-2
inline constexpr std::size_t kHeaderChecksumOffset = 24;
inline constexpr std::size_t kHeaderChecksummedBytes = 24;

// Frame header fields.
inline constexpr std::size_t kPageNumberOffset = 0;
inline constexpr std::size_t kCommitOffset = 4;
inline constexpr std::size_t kFrameSaltOffset = 8;
inline constexpr std::size_t kFrameChecksumOffset = 16;
inline constexpr std::size_t kFrameChecksummedHeaderBytes = 8;

using HeaderBytes = std::array<std::uint8_t, kHeaderBytes>;

inline std::uint32_t read_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

inline void write_u32(std::uint8_t* bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

inline std::uint64_t pack_checksum(std::uint32_t first, std::uint32_t second) {
  return (std::uint64_t{second} << 32) | first;
}

// The pair stored at `bytes` (checksum-1, then checksum-2).
inline std::uint64_t read_checksum(const std::uint8_t* bytes) {
  return pack_checksum(read_u32(bytes), read_u32(bytes + 4));
}

inline void write_checksum(std::uint8_t* bytes, std::uint64_t pair) {
  write_u32(bytes, static_cast<std::uint32_t>(pair));
  write_u32(bytes + 4, static_cast<std::uint32_t>(pair >> 32));
}

// Continues `running` over `data`, whose length is a multiple of 8.
inline std::uint64_t checksum(std::span<const std::uint8_t> data, std::uint64_t running,
                              bool big_endian_words) {
  std::uint32_t s1 = static_cast<std::uint32_t>(running);
  std::uint32_t s2 = static_cast<std::uint32_t>(running >> 32);
  const auto word = [big_endian_words](const std::uint8_t* at) {
    if (big_endian_words) return read_u32(at);
    return (std::uint32_t{at[3]} << 24) | (std::uint32_t{at[2]} << 16) |
           (std::uint32_t{at[1]} << 8) | std::uint32_t{at[0]};
  };
  for (std::size_t at = 0; at + 8 <= data.size(); at += 8) {
    s1 += word(data.data() + at) + s2;
    s2 += word(data.data() + at + 4) + s1;
  }
  return pack_checksum(s1, s2);
}

}  // namespace quillmere::wal_format
