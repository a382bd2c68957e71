// Byte-level codecs of what the engine stores in the remote bucket: the piece envelope (one
// 65,536-byte page, zstd-compressed and optionally sealed), sealed records, the hashing helpers
// that name and key things, canonical Base64, and `WireError`, the error value of every wire and
// record codec.
//
// Stateless and thread-free: any thread may call any function at any time. A failing call leaves
// nothing behind (no partial output, no zstd context).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "domain.hpp"
#include "wire_format.hpp"

namespace quillmere {

// The error of the wire and record codecs. It never crosses a C interface: the caller turns it into
// a QuillmereRuntimeError whose message is `display()` and whose kind the caller chooses.
class WireError {
 public:
  enum class Variant : std::uint8_t {
    Compression,        // owned text: the zstd error name
    Crypto,             // no field
    DuplicateKey,       // owned text: the repeated key
    InvalidJson,        // fixed text: the reason
    InvalidPiece,       // fixed text: the reason
    InvalidRecord,      // owned text: the message
    KeyRequired,        // no field
    NonCanonicalJson,   // no field
    UnsupportedFormat,  // signed 64-bit: the version found
    WrongKeyOrCorrupt,  // fixed text: the reason
    WrongPieceSize,     // machine word: the size found
    WrongZstdVersion,   // unsigned 32-bit: the version number zstd reports
  };

  static WireError compression(std::string zstd_error_name) {
    return WireError(Variant::Compression, std::move(zstd_error_name));
  }
  static WireError crypto() { return WireError(Variant::Crypto); }
  static WireError duplicate_key(std::string key) {
    return WireError(Variant::DuplicateKey, std::move(key));
  }
  // Fixed texts must outlive every copy of the error: pass string literals.
  static WireError invalid_json(std::string_view fixed_reason) {
    return WireError(Variant::InvalidJson, fixed_reason);
  }
  static WireError invalid_piece(std::string_view fixed_reason) {
    return WireError(Variant::InvalidPiece, fixed_reason);
  }
  static WireError invalid_record(std::string message) {
    return WireError(Variant::InvalidRecord, std::move(message));
  }
  static WireError key_required() { return WireError(Variant::KeyRequired); }
  static WireError non_canonical_json() { return WireError(Variant::NonCanonicalJson); }
  static WireError unsupported_format(std::int64_t version) {
    return WireError(Variant::UnsupportedFormat, static_cast<std::uint64_t>(version));
  }
  static WireError wrong_key_or_corrupt(std::string_view fixed_reason) {
    return WireError(Variant::WrongKeyOrCorrupt, fixed_reason);
  }
  static WireError wrong_piece_size(std::size_t size) {
    return WireError(Variant::WrongPieceSize, static_cast<std::uint64_t>(size));
  }
  static WireError wrong_zstd_version(std::uint32_t version) {
    return WireError(Variant::WrongZstdVersion, std::uint64_t{version});
  }

  Variant variant() const { return variant_; }
  // The text field of Compression, DuplicateKey, InvalidJson, InvalidPiece, InvalidRecord and
  // WrongKeyOrCorrupt; empty for the other variants.
  std::string_view text() const;
  // The version of UnsupportedFormat; 0 for the other variants.
  std::int64_t format_version() const;
  // The size of WrongPieceSize; 0 for the other variants.
  std::size_t piece_size() const;
  // The version of WrongZstdVersion; 0 for the other variants.
  std::uint32_t zstd_version() const;

  // The message, e.g. "invalid piece envelope: missing flags".
  std::string display() const;
  // The variant name and its field, e.g. `InvalidPiece("missing flags")` or `Crypto`.
  std::string debug_string() const;

  bool operator==(const WireError& other) const;

 private:
  explicit WireError(Variant variant) : variant_(variant) {}
  WireError(Variant variant, std::string owned) : variant_(variant), owned_(std::move(owned)) {}
  WireError(Variant variant, std::string_view fixed) : variant_(variant), fixed_(fixed) {}
  WireError(Variant variant, std::uint64_t number) : variant_(variant), number_(number) {}

  bool has_owned_text() const {
    return variant_ == Variant::Compression || variant_ == Variant::DuplicateKey ||
           variant_ == Variant::InvalidRecord;
  }

  Variant variant_;
  std::string owned_;       // Compression, DuplicateKey, InvalidRecord
  std::string_view fixed_;  // InvalidJson, InvalidPiece, WrongKeyOrCorrupt
  std::uint64_t number_ = 0;  // UnsupportedFormat (as two's complement), WrongPieceSize,
                              // WrongZstdVersion
};

// The name of a variant as written in the enumeration ("InvalidPiece", ...).
std::string_view wire_error_variant_name(WireError::Variant variant);

template <typename T>
using WireResult = std::expected<T, WireError>;

namespace wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// The database encryption key, supplied by the host; never stored by the library.
using KeyView = std::span<const std::uint8_t, wire_format::kKeyBytes>;
using Nonce = std::array<std::uint8_t, wire_format::kNonceBytes>;
using Sha256 = std::array<std::uint8_t, 32>;

inline ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// SHA-256 of bytes fed in pieces. Throws std::bad_alloc when OpenSSL cannot allocate.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(ByteView bytes);
  // The digest of everything fed; the stream is spent afterwards.
  Sha256 finish();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// SHA-256 of the bytes. Throws std::bad_alloc when OpenSSL cannot allocate.
Sha256 sha256(ByteView bytes);
// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes_of(bytes)); }
// Two lower-case hexadecimal characters per byte, high nibble first.
std::string lower_hex(ByteView bytes);
// The bytes that `lower_hex` wrote as `text`; nothing when the length is odd or a character is
// not a lower-case hexadecimal digit.
std::optional<std::string> decode_lower_hex(std::string_view text);
// HMAC-SHA-256 tag of `message` under `key`.
Sha256 hmac_sha256(ByteView key, ByteView message);
// Names a key without revealing it: HMAC-SHA-256 under the key of the fixed key identity label.
Digest key_identity(KeyView key);

// The size a zstd return code stands for, or `Compression` with zstd's error name.
WireResult<std::size_t> checked_zstd(std::size_t code);

// The zstd frame of one page (level 3, content size recorded, no checksum, no dictionary id).
// Refuses anything but 65,536 bytes, and any zstd library but 1.5.7.
WireResult<Bytes> compress_page(ByteView page);
// Version 2, flags 1, the page's frame.
WireResult<Bytes> encode_plain_piece(ByteView page);
// Version 2, flags 3, then nonce, encrypted frame and tag. Deterministic: the same page under the
// same key always gives the same bytes.
WireResult<Bytes> encode_sealed_piece(KeyView key, ByteView page);
// The same for a page whose digest the caller has already checked, which then names the nonce
// without hashing the page again. The bytes are those of `encode_sealed_piece`.
WireResult<Bytes> encode_sealed_piece(KeyView key, ByteView page, const Digest& page_digest);
// Reads a stored piece back into its 65,536-byte page. `key` is present exactly when the database
// is encrypted; the page must hash to `expected_digest`.
WireResult<Bytes> decode_piece(std::string_view expected_digest, ByteView stored,
                               std::optional<KeyView> key);

// AES-256-GCM ciphertext followed by the 16-byte tag, no associated data.
WireResult<Bytes> encrypt_with_nonce(KeyView key, std::span<const std::uint8_t, 12> nonce,
                                     ByteView plaintext);
// Nonce, ciphertext and tag; the nonce is derived from the key and the plaintext's digest.
WireResult<Bytes> seal(KeyView key, ByteView plaintext);
// The plaintext of a sealed record, after checking its tag and that its nonce is the derived one.
WireResult<Bytes> open_sealed(KeyView key, ByteView record);

// Standard Base64 with padding.
std::string encode_standard_base64(ByteView bytes);
// Accepts only the one text `encode_standard_base64` writes for the bytes.
WireResult<Bytes> decode_standard_base64(std::string_view text);

}  // namespace wire

}  // namespace quillmere
