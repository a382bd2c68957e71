// Feeds arbitrary bytes to every decoder of the remote records in turn. Each record has exactly
// one accepted byte form, so whatever a decoder accepts must encode back to the very same bytes;
// anything else (or a crash, a leak, undefined behaviour) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "canonical_json.hpp"
#include "fuzz_key.hpp"
#include "outcome_wire.hpp"
#include "wire_records_ancestry.hpp"
#include "wire_records_image.hpp"
#include "wire_records_recipe.hpp"
#include "wire_records_revision.hpp"

namespace {

using namespace quillmere;

#define REQUIRE(condition)          \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (false)

// The sealed seed revision was written under this key, so opening reaches the recipe decoder.
constexpr auto& kKey = fuzzing::kFuzzKey;

bool same(const wire::Bytes& encoded, wire::ByteView input) {
  return encoded.size() == input.size() &&
         std::equal(encoded.begin(), encoded.end(), input.begin());
}

void head(wire::ByteView input) {
  auto decoded = wire_records::decode_head(input);
  if (!decoded) return;
  auto encoded = wire_records::encode_head(*decoded);
  REQUIRE(encoded && same(*encoded, input));
}

void floor_cell(wire::ByteView input) {
  auto decoded = wire_records::decode_floor(input);
  if (!decoded) return;
  REQUIRE(same(wire::Bytes(decoded->text().begin(), decoded->text().end()), input));
}

void chunk(wire::ByteView input) {
  auto decoded = wire_records::decode_chunk(input);
  if (!decoded) return;
  REQUIRE(same(wire_records::encode_chunk(*decoded), input));
  REQUIRE(!decoded->piece_digests().empty() &&
          decoded->piece_digests().size() <= Chunk::kMaxPieces);
}

void manifest(wire::ByteView input) {
  auto decoded = wire_records::decode_manifest(input);
  if (!decoded) return;
  REQUIRE(same(wire_records::encode_manifest(*decoded), input));
  // Nothing is fetched, so flattening a non-empty manifest finds its first chunk missing.
  auto pages = wire_records::flatten_manifest(*decoded, ChunkMap{});
  REQUIRE(pages.has_value() == decoded->empty());
}

void ancestry_proof(wire::ByteView input) {
  auto decoded = wire_records::decode_ancestry_proof(input);
  if (!decoded) return;
  REQUIRE(same(wire_records::encode_ancestry_proof(*decoded), input));
  const auto& revisions = decoded->revisions();
  auto whole =
      wire_records::select_ancestry_interval(*decoded, revisions.back(), revisions.front());
  REQUIRE(whole && *whole == revisions);
}

void revision(wire::ByteView input) {
  auto decoded = wire_records::decode_revision(input);
  if (!decoded) return;
  auto encoded = wire_records::encode_revision(*decoded);
  REQUIRE(encoded && same(*encoded, input));
  for (std::optional<wire::KeyView> key :
       {std::optional<wire::KeyView>(), std::optional<wire::KeyView>(kKey)}) {
    auto opened = wire_records::open_revision_recipes(*decoded, key);
    if (opened) REQUIRE(opened->size() == decoded->transaction_ids().size());
  }
  (void)wire_records::validate_revision_manifest(*decoded, {}, ChunkMap{});
}

void recipe_list(wire::ByteView input) {
  auto decoded = wire_records::decode_recipes(input);
  if (!decoded) return;
  auto encoded = wire_records::encode_recipes(*decoded);
  REQUIRE(encoded && same(*encoded, input));
}

// The decoders of values inside records: a recipe, a statement, an outcome.
void values(wire::ByteView input) {
  auto value = decode_canonical_json(input);
  if (!value) return;
  if (auto recipe = wire_records::decode_recipe_value(*value)) {
    REQUIRE(same(canonical_json(wire_records::recipe_value(*recipe)), input));
  }
  if (auto statement = wire_records::decode_statement(*value)) {
    REQUIRE(same(canonical_json(wire_records::statement_value(*statement)), input));
  }
  if (auto outcome = outcome_wire::decode_outcome(*value)) {
    REQUIRE(outcome->valid());
    REQUIRE(same(canonical_json(outcome_wire::outcome_value(*outcome)), input));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::ByteView input(data, size);
  head(input);
  floor_cell(input);
  chunk(input);
  manifest(input);
  ancestry_proof(input);
  revision(input);
  recipe_list(input);
  values(input);
  return 0;
}
