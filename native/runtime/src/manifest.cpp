/*
 * Replays local commits over a list of page digests. `apply` checks a commit against the current
 * list before touching it, then edits the list in place and drops the cached snapshot, and
 * `freeze` copies the list into a shared snapshot only when none is cached. The free functions
 * send their commits through the same `apply` on a temporary state, so the same checks hold there.
 */
#include "manifest.hpp"

#include <algorithm>
#include <utility>

#include "commit.hpp"

namespace quillmere {
namespace {

PageSnapshot snapshot_of(const std::vector<Digest>& pages) {
  return std::make_shared<const std::vector<Digest>>(pages);
}

void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  // Comparing with the room left avoids computing a sum that could wrap: a counter at UINT64_MAX -
  // 2 takes 2 as it is, and 3 pins it at UINT64_MAX.
  counter = amount > UINT64_MAX - counter ? UINT64_MAX : counter + amount;
}

}  // namespace

ManifestState::ManifestState(std::vector<Digest> base_pages)
    : pages_(std::move(base_pages)), snapshot_(snapshot_of(pages_)) {}

Status ManifestState::validate(const LocalCommit& commit) const {
  auto valid = commit::validate_local_commit(commit);
  if (!valid) {
    return fail(ErrorKind::Integrity, "local commit is invalid: {}", valid.error().display());
  }
  if (commit.previous_piece_count() != pages_.size()) {
    return fail(ErrorKind::Integrity, "local commit previous piece count breaks the chain");
  }
  return {};
}

Status ManifestState::apply(const LocalCommit& commit) {
  QM_TRY_STATUS(validate(commit));
  const std::uint64_t old_count = pages_.size();
  const std::uint64_t new_count = commit.piece_count();
  // Pages below `kept` exist both before and after the commit. Going from 10 to 12 pages, images 0
  // to 9 overwrite in place and 10 and 11 are appended; going from 10 to 7, `kept` is 7 and
  // nothing is appended.
  const std::uint64_t kept = std::min(old_count, new_count);
  const std::vector<AfterImage>& after_images = commit.after_images();

  if (new_count < old_count) {
    pages_.erase(pages_.begin() + static_cast<std::ptrdiff_t>(new_count), pages_.end());
  }
  for (const AfterImage& image : after_images) {
    if (image.index < kept) pages_[image.index] = image.digest;
  }
  // The commit's own checks leave exactly one after-image per grown page, in page order.
  for (const AfterImage& image : after_images) {
    if (pages_.size() >= new_count) break;
    if (image.index >= old_count) pages_.push_back(image.digest);
  }
  // Drops only this state's reference, so earlier holders keep their list. Without it `freeze`
  // would go on returning the pages from before this commit.
  snapshot_.reset();

  add_saturating(counters_.applied_commits, 1);
  add_saturating(counters_.applied_after_images, after_images.size());
  add_saturating(counters_.resized_pieces,
                 new_count > old_count ? new_count - old_count : old_count - new_count);
  return {};
}

PageSnapshot ManifestState::freeze() {
  if (!snapshot_) {
    snapshot_ = snapshot_of(pages_);
    add_saturating(counters_.frozen_snapshots, 1);
    add_saturating(counters_.frozen_digests, pages_.size());
  }
  return snapshot_;
}

namespace manifest {

Result<PageSnapshot> materialize_prefix(std::vector<Digest> base,
                                        std::span<const LocalCommit> commits) {
  ManifestState state(std::move(base));
  for (const LocalCommit& commit : commits) {
    if (auto applied = state.apply(commit); !applied) {
      return std::unexpected(std::move(applied).error());
    }
  }
  return state.freeze();
}

Result<PageSnapshot> apply_commit_manifest(std::vector<Digest> base, const LocalCommit& commit) {
  return materialize_prefix(std::move(base), std::span<const LocalCommit>(&commit, 1));
}

}  // namespace manifest
}  // namespace quillmere
