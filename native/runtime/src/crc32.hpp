// CRC-32/IEEE (reflected polynomial 0xEDB88320, initial and final complement), the checksum of
// the local container's records. Where the CPU multiplies without carries it folds 64 bytes a
// step, several times faster than the table: a commit checksums every byte it stores, on the
// committing thread. The value is the same either way; zlib's table serves the other CPUs and
// the short tails.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <span>

namespace quillmere {

// The CRC of `bytes` continuing from `crc`, the value a previous call returned (0 to start).
std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The same through zlib's table alone; what the folding path must always agree with.
std::uint32_t crc32_ieee_table(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

// The CRC of the last `suffix_length` bytes of a run, from the CRCs of the whole run and of the
// bytes before that suffix: one pass over a file gives the CRC of any span of it this way.
std::uint32_t crc32_ieee_of_suffix(std::uint32_t whole, std::uint32_t prefix,
                                   std::uint64_t suffix_length);

// The CRC continuing from `crc` over `count` zero bytes, without reading them.
std::uint32_t crc32_ieee_of_zeros(std::uint32_t crc, std::uint64_t count);

}  // namespace quillmere
