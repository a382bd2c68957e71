/*
 * Tests the wire layer: error texts, hashing, key wiping, page compression, piece envelopes,
 * sealed records and base64. A page is compressed to a zstd frame, put behind a version and a
 * flags byte and, with a key, sealed under a nonce derived from the page's digest; decode_piece
 * undoes these steps and checks the digest at the end. Expected bytes come from fixed values, from
 * direct zstd and OpenSSL calls or from hand-built input, so the codec is not measured against
 * itself alone. Several tests run the codec on more than one thread, since results must not depend
 * on what a thread did before.
 */
#include "wire.hpp"
#include "wire_sealed_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>
#undef ZSTD_STATIC_LINKING_ONLY  // batched builds compile other test files after this one

namespace quillmere::wire_test {
namespace {

using wire::Bytes;
using wire::ByteView;

// The one page size the codec takes: compress_page and both piece encoders refuse 65,535 and
// 65,537 bytes alike.
constexpr std::size_t kPage = 65536;
using Key = std::array<std::uint8_t, 32>;

// Byte i of the key is seed * 31 + i modulo 256, so seed 1 gives 31, 32, up to 62. As 31 is odd,
// two different seeds differ already in the first byte, and tests may rely on two seeds giving two
// keys.
Key make_key(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return key;
}

Bytes zero_page() { return Bytes(kPage, 0); }

// Looks like a table page: a header, a cell pointer array, free space and text cells at the end.
Bytes patterned_page(std::uint8_t salt) {
  // The zero fill matters: what the loops below leave untouched is the page's free space,
  // including the last 64 bytes.
  Bytes page(kPage, 0);
  page[0] = 0x0d;
  // Writes 200 two-byte numbers, high byte first, from offset 8 up to and including offset 407.
  for (std::size_t i = 0; i < 200; ++i) {
    page[8 + 2 * i] = static_cast<std::uint8_t>(i >> 8);
    page[9 + 2 * i] = static_cast<std::uint8_t>(i);
  }
  const std::string row = "row text for a page of a table, number ";
  // Rows start at 32,768 and lie 64 bytes apart. The strict bound makes 65,408 the last start, so
  // there are 511 rows.
  for (std::size_t at = kPage / 2; at + 64 < kPage; at += 64) {
    std::memcpy(page.data() + at, row.data(), row.size());
    // The row text is 39 bytes long, so this byte sits at offset 39 of its row. It is the one
    // place where the salt enters: the first row has 32768 / 64 = 512, which with salt 1 is 513
    // and is stored as 1. Pages with different salts therefore differ in all their rows, and so do
    // their digests.
    page[at + row.size()] = static_cast<std::uint8_t>(at / 64 + salt);
  }
  return page;
}

// The standard fixes the output sequence of mt19937 for a given seed, so the same seed gives the
// same bytes on any platform. The pinned frame digests below depend on that. The low byte of each
// output is taken directly, because the standard's distributions may differ between library
// implementations.
Bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The digest as 64 lowercase hex characters. decode_piece takes it in this form, and the nonce
// derivation hashes this text and not the 32 raw bytes.
std::string digest_of(const Bytes& bytes) { return wire::sha256_hex(ByteView(bytes)); }

// The parts are views, often onto temporaries in the caller's braces. Those live until the end of
// the calling expression, and the bytes are copied out before the function returns.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string hex(ByteView bytes) { return wire::lower_hex(bytes); }

// "ok" or the error's debug form, so that a failed expectation shows what came back.
template <typename T>
std::string outcome(const WireResult<T>& result) {
  return result ? std::string("ok") : result.error().debug_string();
}

// The display form gives the bare text, while the debug form names the variant and quotes its
// field. The duplicate key a"b shows the difference: the quote stays as it is in the first form
// and is escaped in the second.
TEST(WireError, DisplayAndDebugFormsOfEveryVariant) {
  struct Row {
    WireError error;
    const char* display;
    const char* debug;
  };
  // Many tests below compare the debug form as a string, so a changed spelling here breaks them as
  // well. In the last row, 10506 is zstd's number form of 1.5.6: 1 * 10000 + 5 * 100 + 6.
  const Row rows[] = {
      {WireError::compression("Unknown frame descriptor"), "zstd failure: Unknown frame descriptor",
       "Compression(\"Unknown frame descriptor\")"},
      {WireError::crypto(), "AES-256-GCM operation failed", "Crypto"},
      {WireError::duplicate_key("a\"b"), "duplicate JSON key: a\"b", "DuplicateKey(\"a\\\"b\")"},
      {WireError::invalid_json("trailing input"), "invalid wire JSON: trailing input",
       "InvalidJson(\"trailing input\")"},
      {WireError::invalid_piece("missing flags"), "invalid piece envelope: missing flags",
       "InvalidPiece(\"missing flags\")"},
      {WireError::invalid_record("head epoch must be a non-negative integer"),
       "invalid wire record: head epoch must be a non-negative integer",
       "InvalidRecord(\"head epoch must be a non-negative integer\")"},
      {WireError::key_required(), "piece encryption key is required", "KeyRequired"},
      {WireError::non_canonical_json(), "wire JSON is not canonical", "NonCanonicalJson"},
      {WireError::unsupported_format(-7), "unsupported wire format version: -7",
       "UnsupportedFormat(-7)"},
      {WireError::wrong_key_or_corrupt("authentication failed"), "authentication failed",
       "WrongKeyOrCorrupt(\"authentication failed\")"},
      {WireError::wrong_piece_size(65535), "piece has 65535 bytes", "WrongPieceSize(65535)"},
      {WireError::wrong_zstd_version(10506), "libzstd version 10506 is not 1.5.7",
       "WrongZstdVersion(10506)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug_string(), row.debug);
  }
}

// Two errors are equal when both the variant and its field agree. The same text under two variants
// differs, and so does the same number 3 as a piece size and as a format version.
TEST(WireError, EqualityComparesVariantAndField) {
  EXPECT_EQ(WireError::invalid_piece("missing flags"), WireError::invalid_piece("missing flags"));
  EXPECT_NE(WireError::invalid_piece("missing flags"), WireError::invalid_json("missing flags"));
  EXPECT_NE(WireError::unsupported_format(3), WireError::unsupported_format(4));
  EXPECT_NE(WireError::wrong_piece_size(3), WireError::unsupported_format(3));
  const WireError copy = WireError::invalid_record("x must be a string");
  EXPECT_EQ(WireError(copy).text(), "x must be a string");
}

TEST(WireHashing, Sha256AndHexMatchPublishedValues) {
  // A default string_view has a null data pointer, so this covers a null pointer of length zero as
  // well as the empty text.
  EXPECT_EQ(wire::sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(wire::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::array<std::uint8_t, 32> raw{};
  // Gives 1, 9, 17 up to 249. The first byte prints as 01, which shows that a leading zero is
  // kept.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 8 + 1);
  EXPECT_EQ(wire::lower_hex(raw),
            "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

TEST(WireHashing, HmacMatchesPublishedVectorsAndIndependentImplementation) {
  // RFC 4231 cases 2 (short key) and 6 (key longer than a block).
  EXPECT_EQ(hex(wire::hmac_sha256(wire::bytes_of("Jefe"),
                                  wire::bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // At 131 bytes the key is longer than SHA-256's 64-byte block, so HMAC must hash the key before
  // using it.
  const Bytes long_key(131, 0xaa);
  EXPECT_EQ(hex(wire::hmac_sha256(long_key, wire::bytes_of("Test Using Larger Than Block-Size "
                                                            "Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  // The sizes lie around block edges. A message of 55 bytes is the longest whose padding still
  // fits in its 64-byte block (55 + 1 + 8), 64 fills a block and 65 runs over by one.
  for (std::size_t size : {0u, 1u, 55u, 64u, 65u, 1000u}) {
    const Key key = make_key(static_cast<std::uint8_t>(size));
    const Bytes message = random_bytes(size, static_cast<std::uint32_t>(size));
    std::array<std::uint8_t, 32> expected{};
    unsigned int length = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(),
                   message.size(), expected.data(), &length),
              nullptr);
    EXPECT_EQ(wire::hmac_sha256(key, message), expected) << "message of " << size << " bytes";
  }
}

TEST(WireHashing, KeyIdentityIsPinnedAndSeparatesKeys) {
  // A changed label would orphan every stored bucket: the identity of a fixed key is pinned.
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Digest identity = wire::key_identity(key);
  EXPECT_EQ(identity.text(), "693bece8e6947999d59b21c97333f4a13c82a553ce70272f8834c0230482c120");
  EXPECT_NE(wire::key_identity(make_key(1)), wire::key_identity(make_key(2)));
  EXPECT_EQ(wire::key_identity(make_key(1)), wire::key_identity(make_key(1)));
}

// Whether `key` appears anywhere in `bytes`.
template <std::size_t N>
bool holds_key(const std::array<unsigned char, N>& bytes, const EncryptionKey& key) {
  // Finds the key only as one unbroken run of all its bytes; a part of it left in the storage does
  // not count.
  return std::search(bytes.begin(), bytes.end(), key.begin(), key.end()) != bytes.end();
}

// A key leaves no copy behind: not when it is dropped (also from an optional), not in the key it
// was moved out of, whether by construction or by assignment.
TEST(WireEncryptionKey, CopiesAreWipedWhenDroppedOrMovedFrom) {
  // The key's bytes are non-zero and differ from one another, so neither zeroed storage nor the
  // 0x11 bytes of the second key can be taken for it.
  EncryptionKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  EncryptionKey other;
  other.fill(0x11);

  // The objects are built inside plain byte arrays that outlive them, so that their storage can
  // still be searched after a move or a destructor call. The arrays start out zeroed, so a match
  // must come from a key put there by the test. The alignment is needed for placement new.
  alignas(EncryptionKey) std::array<unsigned char, sizeof(EncryptionKey)> first{};
  alignas(EncryptionKey) std::array<unsigned char, sizeof(EncryptionKey)> second{};
  auto* held = new (first.data()) EncryptionKey(key);
  // Shows that the search does find a key that is present; without this the later checks for
  // absence would prove nothing.
  ASSERT_TRUE(holds_key(first, key));
  EXPECT_EQ(*held, key);

  auto* moved = new (second.data()) EncryptionKey(std::move(*held));
  EXPECT_FALSE(holds_key(first, key));
  ASSERT_TRUE(holds_key(second, key));
  EXPECT_EQ(*moved, key);

  *held = other;
  *moved = std::move(*held);
  // The moved-from key was given a new value just above and then moved from again, this time by
  // assignment. That covers the second way of moving and shows that a moved-from key can be used
  // again.
  EXPECT_FALSE(holds_key(first, other));
  EXPECT_EQ(*moved, other);
  // Placement new has no matching automatic destruction, so the destructors are called by hand.
  // The arrays themselves stay alive, which lets the next line look at what the second destructor
  // left behind.
  held->~EncryptionKey();
  moved->~EncryptionKey();
  EXPECT_FALSE(holds_key(second, other));

  using OptionalKey = std::optional<EncryptionKey>;
  alignas(OptionalKey) std::array<unsigned char, sizeof(OptionalKey)> optional{};
  auto* maybe = new (optional.data()) OptionalKey(key);
  ASSERT_TRUE(holds_key(optional, key));
  // reset destroys the key but leaves the optional itself alive and empty, which is why its own
  // destructor still has to run at the end.
  maybe->reset();
  EXPECT_FALSE(holds_key(optional, key));
  maybe->~OptionalKey();
}

TEST(WirePageCodec, CompressedFrameHasTheAgreedParameters) {
  for (const Bytes& page : {zero_page(), patterned_page(1), random_bytes(kPage, 5)}) {
    auto frame = wire::compress_page(page);
    ASSERT_TRUE(frame) << outcome(frame);
    // The struct takes the decoded frame header. A return of 0 means it was read in full; any
    // other value is an error or the number of bytes zstd still wants.
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame->data(), frame->size()), 0u);
    EXPECT_EQ(header.frameContentSize, kPage);
    EXPECT_EQ(header.checksumFlag, 0u);
    EXPECT_EQ(header.dictID, 0u);
    // The frame must span the whole buffer, so nothing may follow it. decode_piece refuses a piece
    // with even one byte after its frame.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame->data(), frame->size()), frame->size());
    Bytes back(kPage);
    EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), frame->data(), frame->size()), kPage);
    EXPECT_EQ(back, page);
    // One fixed frame per page: writers on any machine name and store identical bytes.
    EXPECT_EQ(*wire::compress_page(page), *frame);
  }
}

// The frame a context made for this one page alone gives, with the agreed parameters.
Bytes fresh_context_frame(const Bytes& page) {
  // Works on a context that has no past, which makes its frame the reference for compress_page.
  // The four parameters must match those the codec uses, or the comparison fails for each page.
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 0);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_dictIDFlag, 0);
  // With ZSTD_compressBound as the buffer size, compression cannot fail for lack of room, even for
  // random bytes that grow a little.
  Bytes out(ZSTD_compressBound(page.size()));
  const std::size_t size = ZSTD_compress2(ctx, out.data(), out.size(), page.data(), page.size());
  ZSTD_freeCCtx(ctx);
  // On an error the size is a code and not a length. The result is then empty, which no real frame
  // equals, so the comparing test fails instead of reading garbage.
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

// Half random, half zero: the match finder's tables after it differ most from after a zero page.
Bytes half_random_page(std::uint32_t seed) {
  Bytes page = random_bytes(kPage, seed);
  std::fill(page.begin() + kPage / 2, page.end(), 0);
  return page;
}

// Published objects are named by their bytes, so a frame must not depend on what the compressing
// thread compressed before (or failed to compress). Each page is compressed in several orders on
// several threads and compared with a fresh context's frame and with the frame's fixed digest.
TEST(WirePageCodec, FrameIsTheSameWhateverTheThreadCompressedBefore) {
  struct Case {
    Bytes page;
    const char* frame_digest;
  };
  // The digests pin the exact output of the compressor. Another libzstd release may produce other
  // bytes for the same page; these rows then fail even though such frames still decode.
  const std::vector<Case> cases = {
      {zero_page(), "c1f226f929bd7f376b26e3584de446bcef4a65e274798a07afd16fbb784049c9"},
      {patterned_page(1), "de652ec5b46c8eb595ddb4d2cda68b5fe3a6b667c291119c5060ed601f2a065c"},
      {random_bytes(kPage, 5), "2afd0cbc857e3fb3c6f8539073f3b12e4d33007ff0b4e64702225ca370724c39"},
      {half_random_page(8), "1a1c086aebf29c16cb90906df8403bec03fd3dab25ccfd091b1ea72f285c40a3"},
      {patterned_page(9), "92b40b3a69c07690b68a5e754f79fb6f28c8ae5b20665924b95e6c60162ae1da"},
  };
  // Each call compresses every page twice. Stepping by 3 through 5 pages visits them all, because
  // 3 and 5 share no factor: from 0 the order is 0, 3, 1, 4, 2 and then again. Another start gives
  // other neighbours. With a different number of pages the step must still share no factor with
  // it.
  const auto check_all = [&](std::size_t first) {
    for (std::size_t n = 0; n < 2 * cases.size(); ++n) {
      const Case& c = cases[(first + n * 3) % cases.size()];
      auto frame = wire::compress_page(c.page);
      ASSERT_TRUE(frame) << outcome(frame);
      // Comparing with a fresh context shows that no earlier page left a trace, and the digest on
      // the next line shows that both sides have not changed together.
      EXPECT_EQ(*frame, fresh_context_frame(c.page));
      EXPECT_EQ(digest_of(*frame), c.frame_digest);
      // A refused page in between leaves the next frame as it was.
      EXPECT_FALSE(wire::compress_page(Bytes(kPage - 1, 1)));
    }
  };
  check_all(0);
  std::vector<std::thread> threads;
  // The threads begin at pages 1 and 2, so the first page they compress differs from the one the
  // main thread began with. They refer to the case list by reference and must be joined before it
  // goes away.
  for (std::size_t first = 1; first < 3; ++first) threads.emplace_back(check_all, first);
  for (std::thread& thread : threads) thread.join();
}

TEST(WirePageCodec, RefusesPagesOfAnyOtherSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPage - 1, kPage + 1}) {
    const Bytes page(size, 7);
    // The error carries the size it was given, so the empty page reads WrongPieceSize(0). Both
    // piece encoders must pass on the same refusal unchanged.
    EXPECT_EQ(outcome(wire::compress_page(page)), "WrongPieceSize(" + std::to_string(size) + ")");
    EXPECT_EQ(outcome(wire::encode_plain_piece(page)), outcome(wire::compress_page(page)));
    EXPECT_EQ(outcome(wire::encode_sealed_piece(make_key(1), page)),
              outcome(wire::compress_page(page)));
  }
}

TEST(WirePageCodec, ChecksZstdReturnCodes) {
  // zstd reports a length and an error through the same size_t: errors are negated codes at the
  // very top of the range. 12 is thus an ordinary length and passes through, while the cast value
  // below is turned into an error with zstd's own message.
  EXPECT_EQ(*wire::checked_zstd(12), 12u);
  EXPECT_EQ(outcome(wire::checked_zstd(static_cast<std::size_t>(-ZSTD_error_corruption_detected))),
            "Compression(\"Data corruption detected\")");
}

TEST(WirePieceEnvelope, PlainPieceIsVersionFlagsAndFrame) {
  const Bytes page = patterned_page(2);
  auto piece = wire::encode_plain_piece(page);
  ASSERT_TRUE(piece) << outcome(piece);
  // Stops the test before the header bytes are read or the iterators are moved past them.
  ASSERT_GT(piece->size(), 2u);
  // Byte 0 is the format version and byte 1 the flags. In the flags, 1 stands for a compressed
  // payload and 2 for a sealed one, so the four forms are 0 raw, 1 compressed, 2 sealed raw and 3
  // sealed compressed.
  EXPECT_EQ((*piece)[0], 2);
  EXPECT_EQ((*piece)[1], 1);
  EXPECT_EQ(Bytes(piece->begin() + 2, piece->end()), *wire::compress_page(page));
}

TEST(WirePieceEnvelope, SealedPieceIsDeterministicAndCarriesTheDerivedNonce) {
  const Bytes page = patterned_page(3);
  const Key key = make_key(1);
  auto piece = wire::encode_sealed_piece(key, page);
  ASSERT_TRUE(piece) << outcome(piece);
  const Bytes frame = *wire::compress_page(page);
  // Two header bytes, a 12-byte nonce, ciphertext as long as the frame and a 16-byte tag. The
  // offsets used below follow from this: the nonce is at 2 to 13 and the ciphertext begins at 14.
  ASSERT_EQ(piece->size(), 2 + 12 + frame.size() + 16);
  EXPECT_EQ((*piece)[0], 2);
  EXPECT_EQ((*piece)[1], 3);

  // The nonce is the first 12 bytes of an HMAC over the hex digest of the page, keyed with the
  // encryption key. The digest is that of the page before compression, so a reader who knows the
  // key and the digest can work out the nonce without decrypting anything.
  const auto mac = wire::hmac_sha256(key, wire::bytes_of(digest_of(page)));
  const Bytes nonce(mac.begin(), mac.begin() + 12);
  EXPECT_EQ(Bytes(piece->begin() + 2, piece->begin() + 14), nonce);
  const auto sealed_frame =
      wire::encrypt_with_nonce(key, std::span<const std::uint8_t, 12>(nonce.data(), 12), frame);
  EXPECT_EQ(Bytes(piece->begin() + 14, piece->end()), *sealed_frame);

  // No randomness goes into sealing, so the same key and page give the same bytes again.
  EXPECT_EQ(*wire::encode_sealed_piece(key, page), *piece);
  // A caller that checked the page's digest already hands it over and gets the same bytes.
  EXPECT_EQ(*wire::encode_sealed_piece(key, page, Digest::of(page)), *piece);
  // The key takes part in the nonce, so the same page sealed under another key has another nonce
  // as well as other ciphertext.
  auto other = wire::encode_sealed_piece(make_key(2), page);
  ASSERT_TRUE(other);
  EXPECT_NE(Bytes(other->begin() + 2, other->begin() + 14), nonce);
}

TEST(WirePieceEnvelope, RoundTripsEveryKindOfPage) {
  const Key key = make_key(4);
  for (const Bytes& page : {zero_page(), patterned_page(4), random_bytes(kPage, 9)}) {
    const std::string digest = digest_of(page);
    // A plain piece is read without a key: decode_piece refuses plaintext when a key is
    // configured. The sealed piece below needs its key.
    auto plain = wire::decode_piece(digest, *wire::encode_plain_piece(page), std::nullopt);
    ASSERT_TRUE(plain) << outcome(plain);
    EXPECT_EQ(*plain, page);
    auto sealed = wire::decode_piece(digest, *wire::encode_sealed_piece(key, page), key);
    ASSERT_TRUE(sealed) << outcome(sealed);
    EXPECT_EQ(*sealed, page);
  }
}

TEST(WirePieceEnvelope, ReaderAcceptsUncompressedForms) {
  const Key key = make_key(5);
  const Bytes page = patterned_page(5);
  const std::string digest = digest_of(page);
  // The encoders write the compressed forms, so the raw ones, flags 0 and 2, are put together by
  // hand here.
  const Bytes plain = concat({Bytes{2, 0}, page});
  EXPECT_EQ(*wire::decode_piece(digest, plain, std::nullopt), page);

  const auto mac = wire::hmac_sha256(key, wire::bytes_of(digest));
  // A view into mac, so mac must stay alive as long as the nonce is used. Even for a raw page the
  // nonce must come from the page's digest, or decode_piece refuses it before decrypting.
  const std::span<const std::uint8_t, 12> nonce(mac.data(), 12);
  const Bytes sealed = concat({Bytes{2, 2}, nonce, *wire::encrypt_with_nonce(key, nonce, page)});
  auto opened = wire::decode_piece(digest, sealed, key);
  ASSERT_TRUE(opened) << outcome(opened);
  EXPECT_EQ(*opened, page);
}

// A hand-made frame: one RLE block of 65,536 zero bytes, naming dictionary 7 in its header.
Bytes frame_naming_dictionary() {
  // frame_failing_to_inflate changes this frame by position: byte 5 is the dictionary number and
  // bytes 10 to 12 are the block header. A change of layout here has to be carried over there.
  return Bytes{0x28, 0xb5, 0x2f, 0xfd, 0xa1, 0x07, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x08, 0x00};
}

Bytes frame_without_content_size(const Bytes& page) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  // The flag is on by default. Switched off, it keeps the size out of the header even when zstd
  // knows it.
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(page.size()));
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{page.data(), page.size(), 0};
  // A streaming compression without a pledged size leaves the content size out of the header.
  ZSTD_compressStream2(ctx, &output, &input, ZSTD_e_end);
  ZSTD_freeCCtx(ctx);
  // Only output.pos bytes of the bound-sized buffer were written; the rest would otherwise count
  // as data after the frame.
  out.resize(output.pos);
  return out;
}

// A frame of one page, without dictionary, whose only block zstd refuses to decode: it passes
// every check made before inflating.
Bytes frame_failing_to_inflate() {
  Bytes frame = frame_naming_dictionary();
  frame[5] = 0x00;  // dictionary 0 (none)
  frame[10] = 0x1d;  // a compressed block of 3 bytes ...
  frame[11] = 0x00;
  frame[12] = 0x00;
  // The block's three bytes are the 0x00 already at the end of the borrowed frame and these two.
  frame.insert(frame.end(), {0xff, 0xff});  // ... that is not valid
  // Guards the premise of the tests that use this frame: its extent must still be readable and
  // cover all the bytes, or it would be refused before reaching the decoder.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  return frame;
}

// Many cases have more than one fault, and the expected error tells which check comes first. The
// order runs from the digest's form through version, flags, payload, presence of a key, sealed
// length, nonce and authentication to the frame, the page size and finally the page's digest. A
// version 3 piece without flags, for example, is an unsupported format and not a piece with
// missing flags.
TEST(WirePieceEnvelope, RefusalsComeInTheirStatedOrder) {
  const Key key = make_key(6);
  const Key other_key = make_key(7);
  const Bytes page = patterned_page(6);
  const std::string digest = digest_of(page);
  const std::string other_digest = digest_of(patterned_page(7));
  const Bytes plain = *wire::encode_plain_piece(page);
  const Bytes sealed = *wire::encode_sealed_piece(key, page);
  const Bytes frame = *wire::compress_page(page);
  const auto mac = wire::hmac_sha256(key, wire::bytes_of(digest));
  const std::span<const std::uint8_t, 12> nonce(mac.data(), 12);

  Bytes bad_tag = sealed;
  // The tag closes a sealed piece, so the last byte belongs to it.
  bad_tag.back() ^= 0x01;
  Bytes bad_ciphertext = sealed;
  // Offset 20 lies past the 2 header bytes and the 12 nonce bytes, so the nonce stays right and
  // the refusal has to come from authentication.
  bad_ciphertext[20] ^= 0x80;
  // A valid frame, but of 100 bytes instead of a page: its stated content size is what gets it
  // refused.
  Bytes small_frame(ZSTD_compressBound(100));
  small_frame.resize(ZSTD_compress(small_frame.data(), small_frame.size(), page.data(), 100, 3));
  const Bytes undecodable_frame = frame_failing_to_inflate();

  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string digest;
    Bytes stored;
    bool with_key;
    std::string expected;
  };
  const std::string bad_digest =
      "InvalidRecord(\"piece digest is not a lowercase SHA-256 digest\")";
  // A sealed payload has at least 12 + 16 = 28 bytes: 27 are truncated, while 28 zero bytes get as
  // far as the nonce check. The nonce is compared before decryption, so a wrong key or digest is
  // told apart from altered ciphertext. The hand-made frames are given the zero page's digest,
  // which is what the dictionary frame describes, so their refusal cannot be put down to a
  // mismatched digest.
  const std::vector<Case> cases = {
      {"upper-case digest", upper, sealed, true, bad_digest},
      {"short digest, empty piece", digest.substr(1), {}, false, bad_digest},
      {"empty", digest, {}, false, "InvalidPiece(\"missing version\")"},
      {"version 3", digest, {3, 1, 0}, false, "UnsupportedFormat(3)"},
      {"version 3 alone", digest, {3}, true, "UnsupportedFormat(3)"},
      {"version 0", digest, concat({Bytes{0}, Bytes(plain.begin() + 1, plain.end())}), false,
       "UnsupportedFormat(0)"},
      {"version 255", digest, {255}, false, "UnsupportedFormat(255)"},
      {"version only", digest, {2}, true, "InvalidPiece(\"missing flags\")"},
      {"flags 4", digest, {2, 4}, false, "InvalidPiece(\"unknown flags\")"},
      {"flags 255 with payload", digest, {2, 255, 0, 0}, true, "InvalidPiece(\"unknown flags\")"},
      {"no payload, plain", digest, {2, 1}, false, "InvalidPiece(\"missing payload\")"},
      {"no payload, sealed, no key", digest, {2, 3}, false, "InvalidPiece(\"missing payload\")"},
      {"sealed without key", digest, sealed, false, "KeyRequired"},
      {"truncated sealed without key", digest, concat({Bytes{2, 3}, Bytes(27, 0)}), false,
       "KeyRequired"},
      {"2 + 27 bytes", digest, concat({Bytes{2, 3}, Bytes(27, 0)}), true,
       "WrongKeyOrCorrupt(\"piece ciphertext is truncated\")"},
      {"2 + 28 bytes", digest, concat({Bytes{2, 3}, Bytes(28, 0)}), true,
       "WrongKeyOrCorrupt(\"piece nonce or key is incorrect\")"},
      {"2 + 28 bytes with the right nonce", digest, concat({Bytes{2, 3}, nonce, Bytes(16, 0)}),
       true, "WrongKeyOrCorrupt(\"piece authentication failed\")"},
      {"sealed under another page's digest", other_digest, sealed, true,
       "WrongKeyOrCorrupt(\"piece nonce or key is incorrect\")"},
      {"sealed under another key", digest, *wire::encode_sealed_piece(other_key, page), true,
       "WrongKeyOrCorrupt(\"piece nonce or key is incorrect\")"},
      {"tag altered", digest, bad_tag, true, "WrongKeyOrCorrupt(\"piece authentication failed\")"},
      {"ciphertext altered", digest, bad_ciphertext, true,
       "WrongKeyOrCorrupt(\"piece authentication failed\")"},
      {"plain piece with a key", digest, plain, true,
       "WrongKeyOrCorrupt(\"configured encryption key disagrees with plaintext piece\")"},
      {"raw plain piece with a key", digest, concat({Bytes{2, 0}, page}), true,
       "WrongKeyOrCorrupt(\"configured encryption key disagrees with plaintext piece\")"},
      {"not a frame",
       digest,
       {2, 1, 0xde, 0xad, 0xbe, 0xef},
       false,
       "Compression(\"Unknown frame descriptor\")"},
      {"frame cut short", digest, Bytes(plain.begin(), plain.end() - 1), false,
       "Compression(\"Src size is incorrect\")"},
      {"frame and one byte more", digest, concat({plain, Bytes{0}}), false,
       "WrongKeyOrCorrupt(\"piece compression frame is invalid\")"},
      {"two frames", digest, concat({plain, frame}), false,
       "WrongKeyOrCorrupt(\"piece compression frame is invalid\")"},
      {"frame of 100 bytes", digest, concat({Bytes{2, 1}, small_frame}), false,
       "WrongKeyOrCorrupt(\"piece compression frame is invalid\")"},
      {"frame without content size", digest,
       concat({Bytes{2, 1}, frame_without_content_size(page)}), false,
       "WrongKeyOrCorrupt(\"piece compression frame is invalid\")"},
      {"frame naming a dictionary", digest_of(zero_page()),
       concat({Bytes{2, 1}, frame_naming_dictionary()}), false,
       "WrongKeyOrCorrupt(\"piece compression frame is invalid\")"},
      {"frame that does not decode", digest_of(zero_page()),
       concat({Bytes{2, 1}, undecodable_frame}), false, "Compression(\"Src size is incorrect\")"},
      {"raw page of 65,535 bytes", digest,
       concat({Bytes{2, 0}, Bytes(page.begin(), page.end() - 1)}), false,
       "WrongKeyOrCorrupt(\"piece plaintext has the wrong size\")"},
      {"raw page of 65,537 bytes", digest, concat({Bytes{2, 0}, page, Bytes{0}}), false,
       "WrongKeyOrCorrupt(\"piece plaintext has the wrong size\")"},
      {"sealed raw page of 65,535 bytes", digest,
       concat({Bytes{2, 2}, nonce,
               *wire::encrypt_with_nonce(key, nonce, ByteView(page).first(kPage - 1))}),
       true, "WrongKeyOrCorrupt(\"piece plaintext has the wrong size\")"},
      {"plain piece of another page", other_digest, plain, false,
       "WrongKeyOrCorrupt(\"piece plaintext digest is incorrect\")"},
      {"raw piece of another page", other_digest, concat({Bytes{2, 0}, page}), false,
       "WrongKeyOrCorrupt(\"piece plaintext digest is incorrect\")"},
      {"sealed with a matching nonce over another page", digest,
       concat({Bytes{2, 3}, nonce,
               *wire::encrypt_with_nonce(key, nonce, *wire::compress_page(patterned_page(7)))}),
       true, "WrongKeyOrCorrupt(\"piece plaintext digest is incorrect\")"},
  };
  for (const Case& c : cases) {
    // Reading uses the same key throughout; the case with another key changes the stored piece
    // instead. The optional holds a view, and the key it refers to outlives the loop.
    const std::optional<wire::KeyView> given =
        c.with_key ? std::optional<wire::KeyView>(key) : std::nullopt;
    EXPECT_EQ(outcome(wire::decode_piece(c.digest, c.stored, given)), c.expected) << c.name;
  }
}

TEST(WirePieceEnvelope, EveryTruncationOfAStoredPieceIsRefused) {
  const Key key = make_key(8);
  const Bytes page = patterned_page(8);
  const std::string digest = digest_of(page);
  // Both pairs spell out the optional type, since the elements of a braced list must have one
  // common type.
  for (const auto& [piece, given] :
       {std::pair{*wire::encode_plain_piece(page), std::optional<wire::KeyView>()},
        std::pair{*wire::encode_sealed_piece(key, page), std::optional<wire::KeyView>(key)}}) {
    // Stops one short of the full length, as the whole piece would be accepted. Size 0 is
    // included.
    for (std::size_t size = 0; size < piece.size(); ++size) {
      EXPECT_FALSE(wire::decode_piece(digest, ByteView(piece).first(size), given)) << size;
    }
  }
}

// Each thread keeps its decompression context, so a page read must not depend on what the thread
// inflated before, a refused frame included.
TEST(WirePieceEnvelope, APageReadsTheSameWhateverTheThreadInflatedBefore) {
  std::vector<Bytes> pages = {zero_page(), patterned_page(3), random_bytes(kPage, 4),
                              half_random_page(5)};
  // This piece passes the checks made before inflating and then fails in the decoder itself, so
  // the thread's context is left in the middle of a failed frame.
  const Bytes refused = concat({Bytes{2, 1}, frame_failing_to_inflate()});
  // The digest must be well formed, or decode_piece would refuse the call before it reached the
  // decoder.
  const std::string refused_digest = digest_of(pages[0]);
  // As in the compression test, a step of 3 visits all the pages, here 4 of them: from 0 the order
  // is 0, 3, 2, 1, twice over. A failing read follows each good one, so from the second round on
  // each page is read right after a failed inflate.
  const auto read_all = [&](std::size_t first) {
    for (std::size_t n = 0; n < 2 * pages.size(); ++n) {
      const Bytes& page = pages[(first + n * 3) % pages.size()];
      const Bytes plain = *wire::encode_plain_piece(page);
      auto read = wire::decode_piece(digest_of(page), plain, std::nullopt);
      ASSERT_TRUE(read) << outcome(read);
      EXPECT_EQ(*read, page);
      EXPECT_EQ(outcome(wire::decode_piece(refused_digest, refused, std::nullopt)),
                "Compression(\"Src size is incorrect\")");
    }
  };
  read_all(0);
  std::vector<std::thread> threads;
  for (std::size_t first = 1; first < 3; ++first) threads.emplace_back(read_all, first);
  for (std::thread& thread : threads) thread.join();
}

TEST(WirePieceEnvelope, ThreadsEncodeAndDecodeAtTheSameTime) {
  // Nothing is shared between calls, so concurrent codecs must agree with a lone one.
  const Key key = make_key(12);
  std::vector<Bytes> pages;
  for (std::uint8_t salt = 0; salt < 4; ++salt) pages.push_back(patterned_page(salt));
  std::vector<Bytes> expected;
  // Computed on one thread before the others start; this is the lone codec that the threads are
  // compared with.
  for (const Bytes& page : pages) expected.push_back(*wire::encode_sealed_piece(key, page));

  // One slot for each thread, so the counters need no lock. They are read after all threads are
  // joined.
  std::vector<int> mismatches(pages.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < pages.size(); ++t) {
    // t is captured by value because the loop changes it while the thread runs. Everything else is
    // captured by reference and outlives the join.
    threads.emplace_back([&, t] {
      const std::string digest = digest_of(pages[t]);
      for (int round = 0; round < 8; ++round) {
        auto sealed = wire::encode_sealed_piece(key, pages[t]);
        auto plain = wire::encode_plain_piece(pages[t]);
        if (!sealed || *sealed != expected[t]) ++mismatches[t];
        if (!plain) ++mismatches[t];
        auto opened = wire::decode_piece(digest, expected[t], key);
        auto read = wire::decode_piece(digest, *plain, std::nullopt);
        // One round can add up to three mismatches; the check after the join asks just for zero.
        if (!opened || *opened != pages[t] || !read || *read != pages[t]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(pages.size(), 0));
}

TEST(WireSealedRecord, SealsDeterministicallyWithADerivedNonce) {
  const Key key = make_key(9);
  const std::string_view text = "[{\"statements\":[]}]";
  const Bytes plaintext(text.begin(), text.end());
  auto record = wire::seal(key, plaintext);
  ASSERT_TRUE(record) << outcome(record);
  // A record has no version or flags byte: 12 bytes of nonce, the ciphertext and a 16-byte tag add
  // 28 bytes to the plaintext.
  ASSERT_EQ(record->size(), plaintext.size() + 28);
  // The same derivation as for pieces, but over the digest of the very bytes that are sealed, as
  // nothing is compressed here.
  const auto mac = wire::hmac_sha256(key, wire::bytes_of(digest_of(plaintext)));
  const std::span<const std::uint8_t, 12> nonce(mac.data(), 12);
  EXPECT_EQ(*record, concat({nonce, *wire::encrypt_with_nonce(key, nonce, plaintext)}));
  EXPECT_EQ(*wire::seal(key, plaintext), *record);
  EXPECT_EQ(*wire::open_sealed(key, *record), plaintext);

  // An empty plaintext is valid: the record is then just nonce and tag, 28 bytes, and opens to an
  // empty result and not to an error.
  auto empty = wire::seal(key, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto opened_empty = wire::open_sealed(key, *empty);
  ASSERT_TRUE(opened_empty) << outcome(opened_empty);
  EXPECT_TRUE(opened_empty->empty());

  const Bytes large = random_bytes(200000, 3);
  EXPECT_EQ(*wire::open_sealed(key, *wire::seal(key, large)), large);
}

// A plaintext given in pieces seals to the bytes of the whole, handed on in pieces no larger
// than the plaintext's (nonce and tag apart), whatever the pieces' sizes.
TEST(WireSealedRecord, APlaintextGivenInPiecesSealsToTheBytesOfTheWhole) {
  const Key key = make_key(11);
  const struct {
    const char* name;
    std::size_t size;
    // Must not be zero, or the writing loop below would not advance.
    std::size_t piece;
  } cases[] = {
      {"empty", 0, 1},
      {"one byte", 1, 1},
      {"bytes one by one", 100, 1},
      {"pieces across AES blocks", 1000, 7},
      {"one piece", 5000, 5000},
      {"large, uneven pieces", 300'000, 65'537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plaintext = random_bytes(c.size, 4);
    int passes = 0;
    // seal_in_pieces calls this twice. The nonce stands first in the record and depends on the
    // digest of the whole plaintext, so one pass is needed for the digest before another can
    // encrypt. The writer must therefore give the same bytes both times, as this one does.
    const auto write_plaintext = [&](const wire::PlaintextSink& sink) {
      ++passes;
      for (std::size_t at = 0; at < plaintext.size(); at += c.piece) {
        // The last piece may be shorter: 1,000 bytes in pieces of 7 are 142 full pieces and one of
        // 6. An empty plaintext makes no call to the sink at all.
        sink(ByteView(plaintext).subspan(at, std::min(c.piece, plaintext.size() - at)));
      }
    };
    Bytes sealed;
    std::size_t largest = 0;
    auto done = wire::seal_in_pieces(key, write_plaintext, [&](ByteView bytes) {
      sealed.insert(sealed.end(), bytes.begin(), bytes.end());
      largest = std::max(largest, bytes.size());
    });
    ASSERT_TRUE(done) << outcome(done);
    EXPECT_EQ(sealed, *wire::seal(key, plaintext));
    // The 16 allows for the tag, which is longer than a small piece: with pieces of one byte the
    // limit is 16, with pieces of 65,537 it is 65,537.
    EXPECT_LE(largest, std::max<std::size_t>(c.piece, 16));
    EXPECT_EQ(passes, 2);
  }
}

// The length is checked first, then authentication and last whether the nonce is the one the
// plaintext gives. The last check needs the decrypted text, so it cannot come earlier.
TEST(WireSealedRecord, OpeningRefusesInItsStatedOrder) {
  const Key key = make_key(10);
  const Bytes plaintext = random_bytes(40, 1);
  const Bytes record = *wire::seal(key, plaintext);
  Bytes altered = record;
  // Offset 15 lies past the 12-byte nonce, inside the 40 bytes of ciphertext.
  altered[15] ^= 0x04;
  // Encrypted with the right key, a record with this nonce authenticates correctly. That leaves
  // the nonce check as the one thing that can refuse it.
  const std::array<std::uint8_t, 12> chosen_nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes foreign_nonce =
      concat({chosen_nonce, *wire::encrypt_with_nonce(key, chosen_nonce, plaintext)});

  struct Case {
    const char* name;
    Bytes record;
    Key key;
    const char* expected;
  };
  // Another key gives an authentication error here, where a piece would report its nonce. A piece
  // is opened with a digest to check the nonce against beforehand, and a record is not.
  const Case cases[] = {
      {"empty", {}, key, "WrongKeyOrCorrupt(\"ciphertext is truncated\")"},
      {"27 bytes", Bytes(27, 0), key, "WrongKeyOrCorrupt(\"ciphertext is truncated\")"},
      {"28 zero bytes", Bytes(28, 0), key, "WrongKeyOrCorrupt(\"authentication failed\")"},
      {"another key", record, make_key(11), "WrongKeyOrCorrupt(\"authentication failed\")"},
      {"altered ciphertext", altered, key, "WrongKeyOrCorrupt(\"authentication failed\")"},
      {"nonce not derived from the plaintext", foreign_nonce, key,
       "WrongKeyOrCorrupt(\"nonce is not canonical\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wire::open_sealed(c.key, c.record)), c.expected) << c.name;
  }
}

// What the stream opener makes of `record` handed over in pieces of `piece` bytes, as
// `open_sealed`'s outcome would read: the plaintext, or the refusal.
std::string opened_in_pieces(const Key& key, ByteView record, std::size_t piece,
                             Bytes& plaintext) {
  wire::SealedStreamOpener opener(key);
  plaintext.clear();
  // An empty record makes no call to feed, so finish alone has to refuse it as truncated.
  for (std::size_t at = 0; at < record.size(); at += piece) {
    opener.feed(record.subspan(at, std::min(piece, record.size() - at)),
                [&](ByteView bytes) { plaintext.insert(plaintext.end(), bytes.begin(), bytes.end()); });
  }
  // The verdict comes at the end and finish takes no sink, so the plaintext has been handed out
  // before it is known to be authentic. A caller must not use it unless finish succeeds.
  auto done = opener.finish();
  return done ? "ok" : outcome(done);
}

TEST(WireSealedRecord, OpeningInPiecesGivesWhatOpeningWholeGives) {
  const Key key = make_key(12);
  const Bytes large = random_bytes(300'000, 5);
  const Bytes record = *wire::seal(key, large);
  Bytes altered_tag = record;
  altered_tag.back() ^= 0x01;
  Bytes altered_text = record;
  // The middle of the record, far from both nonce and tag.
  altered_text[record.size() / 2] ^= 0x10;
  const std::array<std::uint8_t, 12> chosen_nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes foreign_nonce =
      concat({chosen_nonce, *wire::encrypt_with_nonce(key, chosen_nonce, random_bytes(40, 1))});
  // The record cut to lose its tag is still long enough, so its last 16 bytes of ciphertext are
  // taken for the tag and authentication fails. The record cut to 5 bytes ends before the nonce is
  // complete.
  const struct {
    const char* name;
    Bytes record;
    Key key;
  } cases[] = {
      {"large", record, key},
      {"empty plaintext", *wire::seal(key, {}), key},
      {"one byte", *wire::seal(key, Bytes{7}), key},
      {"empty", {}, key},
      {"27 bytes", Bytes(27, 0), key},
      {"cut inside the nonce", Bytes(record.begin(), record.begin() + 5), key},
      {"cut to lose the tag", Bytes(record.begin(), record.end() - 16), key},
      {"28 zero bytes", Bytes(28, 0), key},
      {"another key", record, make_key(13)},
      {"altered tag", altered_tag, key},
      {"altered ciphertext", altered_text, key},
      {"nonce not derived from the plaintext", foreign_nonce, key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = wire::open_sealed(c.key, c.record);
    // The sizes lie around the 12-byte nonce and the 16-byte tag; 1 << 20 is more than the longest
    // record and hands it over in one call. The opener is not told the record's length, so it must
    // keep back the last 16 bytes it has seen, which may turn out to be the tag, whatever way the
    // pieces are cut.
    for (std::size_t piece : {1u, 5u, 12u, 13u, 16u, 17u, 4096u, 1u << 20}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      Bytes plaintext;
      const std::string opened = opened_in_pieces(c.key, c.record, piece, plaintext);
      // For a refused record only the error is compared; the plaintext gathered up to then has no
      // meaning.
      if (!whole) {
        EXPECT_EQ(opened, outcome(whole));
        continue;
      }
      EXPECT_EQ(opened, "ok");
      EXPECT_EQ(plaintext, *whole);
    }
  }
}

TEST(WireSealedRecord, EncryptionMatchesPublishedAesGcmVectors) {
  // AES-256-GCM with an all-zero key and nonce: the empty text, then one zero block.
  const Key key{};
  const std::array<std::uint8_t, 12> nonce{};
  // Without plaintext the output is just the 16-byte tag. The second result is 16 bytes of
  // ciphertext followed by the tag. The nonce is not part of the output, which is why other tests
  // put it in front themselves.
  EXPECT_EQ(hex(*wire::encrypt_with_nonce(key, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hex(*wire::encrypt_with_nonce(key, nonce, Bytes(16, 0))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(WireBase64, AcceptsExactlyTheCanonicalText) {
  struct Accepted {
    const char* text;
    const char* bytes;
  };
  // The rows cover no padding, one and two padding characters, and the two characters in which the
  // standard and the URL-safe alphabet differ. The expected bytes are C strings, so none of them
  // may contain a zero byte.
  const Accepted accepted[] = {{"", ""},           {"Zg==", "f"},         {"Zm8=", "fo"},
                               {"Zm9v", "foo"},    {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
                               {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (const Accepted& a : accepted) {
    auto decoded = wire::decode_standard_base64(a.text);
    ASSERT_TRUE(decoded) << a.text << ": " << outcome(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), a.bytes) << a.text;
    EXPECT_EQ(wire::encode_standard_base64(*decoded), a.text);
  }

  // One value must have one text. Zg== and Zh== would both give f: g is 32 and h is 33, and they
  // differ in a bit that lies past the data, so the second is refused. All the faults share a
  // single error text.
  const char* refused[] = {
      "Zg",        // padding left out
      "Zg=",       // padding cut short
      "Zm9",       // length not a multiple of four
      "Zh==",      // non-zero bits after the data
      "Zm9=",      // non-zero bits after the data
      "Zg==\n",    // line break
      "Zm9v\nZm9v",
      "Zg==Zg==",  // padding inside the text
      "Z===",
      "====",
      "Zm 9",
      "Zm9v ",
      "-_8=",      // URL-safe alphabet
      "Zg=a",
      "Z=g=",
      "Zm9v\xc3\xa9==",
  };
  for (const char* text : refused) {
    EXPECT_EQ(outcome(wire::decode_standard_base64(text)),
              "InvalidRecord(\"value is not canonical base64\")")
        << text;
  }
  EXPECT_EQ(wire::decode_standard_base64("Zg").error().display(),
            "invalid wire record: value is not canonical base64");
}

// The text in pieces of `piece` characters: the decoded bytes, or nothing when refused.
std::optional<Bytes> decoded_in_pieces(std::string_view text, std::size_t piece) {
  wire::Base64StreamDecoder decoder;
  Bytes bytes;
  // substr shortens the last piece by itself. An empty text makes no call to feed and must still
  // be accepted by finish.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    decoder.feed(text.substr(at, piece),
                 [&](ByteView decoded) { bytes.insert(bytes.end(), decoded.begin(), decoded.end()); });
  }
  // Bytes decoded before a fault was found are dropped along with the refusal.
  if (!decoder.finish()) return std::nullopt;
  return bytes;
}

TEST(WireBase64, DecodingInPiecesAgreesWithTheWholeText) {
  std::vector<std::string> texts = {"",     "Zg==",     "Zm8=",      "Zm9v",       "Zm9vYg==",
                                    "Zm9vYmE=", "+/+/", "Zg",        "Zg=",        "Zm9",
                                    "Zh==", "Zm9=",     "Zg==\n",    "Zm9v\nZm9v", "Zg==Zg==",
                                    "Z===", "====",     "Zm 9",      "-_8=",       "Zg=a",
                                    "Z=g=", "Zm9vYmFy", "Zm9vYmFyZg", "Zm9vYmFyZg=="};
  // 1,000 bytes encode to 1,336 characters, so even pieces of 1,000 characters need two calls.
  texts.push_back(wire::encode_standard_base64(random_bytes(1000, 6)));
  for (const std::string& text : texts) {
    // Shortened because the last text is far too long for a failure message.
    SCOPED_TRACE(text.substr(0, 16));
    auto whole = wire::decode_standard_base64(text);
    // Pieces of 4 match base64's groups of four characters; 1, 2, 3, 5 and 7 cut through groups
    // and through padding, so the decoder has to carry a partial group from one call to the next.
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 1000u}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      auto parts = decoded_in_pieces(text, piece);
      // Compares acceptance alone, since the helper does not keep the error. An assertion is used
      // so that the values below are read only when both exist.
      ASSERT_EQ(parts.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(*parts, *whole);
      }
    }
  }
}

TEST(WireBase64, RoundTripsEveryLengthAndByte) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    // Takes the last bytes of 0 to 255: length 1 is the byte 255 and length 256 is all of them.
    // The lengths leave every remainder modulo 3, and so every kind of padding.
    const ByteView bytes = ByteView(all).subspan(all.size() - length);
    const std::string text = wire::encode_standard_base64(bytes);
    // Each started group of three bytes gives four characters: lengths 1 and 3 both give 4, length
    // 4 gives 8 and length 0 gives 0.
    EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
    auto decoded = wire::decode_standard_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_TRUE(std::ranges::equal(*decoded, bytes)) << text;
  }
}

TEST(WireBase64, EncoderMatchesAnIndependentEncoder) {
  for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 100u, 1001u}) {
    const Bytes bytes = random_bytes(length, static_cast<std::uint32_t>(length));
    // EVP_EncodeBlock writes a terminating zero after the text and does not count it in its
    // result. Hence the one extra byte here, which the resize to the returned length takes off
    // again: one input byte needs 5 bytes of room and leaves 4 characters.
    std::string expected(4 * ((length + 2) / 3) + 1, '\0');
    expected.resize(
        static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                                 bytes.data(), static_cast<int>(length))));
    EXPECT_EQ(wire::encode_standard_base64(bytes), expected);
  }
}

}  // namespace
}  // namespace quillmere::wire_test
