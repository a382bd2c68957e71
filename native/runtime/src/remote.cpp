/*
 * Builds bucket keys from digests, checks bytes against the digest that names them, and turns the
 * two cells into one decoded observation. In `observe_cells`, `read_cell_pair` fetches the raw
 * bytes, each present cell is then decoded, and codec errors leave through `remote_wire`. Raw
 * bytes and decoded values travel side by side, so code that builds an observation must set both.
 */
#include "remote.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace quillmere::remote {
namespace {

BucketKey object_key(std::string_view prefix, const Digest& digest) {
  auto key = BucketKey::parse(fmt::format("{}/{}", prefix, digest.text()));
  // A prefix word and 64 hexadecimal characters are always a valid key; failing here is a bug.
  if (!key) throw std::logic_error("object prefix and digest form a portable bucket key");
  return std::move(*key);
}

}  // namespace

BucketKey manifest_key(const Digest& digest) { return object_key(kManifestsPrefix, digest); }
BucketKey revision_key(const Digest& digest) { return object_key(kRevisionsPrefix, digest); }
BucketKey chunk_key(const Digest& digest) { return object_key(kChunksPrefix, digest); }
BucketKey piece_key(const Digest& digest) { return object_key(kPiecesPrefix, digest); }
BucketKey proof_key(const Digest& digest) { return object_key(kProofsPrefix, digest); }

std::vector<BucketKey> chunk_keys(std::span<const Digest> chunk_digests) {
  std::vector<BucketKey> keys;
  keys.reserve(chunk_digests.size());
  // Order and duplicates are kept, so key i belongs to digest i.
  for (const Digest& digest : chunk_digests) keys.push_back(chunk_key(digest));
  return keys;
}

Status verify_named(const Digest& expected, std::span<const std::uint8_t> bytes) {
  return verify_named(expected, Digest::of(bytes));
}

Status verify_named(const Digest& expected, const Digest& computed) {
  if (computed != expected) {
    return fail(integrity("content-addressed object digest disagrees with its name"));
  }
  return {};
}

QuillmereRuntimeError remote_wire(WireError error) {
  using Variant = WireError::Variant;
  ErrorKind kind = ErrorKind::Integrity;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new variant; one left unlisted would keep the initial Integrity.
  switch (error.variant()) {
    case Variant::Crypto:
    case Variant::WrongKeyOrCorrupt:
      kind = ErrorKind::WrongKeyOrCorrupt;
      break;
    case Variant::KeyRequired:
      kind = ErrorKind::KeyRequired;
      break;
    case Variant::UnsupportedFormat:
      kind = ErrorKind::FormatVersionUnsupported;
      break;
    case Variant::Compression:
    case Variant::DuplicateKey:
    case Variant::InvalidJson:
    case Variant::InvalidPiece:
    case Variant::InvalidRecord:
    case Variant::NonCanonicalJson:
    case Variant::WrongPieceSize:
    case Variant::WrongZstdVersion:
      kind = ErrorKind::Integrity;
      break;
  }
  return QuillmereRuntimeError(kind, error.display());
}

Result<std::optional<wire::Bytes>> optional_cell(Result<wire::Bytes> read) {
  if (read) return std::optional<wire::Bytes>(std::move(*read));
  // Absence is a success holding an empty optional, so callers test twice: the result for failure,
  // then the optional inside it for a missing cell.
  if (read.error().kind() == ErrorKind::Missing) return std::optional<wire::Bytes>();
  return fail(std::move(read).error());
}

Result<BucketCellPair> read_cell_pair(BucketStorage& storage) {
  auto pair = storage.cell_pair_get();
  if (!pair) return fail(std::move(pair).error());
  // `*pair` is the optional inside the result and `**pair` the cells themselves; an empty optional
  // leads on to the two single reads.
  if (*pair) return std::move(**pair);
  auto head = optional_cell(storage.head_get());
  if (!head) return fail(std::move(head).error());
  auto floor = optional_cell(storage.floor_get());
  if (!floor) return fail(std::move(floor).error());
  return BucketCellPair{std::move(*head), std::move(*floor)};
}

Result<CellObservation> observe_cells(BucketStorage& storage) {
  auto pair = read_cell_pair(storage);
  if (!pair) return fail(std::move(pair).error());
  CellObservation observation;
  if (pair->head) {
    auto head = wire_records::decode_head(*pair->head);
    if (!head) return fail(remote_wire(std::move(head).error()));
    observation.head = std::move(*head);
  }
  if (pair->floor) {
    auto floor = wire_records::decode_floor(*pair->floor);
    if (!floor) return fail(remote_wire(std::move(floor).error()));
    // The floor is decoded first, so a malformed floor without a head reports its codec error
    // rather than this one.
    if (!observation.head) return fail(integrity("remote floor exists without a head"));
    observation.floor = std::move(*floor);
  }
  // The decoders above read these bytes, so they are moved out last.
  observation.head_bytes = std::move(pair->head);
  observation.floor_bytes = std::move(pair->floor);
  return observation;
}

bool same_cells(const CellObservation& a, const CellObservation& b) {
  // Two absent cells are equal, but an absent cell differs from one that is present with zero
  // bytes.
  return a.head_bytes == b.head_bytes && a.floor_bytes == b.floor_bytes;
}

Result<CellObservation> CellObservation::with_head(const Head& new_head) const {
  // Encoding comes first, so a head that cannot be encoded yields no observation at all.
  auto bytes = wire_records::encode_head(new_head);
  if (!bytes) return fail(remote_wire(std::move(bytes).error()));
  CellObservation observation;
  observation.head_bytes = std::move(*bytes);
  observation.head = new_head;
  observation.floor_bytes = floor_bytes;
  observation.floor = floor;
  return observation;
}

}  // namespace quillmere::remote
