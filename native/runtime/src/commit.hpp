// The stored forms of a local commit and of a frozen prefix, and how a frozen prefix is made,
// named and, after a restart, rebuilt from the outbox and proven to be the one that was frozen.
//
//   local commit    {"after_images":[{"digest":D,"index":N},...],"format":1|2,"piece_count":N,
//                    "previous_piece_count":N,"profile":"rollback"|"wal","recipe":RECIPE,
//                    "sequence":N,"transaction_id":"..."}
//                   format 1 holds a plain recipe, 2 a checked one (wire_records_recipe.hpp)
//   frozen payload  {"base_revision":D|null,"commit_count":N,"format":1,"manifest_root":D,
//                    "transaction_ids":["...",...]}
//                   never stored; its digest is the frozen prefix's identifier
//   frozen prefix   the frozen payload plus "identifier":D, stored as "branch/sync/frozen.json"
//
// D is a 64-character lower-case digest, N a counter of 0 to 2^63 - 1. Record names are built by
// branch_state.hpp. The pages and commits of a frozen prefix are not stored: the branch rebuilds
// them from its outbox at open and `restore_frozen_prefix` checks them against the marker.
//
// Pure functions and plain values: any thread may call them, a refusal leaves nothing behind.
// Every refusal is `InvalidRecord`, except the canonical-JSON reader's and the recipe decoder's,
// which pass through; the caller chooses the kind it reports them under.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "canonical_json.hpp"
#include "domain.hpp"
#include "wire.hpp"
#include "wire_records_image.hpp"

namespace quillmere {

// A prefix of the outbox frozen for one sync. Immutable once made; the branch shares it by
// reference with the prepared sync that publishes it.
struct FrozenPrefix {
  PrefixSnapshot snapshot;
  // The snapshot's page digests cut into chunks of 256.
  Manifest manifest;
  // Names the frozen prefix and the sync job that publishes it: the digest of the frozen payload.
  Digest identifier;

  bool operator==(const FrozenPrefix&) const = default;
};

// What the stored record keeps of a frozen prefix.
struct FrozenPrefixMarker {
  std::vector<TransactionId> transaction_ids;
  Digest identifier;
  Digest manifest_root;
  std::optional<Digest> base_revision;
  std::uint64_t commit_count = 0;

  bool operator==(const FrozenPrefixMarker&) const = default;
};

namespace commit {

// ---- Local commit ---------------------------------------------------------------------------

// The checks of `LocalCommit::create` run again on the commit; a refusal becomes `InvalidRecord`
// with the check's message alone.
WireResult<void> validate_local_commit(const LocalCommit& commit);

// "local commit recipe was dropped" for a commit that no longer holds its recipe;
// "{after-image index|piece count|previous piece count|commit sequence} exceeds the signed 64-bit
// wire range".
WireResult<wire::Bytes> encode_local_commit(const LocalCommit& commit);
// The same bytes written over `out` from its start, into the storage it has already: a caller
// that keeps one buffer for record after record writes into memory mapped once.
WireResult<void> encode_local_commit_into(const LocalCommit& commit, wire::Bytes& out);
// "local commit is invalid: {check}" for a commit `LocalCommit::create` refuses, "local commit
// version disagrees with recipe" when the format is not the one the recipe calls for.
WireResult<LocalCommit> decode_local_commit(wire::ByteView bytes);
// Where the recipe's canonical bytes lie in `record`, the stored record of `commit`, found
// without decoding it: every byte around the recipe must be the one `encode_local_commit` writes
// for the commit's other fields, and the recipe must end with the commit's transaction ID;
// otherwise "local commit record disagrees with its commit". The recipe's own bytes are not
// read: whoever trusts them has checked the record's digest against the one the commit kept.
struct RecipePlace {
  std::size_t offset = 0;
  std::size_t size = 0;
};
WireResult<RecipePlace> recipe_place(const LocalCommit& commit, wire::ByteView record);

// A portable transaction ID: "{label} must be a string", "{label} is not a portable transaction
// ID".
WireResult<TransactionId> transaction_id(const WireValue& value, std::string_view label);
// "rollback" or "wal" as the capture profile of a commit: "commit profile must be a string",
// "commit profile must be rollback or wal".
WireResult<SqliteEngineProfile> capture_profile(const WireValue& value);

// ---- Frozen prefix --------------------------------------------------------------------------

// Cuts the snapshot's pages into a manifest and names the prefix by its payload.
WireResult<FrozenPrefix> freeze_prefix(PrefixSnapshot snapshot);
// "a frozen prefix must contain at least one commit", or the first commit's validation refusal.
WireResult<WireValue> frozen_payload(const PrefixSnapshot& snapshot, const Manifest& manifest);
// "frozen prefix identifier disagrees with its snapshot" when the identifier is not the payload's
// digest.
WireResult<FrozenPrefixMarker> frozen_prefix_marker(const FrozenPrefix& frozen);

WireResult<wire::Bytes> encode_frozen_prefix(const FrozenPrefix& frozen);
// The record of a marker; `encode_frozen_prefix` writes the marker it made.
WireResult<wire::Bytes> encode_frozen_prefix_marker(const FrozenPrefixMarker& marker);
// "frozen prefix commit count is invalid" unless the count is at least 1 and matches the IDs.
WireResult<FrozenPrefixMarker> decode_frozen_prefix_marker(wire::ByteView bytes);

// Freezes the snapshot rebuilt from the outbox and requires it to be the prefix the stored marker
// describes: "frozen prefix marker disagrees with the outbox".
WireResult<FrozenPrefix> restore_frozen_prefix(const FrozenPrefixMarker& stored,
                                               PrefixSnapshot snapshot);

}  // namespace commit
}  // namespace quillmere
