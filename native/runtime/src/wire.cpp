/*
 * Turns fixed-size pages into stored pieces and back, seals and opens records of other sizes, and
 * converts bytes to and from hex and Base64. A piece is a version byte, a flags byte and a payload
 * holding a zstd frame, which may be wrapped in AES-256-GCM as nonce, ciphertext and tag. Nonces
 * are derived from the key and the plaintext's SHA-256, so sealing the same plaintext under the
 * same key repeats the same nonce, and a reader can recompute it as a check. The whole-buffer and
 * streaming paths share that layout and nonce rule. Expected failures come back as a WireError,
 * while a failed hash throws std::bad_alloc.
 */
#include "wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "wire_base64.hpp"
#include "wire_constants.hpp"
#include "wire_sealed_stream.hpp"

namespace quillmere {

// The switch has no default, so a compiler can warn when a new variant is left out; the last
// return serves values outside the enumeration.
std::string_view wire_error_variant_name(WireError::Variant variant) {
  switch (variant) {
    case WireError::Variant::Compression: return "Compression";
    case WireError::Variant::Crypto: return "Crypto";
    case WireError::Variant::DuplicateKey: return "DuplicateKey";
    case WireError::Variant::InvalidJson: return "InvalidJson";
    case WireError::Variant::InvalidPiece: return "InvalidPiece";
    case WireError::Variant::InvalidRecord: return "InvalidRecord";
    case WireError::Variant::KeyRequired: return "KeyRequired";
    case WireError::Variant::NonCanonicalJson: return "NonCanonicalJson";
    case WireError::Variant::UnsupportedFormat: return "UnsupportedFormat";
    case WireError::Variant::WrongKeyOrCorrupt: return "WrongKeyOrCorrupt";
    case WireError::Variant::WrongPieceSize: return "WrongPieceSize";
    case WireError::Variant::WrongZstdVersion: return "WrongZstdVersion";
  }
  return "WireError";
}

// The view of an owned text points into this object, so it must not outlive the error or a change
// to it.
std::string_view WireError::text() const {
  return has_owned_text() ? std::string_view(owned_) : fixed_;
}

// One number_ serves three variants. Each accessor answers for its own variant and gives 0
// otherwise, so a piece size cannot be read as a format version.
std::int64_t WireError::format_version() const {
  return variant_ == Variant::UnsupportedFormat ? static_cast<std::int64_t>(number_) : 0;
}

std::size_t WireError::piece_size() const {
  return variant_ == Variant::WrongPieceSize ? static_cast<std::size_t>(number_) : 0;
}

std::uint32_t WireError::zstd_version() const {
  return variant_ == Variant::WrongZstdVersion ? static_cast<std::uint32_t>(number_) : 0;
}

// Variants that carry text put a prefix before it, except WrongKeyOrCorrupt, whose text is the
// whole message.
std::string WireError::display() const {
  switch (variant_) {
    case Variant::Compression: return fmt::format("zstd failure: {}", text());
    case Variant::Crypto: return "AES-256-GCM operation failed";
    case Variant::DuplicateKey: return fmt::format("duplicate JSON key: {}", text());
    case Variant::InvalidJson: return fmt::format("invalid wire JSON: {}", text());
    case Variant::InvalidPiece: return fmt::format("invalid piece envelope: {}", text());
    case Variant::InvalidRecord: return fmt::format("invalid wire record: {}", text());
    case Variant::KeyRequired: return "piece encryption key is required";
    case Variant::NonCanonicalJson: return "wire JSON is not canonical";
    case Variant::UnsupportedFormat:
      return fmt::format("unsupported wire format version: {}", format_version());
    case Variant::WrongKeyOrCorrupt: return std::string(text());
    case Variant::WrongPieceSize: return fmt::format("piece has {} bytes", piece_size());
    case Variant::WrongZstdVersion:
      // The expected version is spelled out here, while compress_into compares with
      // kZstdVersionNumber, so the two must change together. The reported number is in zstd's
      // packed form: 1.5.6 would print as 10506.
      return fmt::format("libzstd version {} is not 1.5.7", zstd_version());
  }
  return {};
}

// Gives the variant name with its value in parentheses. The {:?} format quotes and escapes the
// text, so control characters in it stay visible.
std::string WireError::debug_string() const {
  const std::string_view name = wire_error_variant_name(variant_);
  switch (variant_) {
    case Variant::Crypto:
    case Variant::KeyRequired:
    case Variant::NonCanonicalJson: return std::string(name);
    case Variant::UnsupportedFormat: return fmt::format("{}({})", name, format_version());
    case Variant::WrongPieceSize: return fmt::format("{}({})", name, piece_size());
    case Variant::WrongZstdVersion: return fmt::format("{}({})", name, zstd_version());
    default: return fmt::format("{}({:?})", name, text());
  }
}

// Compares the text by content and not by where it is stored, so an owned and a fixed text with
// the same characters are equal.
bool WireError::operator==(const WireError& other) const {
  return variant_ == other.variant_ && number_ == other.number_ && text() == other.text();
}

namespace wire {
namespace {

namespace layout = wire_format;

// The macro form of zstd's worst-case bound is a compile-time constant. A buffer of this size
// cannot be too small for one page, even one that does not compress.
constexpr std::size_t kFrameBound = ZSTD_COMPRESSBOUND(layout::kPageBytes);
constexpr char kHexDigits[] = "0123456789abcdef";
using HexText = std::array<char, 64>;

// Algorithms are fetched once: an implicit fetch on every call costs more than hashing a nonce.
struct Algorithms {
  const EVP_MD* sha256;
  const EVP_CIPHER* aes_256_gcm;
};

// The function-local static is initialised once even when several threads arrive together. The
// fetched objects are kept until the process ends, so contexts may use these pointers freely.
const Algorithms& algorithms() {
  static const Algorithms fetched = [] {
    Algorithms a{};
    a.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A failed fetch falls back to the built-in algorithm object, so callers need no null check.
    if (a.sha256 == nullptr) a.sha256 = EVP_sha256();
    a.aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (a.aes_256_gcm == nullptr) a.aes_256_gcm = EVP_aes_256_gcm();
    return a;
  }();
  return fetched;
}

// These deleters let the early returns and exceptions below release their contexts without cleanup
// code.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct CCtxFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
struct DCtxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// Hashing fails only when OpenSSL cannot allocate.
void require(int openssl_result) {
  // OpenSSL reports success as exactly 1; both 0 and negative results count as failure here.
  if (openssl_result != 1) throw std::bad_alloc();
}

// Writes the high half of each byte first, so 0xa7 becomes "a7". The array has no terminating
// zero, so callers pass its length along.
HexText hex_of(const Sha256& raw) {
  HexText text;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    text[2 * i] = kHexDigits[raw[i] >> 4];
    text[2 * i + 1] = kHexDigits[raw[i] & 0x0f];
  }
  return text;
}

// Uppercase is refused because the digest is used as text: it is the HMAC message for the nonce
// and is compared character by character in decode_piece. "AB" and "ab" would name the same bytes
// but give different nonces.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != Digest::kTextBytes) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first nonce bytes of HMAC-SHA-256 under the key over the 64 characters of a digest.
Nonce derive_nonce(KeyView key, std::string_view digest_text) {
  // The message is the hex text, not the 32 raw bytes. Hashing the raw form would change every
  // nonce and make existing pieces fail their nonce check.
  const Sha256 tag = hmac_sha256(key, bytes_of(digest_text));
  Nonce nonce;
  std::memcpy(nonce.data(), tag.data(), nonce.size());
  return nonce;
}

// The nonce of a plaintext whose SHA-256 is `digest`.
Nonce derive_nonce_for_digest(KeyView key, const Sha256& digest) {
  const HexText hex = hex_of(digest);
  return derive_nonce(key, std::string_view(hex.data(), hex.size()));
}

Nonce derive_nonce_for(KeyView key, const std::uint8_t* plaintext, std::size_t size) {
  return derive_nonce_for_digest(key, sha256(ByteView(plaintext, size)));
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. `stored` must have a full nonce
// readable, so callers check the length first.
bool nonce_matches(const Nonce& derived, const std::uint8_t* stored) {
  return CRYPTO_memcmp(derived.data(), stored, derived.size()) == 0;
}

// EVP takes int lengths; records may be larger.
constexpr std::size_t kCipherChunk = std::size_t{1} << 30;

// Feeds `size` bytes through `update` (EVP_EncryptUpdate or EVP_DecryptUpdate) in int-sized
// pieces; `written` counts the bytes put out.
bool cipher_update(decltype(&EVP_EncryptUpdate) update, EVP_CIPHER_CTX* ctx,
                   const std::uint8_t* in, std::size_t size, std::uint8_t* out,
                   std::size_t& written) {
  for (std::size_t done = 0; done < size;) {
    // A chunk of 2^30 bytes fits an int, whose limit is 2^31 - 1. An input of 2.5 GiB goes through
    // as 1, 1 and 0.5 GiB; an empty input makes no call and succeeds.
    const int chunk = static_cast<int>(std::min(size - done, kCipherChunk));
    int produced = 0;
    if (update(ctx, out + written, &produced, in + done, chunk) != 1) return false;
    done += static_cast<std::size_t>(chunk);
    written += static_cast<std::size_t>(produced);
  }
  return true;
}

// AES-256-GCM encryption of a plaintext fed in pieces. GCM is a stream mode: each piece's
// ciphertext is as long as the piece, and the end puts out only the tag.
class GcmEncryption {
 public:
  GcmEncryption(KeyView key, const std::uint8_t* nonce) : ctx_(EVP_CIPHER_CTX_new()) {
    // A failed setup is remembered in ok_ and makes update and finish return false, so a caller
    // may check just the last result.
    ok_ = ctx_ && EVP_EncryptInit_ex2(ctx_.get(), algorithms().aes_256_gcm, key.data(), nonce,
                                      nullptr) == 1;
  }
  bool ok() const { return ok_; }
  // Encrypts `size` bytes from `in` to `out` (which may be `in`).
  bool update(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    std::size_t written = 0;
    // Once ok_ is false the short circuit skips OpenSSL, so a context that is null or has failed
    // is not touched again.
    ok_ = ok_ && cipher_update(EVP_EncryptUpdate, ctx_.get(), in, size, out, written);
    return ok_;
  }
  // Writes the tag (layout::kTagBytes).
  bool finish(std::uint8_t* tag) {
    int produced = 0;
    // The tag exists only after the final call, so this order matters. `tag` also serves as the
    // final call's output pointer, to which GCM writes nothing.
    ok_ = ok_ && EVP_EncryptFinal_ex(ctx_.get(), tag, &produced) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG,
                              static_cast<int>(layout::kTagBytes), tag) == 1;
    return ok_;
  }

 private:
  CipherCtx ctx_;
  bool ok_ = false;
};

// Encrypts `size` bytes from `in` to `out` (which may be `in`) and writes the tag.
bool gcm_encrypt(KeyView key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t size,
                 std::uint8_t* out, std::uint8_t* tag) {
  // GCM's block counter limits how much one nonce can encrypt, so an oversized input is refused
  // before any output is written.
  if (size > layout::kGcmMaxPlaintextBytes) return false;
  GcmEncryption gcm(key, nonce);
  return gcm.update(in, size, out) && gcm.finish(tag);
}

// Decrypts and authenticates; `out` holds unauthenticated bytes when this returns false.
bool gcm_decrypt(KeyView key, const std::uint8_t* nonce, const std::uint8_t* in, std::size_t size,
                 const std::uint8_t* tag, std::uint8_t* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex2(ctx.get(), algorithms().aes_256_gcm, key.data(), nonce, nullptr) != 1) {
    return false;
  }
  std::array<std::uint8_t, layout::kTagBytes> expected_tag;
  // OpenSSL's control call takes a non-const pointer, so the tag is copied rather than having its
  // const cast away.
  std::memcpy(expected_tag.data(), tag, expected_tag.size());
  // The expected tag has to be set before the final call, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected_tag.size()),
                          expected_tag.data()) != 1) {
    return false;
  }
  std::size_t written = 0;
  if (!cipher_update(EVP_DecryptUpdate, ctx.get(), in, size, out, written)) return false;
  int produced = 0;
  // This is the step that authenticates: it fails when the key, nonce, ciphertext or tag do not
  // belong together. Until then the bytes in `out` prove nothing.
  return EVP_DecryptFinal_ex(ctx.get(), out + written, &produced) == 1;
}

// A compression context with the agreed parameters set; nothing when zstd cannot allocate one.
WireResult<CCtx> configured_context() {
  CCtx ctx(ZSTD_createCCtx());
  if (!ctx) return std::unexpected(WireError::compression("context allocation failed"));
  // The content size must be in the frame header because inflate_page refuses a frame without it.
  // The checksum is off, as decode_piece checks the page's SHA-256 anyway. Zero workers keep
  // compression on the calling thread. zstd keeps these settings for later frames of the same
  // context.
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_compressionLevel, layout::kZstdLevel},
      {ZSTD_c_contentSizeFlag, 1},
      {ZSTD_c_checksumFlag, 0},
      {ZSTD_c_dictIDFlag, 0},
      {ZSTD_c_nbWorkers, 0},
  };
  for (const auto& [parameter, value] : parameters) {
    if (auto set = checked_zstd(ZSTD_CCtx_setParameter(ctx.get(), parameter, value)); !set) {
      return std::unexpected(std::move(set).error());
    }
  }
  return ctx;
}

// Compresses one page into `out`, which holds at least kFrameBound bytes; returns the frame size.
// Each thread keeps one configured context rather than allocating and setting one up per page;
// a frame depends only on the page and the parameters, never on the context's history
// (ZSTD_compress2 starts every frame afresh). The context's tables stay allocated until the
// thread ends; a context that failed is dropped, not reused.
WireResult<std::size_t> compress_into(ByteView page, std::uint8_t* out) {
  if (page.size() != layout::kPageBytes)
    return std::unexpected(WireError::wrong_piece_size(page.size()));
  // Asks the library in use at run time, not the header compiled against. Another zstd release may
  // compress the same page to different bytes, so a mismatch is an error rather than a silent
  // change of output.
  const unsigned version = ZSTD_versionNumber();
  if (version != layout::kZstdVersionNumber) {
    return std::unexpected(WireError::wrong_zstd_version(static_cast<std::uint32_t>(version)));
  }
  thread_local CCtx ctx;
  if (!ctx) {
    auto configured = configured_context();
    if (!configured) return std::unexpected(std::move(configured).error());
    ctx = std::move(*configured);
  }
  auto size = checked_zstd(ZSTD_compress2(ctx.get(), out, kFrameBound, page.data(), page.size()));
  if (!size) ctx.reset();
  return size;
}

// Frame storage that is fully overwritten before it is read, so it is never zero-filled.
std::unique_ptr<std::uint8_t[]> uninitialised(std::size_t size) {
  // A size of 0 still allocates one byte, which covers a sealed piece whose inner payload is
  // empty.
  return std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(size, 1));
}

WireError corrupt(std::string_view reason) { return WireError::wrong_key_or_corrupt(reason); }

// Checks that the payload is exactly one dictionary-free frame of one page, then inflates it.
WireResult<Bytes> inflate_page(ByteView frame) {
  // For an unknown size or a bad header zstd returns special values near the top of the 64-bit
  // range. They differ from the page size, so the comparison below refuses them without a separate
  // test.
  const unsigned long long content_size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Walks the block headers to find where the first frame ends, without decompressing. A frame
  // broken at this level is reported as a Compression error, not as a corrupt piece.
  auto compressed_size = checked_zstd(ZSTD_findFrameCompressedSize(frame.data(), frame.size()));
  if (!compressed_size) return std::unexpected(std::move(compressed_size).error());
  // Equal sizes rule out trailing bytes and a second frame: a 100-byte frame followed by one stray
  // byte gives 100 against 101. The checks come before the page is allocated, so a header claiming
  // a huge size costs no memory.
  if (content_size != layout::kPageBytes || *compressed_size != frame.size() ||
      ZSTD_getDictID_fromFrame(frame.data(), frame.size()) != 0) {
    return std::unexpected(corrupt("piece compression frame is invalid"));
  }
  // As with compression, each thread keeps one context instead of allocating one per page; a
  // frame's output never depends on the context's history, and a context that failed is dropped.
  thread_local DCtx ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(WireError::compression("context allocation failed"));
  Bytes page(layout::kPageBytes);
  auto produced = checked_zstd(
      ZSTD_decompressDCtx(ctx.get(), page.data(), page.size(), frame.data(), frame.size()));
  if (!produced) {
    ctx.reset();
    return std::unexpected(std::move(produced).error());
  }
  if (*produced != layout::kPageBytes) {
    return std::unexpected(corrupt("piece plaintext has the wrong size"));
  }
  return page;
}

// A symbol's position is its value: 'A' is 0, 'a' is 26, '0' is 52 and '/' is 63.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 instead. '=' is among
  // them, which makes misplaced padding fail as an ordinary bad symbol.
  values.fill(-1);
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

}  // namespace

std::string lower_hex(ByteView bytes) {
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return text;
}

// Accepts just what lower_hex writes: "4a" gives the byte 0x4a, while "4A" and the odd-length
// "4a0" give nothing. Empty text gives an empty string, not a failure. The result holds raw bytes
// and may contain zeros.
std::optional<std::string> decode_lower_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::bad_alloc();
  require(EVP_DigestInit_ex2(context_.get(), algorithms().sha256, nullptr));
}

void Sha256Stream::update(ByteView bytes) {
  require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

// Ends the hash: OpenSSL allows no further update or final call on this context until it is
// initialised again, which this class does only in its constructor.
Sha256 Sha256Stream::finish() {
  Sha256 out;
  require(EVP_DigestFinal_ex(context_.get(), out.data(), nullptr));
  return out;
}

void Sha256Stream::Free::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256 sha256(ByteView bytes) {
  Sha256 out;
  unsigned int length = 0;
  // Hashes in one call without a context of our own. OpenSSL reports the length, which is not
  // needed because SHA-256 always gives 32 bytes.
  require(EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, algorithms().sha256,
                     nullptr));
  return out;
}

std::string sha256_hex(ByteView bytes) {
  const HexText hex = hex_of(sha256(bytes));
  return std::string(hex.data(), hex.size());
}

// Builds HMAC from two plain hashes: SHA-256 of the key block XOR 0x5c, followed by the SHA-256 of
// the key block XOR 0x36 and the message. One context is initialised twice instead of allocating
// two.
Sha256 hmac_sha256(ByteView key, ByteView message) {
  constexpr std::size_t kBlock = 64;
  // The zero fill is part of HMAC: a 32-byte key takes the first half of the block and zeros take
  // the rest.
  std::array<std::uint8_t, kBlock> block{};
  // A key longer than the block is replaced by its hash; one of exactly 64 bytes is used as it is.
  if (key.size() > kBlock) {
    const Sha256 hashed = sha256(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    // An empty key skips the copy because its data pointer may be null, which memcpy does not
    // allow even for zero bytes.
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlock> pad;
  Sha256 inner;
  Sha256 out;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  const EVP_MD* md = algorithms().sha256;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  require(EVP_DigestInit_ex2(ctx.get(), md, nullptr));
  require(EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()));
  require(EVP_DigestUpdate(ctx.get(), message.data(), message.size()));
  require(EVP_DigestFinal_ex(ctx.get(), inner.data(), nullptr));
  // The outer pad is computed from `block` again, not from the inner pad, so `block` must stay
  // intact until here.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  require(EVP_DigestInit_ex2(ctx.get(), md, nullptr));
  require(EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()));
  require(EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()));
  require(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr));
  // Both arrays give the key block back directly or by an XOR with a constant. OPENSSL_cleanse is
  // used because an optimiser may drop a plain memset just before the return.
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return out;
}

// The HMAC of a fixed label lets two holders of a key compare digests without showing the key. A
// change to the label changes the identity of every key.
Digest key_identity(KeyView key) {
  return Digest::from_bytes(hmac_sha256(key, bytes_of(wire_constants::kKeyIdentityLabel)));
}

// zstd returns sizes and error codes through the same size_t, so a result must pass through here
// before it is used as a size.
WireResult<std::size_t> checked_zstd(std::size_t code) {
  if (!ZSTD_isError(code)) return code;
  const char* name = ZSTD_getErrorName(code);
  if (name == nullptr || *name == '\0')
    return std::unexpected(WireError::compression("unknown error"));
  return std::unexpected(WireError::compression(name));
}

WireResult<Bytes> compress_page(ByteView page) {
  // Compression needs worst-case room, but the returned bytes are copied out at their real size,
  // so the caller does not keep the slack.
  auto frame = uninitialised(kFrameBound);
  auto size = compress_into(page, frame.get());
  if (!size) return std::unexpected(std::move(size).error());
  return Bytes(frame.get(), frame.get() + *size);
}

WireResult<Bytes> encode_plain_piece(ByteView page) {
  auto frame = uninitialised(kFrameBound);
  auto size = compress_into(page, frame.get());
  if (!size) return std::unexpected(std::move(size).error());
  Bytes out;
  out.reserve(layout::kPayloadOffset + *size);
  // The order of these appends is the format: version first, then flags, then the frame.
  // decode_piece reads them back by offset.
  out.push_back(layout::kEnvelopeVersion);
  out.push_back(layout::kPlainCompressedFlags);
  out.insert(out.end(), frame.get(), frame.get() + *size);
  return out;
}

namespace {

// A caller that already knows the page's digest passes it to save hashing the page again. It must
// be the digest of this very page: with a wrong one, decode_piece fails either at the nonce or at
// the final digest check.
WireResult<Bytes> seal_piece(KeyView key, ByteView page, const Digest* page_digest) {
  auto frame = uninitialised(kFrameBound);
  auto size = compress_into(page, frame.get());
  if (!size) return std::unexpected(std::move(size).error());
  // The nonce comes from the uncompressed page, not from the frame. The reader knows the page
  // digest beforehand and can therefore check the nonce before decrypting.
  const Nonce nonce = page_digest != nullptr ? derive_nonce(key, page_digest->text())
                                             : derive_nonce_for(key, page.data(), page.size());
  Bytes out(layout::kPayloadOffset + layout::kSealOverhead + *size);
  out[layout::kVersionOffset] = layout::kEnvelopeVersion;
  out[layout::kFlagsOffset] = layout::kSealedCompressedFlags;
  std::uint8_t* payload = out.data() + layout::kPayloadOffset;
  std::memcpy(payload + layout::kNonceOffset, nonce.data(), nonce.size());
  std::uint8_t* ciphertext = payload + layout::kCiphertextOffset;
  // Ciphertext is as long as the frame, so the tag starts *size bytes after it and ends the piece
  // exactly.
  if (!gcm_encrypt(key, nonce.data(), frame.get(), *size, ciphertext, ciphertext + *size)) {
    return std::unexpected(WireError::crypto());
  }
  return out;
}

}  // namespace

WireResult<Bytes> encode_sealed_piece(KeyView key, ByteView page) {
  return seal_piece(key, page, nullptr);
}

WireResult<Bytes> encode_sealed_piece(KeyView key, ByteView page, const Digest& page_digest) {
  return seal_piece(key, page, &page_digest);
}

// Runs cheap structural checks first, then decryption, then decompression, and compares the page's
// digest last. Sealed and plain pieces join after decryption, where `payload` means the inner
// bytes in either case.
WireResult<Bytes> decode_piece(std::string_view expected_digest, ByteView stored,
                               std::optional<KeyView> key) {
  if (!is_lower_hex_digest(expected_digest)) {
    return std::unexpected(
        WireError::invalid_record("piece digest is not a lowercase SHA-256 digest"));
  }
  // The length is tested before each byte is read. An empty piece is missing its version, and a
  // lone version byte is missing its flags.
  if (stored.size() <= layout::kVersionOffset) {
    return std::unexpected(WireError::invalid_piece("missing version"));
  }
  // The version is judged before anything else in the piece, so another format is reported as
  // unsupported instead of as bad flags.
  if (stored[layout::kVersionOffset] != layout::kEnvelopeVersion) {
    return std::unexpected(WireError::unsupported_format(stored[layout::kVersionOffset]));
  }
  if (stored.size() <= layout::kFlagsOffset) {
    return std::unexpected(WireError::invalid_piece("missing flags"));
  }
  const std::uint8_t flags = stored[layout::kFlagsOffset];
  if (flags > layout::kFlagsMax) return std::unexpected(WireError::invalid_piece("unknown flags"));
  if (stored.size() <= layout::kPayloadOffset) {
    return std::unexpected(WireError::invalid_piece("missing payload"));
  }
  ByteView payload = stored.subspan(layout::kPayloadOffset);
  const bool compressed = (flags & layout::kFlagCompressed) != 0;

  // Declared out here because `payload` may point into it until inflate_page has run.
  std::unique_ptr<std::uint8_t[]> opened;  // the decrypted inner payload of a sealed piece
  Bytes page;
  if ((flags & layout::kFlagSealed) != 0) {
    if (!key) return std::unexpected(WireError::key_required());
    if (payload.size() < layout::kSealOverhead) {
      return std::unexpected(corrupt("piece ciphertext is truncated"));
    }
    // A wrong key, or a piece filed under another page's digest, is caught here before any
    // decryption. The size check above guarantees that the nonce can be read.
    if (!nonce_matches(derive_nonce(*key, expected_digest),
                       payload.data() + layout::kNonceOffset)) {
      return std::unexpected(corrupt("piece nonce or key is incorrect"));
    }
    const std::size_t inner_size = payload.size() - layout::kSealOverhead;
    const std::uint8_t* ciphertext = payload.data() + layout::kCiphertextOffset;
    std::uint8_t* plaintext = nullptr;
    // An uncompressed page is decrypted straight into the result, which saves a copy; other sealed
    // payloads go through a temporary buffer.
    if (!compressed && inner_size == layout::kPageBytes) {
      page.resize(layout::kPageBytes);
      plaintext = page.data();
    } else {
      opened = uninitialised(inner_size);
      plaintext = opened.get();
    }
    if (!gcm_decrypt(*key, payload.data() + layout::kNonceOffset, ciphertext, inner_size,
                     ciphertext + inner_size, plaintext)) {
      return std::unexpected(corrupt("piece authentication failed"));
    }
    payload = ByteView(plaintext, inner_size);
  } else if (key) {
    // A plain piece is refused when a key is given, so an unsealed piece cannot stand in for a
    // sealed one.
    return std::unexpected(corrupt("configured encryption key disagrees with plaintext piece"));
  }

  if (compressed) {
    auto inflated = inflate_page(payload);
    if (!inflated) return std::unexpected(std::move(inflated).error());
    page = std::move(*inflated);
  } else if (payload.size() != layout::kPageBytes) {
    return std::unexpected(corrupt("piece plaintext has the wrong size"));
  } else if (payload.data() != page.data()) {
    // Reached by a plain, uncompressed piece, whose payload still points into `stored`. A sealed
    // one already lies in `page`, which the pointer comparison detects.
    page = Bytes(payload.begin(), payload.end());
  }

  // Ties the result to the digest that was asked for. For a plain piece no tag or nonce has been
  // checked, so this comparison alone detects altered page contents.
  const HexText actual = hex_of(sha256(page));
  if (std::string_view(actual.data(), actual.size()) != expected_digest) {
    return std::unexpected(corrupt("piece plaintext digest is incorrect"));
  }
  return page;
}

// The output is ciphertext and tag without the nonce, so the caller must keep the nonce to
// decrypt. The caller must also not use one nonce for two different plaintexts under the same key,
// since that breaks GCM's secrecy and authentication.
WireResult<Bytes> encrypt_with_nonce(KeyView key, std::span<const std::uint8_t, 12> nonce,
                                     ByteView plaintext) {
  // Checked before the allocation, which also keeps the size sum below from overflowing.
  if (plaintext.size() > layout::kGcmMaxPlaintextBytes) return std::unexpected(WireError::crypto());
  Bytes out(plaintext.size() + layout::kTagBytes);
  if (!gcm_encrypt(key, nonce.data(), plaintext.data(), plaintext.size(), out.data(),
                   out.data() + plaintext.size())) {
    return std::unexpected(WireError::crypto());
  }
  return out;
}

// Returns nonce, ciphertext and tag in one buffer. Equal plaintexts under one key give identical
// records, which also means that equality is visible to whoever holds the records.
WireResult<Bytes> seal(KeyView key, ByteView plaintext) {
  if (plaintext.size() > layout::kGcmMaxPlaintextBytes) return std::unexpected(WireError::crypto());
  const Nonce nonce = derive_nonce_for(key, plaintext.data(), plaintext.size());
  Bytes out(layout::kSealOverhead + plaintext.size());
  std::memcpy(out.data() + layout::kNonceOffset, nonce.data(), nonce.size());
  std::uint8_t* ciphertext = out.data() + layout::kCiphertextOffset;
  if (!gcm_encrypt(key, nonce.data(), plaintext.data(), plaintext.size(), ciphertext,
                   ciphertext + plaintext.size())) {
    return std::unexpected(WireError::crypto());
  }
  return out;
}

// A record of exactly kSealOverhead bytes is valid and opens to an empty plaintext.
WireResult<Bytes> open_sealed(KeyView key, ByteView record) {
  if (record.size() < layout::kSealOverhead) {
    return std::unexpected(corrupt("ciphertext is truncated"));
  }
  const std::size_t size = record.size() - layout::kSealOverhead;
  const std::uint8_t* ciphertext = record.data() + layout::kCiphertextOffset;
  Bytes plaintext(size);
  if (!gcm_decrypt(key, record.data() + layout::kNonceOffset, ciphertext, size, ciphertext + size,
                   plaintext.data())) {
    return std::unexpected(corrupt("authentication failed"));
  }
  // No digest is known beforehand, so the nonce can be checked only once the plaintext is
  // available. This refuses a record made under the right key with some other nonce, even though
  // its tag is correct.
  if (!nonce_matches(derive_nonce_for(key, plaintext.data(), plaintext.size()),
                     record.data() + layout::kNonceOffset)) {
    return std::unexpected(corrupt("nonce is not canonical"));
  }
  return plaintext;
}

// ---- SealedStreamOpener ------------------------------------------------------------------------

struct SealedStreamOpener::State {
  // Used twice: to start decryption once the nonce is complete, and in finish to derive the nonce
  // again.
  KeyView key;
  Nonce nonce{};
  // Counts the nonce bytes received so far. Until it reaches the full size, ctx is null and
  // nothing is decrypted.
  std::size_t nonce_bytes = 0;
  CipherCtx ctx;
  // Stays false after a failure. feed returns nothing, so the caller learns of it from finish.
  bool ok = true;
  // The last bytes seen, which may be the tag: never decrypted before more arrive.
  Bytes held;
  // Reused from call to call, so the view given to the sink holds good only during that call.
  Bytes plaintext;
  // Runs over the decrypted bytes so that finish can check the nonce without the whole plaintext
  // in memory.
  Sha256Stream digest;

  explicit State(KeyView opener_key) : key(opener_key) {}

  // Decrypts `size` bytes from `in` and hands them over.
  void decrypt(const std::uint8_t* in, std::size_t size, const PlaintextSink& sink) {
    if (!ok || size == 0) return;
    plaintext.resize(size);
    std::size_t written = 0;
    ok = cipher_update(EVP_DecryptUpdate, ctx.get(), in, size, plaintext.data(), written);
    if (!ok) return;
    const ByteView out(plaintext.data(), written);
    digest.update(out);
    sink(out);
  }
};

SealedStreamOpener::SealedStreamOpener(KeyView key) : state_(std::make_unique<State>(key)) {}
SealedStreamOpener::SealedStreamOpener(SealedStreamOpener&&) noexcept = default;
SealedStreamOpener& SealedStreamOpener::operator=(SealedStreamOpener&&) noexcept = default;
SealedStreamOpener::~SealedStreamOpener() = default;

// Takes the record split at any points: first the nonce, then ciphertext, holding back what may be
// the tag. The sink receives plaintext before it is authenticated, so its user must not rely on it
// until finish succeeds.
void SealedStreamOpener::feed(ByteView sealed, const PlaintextSink& plaintext) {
  State& state = *state_;
  if (state.nonce_bytes < state.nonce.size()) {
    const std::size_t taken = std::min(sealed.size(), state.nonce.size() - state.nonce_bytes);
    std::memcpy(state.nonce.data() + state.nonce_bytes, sealed.data(), taken);
    state.nonce_bytes += taken;
    sealed = sealed.subspan(taken);
    // The nonce is still incomplete, which also means that the input is used up.
    if (state.nonce_bytes < state.nonce.size()) return;
    // Runs once per record, in the call that completes the nonce, because the nonce count then
    // stays full.
    state.ctx.reset(EVP_CIPHER_CTX_new());
    state.ok = state.ctx && EVP_DecryptInit_ex2(state.ctx.get(), algorithms().aes_256_gcm,
                                                state.key.data(), state.nonce.data(),
                                                nullptr) == 1;
  }
  if (sealed.size() >= layout::kTagBytes) {
    // Everything held is followed by at least a tag's worth of bytes: none of it is the tag.
    state.decrypt(state.held.data(), state.held.size(), plaintext);
    const std::size_t body = sealed.size() - layout::kTagBytes;
    state.decrypt(sealed.data(), body, plaintext);
    // Keeps the newest tag's worth of bytes. After each call `held` has at most kTagBytes, so
    // memory use depends on the size of the pieces and not on the record.
    state.held.assign(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
    return;
  }
  state.held.insert(state.held.end(), sealed.begin(), sealed.end());
  // With a 16-byte tag, 10 bytes held and 9 arriving make 19: the oldest 3 are decrypted and 16
  // stay.
  if (state.held.size() > layout::kTagBytes) {
    const std::size_t body = state.held.size() - layout::kTagBytes;
    state.decrypt(state.held.data(), body, plaintext);
    // Erased after decryption, which reads from the same buffer.
    state.held.erase(state.held.begin(), state.held.begin() + static_cast<std::ptrdiff_t>(body));
  }
}

// To be called once, after the last feed, since it ends both the cipher and the digest. Success is
// what makes the plaintext already handed out trustworthy.
WireResult<void> SealedStreamOpener::finish() {
  State& state = *state_;
  // With the nonce complete, `held` is short of a tag only if the whole rest of the record was.
  if (state.nonce_bytes < state.nonce.size() || state.held.size() < layout::kTagBytes) {
    return std::unexpected(corrupt("ciphertext is truncated"));
  }
  int produced = 0;
  // The final call wants an output pointer, though GCM has no bytes left to write.
  std::uint8_t none[1];
  const bool authentic =
      state.ok &&
      EVP_CIPHER_CTX_ctrl(state.ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(layout::kTagBytes),
                          state.held.data()) == 1 &&
      EVP_DecryptFinal_ex(state.ctx.get(), none, &produced) == 1;
  if (!authentic) return std::unexpected(corrupt("authentication failed"));
  if (!nonce_matches(derive_nonce_for_digest(state.key, state.digest.finish()),
                     state.nonce.data())) {
    return std::unexpected(corrupt("nonce is not canonical"));
  }
  return {};
}

// Calls `write_plaintext` twice, because the nonce leads the output but depends on the whole
// plaintext. Both runs must produce the same bytes, though they may split them differently;
// otherwise the nonce would not match and the record would not open. The emitted bytes joined
// together equal what seal returns.
WireResult<void> seal_in_pieces(KeyView key,
                                const std::function<void(const PlaintextSink&)>& write_plaintext,
                                const std::function<void(ByteView)>& emit) {
  Sha256Stream digest;
  std::uint64_t size = 0;
  write_plaintext([&](ByteView piece) {
    digest.update(piece);
    size += piece.size();
  });
  // A plaintext that is too large fails before anything is emitted.
  if (size > layout::kGcmMaxPlaintextBytes) return std::unexpected(WireError::crypto());
  const Nonce nonce = derive_nonce_for_digest(key, digest.finish());

  GcmEncryption gcm(key, nonce.data());
  if (!gcm.ok()) return std::unexpected(WireError::crypto());
  // From here on a failure leaves part of a record already emitted, so the caller must discard the
  // output when an error is returned.
  emit(ByteView(nonce));
  Bytes ciphertext;
  write_plaintext([&](ByteView piece) {
    ciphertext.resize(piece.size());
    // After a failed update nothing more is emitted. The callback cannot return the error, but gcm
    // remembers it and finish reports it.
    if (gcm.update(piece.data(), piece.size(), ciphertext.data())) emit(ciphertext);
  });
  std::array<std::uint8_t, layout::kTagBytes> tag{};
  if (!gcm.finish(tag.data())) return std::unexpected(WireError::crypto());
  emit(ByteView(tag));
  return {};
}

namespace {

// The two symbols of every 12 bits, so that a group of three bytes takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t bits = 0; bits < pairs.size(); ++bits) {
    // The upper six bits select the first symbol and the lower six the second.
    pairs[bits] = {kBase64Alphabet[bits >> 6], kBase64Alphabet[bits & 0x3f]};
  }
  return pairs;
}();

// Writes the Base64 of `bytes` at `text`, which has room for all of it, padding included.
void write_standard_base64(ByteView bytes, char* text) {
  const std::uint8_t* data = bytes.data();
  std::size_t out = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The bytes 4d 61 6e form 0x4d616e. Its upper half 0x4d6 looks up "TW" and its lower half
    // 0x16e looks up "Fu", which gives "TWFu".
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(text + out, kBase64Pairs[group >> 12].data(), 2);
    std::memcpy(text + out + 2, kBase64Pairs[group & 0xfff].data(), 2);
    out += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two symbols and "==", two give three symbols and "=". The missing
    // bits are zero, as the decoder demands: 0x4d alone becomes "TQ==".
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    text[out++] = kBase64Alphabet[(group >> 18) & 0x3f];
    text[out++] = kBase64Alphabet[(group >> 12) & 0x3f];
    text[out++] = rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
    text[out++] = '=';
  }
}

// Rounds up to whole groups: 0 bytes take 0 characters, 1 to 3 take 4, and 4 take 8.
std::size_t standard_base64_size(ByteView bytes) { return (bytes.size() + 2) / 3 * 4; }

}  // namespace

std::string encode_standard_base64(ByteView bytes) {
  std::string text(standard_base64_size(bytes), '=');
  write_standard_base64(bytes, text.data());
  return text;
}

// `bytes` must not point into `out`, since the resize may move its storage.
void append_standard_base64(ByteView bytes, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + standard_base64_size(bytes));
  write_standard_base64(bytes, reinterpret_cast<char*>(out.data() + at));
}

// Strict enough that the accepted text is exactly what the encoder writes for the result: a length
// that is a multiple of four, padding only where the data ends, and no bits beyond the data.
WireResult<Bytes> decode_standard_base64(std::string_view text) {
  const auto refuse = [] {
    return std::unexpected(WireError::invalid_record("value is not canonical base64"));
  };
  if (text.size() % 4 != 0) return refuse();
  std::size_t padding = 0;
  // Reading the character before the last is in range, as a non-empty text has at least four here.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // "TWE=" gives 1 * 3 - 1, so 2 bytes; empty text gives none.
  const std::size_t size = text.size() / 4 * 3 - padding;
  Bytes bytes(size);
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short. A '=' in an earlier group, or a third one in the last, is
    // looked up like a symbol and refused.
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // Padding counts as zero bits, so each group is shifted to the full 24 bits and its bytes
      // sit at the same places.
      std::int8_t value = 0;
      if (j < symbols) {
        value = kBase64Values[static_cast<unsigned char>(text[i + j])];
        if (value < 0) return refuse();
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Three symbols carry 18 bits for two bytes, and two carry 12 bits for one. The surplus must
    // be zero: "TQ==" gives 0x4d0000 and passes, while "TR==" gives 0x4d1000 and is refused,
    // though both would yield the byte 0x4d.
    const std::uint32_t unused_bits = symbols == 4 ? 0 : (symbols == 3 ? 0x0000ff : 0x00ffff);
    if ((group & unused_bits) != 0) return refuse();
    bytes[out++] = static_cast<std::uint8_t>(group >> 16);
    if (symbols > 2) bytes[out++] = static_cast<std::uint8_t>(group >> 8);
    if (symbols > 3) bytes[out++] = static_cast<std::uint8_t>(group);
  }
  return bytes;
}

// ---- Base64StreamDecoder -----------------------------------------------------------------------

bool Base64StreamDecoder::decode_group(const char* group, Bytes& out) {
  // Padding ends the text: nothing may follow a padded group.
  if (padded_) return false;
  std::size_t symbols = 4;
  // Padding is recognised only at the end of the group. In "T=Q=" just the last '=' counts, and
  // the one in second place then fails as a symbol.
  if (group[3] == '=') symbols = group[2] == '=' ? 2 : 3;
  std::uint32_t bits = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    std::int8_t value = 0;
    if (j < symbols) {
      value = kBase64Values[static_cast<unsigned char>(group[j])];
      if (value < 0) return false;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
  }
  const std::uint32_t unused_bits = symbols == 4 ? 0 : (symbols == 3 ? 0x0000ff : 0x00ffff);
  if ((bits & unused_bits) != 0) return false;
  // Set only for an accepted group, and kept across feeds, so text after the padding is refused
  // even when it arrives later.
  padded_ = symbols < 4;
  out.push_back(static_cast<std::uint8_t>(bits >> 16));
  if (symbols > 2) out.push_back(static_cast<std::uint8_t>(bits >> 8));
  if (symbols > 3) out.push_back(static_cast<std::uint8_t>(bits));
  return true;
}

// Decodes text split at any points, keeping up to three characters in carry_ between calls.
// Feeding "TWF" and then "uTQ==" first completes "TWFu" and then decodes "TQ==". After a bad group
// this call and later ones return false.
bool Base64StreamDecoder::feed(std::string_view text, const PlaintextSink& sink) {
  decoded_.clear();
  // An upper bound on the output, so decoding does not reallocate: 3 carried and 5 new characters
  // make at most 6 bytes.
  decoded_.reserve((carry_size_ + text.size()) / 4 * 3);
  if (carry_size_ > 0) {
    const std::size_t taken = std::min(text.size(), 4 - carry_size_);
    std::memcpy(carry_ + carry_size_, text.data(), taken);
    carry_size_ += taken;
    text.remove_prefix(taken);
    // Too little text to complete the group: it waits in carry_ and the sink is not called.
    if (carry_size_ < 4) return valid_;
    valid_ = valid_ && decode_group(carry_, decoded_);
    carry_size_ = 0;
  }
  for (; valid_ && text.size() >= 4; text.remove_prefix(4)) {
    valid_ = decode_group(text.data(), decoded_);
  }
  // Bytes decoded from good groups earlier in this same call are dropped, not passed on; those of
  // earlier calls have already gone out.
  if (!valid_) return false;
  // The loop leaves at most three characters, which fit in carry_.
  std::memcpy(carry_, text.data(), text.size());
  carry_size_ = text.size();
  // The sink's view points into decoded_, which the next feed clears, so it must be used or copied
  // during the call.
  if (!decoded_.empty()) sink(decoded_);
  return true;
}

}  // namespace wire

}  // namespace quillmere
