#include "prefetch_install.hpp"

#include <algorithm>
#include <utility>

#include "prefetch.hpp"

namespace quillmere {
namespace {

PrefetchInstallReport stale_report(const PrefetchInstallBatch& batch) {
  return PrefetchInstallReport{.resident = std::nullopt,
                               .installed = {},
                               .skipped = {},
                               .generation = batch.generation(),
                               .outcome = PrefetchInstallOutcome::Stale};
}

// The batch's indices that the branch did not report, ascending: both lists are ascending.
std::vector<std::uint64_t> skipped_indices(const PrefetchInstallBatch& batch,
                                           const std::vector<std::uint64_t>& installed) {
  std::vector<std::uint64_t> held = installed;
  std::sort(held.begin(), held.end());
  std::vector<std::uint64_t> skipped;
  for (const auto& [index, bytes] : batch.pages()) {
    if (!std::binary_search(held.begin(), held.end(), index)) skipped.push_back(index);
  }
  return skipped;
}

// Installs when the batch is current for the branch, else answers stale.
Result<PrefetchInstallReport> install_if_current(LocalBranch& branch, bool generation_matches,
                                                 PrefetchInstallBatch batch) {
  if (!generation_matches) return stale_report(batch);
  const std::optional<Digest>& base = branch.base_revision();
  if (!base || *base != batch.generation().base) return stale_report(batch);
  return install_current_batch(branch, std::move(batch));
}

}  // namespace

bool same_demand_generation(const PrefetchInstallGeneration& a,
                            const PrefetchInstallGeneration& b) {
  return a.runtime_identity == b.runtime_identity && a.generation == b.generation &&
         a.base == b.base;
}

// ---- Sealing
// -------------------------------------------------------------------------------------

Result<PrefetchInstallBatch> PrefetchInstallBatch::seal(PrefetchInstallGeneration generation,
                                                        std::vector<FetchedPrefetchPiece> pieces) {
  if (pieces.empty()) {
    return fail(ErrorKind::ContractViolation, "prefetch install batch cannot be empty");
  }
  std::map<std::uint64_t, PageBytes> pages;
  std::map<std::uint64_t, Digest> digests;
  for (FetchedPrefetchPiece& fetched : pieces) {
    if (fetched.piece.revision != generation.base) {
      return fail(ErrorKind::ContractViolation,
                  "prefetch install piece belongs to another base revision");
    }
    if (fetched.bytes.size() != kPrefetchPageBytes ||
        Digest::of(fetched.bytes) != fetched.piece.digest) {
      return fail(ErrorKind::Integrity, "prefetch install piece failed its immutable identity");
    }
    if (pages.contains(fetched.piece.index)) {
      return fail(ErrorKind::ContractViolation, "prefetch install batch repeats a page index");
    }
    digests.emplace(fetched.piece.index, fetched.piece.digest);
    pages.emplace(fetched.piece.index, std::move(fetched.bytes));
  }
  return PrefetchInstallBatch(
      std::make_shared<const Inner>(Inner{.generation = std::move(generation),
                                          .pages = std::move(pages),
                                          .digests = std::move(digests)}));
}

WeakPrefetchInstallBatch PrefetchInstallBatch::downgrade() const {
  return WeakPrefetchInstallBatch(inner_);
}

std::optional<PageBytes> PrefetchInstallBatch::page_with(std::uint64_t index,
                                                         const Digest& digest) const {
  auto found = inner_->digests.find(index);
  if (found == inner_->digests.end() || found->second != digest) return std::nullopt;
  return inner_->pages.at(index);
}

std::optional<PrefetchInstallBatch> WeakPrefetchInstallBatch::upgrade() const {
  std::shared_ptr<const PrefetchInstallBatch::Inner> inner = inner_.lock();
  if (!inner) return std::nullopt;
  return PrefetchInstallBatch(std::move(inner));
}

// ---- Installing
// ----------------------------------------------------------------------------------

Result<PrefetchInstallReport> install_prefetch_batch(LocalBranch& branch,
                                                     const PrefetchInstallGeneration& expected,
                                                     PrefetchInstallBatch batch) {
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
  // The batch's own pages go to the branch by reference: no copy, whoever else holds the batch.
  // Prefetched pages never evict what the connection already keeps.
  auto installed = branch.cache_base_pieces(batch.pages(), false);
  if (!installed) return std::unexpected(std::move(installed).error());
  std::vector<std::uint64_t> skipped = skipped_indices(batch, *installed);
  auto resident = branch.resident_piece_digests();
  if (!resident) return std::unexpected(std::move(resident).error());
  const PrefetchInstallOutcome outcome =
      skipped.empty() ? PrefetchInstallOutcome::Installed : PrefetchInstallOutcome::PagesSkipped;
  return PrefetchInstallReport{.resident = std::move(*resident),
                               .installed = std::move(*installed),
                               .skipped = std::move(skipped),
                               .generation = batch.generation(),
                               .outcome = outcome};
}

}  // namespace quillmere
