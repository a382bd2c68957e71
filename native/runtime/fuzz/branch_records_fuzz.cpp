// Feeds arbitrary bytes to every decoder of the branch's own records and to its name parsers.
// Each record and name has exactly one accepted form, so whatever is accepted must be written
// back as the very same bytes. A decoded local commit must also apply to a manifest of its
// previous size and freeze into a prefix whose stored marker restores it; a decoded rebase state
// must validate and keep its identifier in either phase. Anything else (or a crash, a leak,
// undefined behaviour) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "branch_state.hpp"
#include "commit.hpp"
#include "manifest.hpp"
#include "rebase.hpp"

namespace {

using namespace quillmere;
namespace bs = branch_state;

#define REQUIRE(condition)          \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (false)

// Larger previous sizes are skipped rather than allocated.
constexpr std::uint64_t kMaxPages = 4096;

bool same(const wire::Bytes& encoded, wire::ByteView input) {
  return encoded.size() == input.size() &&
         std::equal(encoded.begin(), encoded.end(), input.begin());
}

void identity(wire::ByteView input) {
  auto decoded = bs::decode_identity(input);
  if (!decoded) return;
  REQUIRE(same(bs::identity_bytes(*decoded), input));
}

void base(wire::ByteView input) {
  auto decoded = bs::decode_base(input);
  if (!decoded) return;
  REQUIRE(decoded->revision || decoded->piece_digests.empty());
  REQUIRE(same(bs::base_bytes(decoded->revision, decoded->piece_digests), input));
}

void clock(wire::ByteView input) {
  auto decoded = bs::decode_clock(input);
  if (!decoded) return;
  auto encoded = bs::clock_bytes(decoded->next_commit, decoded->next_operation);
  REQUIRE(encoded && same(*encoded, input));
}

void tombstone(wire::ByteView input) {
  auto decoded = bs::decode_quarantine_tombstone(input);
  if (!decoded) return;
  auto encoded = bs::encode_quarantine_tombstone(*decoded);
  REQUIRE(encoded && same(*encoded, input));
}

// A decoded commit continues a chain of its previous size, and a prefix of it alone survives
// being frozen, stored and restored.
void apply_and_freeze(const LocalCommit& local) {
  if (local.previous_piece_count() > kMaxPages) return;
  std::vector<Digest> before(local.previous_piece_count(), Digest::of("before"));
  ManifestState state(before);
  REQUIRE(state.apply(local));
  REQUIRE(state.page_count() == local.piece_count());
  for (const AfterImage& image : local.after_images()) {
    REQUIRE(state.pages()[image.index] == image.digest);
  }

  PrefixSnapshot snapshot{{local}, *state.freeze(), std::nullopt};
  auto frozen = commit::freeze_prefix(snapshot);
  REQUIRE(frozen);
  auto stored = commit::encode_frozen_prefix(*frozen);
  REQUIRE(stored);
  auto marker = commit::decode_frozen_prefix_marker(*stored);
  REQUIRE(marker);
  auto restored = commit::restore_frozen_prefix(*marker, std::move(snapshot));
  REQUIRE(restored && *restored == *frozen);
}

void local_commit(wire::ByteView input) {
  auto decoded = commit::decode_local_commit(input);
  if (!decoded) return;
  auto encoded = commit::encode_local_commit(*decoded);
  REQUIRE(encoded && same(*encoded, input));
  apply_and_freeze(*decoded);
}

void frozen_marker(wire::ByteView input) {
  auto decoded = commit::decode_frozen_prefix_marker(input);
  if (!decoded) return;
  REQUIRE(decoded->commit_count >= 1 && decoded->commit_count == decoded->transaction_ids.size());
  auto encoded = commit::encode_frozen_prefix_marker(*decoded);
  REQUIRE(encoded && same(*encoded, input));
}

void rebase_state(wire::ByteView input) {
  auto decoded = rebase::decode_rebase_state(input);
  if (!decoded) return;
  REQUIRE(rebase::validate_rebase_state(*decoded));
  REQUIRE((decoded->kind == RebaseKind::Conflict) == decoded->sync_identifier.has_value());
  auto encoded = rebase::encode_rebase_state(*decoded);
  REQUIRE(encoded && same(*encoded, input));
  const RebasePhase other =
      decoded->phase == RebasePhase::Staged ? RebasePhase::Replaying : RebasePhase::Staged;
  auto rephased = rebase::with_rebase_phase(*decoded, other);
  REQUIRE(rephased && rephased->identifier == decoded->identifier);
  auto back = rebase::decode_rebase_state(rebase::encode_rebase_state(*rephased).value());
  REQUIRE(back && *back == *rephased);
}

void quarantine(wire::ByteView input) {
  auto decoded = rebase::decode_quarantine(input);
  if (!decoded) return;
  REQUIRE(!decoded->error_name.empty());
  auto encoded = rebase::encode_quarantine(*decoded);
  REQUIRE(encoded && same(*encoded, input));
}

void names(std::string_view text) {
  if (auto decoded = bs::decode_ascii_hex(text)) REQUIRE(bs::ascii_hex(*decoded) == text);

  auto name = LocalName::parse(text);
  if (!name) return;
  if (auto digest = bs::parse_piece_name(*name)) REQUIRE(bs::piece_name(*digest) == *name);
  for (const bs::CommitRecordFamily& family :
       {bs::kOutbox, bs::kPrepared, bs::kReplayQueue, bs::kQuarantine}) {
    auto parts = bs::parse_commit_record_name(*name, family.prefix, family.label);
    if (!parts) continue;
    REQUIRE(bs::transaction_record_name(family.prefix, parts->sequence,
                                        parts->transaction_id.text()) == *name);
  }
  if (auto transaction_id = bs::parse_quarantine_tombstone_name(*name)) {
    REQUIRE(bs::quarantine_tombstone_name(transaction_id->text()) == *name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::ByteView input(data, size);
  identity(input);
  base(input);
  clock(input);
  tombstone(input);
  local_commit(input);
  frozen_marker(input);
  rebase_state(input);
  quarantine(input);
  names(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
