// The remote side of a sparse session: the bucket it reads from (`SparseBucketStorageSource`),
// which revision it follows (`SparseBinding`), and the binding itself (`bind_sparse`), run once on
// the database-owner thread while the session starts.
//
// Binding builds the session's `RemoteReader` over the bucket with the branch's engine profile and
// encryption key. A session that follows the head installs the bucket's head as the base of a
// pristine branch (nothing when the bucket has no head yet) and leaves any other branch on its own
// base without reading the bucket. A session pinned at an exact revision requires the revision to
// lie in the bucket's retained history and moves the branch to it as a read-only base; the branch
// must hold no unpublished state.
//
// Failures of the reader and of the branch come back unchanged; nothing is installed by a failed
// binding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "domain.hpp"
#include "error.hpp"
#include "remote_reader.hpp"
#include "seams.hpp"

namespace quillmere {

class LocalBranch;

// One shared handle on a bucket storage with the number of parallel immutable reads a sparse
// session's reader may run on it.
class SparseBucketStorageSource {
 public:
  static constexpr std::uint64_t kDefaultReadConcurrency = 16;
  static constexpr std::uint64_t kMaxReadConcurrency = 256;

  explicit SparseBucketStorageSource(std::shared_ptr<BucketStorage> storage)
      : storage_(std::move(storage)) {}

  // `source` with `concurrency` parallel reads; ContractViolation "immutable read concurrency
  // must be between 1 and 256" outside 1 to 256 (the source is dropped).
  static Result<SparseBucketStorageSource> with_immutable_read_concurrency(
      SparseBucketStorageSource source, std::uint64_t concurrency);

  const std::shared_ptr<BucketStorage>& storage() const { return storage_; }
  std::uint64_t read_concurrency() const { return read_concurrency_; }

 private:
  std::shared_ptr<BucketStorage> storage_;
  std::uint64_t read_concurrency_ = kDefaultReadConcurrency;
};

// What a sparse open hands to the session's start: the bucket, and the revision to pin (none:
// follow the remote head).
struct SparseBinding {
  SparseBucketStorageSource source;
  std::optional<Digest> exact_revision;
};

// The binding's result: the session's remote-reader template, and whether it is pinned.
struct BoundSparse {
  RemoteReader reader;
  bool exact_revision = false;
};

// On the database owner, before the session exists. StorageUnavailable "local branch is closed";
// the reader's construction; pinned: HistoryRetired "revision is outside retained history: {}",
// the revision's resolution, `LocalBranch::select_read_only_base`; following the head: the head's
// resolution and `LocalBranch::install_base` (pristine branches only).
Result<BoundSparse> bind_sparse(LocalBranch& branch, SparseBinding binding);

}  // namespace quillmere
