// The bytes of the local container file, "quillmere_runtime-local-v1.bin": one database's named
// values as a header and an append-only run of checksummed records. `local_container` encodes
// and decodes them; nothing else knows the layout.
//
// Every integer is unsigned and big-endian; names and group identifiers are ASCII without a
// terminator.
//
//   file      header (22) | record | record | ...                      (records back to back)
//   header    magic "BRANTOL-LOCAL-GROUPS" (20) | version 0x00 0x01 (2)  (compared as one block)
//   record    tag "GRP1" or "SNP1" (4) | payload length P (u64) | CRC-32 of the payload (u32)
//             | payload (P)
//
//   GRP1 payload, one atomic group; N >= 1, nothing after the last operation:
//     identifier length L (u16) | operation count N (u32) | identifier (L)
//     | N x ( kind (1: 1 put, 2 append, 3 delete) | name length K (u16) | value length V (u64)
//            | name (K) | value (V; V = 0 for delete) )
//
//   SNP1 payload, the complete state; names and identifiers strictly ascending by bytes:
//     value count M (u32) | receipt count R (u32)
//     | M x ( name length K (u16) | value length V (u64) | name (K) | value (V) )
//     | R x ( identifier length L (u16) | identifier (L) | fingerprint, raw SHA-256 (32) )
//
// The CRC is CRC-32/IEEE (reflected 0xEDB88320, initial and final complement) over the payload
// alone. A group's fingerprint is the SHA-256 of its whole payload. Groups are only ever
// appended; a snapshot is written only as the single record of a fresh file that then replaces
// the container, so the state after a snapshot record is the snapshot's alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere::local_container_format {

inline constexpr std::array<std::uint8_t, 22> kHeader{
    'B', 'R', 'A', 'N', 'T', 'O', 'L', '-', 'L', 'O', 'C', 'A', 'L', '-', 'G', 'R', 'O', 'U', 'P',
    'S', 0x00, 0x01};
inline constexpr std::uint64_t kHeaderBytes = kHeader.size();

inline constexpr std::size_t kTagBytes = 4;
inline constexpr std::array<std::uint8_t, kTagBytes> kGroupTag{'G', 'R', 'P', '1'};
inline constexpr std::array<std::uint8_t, kTagBytes> kSnapshotTag{'S', 'N', 'P', '1'};

// Record header fields.
inline constexpr std::size_t kLengthOffset = 4;
inline constexpr std::size_t kCrcOffset = 12;
inline constexpr std::uint64_t kRecordHeaderBytes = 16;
using RecordHeader = std::array<std::uint8_t, kRecordHeaderBytes>;

// GRP1: identifier length and operation count before the identifier; per operation, kind, name
// length and value length before the name.
inline constexpr std::uint64_t kGroupPrefixBytes = 6;
inline constexpr std::uint64_t kOperationFixedBytes = 11;
inline constexpr std::uint8_t kPutKind = 1;
inline constexpr std::uint8_t kAppendKind = 2;
inline constexpr std::uint8_t kDeleteKind = 3;

// SNP1: the two counts; per value, name length and value length; per receipt, identifier length
// and fingerprint.
inline constexpr std::uint64_t kSnapshotCountsBytes = 8;
inline constexpr std::uint64_t kSnapshotValueFixedBytes = 10;
inline constexpr std::uint64_t kFingerprintBytes = 32;
inline constexpr std::uint64_t kSnapshotReceiptFixedBytes = 2 + kFingerprintBytes;
// A file holding only a snapshot is this much longer than the snapshot's payload.
inline constexpr std::uint64_t kSnapshotFileOverhead = kHeaderBytes + kRecordHeaderBytes;
static_assert(kSnapshotFileOverhead == 38);

// Bulk reads and copies never use more than this much memory at once.
inline constexpr std::uint64_t kChunkBytes = 1'048'576;

inline std::uint16_t read_u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

inline std::uint32_t read_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

inline std::uint64_t read_u64(const std::uint8_t* bytes) {
  return (std::uint64_t{read_u32(bytes)} << 32) | read_u32(bytes + 4);
}

inline void write_u16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value);
}

inline void write_u32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 3; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
}

inline void write_u64(std::uint8_t* bytes, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
}

}  // namespace quillmere::local_container_format
