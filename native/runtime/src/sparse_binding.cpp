/*
 * Checks how many parallel reads a bucket source may run, and turns a binding into a remote reader
 * plus a branch on a suitable base. The reader comes first because both the pinned and the
 * head-following path look up their revision through it. The branch is changed last, once the
 * remote lookups have succeeded, so a failed lookup leaves its base alone.
 */
#include "sparse_binding.hpp"

#include <utility>
#include <vector>

#include "branch.hpp"

namespace quillmere {

Result<SparseBucketStorageSource> SparseBucketStorageSource::with_immutable_read_concurrency(
    SparseBucketStorageSource source, std::uint64_t concurrency) {
  if (concurrency == 0 || concurrency > kMaxReadConcurrency) {
    return fail(ErrorKind::ContractViolation, "immutable read concurrency must be between 1 and {}",
                kMaxReadConcurrency);
  }
  source.read_concurrency_ = concurrency;
  return source;
}

Result<BoundSparse> bind_sparse(LocalBranch& branch, SparseBinding binding) {
  if (branch.closed()) return fail(ErrorKind::StorageUnavailable, "local branch is closed");
  auto profile = branch.engine_profile();
  if (!profile) return std::unexpected(std::move(profile).error());
  auto reader = RemoteReader::with_platform_reader(
      binding.source.storage(), *profile, branch.encryption_key(),
      static_cast<std::size_t>(binding.source.read_concurrency()));
  if (!reader) return std::unexpected(std::move(reader).error());

  if (binding.exact_revision) {
    const Digest& revision = *binding.exact_revision;
    // Asked before the snapshot is resolved, so a revision outside the retained history fails here
    // and the branch is not touched.
    auto retained = reader->retained_revision(revision);
    if (!retained) return std::unexpected(std::move(retained).error());
    auto snapshot = reader->resolve_revision_lazily(revision);
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    auto selected = branch.select_read_only_base(revision, *(*snapshot)->piece_digests);
    if (!selected) return std::unexpected(std::move(selected).error());
    return BoundSparse{std::move(*reader), true};
  }

  // A branch with any history of its own keeps its base: its pages may already stand on it.
  if (branch.is_pristine()) {
    // Two layers: a failed lookup ends the binding, while a successful lookup that finds no head
    // skips the install and still succeeds.
    auto head = reader->resolve_head();
    if (!head) return std::unexpected(std::move(head).error());
    if (*head) {
      auto installed = branch.install_base((*head)->head.revision,
                                           *(*head)->snapshot->piece_digests);
      if (!installed) return std::unexpected(std::move(installed).error());
    }
  }
  return BoundSparse{std::move(*reader), false};
}

}  // namespace quillmere
