// The piece codec against the primitives it is built from, on one 65,536-byte page of three kinds:
// all zero, a leaf page of a real SQLite table, and random bytes. The codec's cost should be close
// to the sum of its primitives:
//   sealed encode = zstd compress + SHA-256 (page) + HMAC (nonce) + AES-GCM encrypt (frame)
//   sealed decode = HMAC (nonce) + AES-GCM decrypt (frame) + zstd decompress + SHA-256 (page)
//   plain encode  = zstd compress;  plain decode = zstd decompress + SHA-256 (page)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <zstd.h>

#include "domain.hpp"
#include "wire.hpp"

namespace {

using quillmere::wire::Bytes;
using quillmere::wire::ByteView;
namespace wire = quillmere::wire;

constexpr std::size_t kPage = 65536;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void exec(sqlite3* db, const std::string& sql) {
  check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite exec");
}

// A leaf page of a table with the mixed rows a typical application keeps.
Bytes sqlite_leaf_page() {
  char path[] = "/tmp/quillmere-wire-bench-XXXXXX";
  const int fd = mkstemp(path);
  check(fd >= 0, "mkstemp");
  close(fd);
  sqlite3* db = nullptr;
  check(sqlite3_open(path, &db) == SQLITE_OK, "sqlite open");
  exec(db, "PRAGMA page_size=65536; PRAGMA journal_mode=DELETE;");
  exec(db,
       "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, email TEXT, city TEXT,"
       " balance REAL, created INTEGER, note TEXT)");
  const char* cities[] = {"Lisbon", "Oslo", "Nairobi", "Osaka", "Quito", "Tbilisi", "Perth"};
  const char* words[] = {"priority", "renewal", "invoice", "pending", "follow-up", "vip", "churn"};
  std::mt19937 random(42);
  exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO customers VALUES(NULL,?,?,?,?,?,?)", -1, &insert,
                           nullptr) == SQLITE_OK,
        "prepare");
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "customer " + std::to_string(random() % 100000);
    const std::string email = "user" + std::to_string(random() % 1000000) + "@example.org";
    const std::string note = std::string(words[random() % 7]) + " " + words[random() % 7];
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, cities[random() % 7], -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 4, static_cast<double>(random() % 1000000) / 100.0);
    sqlite3_bind_int64(insert, 5, 1700000000 + static_cast<sqlite3_int64>(random() % 50000000));
    sqlite3_bind_text(insert, 6, note.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(insert) == SQLITE_DONE, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT");
  sqlite3_close(db);

  std::ifstream file(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path);
  // The first full table leaf page (type 0x0d) after the schema page.
  for (std::size_t at = kPage; at + kPage <= bytes.size(); at += kPage) {
    if (bytes[at] == 0x0d) return Bytes(bytes.begin() + at, bytes.begin() + at + kPage);
  }
  throw std::runtime_error("no leaf page");
}

const Bytes& page_of_kind(std::int64_t kind) {
  static const std::array<Bytes, 3> pages = [] {
    std::mt19937 random(7);
    Bytes noise(kPage);
    for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
    return std::array<Bytes, 3>{Bytes(kPage, 0), sqlite_leaf_page(), noise};
  }();
  return pages.at(static_cast<std::size_t>(kind));
}

const char* kind_name(std::int64_t kind) {
  static const char* names[] = {"zero", "sqlite_leaf", "random"};
  return names[kind];
}

constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void label(benchmark::State& state) {
  state.SetLabel(kind_name(state.range(0)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
}

// ---- The codec ----------------------------------------------------------------------------

void BM_EncodePlainPiece(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(wire::encode_plain_piece(page));
  label(state);
}

void BM_EncodeSealedPiece(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(wire::encode_sealed_piece(kKey, page));
  label(state);
}

// Decodes `piece`, the encoded page of the state's kind, over and over; `key` for a sealed piece.
void decode_piece_loop(benchmark::State& state, const Bytes& piece,
                       std::optional<wire::KeyView> key) {
  const std::string digest = wire::sha256_hex(ByteView(page_of_kind(state.range(0))));
  for (auto _ : state) {
    auto decoded = wire::decode_piece(digest, piece, key);
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  label(state);
}

void BM_DecodePlainPiece(benchmark::State& state) {
  decode_piece_loop(state, *wire::encode_plain_piece(page_of_kind(state.range(0))), std::nullopt);
}

void BM_DecodeSealedPiece(benchmark::State& state) {
  decode_piece_loop(state, *wire::encode_sealed_piece(kKey, page_of_kind(state.range(0))),
                    wire::KeyView(kKey));
}

// ---- The primitives, called the plainest way each library offers ----------------------------

void BM_RawZstdCompress(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  Bytes out(ZSTD_compressBound(kPage));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_compress(out.data(), out.size(), page.data(), page.size(), 3));
  }
  label(state);
}

void BM_RawZstdDecompress(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  const Bytes frame = *wire::compress_page(page);
  Bytes out(kPage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()));
  }
  label(state);
}

// SHA-256 of `input` with its algorithm fetched once, the floor under every digest below.
void raw_sha256_loop(benchmark::State& state, ByteView input) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    EVP_Digest(input.data(), input.size(), out.data(), nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
}

void BM_RawSha256(benchmark::State& state) {
  raw_sha256_loop(state, page_of_kind(state.range(0)));
  label(state);
}

// A digest as the library names pages and records, beside SHA-256 with its algorithm fetched once;
// range(0): the input's size (a short record or a whole page of noise).
void BM_DigestOf(benchmark::State& state) {
  const ByteView input = ByteView(page_of_kind(2)).first(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quillmere::Digest::of(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSha256Sized(benchmark::State& state) {
  raw_sha256_loop(state,
                  ByteView(page_of_kind(2)).first(static_cast<std::size_t>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One nonce: HMAC-SHA-256 under the key over a 64-character digest.
void BM_RawHmacNonce(benchmark::State& state) {
  const std::string digest(64, 'a');
  std::array<std::uint8_t, 32> out;
  unsigned int length = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kKey.data(), kKey.size(),
         reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size(), out.data(), &length);
    benchmark::DoNotOptimize(out);
  }
}

void BM_HmacNonceOurs(benchmark::State& state) {
  const std::string digest(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(wire::hmac_sha256(kKey, wire::bytes_of(digest)));
}

// AES-256-GCM over `range(1)` bytes: 0 means the whole page, 1 the page's zstd frame (what the
// sealed codec actually encrypts).
std::size_t gcm_input_size(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  return state.range(1) == 0 ? page.size() : wire::compress_page(page)->size();
}

// Encrypts the first `size` bytes of `page` under `kKey` and a zero nonce into `out`, the tag
// after the ciphertext.
void raw_gcm_seal(EVP_CIPHER* cipher, const Bytes& page, std::size_t size, Bytes& out) {
  const std::array<std::uint8_t, 12> nonce{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), nonce.data(), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &length, page.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + size);
  EVP_CIPHER_CTX_free(ctx);
}

void gcm_label(benchmark::State& state, std::size_t size) {
  state.SetLabel(std::string(kind_name(state.range(0))) +
                 (state.range(1) == 0 ? "/page" : "/frame"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_RawAesGcmEncrypt(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  const std::size_t size = gcm_input_size(state);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  Bytes out(size + 16);
  for (auto _ : state) {
    raw_gcm_seal(cipher, page, size, out);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  gcm_label(state, size);
}

void BM_RawAesGcmDecrypt(benchmark::State& state) {
  const Bytes& page = page_of_kind(state.range(0));
  const std::size_t size = gcm_input_size(state);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const std::array<std::uint8_t, 12> nonce{};
  Bytes sealed(size + 16);
  raw_gcm_seal(cipher, page, size, sealed);
  Bytes out(size);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex2(ctx, cipher, kKey.data(), nonce.data(), nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + size);
    EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data(), static_cast<int>(size));
    if (EVP_DecryptFinal_ex(ctx, out.data() + length, &length) != 1) state.SkipWithError("tag");
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_free(cipher);
  gcm_label(state, size);
}

void kinds(benchmark::internal::Benchmark* b) { b->DenseRange(0, 2); }
void kinds_and_inputs(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int input = 0; input < 2; ++input) b->Args({kind, input});
  }
}

BENCHMARK(BM_EncodePlainPiece)->Apply(kinds);
BENCHMARK(BM_EncodeSealedPiece)->Apply(kinds);
BENCHMARK(BM_DecodePlainPiece)->Apply(kinds);
BENCHMARK(BM_DecodeSealedPiece)->Apply(kinds);
BENCHMARK(BM_RawZstdCompress)->Apply(kinds);
BENCHMARK(BM_RawZstdDecompress)->Apply(kinds);
BENCHMARK(BM_RawSha256)->Apply(kinds);
BENCHMARK(BM_DigestOf)->ArgName("bytes")->Arg(200)->Arg(kPage);
BENCHMARK(BM_RawSha256Sized)->ArgName("bytes")->Arg(200)->Arg(kPage);
BENCHMARK(BM_RawHmacNonce);
BENCHMARK(BM_HmacNonceOurs);
BENCHMARK(BM_RawAesGcmEncrypt)->Apply(kinds_and_inputs);
BENCHMARK(BM_RawAesGcmDecrypt)->Apply(kinds_and_inputs);

}  // namespace
