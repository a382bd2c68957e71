/*
 * Tracks pieces by digest in a resident set, a verified set and a map of use stamps, and caches
 * which digests of one base are resident. Adding, forgetting and clearing keep these in step, and
 * a change to the cached answer gives it a new generation. The counting and ordering functions
 * serve the eviction plan and change no bookkeeping.
 */
#include "piece_store.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "wire_format.hpp"

namespace quillmere {
namespace {

constexpr unsigned kPieceShift = 16;
static_assert(std::uint64_t{1} << kPieceShift == wire_format::kPageBytes);
// From this many pieces on, their bytes no longer fit in 64 bits.
constexpr std::uint64_t kPieceCountLimit = std::uint64_t{1} << (64 - kPieceShift);

// Shared by every store, so that a generation held from one branch can never match another's.
std::atomic<std::uint64_t> next_residency_generation{1};

}  // namespace

Result<std::uint64_t> piece_bytes(std::uint64_t count) {
  // The limit is 2^48. One piece fewer gives 2^64 - 65,536 bytes, which still fits, while 2^48
  // shifted by 16 would wrap to 0.
  if (count >= kPieceCountLimit) {
    return fail(ErrorKind::InternalFailure, "local piece bytes overflowed");
  }
  return count << kPieceShift;
}

Result<std::uint64_t> add_piece_counts(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return fail(ErrorKind::InternalFailure, "resident piece count overflowed");
  }
  return sum;
}

std::uint64_t PieceStore::stamp_of(const Digest& digest) const {
  auto found = use_order_.find(digest);
  return found == use_order_.end() ? 0 : found->second;
}

std::uint64_t PieceStore::take_stamp() {
  const std::uint64_t stamp = next_use_;
  // At the maximum the counter stays put rather than wrapping to 0, so later uses share one stamp
  // and eviction orders them by digest.
  if (next_use_ != kMaxStamp) ++next_use_;
  return stamp;
}

const PieceSet& PieceStore::resident_of(const std::shared_ptr<const std::vector<Digest>>& base) {
  // Compares the pointers, not the contents: an equal list at another address is indexed afresh.
  if (base_residency_ && base_residency_->base == base) return base_residency_->resident;
  std::vector<Digest> sorted(base->begin(), base->end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  PieceSet resident;
  for (const Digest& digest : sorted) {
    if (resident_.contains(digest)) resident.insert(resident.end(), digest);
  }
  base_residency_.emplace(BaseResidency{.base = base,
                                        .sorted = std::move(sorted),
                                        .resident = std::move(resident),
                                        .generation = next_residency_generation.fetch_add(1)});
  return base_residency_->resident;
}

std::uint64_t PieceStore::residency_generation_of(
    const std::shared_ptr<const std::vector<Digest>>& base) {
  // Called for its effect: afterwards `base_residency_` is set and belongs to this base.
  resident_of(base);
  return base_residency_->generation;
}

void PieceStore::renew_base_residency() {
  // Callers must have checked that `base_residency_` holds a value.
  base_residency_->generation = next_residency_generation.fetch_add(1);
}

void PieceStore::add_verified(const Digest& digest) {
  const bool added = resident_.insert(digest).second;
  // Only a newly resident piece that the base lists changes the cached answer. Adding a piece
  // again just verifies and stamps it, and the generation stays.
  if (added && base_residency_ &&
      std::binary_search(base_residency_->sorted.begin(), base_residency_->sorted.end(), digest)) {
    base_residency_->resident.insert(digest);
    renew_base_residency();
  }
  verified_.insert(digest);
  use_order_.insert_or_assign(digest, take_stamp());
}

void PieceStore::touch(const Digest& digest) { use_order_.insert_or_assign(digest, take_stamp()); }

void PieceStore::forget(const Digest& digest) {
  resident_.erase(digest);
  if (base_residency_ && base_residency_->resident.erase(digest) != 0) renew_base_residency();
  verified_.erase(digest);
  use_order_.erase(digest);
}

void PieceStore::forget(const std::vector<Digest>& digests) {
  for (const Digest& digest : digests) forget(digest);
}

void PieceStore::clear() {
  resident_.clear();
  // The base and its sorted digests are kept, so `add_verified` can fill the answer again. An
  // answer that was already empty keeps its generation.
  if (base_residency_ && !base_residency_->resident.empty()) {
    base_residency_->resident.clear();
    renew_base_residency();
  }
  verified_.clear();
  use_order_.clear();
  next_use_ = 0;
}

Result<std::uint64_t> PieceStore::projected_count(const PieceSet& incoming) const {
  std::uint64_t count = resident_.size();
  // Counts the union: with A and B resident and B and C incoming, the result is 3.
  for (const Digest& digest : incoming) {
    if (resident_.contains(digest)) continue;
    auto sum = add_piece_counts(count, 1);
    if (!sum) return sum;
    count = *sum;
  }
  return count;
}

namespace piece_store_detail {

std::vector<Digest> least_recently_used(const std::map<Digest, std::uint64_t>& use_order,
                                        std::vector<Digest> candidates, std::uint64_t needed) {
  std::vector<std::pair<std::uint64_t, Digest>> stamped;
  stamped.reserve(candidates.size());
  for (Digest& digest : candidates) {
    auto found = use_order.find(digest);
    // A piece without a stamp counts as 0, so it goes among the first.
    stamped.emplace_back(found == use_order.end() ? 0 : found->second, std::move(digest));
  }
  // Candidates arrive in digest order, so a stable sort by stamp breaks ties by digest.
  std::stable_sort(stamped.begin(), stamped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Digest> chosen;
  chosen.reserve(static_cast<std::size_t>(needed));
  // `needed` must not exceed the number of candidates; `plan_evictions` checks this before
  // calling.
  for (std::uint64_t i = 0; i < needed; ++i) chosen.push_back(std::move(stamped[i].second));
  return chosen;
}

// Requires `bytes` to be above the budget, or the subtraction wraps. Three pieces are 196,608
// bytes; against a budget of 100,000 the excess is 96,608, one whole piece and a remainder, so 2
// must go.
std::uint64_t pieces_over(std::uint64_t bytes, std::uint64_t budget_bytes) {
  const std::uint64_t excess = bytes - budget_bytes;
  return excess / wire_format::kPageBytes + (excess % wire_format::kPageBytes != 0 ? 1 : 0);
}

}  // namespace piece_store_detail
}  // namespace quillmere
