/*
 * Seals fetched pages into immutable batches and hands such a batch to the local branch while its
 * generation and base are current. Both forms of sealing run through one checking loop and differ
 * in how a piece becomes a verified page. Both guarded install functions compare generations in
 * their own way, then share one base check before the pages are stored. A batch that fails either
 * comparison yields a stale report, which is a successful result, so callers must look at the
 * outcome as well as at the error.
 */
#include "prefetch_install.hpp"

#include <algorithm>
#include <utility>

#include "prefetch.hpp"

namespace quillmere {
namespace {

PrefetchInstallReport stale_report(const PrefetchInstallBatch& batch) {
  // The absent resident set tells a stale batch from a branch that holds no pieces, which would be
  // an empty set. The generation is the batch's own, not the expected one.
  return PrefetchInstallReport{.resident = std::nullopt,
                               .installed = {},
                               .skipped = {},
                               .generation = batch.generation(),
                               .outcome = PrefetchInstallOutcome::Stale};
}

// The batch's indices (ascending) that the branch did not report, ascending.
std::vector<std::uint64_t> skipped_indices(const std::vector<std::uint64_t>& batch,
                                           const std::vector<std::uint64_t>& installed) {
  std::vector<std::uint64_t> held = installed;
  // The branch answers in its own order, while binary_search needs sorted input. For a batch of 2,
  // 5, 9 and an answer of 9, 2, the sorted copy is 2, 9 and the result is 5.
  std::sort(held.begin(), held.end());
  std::vector<std::uint64_t> skipped;
  for (const std::uint64_t index : batch) {
    if (!std::binary_search(held.begin(), held.end(), index)) skipped.push_back(index);
  }
  return skipped;
}

// Installs when the batch is current for the branch, else answers stale.
Result<PrefetchInstallReport> install_if_current(LocalBranch& branch, bool generation_matches,
                                                 PrefetchInstallBatch batch) {
  if (!generation_matches) return stale_report(batch);
  const std::optional<Digest>& base = branch.base_revision();
  // Matching keys only show that batch and caller agree; the branch may have moved to another base
  // since, or have none.
  if (!base || *base != batch.generation().base) return stale_report(batch);
  return install_current_batch(branch, std::move(batch));
}

}  // namespace

bool same_demand_generation(const PrefetchInstallGeneration& a,
                            const PrefetchInstallGeneration& b) {
  // The install sequence is left out on purpose: keys that differ only in sequences 3 and 4 match
  // here, but not under operator==.
  return a.runtime_identity == b.runtime_identity && a.generation == b.generation &&
         a.base == b.base;
}

// ---- Sealing
// -------------------------------------------------------------------------------------

// Checks the pieces in order; `verified` turns a piece into its verified page, or nothing when its
// bytes are not the piece's page.
template <typename Piece, typename Verify>
Result<PrefetchInstallBatch> PrefetchInstallBatch::seal_pieces(PrefetchInstallGeneration generation,
                                                               std::vector<Piece> pieces,
                                                               Verify verified) {
  if (pieces.empty()) {
    return fail(ErrorKind::ContractViolation, "prefetch install batch cannot be empty");
  }
  // The ordered map gives ascending indices whatever order the pieces came in, and the skipped
  // list of an install relies on that.
  std::map<std::uint64_t, VerifiedPage> pages;
  for (Piece& fetched : pieces) {
    if (fetched.piece.revision != generation.base) {
      return fail(ErrorKind::ContractViolation,
                  "prefetch install piece belongs to another base revision");
    }
    // The callback may move the bytes or the page out of the piece, so after this call only the
    // piece's index and digest may be used.
    std::optional<VerifiedPage> page = verified(fetched);
    if (!page) {
      return fail(ErrorKind::Integrity, "prefetch install piece failed its immutable identity");
    }
    // The index is checked after the identity, so a repeated index whose bytes are wrong fails as
    // Integrity and not as a repeat.
    if (pages.contains(fetched.piece.index)) {
      return fail(ErrorKind::ContractViolation, "prefetch install batch repeats a page index");
    }
    pages.emplace(fetched.piece.index, std::move(*page));
  }
  // The contents become const behind a shared pointer, so copies of the batch share one set of
  // pages.
  return PrefetchInstallBatch(std::make_shared<const Inner>(
      Inner{.generation = std::move(generation), .pages = std::move(pages)}));
}

Result<PrefetchInstallBatch> PrefetchInstallBatch::seal(PrefetchInstallGeneration generation,
                                                        std::vector<FetchedPrefetchPiece> pieces) {
  return seal_pieces(std::move(generation), std::move(pieces), [](FetchedPrefetchPiece& fetched) {
    return VerifiedPage::verify(SharedPage(std::move(fetched.bytes)), fetched.piece.digest);
  });
}

Result<PrefetchInstallBatch> PrefetchInstallBatch::seal(PrefetchInstallGeneration generation,
                                                        std::vector<VerifiedPrefetchPiece> pieces) {
  return seal_pieces(std::move(generation), std::move(pieces),
                     [](VerifiedPrefetchPiece& fetched) -> std::optional<VerifiedPage> {
                       // Comparing the two digests is enough because a VerifiedPage carries the
                       // digest taken of its own bytes; nothing is hashed here.
                       if (fetched.page.digest() != fetched.piece.digest) return std::nullopt;
                       return std::move(fetched.page);
                     });
}

WeakPrefetchInstallBatch PrefetchInstallBatch::downgrade() const {
  return WeakPrefetchInstallBatch(inner_);
}

std::optional<SharedPage> PrefetchInstallBatch::page_with(std::uint64_t index,
                                                          const Digest& digest) const {
  auto found = inner_->pages.find(index);
  // An index held under another digest counts as absent, so a caller cannot receive a different
  // page in place of the one it asked for.
  if (found == inner_->pages.end() || found->second.digest() != digest) return std::nullopt;
  return found->second.bytes();
}

std::optional<PrefetchInstallBatch> WeakPrefetchInstallBatch::upgrade() const {
  // Taking the strong reference in one step avoids a gap between testing for the batch and holding
  // it, in which the last strong handle could go.
  std::shared_ptr<const PrefetchInstallBatch::Inner> inner = inner_.lock();
  if (!inner) return std::nullopt;
  return PrefetchInstallBatch(std::move(inner));
}

// ---- Installing
// ----------------------------------------------------------------------------------

Result<PrefetchInstallReport> install_prefetch_batch(LocalBranch& branch,
                                                     const PrefetchInstallGeneration& expected,
                                                     PrefetchInstallBatch batch) {
  // The comparison is done in its own statement because the batch is moved in the next one, and a
  // call's arguments have no fixed order of evaluation.
  const bool matches = batch.generation() == expected;
  return install_if_current(branch, matches, std::move(batch));
}

Result<PrefetchInstallReport> install_prefetch_demand_batch(
    LocalBranch& branch, const PrefetchInstallGeneration& expected, PrefetchInstallBatch batch) {
  const bool matches = same_demand_generation(batch.generation(), expected);
  return install_if_current(branch, matches, std::move(batch));
}

Result<PrefetchInstallReport> install_current_batch(LocalBranch& branch,
                                                    PrefetchInstallBatch batch) {
  // The pages are shared, so this copy only counts references. With the batch dropped, the last
  // holder of a page hands its bytes to the branch without copying them; a batch still held
  // elsewhere keeps its bytes, which the branch then copies.
  std::map<std::uint64_t, VerifiedPage> pages = batch.pages();
  // Copied, not referenced: the batch is dropped before the report that carries this key is built.
  const PrefetchInstallGeneration generation = batch.generation();
  std::vector<std::uint64_t> indices;
  indices.reserve(pages.size());
  // The indices are noted now because the map itself is moved into the branch, and the skipped
  // pages are worked out from them afterwards.
  for (const auto& [index, page] : pages) indices.push_back(index);
  { const PrefetchInstallBatch dropped = std::move(batch); }
  // Prefetched pages never evict what the connection already keeps.
  auto installed = branch.cache_verified_base_pieces(std::move(pages), false);
  if (!installed) return std::unexpected(std::move(installed).error());
  // This must run before the installed list is moved into the report.
  std::vector<std::uint64_t> skipped = skipped_indices(indices, *installed);
  // Read after the pages were stored, so that the report describes the branch as the install left
  // it.
  auto resident = branch.resident_piece_digests();
  if (!resident) return std::unexpected(std::move(resident).error());
  const PrefetchInstallOutcome outcome =
      skipped.empty() ? PrefetchInstallOutcome::Installed : PrefetchInstallOutcome::PagesSkipped;
  return PrefetchInstallReport{.resident = std::move(*resident),
                               .installed = std::move(*installed),
                               .skipped = std::move(skipped),
                               .generation = generation,
                               .outcome = outcome};
}

}  // namespace quillmere
