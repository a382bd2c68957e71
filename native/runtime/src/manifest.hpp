// The page manifest of a branch: one digest per 65,536-byte page of the database as SQLite sees
// it, the base revision's pages with every local commit applied. A commit is applied only when it
// continues the chain (its previous page count is the current page count), so the list always
// describes the database after the last applied commit.
//
// A `ManifestState` belongs to its owner (the branch, on the database-owner thread) and takes no
// locks. Its page snapshots are immutable and shared by atomic reference count: any thread may
// read and drop one while the owner goes on applying commits, and a holder keeps seeing the pages
// as they were when it froze. A refused commit leaves the state exactly as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "domain.hpp"
#include "error.hpp"

namespace quillmere {

// An immutable list of page digests, by page index. Copying one copies a reference.
using PageSnapshot = std::shared_ptr<const std::vector<Digest>>;

class ManifestState {
 public:
  // Kept for the owner's inspection; they only grow (and stop at their maximum).
  struct Counters {
    std::uint64_t applied_commits = 0;
    std::uint64_t applied_after_images = 0;
    // The sum of the page-count changes of the applied commits, growth and shrinkage alike.
    std::uint64_t resized_pieces = 0;
    // Snapshots built by `freeze`, and the digests copied into them; the one made at creation
    // is not counted.
    std::uint64_t frozen_snapshots = 0;
    std::uint64_t frozen_digests = 0;

    bool operator==(const Counters&) const = default;
  };

  // Takes the base pages over; a snapshot of them is ready at once.
  explicit ManifestState(std::vector<Digest> base_pages);

  // Whether the commit is a valid commit that continues this state's chain: Integrity "local
  // commit is invalid: {wire error}" or "local commit previous piece count breaks the chain".
  // Changes nothing.
  Status validate(const LocalCommit& commit) const;
  // `validate`, then the commit's size change and after-images, in place. On failure nothing has
  // changed.
  Status apply(const LocalCommit& commit);
  // The current pages; the same snapshot again until the next successful `apply`.
  PageSnapshot freeze();

  const std::vector<Digest>& pages() const { return pages_; }
  std::uint64_t page_count() const { return pages_.size(); }
  const Counters& counters() const { return counters_; }

 private:
  std::vector<Digest> pages_;
  // Holds exactly `pages_` when present.
  PageSnapshot snapshot_;
  Counters counters_;
};

namespace manifest {

// The pages after applying `commits` in order to `base`; the first refusal otherwise. No commits
// give the base itself.
Result<PageSnapshot> materialize_prefix(std::vector<Digest> base,
                                        std::span<const LocalCommit> commits);
// The pages after applying one commit to `base`.
Result<PageSnapshot> apply_commit_manifest(std::vector<Digest> base, const LocalCommit& commit);

}  // namespace manifest
}  // namespace quillmere
