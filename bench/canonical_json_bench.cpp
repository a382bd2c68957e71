// Writing and strictly reading a record shaped like the large ones the engine stores: an object
// holding a long array of digest texts and a few counters.
#include <benchmark/benchmark.h>

#include <string>

#include "canonical_json.hpp"
#include "domain.hpp"

namespace {

using quillmere::WireObject;
using quillmere::WireValue;

// Builds the same record for a given `pieces`, since each digest is taken from the decimal text of
// its index: 16 pieces hash "0" to "15". Both benchmarks therefore work on equal input for equal
// arguments.
WireValue manifest_like(std::size_t pieces) {
  WireValue::Array digests;
  digests.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    digests.emplace_back(quillmere::Digest::of(std::to_string(i)).to_string());
  }
  return WireValue(WireObject{
      {"format", WireValue(std::int64_t{1})},
      {"kind", WireValue(std::string("manifest"))},
      {"page_count", WireValue(static_cast<std::int64_t>(pieces))},
      {"pieces", WireValue(std::move(digests))},
  });
}

void BM_WriteCanonical(benchmark::State& state) {
  // Built before the loop, so hashing the digests is not timed.
  const WireValue value = manifest_like(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = quillmere::canonical_json(value);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCanonical)->Arg(16)->Arg(4096);

void BM_DecodeCanonical(benchmark::State& state) {
  // Encoded once outside the timed loop, so the loop times reading alone, on bytes the canonical
  // writer itself produced.
  const auto bytes = quillmere::canonical_json(manifest_like(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto value = quillmere::decode_canonical_json(quillmere::wire::ByteView(bytes));
    benchmark::DoNotOptimize(value);
  }
  // The buffer never changes, so iterations times its size gives the total without a running sum.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeCanonical)->Arg(16)->Arg(4096);

}  // namespace
