#include "crc32.hpp"

#include <zlib.h>

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUILLMERE_CRC32_FOLDING 1
#endif

namespace quillmere {
namespace {

// zlib takes lengths as z_size_t; a span never exceeds it on the platforms we build for.
std::uint32_t table_crc(const std::uint8_t* bytes, std::size_t length, std::uint32_t crc) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), length));
}

#ifdef QUILLMERE_CRC32_FOLDING

// Folding by carry-less multiplication: four 128-bit lanes are carried across the buffer 64
// bytes at a time, folded into one, and reduced to 32 bits by Barrett reduction. The constants
// are powers of x modulo the bit-reflected polynomial: k1 = x^(4*128+32), k2 = x^(4*128-32) fold
// across 512 bits, k3 = x^(128+32), k4 = x^(128-32) across 128, k5 = x^64, and the polynomial
// with its Barrett quotient.
constexpr std::size_t kFoldBlock = 64;
constexpr std::size_t kLane = 16;

#define QUILLMERE_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))

QUILLMERE_FOLDING_TARGET __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// One lane carried 128 bits further by `k`, with the next input folded in.
QUILLMERE_FOLDING_TARGET __m128i fold(__m128i lane, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
      next);
}

// `length` is at least kFoldBlock and a multiple of kLane; `state` is the complemented CRC.
QUILLMERE_FOLDING_TARGET std::uint32_t folded_crc(const std::uint8_t* bytes, std::size_t length,
                                                  std::uint32_t state) {
  alignas(16) static constexpr std::uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static constexpr std::uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static constexpr std::uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static constexpr std::uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i x1 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i x2 = load(bytes + 16);
  __m128i x3 = load(bytes + 32);
  __m128i x4 = load(bytes + 48);
  bytes += kFoldBlock;
  length -= kFoldBlock;

  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; length >= kFoldBlock; bytes += kFoldBlock, length -= kFoldBlock) {
    x1 = fold(x1, k, load(bytes));
    x2 = fold(x2, k, load(bytes + 16));
    x3 = fold(x3, k, load(bytes + 32));
    x4 = fold(x4, k, load(bytes + 48));
  }

  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; length >= kLane; bytes += kLane, length -= kLane) x1 = fold(x1, k, load(bytes));

  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);

  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(x2, k, 0x00));
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool cpu_folds() {
  static const bool folds = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return folds;
}

#endif

}  // namespace

std::uint32_t crc32_ieee_table(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return table_crc(bytes.data(), bytes.size(), crc);
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
#ifdef QUILLMERE_CRC32_FOLDING
  if (bytes.size() >= kFoldBlock && cpu_folds()) {
    // The folding works on the complemented state and whole lanes; the table finishes the tail.
    const std::size_t folded = bytes.size() & ~(kLane - 1);
    crc = ~folded_crc(bytes.data(), folded, ~crc);
    bytes = bytes.subspan(folded);
  }
#endif
  return table_crc(bytes.data(), bytes.size(), crc);
}

// The CRC is affine over GF(2): crc(A B) = shift(crc(A), |B|) ^ crc(B), the shift being what
// zlib's combination applies to its first argument.
std::uint32_t crc32_ieee_of_suffix(std::uint32_t whole, std::uint32_t prefix,
                                   std::uint64_t suffix_length) {
  const auto shifted = crc32_combine64(prefix, 0, static_cast<z_off64_t>(suffix_length));
  return whole ^ static_cast<std::uint32_t>(shifted);
}

// Zeros leave the register shifted; the complements around it are what the combination adds.
std::uint32_t crc32_ieee_of_zeros(std::uint32_t crc, std::uint64_t count) {
  constexpr std::uint32_t kComplement = 0xffffffff;
  if (count == 0) return crc;
  return static_cast<std::uint32_t>(
      crc32_combine64(crc ^ kComplement, kComplement, static_cast<z_off64_t>(count)));
}

}  // namespace quillmere
