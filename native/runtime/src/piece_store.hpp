// The branch's bookkeeping of its pieces: which are stored locally (resident), which of those had
// their bytes checked against their digest since open (verified), when each was last stored or
// read (its use stamp), and the least-recently-used eviction plan that keeps the resident pieces
// within a byte budget, and which pieces of a base are resident. It holds no bytes and does no
// I/O: the branch reads and writes the piece records and changes this bookkeeping only after the
// storage has said yes.
//
// Budgets are counted in whole pieces: n pieces are n × 65,536 bytes, refused from 2^48 pieces on.
//
// Owned by one branch, on the database-owner thread; no locks. A refused plan changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "domain.hpp"
#include "error.hpp"

namespace quillmere {

using PieceSet = std::set<Digest>;

// The bytes of `count` pieces; InternalFailure "local piece bytes overflowed" from 2^48 pieces on.
Result<std::uint64_t> piece_bytes(std::uint64_t count);
// `a` + `b` pieces; InternalFailure "resident piece count overflowed" past 2^64 - 1.
Result<std::uint64_t> add_piece_counts(std::uint64_t a, std::uint64_t b);

// A protected set as the union of two disjoint sets: a kept set and what a pending change would
// add to it. Lets a plan weigh the set a commit would leave without copying the kept one.
struct ProtectedPieces {
  const PieceSet& kept;
  const PieceSet& added;

  bool contains(const Digest& digest) const {
    return kept.contains(digest) || added.contains(digest);
  }
  std::uint64_t size() const { return kept.size() + added.size(); }
};

class PieceStore {
 public:
  static constexpr std::uint64_t kMaxStamp = UINT64_MAX;

  // Empty; the first stamp given out is `first_stamp`.
  explicit PieceStore(std::uint64_t first_stamp = 0) : next_use_(first_stamp) {}

  const PieceSet& resident() const { return resident_; }
  // The distinct digests of `base` that are resident. The answer for the last list asked about is
  // kept and follows every piece that becomes resident or goes, so asking again costs nothing;
  // another list (a new base is always a new list, never one changed in place) is indexed afresh.
  const PieceSet& resident_of(const std::shared_ptr<const std::vector<Digest>>& base);
  // Names the answer `resident_of(base)` gives now: a number taken anew whenever that answer is
  // built or changes, from one counter for the whole process, so two equal numbers always name
  // the same answer of the same list. Never 0.
  std::uint64_t residency_generation_of(const std::shared_ptr<const std::vector<Digest>>& base);
  bool is_resident(const Digest& digest) const { return resident_.contains(digest); }
  bool is_verified(const Digest& digest) const { return verified_.contains(digest); }
  // The piece's use stamp; 0 for a piece without one.
  std::uint64_t stamp_of(const Digest& digest) const;
  std::uint64_t next_use() const { return next_use_; }

  // A piece whose stored bytes were just written or checked: resident, verified and stamped.
  void add_verified(const Digest& digest);
  // Stamps a piece that was used; the counter stops at its maximum.
  void touch(const Digest& digest);
  void mark_verified(const Digest& digest) { verified_.insert(digest); }
  // The stored bytes no longer match their name; the piece stays resident.
  void mark_unverified(const Digest& digest) { verified_.erase(digest); }
  // The piece's record is gone.
  void forget(const Digest& digest);
  void forget(const std::vector<Digest>& digests);
  // Forgets every piece and restarts the stamps at 0.
  void clear();

  // The least recently used resident pieces outside `protected_pieces` whose deletion brings the
  // resident pieces plus the `incoming` ones that are not resident within `budget_bytes`: lowest
  // stamp first, equal stamps by ascending digest. Empty when they already fit; nothing when too
  // few pieces may go. Fails only on the count overflows above.
  template <typename Protected>
  Result<std::optional<std::vector<Digest>>> plan_evictions(const PieceSet& incoming,
                                                            const Protected& protected_pieces,
                                                            std::uint64_t budget_bytes) const;

 private:
  Result<std::uint64_t> projected_count(const PieceSet& incoming) const;
  std::uint64_t take_stamp();

  // The resident pieces of one base list, kept up to date by `add_verified`, `forget` and `clear`.
  struct BaseResidency {
    // Held, so that no other list can take its address.
    std::shared_ptr<const std::vector<Digest>> base;
    // The list's distinct digests, sorted, for membership.
    std::vector<Digest> sorted;
    PieceSet resident;
    std::uint64_t generation = 0;
  };

  // `resident` changed: its answer takes a new generation.
  void renew_base_residency();

  PieceSet resident_;
  std::optional<BaseResidency> base_residency_;
  PieceSet verified_;
  std::map<Digest, std::uint64_t> use_order_;
  std::uint64_t next_use_;
};

namespace piece_store_detail {
// Orders `candidates` by stamp, then digest, and keeps the first `needed`.
std::vector<Digest> least_recently_used(const std::map<Digest, std::uint64_t>& use_order,
                                        std::vector<Digest> candidates, std::uint64_t needed);
// The pieces to evict to bring `bytes` within `budget_bytes`, rounded up.
std::uint64_t pieces_over(std::uint64_t bytes, std::uint64_t budget_bytes);
}  // namespace piece_store_detail

template <typename Protected>
Result<std::optional<std::vector<Digest>>> PieceStore::plan_evictions(
    const PieceSet& incoming, const Protected& protected_pieces, std::uint64_t budget_bytes) const {
  auto count = projected_count(incoming);
  if (!count) return std::unexpected(std::move(count).error());
  auto bytes = piece_bytes(*count);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (*bytes <= budget_bytes) return std::optional<std::vector<Digest>>(std::vector<Digest>{});

  const std::uint64_t needed = piece_store_detail::pieces_over(*bytes, budget_bytes);
  std::vector<Digest> candidates;
  for (const Digest& digest : resident_) {
    if (!protected_pieces.contains(digest)) candidates.push_back(digest);
  }
  if (candidates.size() < needed) return std::optional<std::vector<Digest>>();
  return std::optional<std::vector<Digest>>(
      piece_store_detail::least_recently_used(use_order_, std::move(candidates), needed));
}

}  // namespace quillmere
