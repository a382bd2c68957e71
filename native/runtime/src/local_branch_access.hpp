// `BranchAccess` over a real `LocalBranch`: each capture operation mapped once onto the
// database-owner job (database_owner_jobs.hpp) that stands for it, and where that job runs left
// to the form. Held directly: the access holds the branch and runs each call at once on the
// caller's thread. Through the database owner (what a session uses): each call is a foreground
// job of the owner, waited for.
//
// Every reply is the branch operation's own result, unchanged. One access serves one capture, on
// that capture's thread.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "branch.hpp"
#include "branch_access.hpp"
#include "owner.hpp"

namespace quillmere {

class LocalBranchAccess : public BranchAccess {
 public:
  Result<SqliteEngineProfile> engine_profile() override;
  Result<std::uint64_t> page_count() override;
  Result<PageBytes> read_piece(std::uint64_t index) override;
  Result<PageManifest> freeze_manifest() override;
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) override;
  // One job each: the page and, when it needs the remote, the base.
  BranchPageRead read_piece_with_base(std::uint64_t index) override;
  BranchPageRead read_manifest_piece_with_base(std::uint64_t index, const Digest& digest) override;
  // One job for the page and every piece read after it.
  BranchPageRunRead read_manifest_piece_run(std::uint64_t index, const Digest& digest,
                                            std::vector<PieceAddress> ahead) override;
  Status set_wal_view(std::optional<WalView> view) override;
  using BranchAccess::append_commit;
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             std::shared_ptr<const Recipe> recipe, PageImages after_images,
                             std::uint64_t page_count) override;
  Result<bool> append_hashed_commit(const TransactionId& transaction_id,
                                    SqliteEngineProfile profile,
                                    std::shared_ptr<const Recipe> recipe, PageImages after_images,
                                    PageDigests digests, std::uint64_t page_count) override;
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count) override;
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id) override;
  Result<bool> abort_prepared(const TransactionId& transaction_id) override;
  Result<bool> auxiliary_exists(const LocalName& name) override;
  Status delete_auxiliary(std::vector<LocalName> names) override;
  Result<SparseBase> sparse_base() override;
  Result<ResidentBase> resident_base(std::optional<std::uint64_t> held) override;
  Result<std::vector<std::uint64_t>> cache_base_pieces(
      std::map<std::uint64_t, PageBytes> pages) override;
  Result<SparseBranchState> sparse_branch_state() override;

 protected:
  // Runs `operation` on the branch, once, and returns when it has run; or answers why it could
  // not run (it then never runs). What the operation captured is dropped with it, where it ran.
  virtual Status run(std::move_only_function<void(LocalBranch&)> operation) = 0;

 private:
  template <typename Operation>
  auto call(Operation operation) -> decltype(operation(std::declval<LocalBranch&>()));
};

// The branch held by the access itself.
class HeldBranchAccess final : public LocalBranchAccess {
 public:
  explicit HeldBranchAccess(LocalBranch branch) : branch_(std::move(branch)) {}

  // The held branch; null once released.
  LocalBranch* branch() { return branch_ ? &*branch_ : nullptr; }
  // Hands the branch back as it is; every later call fails with InternalFailure "capture has
  // released its local branch".
  std::optional<LocalBranch> release_branch() { return std::exchange(branch_, std::nullopt); }

  // Closes the held branch when it is still open, returning the storage's close result.
  Status close_held_branch() override;

 protected:
  Status run(std::move_only_function<void(LocalBranch&)> operation) override;

 private:
  std::optional<LocalBranch> branch_;
};

// The branch on its database-owner thread. Each call, the capture operations as much as `call`
// and `read`, is one job on the owner's foreground lane; the caller blocks for its reply with no
// time-out. The owner's refusals pass through unchanged: on the database-owner thread itself
// ContractViolation "recursive local-owner entry is refused" (so no job may use an access), once
// the owner no longer accepts StorageUnavailable "local owner is closed", for a job dropped unrun
// "local owner stopped before completing the submitted operation". Nothing else is added: a
// closed branch answers through its own operations.
//
// Copies share the owner's queue and never own or close the branch. Any thread but the database
// owner's may call, several at once.
class DatabaseOwnerBranchAccess final : public LocalBranchAccess {
 public:
  explicit DatabaseOwnerBranchAccess(OwnerClient<LocalBranch> client)
      : client_(std::move(client)) {}

  // Runs a job that may change the branch and returns its reply. The job, with everything it
  // captured, moves to the owner thread and is dropped there after it ran, or with the queue if it
  // never runs.
  template <OwnerJobBody<LocalBranch> Job>
  Result<OwnerJobValue<Job, LocalBranch>> call(Job job) const {
    return client_.call(OwnerLane::Foreground, std::move(job));
  }

  // The same for a job that only reads: it sees the branch as const.
  template <OwnerJobBody<LocalBranch> Job>
    requires std::invocable<Job, const LocalBranch&>
  Result<OwnerJobValue<Job, LocalBranch>> read(Job job) const {
    return client_.call(OwnerLane::Foreground,
                        [job = std::move(job)](LocalBranch& branch) mutable {
                          return std::invoke(std::move(job), std::as_const(branch));
                        });
  }

  // The session closes the branch through the owner's final job; an access leaves it alone.
  Status close_held_branch() override { return {}; }

 protected:
  Status run(std::move_only_function<void(LocalBranch&)> operation) override;

 private:
  OwnerClient<LocalBranch> client_;
};

}  // namespace quillmere
