#include "owner_piece_source.hpp"

#include "database_owner_jobs.hpp"

namespace quillmere {

Result<std::optional<std::vector<std::uint8_t>>> BranchPieceSource::read_piece(
    const Digest& digest) {
  return owner_.call(database_owner_jobs::read_resident_digest(digest));
}

}  // namespace quillmere
