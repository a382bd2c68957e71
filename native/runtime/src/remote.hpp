// How the engine names objects in a remote bucket and reads its two mutable cells.
//
// Bucket layout (every key is one prefix word, one "/", and the 64-character digest):
//
//   revisions/D   canonical-JSON revision record        D = SHA-256 of the stored bytes
//   manifests/D   canonical-JSON manifest record        D = SHA-256 of the stored bytes
//   chunks/D      canonical-JSON chunk record           D = SHA-256 of the stored bytes
//   proofs/D      canonical-JSON ancestry proof         D = SHA-256 of the stored bytes
//   pieces/D      piece envelope (plain or sealed)      D = SHA-256 of the page inside it
//   head          canonical-JSON head record, changed only by compare-and-swap
//   floor         the 64-character retention floor digest, changed only by compare-and-swap
//
// A key always names the same bytes; a reader checks each object against its key before use
// (records with `verify_named`, pieces through the piece codec). A floor without a head is not a
// valid bucket.
//
// Everything here is stateless and may run on any thread; `observe_cells` calls the storage on
// the calling thread and holds no lock across those calls. Failures carry no detail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "seams.hpp"
#include "wire.hpp"
#include "wire_records_image.hpp"

namespace quillmere::remote {

inline constexpr std::string_view kRevisionsPrefix = "revisions";
inline constexpr std::string_view kManifestsPrefix = "manifests";
inline constexpr std::string_view kChunksPrefix = "chunks";
inline constexpr std::string_view kProofsPrefix = "proofs";
inline constexpr std::string_view kPiecesPrefix = "pieces";

BucketKey manifest_key(const Digest& digest);
BucketKey revision_key(const Digest& digest);
BucketKey chunk_key(const Digest& digest);
BucketKey piece_key(const Digest& digest);
BucketKey proof_key(const Digest& digest);
// The chunk keys of a manifest, in the order of its chunk digests.
std::vector<BucketKey> chunk_keys(std::span<const Digest> chunk_digests);

// Integrity "content-addressed object digest disagrees with its name" unless `bytes` hash to
// `expected`.
Status verify_named(const Digest& expected, std::span<const std::uint8_t> bytes);
// The same check on the digest of bytes hashed as they were read.
Status verify_named(const Digest& expected, const Digest& computed);

using quillmere::integrity;

// The error every remote module reports for a failed record or piece codec: the codec's own text,
// under the kind its variant stands for (a wrong key or damaged seal, a missing key, an
// unsupported format version, and Integrity for everything else).
QuillmereRuntimeError remote_wire(WireError error);

// One cell read as present bytes or absent: Missing means absent, any other failure stays.
Result<std::optional<wire::Bytes>> optional_cell(Result<wire::Bytes> read);

// Both cells, from one `cell_pair_get` when the storage offers it (its failure is final), else
// the head and then the floor in two calls, between which another writer may move either cell.
Result<BucketCellPair> read_cell_pair(BucketStorage& storage);

// One reading of both cells: the bytes as read and their decoded records. Two observations are
// the same exactly when their bytes are (`same_cells`); the decoded fields never take part.
struct CellObservation {
  std::optional<wire::Bytes> head_bytes;
  std::optional<wire::Bytes> floor_bytes;
  std::optional<Head> head;
  std::optional<Digest> floor;

  // The observation that a swap of the head to exactly `head`'s canonical bytes leaves behind,
  // the floor unchanged; its `head_bytes` are the bytes to swap in.
  Result<CellObservation> with_head(const Head& head) const;
};

// Reads and decodes both cells once; never retries. A caller that needs cells at rest compares
// successive observations with `same_cells`. Integrity "remote floor exists without a head" for a
// floor without a head; a cell that fails its codec through `remote_wire`.
Result<CellObservation> observe_cells(BucketStorage& storage);

bool same_cells(const CellObservation& a, const CellObservation& b);

}  // namespace quillmere::remote
