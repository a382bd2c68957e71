// Byte layout of the piece envelope and of sealed records, shared by their encoders and decoders.
//
// Piece envelope (one stored page):
//
//   +---------+-------+------------------------------------------------------------+
//   | version | flags | payload ...                                                |
//   |  1 (=2) |   1   | zstd frame, raw page, or a sealed payload (see below)      |
//   +---------+-------+------------------------------------------------------------+
//   flags: bit 0 = the (inner) payload is one zstd frame; bit 1 = the payload is sealed;
//          bits 2..7 zero. Writers produce 1 (plain) and 3 (sealed); readers take 0..3.
//
// Sealed payload of a piece, and a sealed record (the latter has no version or flags):
//
//   +-----------+---------------------------------+-----------+
//   | nonce 12  | AES-256-GCM ciphertext (n)      |  tag 16   |
//   +-----------+---------------------------------+-----------+
//   nonce = first 12 bytes of HMAC-SHA-256(key, lower-hex SHA-256 of the plaintext page or record)
//   No associated data. A sealed record is always 28 bytes longer than its plaintext.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere::wire_format {

// The one page size of the system: every database page, piece and WAL frame payload.
inline constexpr std::size_t kPageBytes = 65536;
inline constexpr std::size_t kKeyBytes = 32;

inline constexpr std::uint8_t kEnvelopeVersion = 2;
inline constexpr std::size_t kVersionOffset = 0;
inline constexpr std::size_t kFlagsOffset = 1;
inline constexpr std::size_t kPayloadOffset = 2;

inline constexpr std::uint8_t kFlagCompressed = 0x01;
inline constexpr std::uint8_t kFlagSealed = 0x02;
inline constexpr std::uint8_t kFlagsMax = kFlagCompressed | kFlagSealed;
inline constexpr std::uint8_t kPlainCompressedFlags = kFlagCompressed;
inline constexpr std::uint8_t kSealedCompressedFlags = kFlagCompressed | kFlagSealed;

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;
inline constexpr std::size_t kNonceOffset = 0;
inline constexpr std::size_t kCiphertextOffset = kNonceBytes;

// The largest plaintext AES-256-GCM may encrypt under one nonce.
inline constexpr std::uint64_t kGcmMaxPlaintextBytes = (std::uint64_t{1} << 36) - 32;

inline constexpr int kZstdLevel = 3;
inline constexpr unsigned kZstdVersionNumber = 10507;

}  // namespace quillmere::wire_format
