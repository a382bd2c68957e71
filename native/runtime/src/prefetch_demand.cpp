/*
 * Collects verified pages by index and hands them over as one sealed install batch. Both accept
 * and get first pass through adopt_generation, so pages of two generations never sit together, and
 * take_batch moves everything out and leaves the buffer ready for new pages.
 */
#include "prefetch_demand.hpp"

#include <utility>
#include <vector>

#include "prefetch.hpp"

namespace quillmere {

Result<PrefetchDemandBuffer> PrefetchDemandBuffer::create(std::uint64_t capacity) {
  if (capacity == 0) {
    return fail(ErrorKind::ContractViolation, "prefetch demand buffer must hold at least one page");
  }
  return PrefetchDemandBuffer(capacity);
}

void PrefetchDemandBuffer::adopt_generation(const PrefetchInstallGeneration& generation) {
  // This only empties. The new generation is recorded when accept stores a page, so a get under
  // another generation leaves the buffer with none.
  if (generation_ && !same_demand_generation(*generation_, generation)) reset();
}

void PrefetchDemandBuffer::reset() {
  generation_.reset();
  pages_.clear();
  leave_deferred_ = false;
}

Result<bool> PrefetchDemandBuffer::accept(const PrefetchInstallGeneration& generation,
                                          std::uint64_t index, const Digest& digest,
                                          SharedPage bytes) {
  adopt_generation(generation);
  std::optional<VerifiedPage> page = VerifiedPage::verify(std::move(bytes), digest);
  if (!page) return fail(ErrorKind::Integrity, "prefetch demand page failed its immutable identity");
  if (auto held = pages_.find(index); held != pages_.end()) {
    // Offering the same page twice succeeds, even when the buffer is full, because this lookup
    // precedes the capacity test.
    if (held->second.digest() == digest && held->second.bytes() == page->bytes()) return true;
    return fail(ErrorKind::Integrity, "prefetch demand page identity changed in one generation");
  }
  if (pages_.size() >= capacity_) return false;
  // Reached only when a page is stored. Matching generations may differ in install sequence, so
  // the batch is sealed under that of the last page added.
  generation_ = generation;
  pages_.emplace(index, std::move(*page));
  return true;
}

std::optional<SharedPage> PrefetchDemandBuffer::get(const PrefetchInstallGeneration& generation,
                                                    std::uint64_t index, const Digest& digest) {
  adopt_generation(generation);
  auto held = pages_.find(index);
  if (held == pages_.end() || held->second.digest() != digest) return std::nullopt;
  return held->second.bytes();
}

Result<std::optional<PrefetchInstallBatch>> PrefetchDemandBuffer::take_batch() {
  // Cleared before any return, so an empty buffer or a failed seal also ends the pending state.
  install_pending_ = false;
  std::optional<PrefetchInstallGeneration> generation = std::exchange(generation_, std::nullopt);
  std::map<std::uint64_t, VerifiedPage> pages = std::exchange(pages_, {});
  if (!generation || pages.empty()) return std::optional<PrefetchInstallBatch>();

  std::vector<VerifiedPrefetchPiece> pieces;
  pieces.reserve(pages.size());
  // The map iterates by key, so the pieces enter the batch in ascending page order.
  for (auto& [index, page] : pages) {
    // The digest is read here, before the next line moves the page away.
    PrefetchPiece piece{.revision = generation->base, .index = index, .digest = page.digest()};
    pieces.push_back(VerifiedPrefetchPiece{.piece = std::move(piece), .page = std::move(page)});
  }
  auto batch = PrefetchInstallBatch::seal(std::move(*generation), std::move(pieces));
  if (!batch) return std::unexpected(std::move(batch).error());
  return std::optional<PrefetchInstallBatch>(std::move(*batch));
}

}  // namespace quillmere
