// `BranchAccess` over a real `LocalBranch`: each capture operation mapped once onto the branch
// operation it stands for, and where that operation runs left to the form. Held directly (the
// form here): the access holds the branch and runs each call at once on the caller's thread.
// Through the database owner: a subclass runs each call as a foreground job of the owner and
// waits for the reply.
//
// Every reply is the branch operation's own result, unchanged. One access serves one capture, on
// that capture's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "branch.hpp"
#include "branch_access.hpp"

namespace quillmere {

class LocalBranchAccess : public BranchAccess {
 public:
  Result<SqliteEngineProfile> engine_profile() override;
  Result<std::uint64_t> page_count() override;
  Result<PageBytes> read_piece(std::uint64_t index) override;
  Result<PageManifest> freeze_manifest() override;
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) override;
  Status set_wal_view(std::optional<WalView> view) override;
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images,
                             std::uint64_t page_count) override;
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count) override;
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id) override;
  Result<bool> abort_prepared(const TransactionId& transaction_id) override;
  Result<bool> auxiliary_exists(const LocalName& name) override;
  Status delete_auxiliary(std::vector<LocalName> names) override;

 protected:
  // Runs `operation` on the branch, once, and returns when it has run; or answers why it could
  // not run (it then never runs).
  virtual Status run(const std::function<void(LocalBranch&)>& operation) = 0;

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
  Status run(const std::function<void(LocalBranch&)>& operation) override;

 private:
  std::optional<LocalBranch> branch_;
};

}  // namespace quillmere
