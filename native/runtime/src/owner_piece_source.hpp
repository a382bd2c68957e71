// The local pieces of a session, for the uploads of a publication (`BranchPieceSource`): each read,
// or each batch of reads, is one job on the session's database owner, waited for without a
// time-out. The uploads read from their own worker threads; the database owner itself may not
// read this way, since it would wait on its own queue (ContractViolation "recursive local-owner
// entry is refused"). A closed owner answers StorageUnavailable "local owner is closed"; the
// branch's own failures come back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "database_owner.hpp"
#include "domain.hpp"
#include "error.hpp"

namespace quillmere {

class BranchPieceSource final : public PreparedPieceSource {
 public:
  explicit BranchPieceSource(DatabaseOwnerClient owner) : owner_(std::move(owner)) {}

  // The piece's page bytes; none when the branch does not hold it.
  Result<std::optional<std::vector<std::uint8_t>>> read_piece(const Digest& digest) override;
  // All of them in one job on the owner; when the job cannot run, its failure at each position.
  std::vector<PieceRead> read_pieces(std::span<const Digest> digests) override;

 private:
  DatabaseOwnerClient owner_;
};

}  // namespace quillmere
