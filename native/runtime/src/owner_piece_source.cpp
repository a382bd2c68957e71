/*
 * Turns lookups of resident pieces by digest into blocking calls on the database owner, one job
 * per request however many digests it carries.
 */
#include "owner_piece_source.hpp"

#include "database_owner_jobs.hpp"

namespace quillmere {

Result<std::optional<std::vector<std::uint8_t>>> BranchPieceSource::read_piece(
    const Digest& digest) {
  return owner_.call(database_owner_jobs::read_resident_digest(digest));
}

std::vector<PreparedPieceSource::PieceRead> BranchPieceSource::read_pieces(
    std::span<const Digest> digests) {
  auto pieces = owner_.call(database_owner_jobs::read_resident_digests(
      std::vector<Digest>(digests.begin(), digests.end())));
  // A failed job has no answers per piece, so its one error fills every position and the result
  // keeps one entry per digest.
  if (!pieces) return std::vector<PieceRead>(digests.size(), std::unexpected(pieces.error()));
  return std::move(*pieces);
}

}  // namespace quillmere
