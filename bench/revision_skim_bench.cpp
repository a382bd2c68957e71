// Reading a large revision record for its header: what an open with its remote does to the record
// once its bytes are in memory. Each part (1 MiB, as the reader reads them) is hashed and skimmed,
// the hash on a helper thread beside the skim, as the reader does; the baseline is the raw
// primitive alone, SHA-256 over the same parts on one thread, so `ratio` says how much the skim
// adds to the hash the digest check needs anyway. Give it two cores. `skim_alone_mb_s` is the
// skimmer by itself.
//
// The record is shaped like a published load of order lines: a top-level object whose "recipes"
// array holds one recipe per transaction, each a few single-row inserts of sixteen values, SQL
// text and Base64 bindings (about 500 bytes a statement). The argument is the number of recipes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "canonical_json_skimmer.hpp"
#include "overlapped_sha256.hpp"
#include "wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPart = std::size_t{1} << 20;
constexpr std::string_view kSkipped[] = {"recipes", "recipes_sealed"};

// Base64 of about 285 bytes of bindings, as sixteen values of a row take.
std::string bindings_text(std::size_t row) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(380, 'A');
  std::uint64_t state = row * 0x9e3779b97f4a7c15ULL + 1;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = kAlphabet[state % kAlphabet.size()];
  }
  return text;
}

std::string revision_like(std::size_t recipes) {
  std::string out = R"({"base":"b1","format":2,"manifest_digest":"m","recipes":[)";
  for (std::size_t i = 0; i < recipes; ++i) {
    if (i != 0) out += ',';
    out += R"({"statements":[)";
    for (std::size_t s = 0; s < 4; ++s) {
      if (s != 0) out += ',';
      out += R"({"params":")" + bindings_text(i * 4 + s) + R"(",)";
      out += R"x("sql":"INSERT INTO lineitem VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"})x";
    }
    out += R"(],"transaction_id":"tx-)" + std::to_string(i) + R"("})";
  }
  out += R"(],"seq":7,"transaction_ids":["t"]})";
  return out;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

double hash_parts(std::span<const std::uint8_t> record) {
  const Clock::time_point start = Clock::now();
  quillmere::wire::Sha256Stream hash;
  for (std::size_t at = 0; at < record.size(); at += kPart) {
    hash.update(record.subspan(at, std::min(kPart, record.size() - at)));
  }
  benchmark::DoNotOptimize(hash.finish());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double hash_and_skim_parts(std::span<const std::uint8_t> record) {
  const Clock::time_point start = Clock::now();
  quillmere::OverlappedSha256 hash;
  quillmere::CanonicalJsonSkimmer skimmer(kSkipped);
  for (std::size_t at = 0; at < record.size(); at += kPart) {
    const auto part = record.subspan(at, std::min(kPart, record.size() - at));
    hash.update_beside(part, [&] { skimmer.feed(part); });
  }
  benchmark::DoNotOptimize(hash.finish());
  auto kept = skimmer.finish();
  if (!kept) throw std::runtime_error("the skimmer refused the record");
  benchmark::DoNotOptimize(kept->data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double skim_parts(std::span<const std::uint8_t> record) {
  const Clock::time_point start = Clock::now();
  quillmere::CanonicalJsonSkimmer skimmer(kSkipped);
  for (std::size_t at = 0; at < record.size(); at += kPart) {
    skimmer.feed(record.subspan(at, std::min(kPart, record.size() - at)));
  }
  auto kept = skimmer.finish();
  if (!kept) throw std::runtime_error("the skimmer refused the record");
  benchmark::DoNotOptimize(kept->data());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SkimRevision(benchmark::State& state) {
  const std::string record = revision_like(static_cast<std::size_t>(state.range(0)));
  const auto bytes = bytes_of(record);
  double skim_seconds = 0, hash_seconds = 0, skim_alone_seconds = 0;
  bool skim_first = true;
  for (auto _ : state) {
    double measured = 0;
    if (skim_first) {
      measured = hash_and_skim_parts(bytes);
      hash_seconds += hash_parts(bytes);
    } else {
      hash_seconds += hash_parts(bytes);
      measured = hash_and_skim_parts(bytes);
    }
    skim_alone_seconds += skim_parts(bytes);
    skim_first = !skim_first;
    skim_seconds += measured;
    state.SetIterationTime(measured);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["record_mb"] = static_cast<double>(record.size()) / 1e6;
  state.counters["hash_skim_mb_s"] = static_cast<double>(record.size()) / 1e6 / (skim_seconds / n);
  state.counters["hash_mb_s"] = static_cast<double>(record.size()) / 1e6 / (hash_seconds / n);
  state.counters["skim_alone_mb_s"] =
      static_cast<double>(record.size()) / 1e6 / (skim_alone_seconds / n);
  state.counters["ratio"] = skim_seconds / hash_seconds;
}
BENCHMARK(BM_SkimRevision)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
