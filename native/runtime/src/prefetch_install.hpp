// Fetched base pages reach the local branch only in sealed batches, and only while the cache
// generation they were fetched under is still current.
//
// A `PrefetchInstallBatch` is an immutable, shared set of verified 65,536-byte pages of one base
// revision, tagged with the `PrefetchInstallGeneration` it was fetched under. Sealing checks every
// page against its digest, so nothing unverified is ever offered to the branch; a page that was
// hashed already (a `VerifiedPage`) is checked by the digest taken of its bytes, not hashed again,
// and the branch checks the batch's pages the same way. Strong handles keep the pages in memory; a
// `WeakPrefetchInstallBatch` does not. Handles may be copied and passed between threads freely:
// nothing in a batch changes after sealing.
//
// The install functions run on the database-owner thread, the only one that may touch the open
// `LocalBranch`. They refuse a batch whose generation is no longer current with a stale report (no
// failure), store the pages of a current batch in one group without evicting anything, and report
// which pages the branch took. A failure of the branch is returned unchanged: its groups are
// atomic, so the branch holds what it held before the failing call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "prefetch_scheduler.hpp"
#include "verified_page.hpp"

namespace quillmere {

// The key under which pages are fetched, buffered and installed.
struct PrefetchInstallGeneration {
  Digest base;                         // the base revision the cache generation is bound to
  std::uint64_t runtime_identity = 0;  // the connection's prefetch runtime
  std::uint64_t generation = 0;        // the scheduler's cache generation number
  std::uint64_t install_sequence = 0;  // background batches sealed before this key was made

  bool operator==(const PrefetchInstallGeneration&) const = default;
};

// Whether two keys name one generation for demand pages: the install sequence moves on as
// background batches are sealed, and a demand batch stays current through that.
bool same_demand_generation(const PrefetchInstallGeneration& a, const PrefetchInstallGeneration& b);

// A fetched page as it is handed to sealing.
struct FetchedPrefetchPiece {
  PrefetchPiece piece;
  PageBytes bytes;
};

// A page already checked against its digest, as the demand buffer hands it to sealing.
struct VerifiedPrefetchPiece {
  PrefetchPiece piece;
  VerifiedPage page;
};

enum class PrefetchInstallOutcome : std::uint8_t {
  Installed = 0,     // the branch holds every page of the batch
  PagesSkipped = 1,  // the branch's budget left some pages out
  Stale = 2,         // the batch's generation or base is gone; nothing was installed
};

struct PrefetchInstallReport {
  // The branch's resident piece digests after the install; absent for a stale batch.
  std::optional<std::set<Digest>> resident;
  // The batch's page indices the branch holds afterwards, in the branch's order.
  std::vector<std::uint64_t> installed;
  // The batch's page indices the branch did not take, ascending.
  std::vector<std::uint64_t> skipped;
  PrefetchInstallGeneration generation;
  PrefetchInstallOutcome outcome = PrefetchInstallOutcome::Installed;
};

class WeakPrefetchInstallBatch;

class PrefetchInstallBatch {
 public:
  // Checks the pieces in the given order; the first failure drops everything and is returned:
  // no pieces, ContractViolation "prefetch install batch cannot be empty"; a piece of another
  // revision than `generation.base`, ContractViolation "prefetch install piece belongs to another
  // base revision"; bytes that are not one page or whose SHA-256 is not the piece's digest,
  // Integrity "prefetch install piece failed its immutable identity"; an index met before,
  // ContractViolation "prefetch install batch repeats a page index".
  static Result<PrefetchInstallBatch> seal(PrefetchInstallGeneration generation,
                                           std::vector<FetchedPrefetchPiece> pieces);
  // The same for pages already hashed: a page's identity holds when the digest taken of its bytes
  // is the piece's digest.
  static Result<PrefetchInstallBatch> seal(PrefetchInstallGeneration generation,
                                           std::vector<VerifiedPrefetchPiece> pieces);

  // A handle that does not keep the pages in memory.
  WeakPrefetchInstallBatch downgrade() const;

  const PrefetchInstallGeneration& generation() const { return inner_->generation; }
  // Page index to page, every page verified against its piece's digest; at least one.
  const std::map<std::uint64_t, VerifiedPage>& pages() const { return inner_->pages; }
  std::uint64_t page_count() const { return inner_->pages.size(); }
  // The page at `index`, shared with the batch, when the batch holds it with exactly this digest.
  std::optional<SharedPage> page_with(std::uint64_t index, const Digest& digest) const;

 private:
  struct Inner {
    PrefetchInstallGeneration generation;
    std::map<std::uint64_t, VerifiedPage> pages;
  };
  friend class WeakPrefetchInstallBatch;

  template <typename Piece, typename Verify>
  static Result<PrefetchInstallBatch> seal_pieces(PrefetchInstallGeneration generation,
                                                  std::vector<Piece> pieces, Verify verified);

  explicit PrefetchInstallBatch(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

class WeakPrefetchInstallBatch {
 public:
  WeakPrefetchInstallBatch() = default;

  // The batch while some strong handle still holds it.
  std::optional<PrefetchInstallBatch> upgrade() const;

 private:
  friend class PrefetchInstallBatch;
  explicit WeakPrefetchInstallBatch(std::weak_ptr<const PrefetchInstallBatch::Inner> inner)
      : inner_(std::move(inner)) {}

  std::weak_ptr<const PrefetchInstallBatch::Inner> inner_;
};

// Installs a background batch when its generation equals `expected` in all four fields and the
// branch still stands on the batch's base; otherwise answers a stale report. A closed branch
// (with a current generation) fails with StorageUnavailable "local branch is closed".
Result<PrefetchInstallReport> install_prefetch_batch(LocalBranch& branch,
                                                     const PrefetchInstallGeneration& expected,
                                                     PrefetchInstallBatch batch);

// The same for a batch of demand pages, whose generation stays current while background batches
// are sealed: the install sequence is not compared.
Result<PrefetchInstallReport> install_prefetch_demand_batch(
    LocalBranch& branch, const PrefetchInstallGeneration& expected, PrefetchInstallBatch batch);

// Stores a batch already found current: the pages that fit the branch's free budget, none
// evicting a resident piece. Pages the budget leaves out are reported skipped.
Result<PrefetchInstallReport> install_current_batch(LocalBranch& branch,
                                                    PrefetchInstallBatch batch);

}  // namespace quillmere
