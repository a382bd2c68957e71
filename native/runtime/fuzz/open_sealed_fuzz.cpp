// Input: a sealed record, opened under a fixed key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_key.hpp"
#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillmere;
  const auto& kKey = fuzzing::kFuzzKey;
  const wire::ByteView record(data, size);
  auto plaintext = wire::open_sealed(kKey, record);
  if (!plaintext) {
    // Sealing is deterministic: every record seal writes must open.
    auto sealed = wire::seal(kKey, record);
    if (!sealed || sealed->size() != size + wire_format::kSealOverhead) std::abort();
    auto opened = wire::open_sealed(kKey, *sealed);
    if (!opened || !std::equal(opened->begin(), opened->end(), record.begin(), record.end())) {
      std::abort();
    }
    return 0;
  }
  // An accepted record is exactly what sealing its plaintext writes.
  if (plaintext->size() + wire_format::kSealOverhead != size) std::abort();
  auto resealed = wire::seal(kKey, *plaintext);
  if (!resealed || resealed->size() != size || std::memcmp(resealed->data(), data, size) != 0) {
    std::abort();
  }
  return 0;
}
