// The local branch as the WAL capture sees it, for tests: a `TestLocalBranch` (the branch double
// every capture test uses) together with what only the WAL capture asks of a branch: the page
// manifest it freezes, pieces read by their digest, and the WAL view it hands back. The manifest
// follows every commit the branch stores (appended, or prepared and promoted) and every image it
// loads; pieces stay readable by digest after the page moved on, as the branch's piece store keeps
// them.
//
// Two accesses, like the real ones: held directly (each call runs at once on the caller's thread),
// or through an owner thread that runs every call as a job while the caller blocks for its reply,
// as connection owners reach a session's database owner. Several accesses may share one owner
// thread and one branch.
//
// Thread-safe: every operation takes the double's mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "branch_double.hpp"
#include "wal_capture.hpp"

namespace quillmere::testing {

enum class WalBranchOperation { FreezeManifest, ReadManifestPiece, SetWalView };

class WalTestBranch {
 public:
  explicit WalTestBranch(SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1);

  // The common branch double: commits, image, prepared transaction, failure injection.
  TestLocalBranch& base() { return *base_; }

  // Operations that change the image are forwarded and mirrored into the manifest.
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images, std::uint64_t page_count);
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count);
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id);
  void load_image(const std::vector<std::uint8_t>& file);

  Result<PageManifest> freeze_manifest();
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest);
  Status set_wal_view(std::optional<WalView> view);

  // Test controls and inspection.
  void fail_next(WalBranchOperation operation, QuillmereRuntimeError error);
  std::optional<WalView> wal_view() const;
  std::uint64_t wal_view_updates() const;

 private:
  Status enter(WalBranchOperation operation);
  Status refuse_closed() const;
  void keep_pieces(const PageImages& images);
  void apply(const std::vector<AfterImage>& images, std::uint64_t page_count);

  mutable std::mutex mutex_;
  std::shared_ptr<TestLocalBranch> base_;
  std::vector<Digest> manifest_;
  std::map<Digest, PageBytes> pieces_;
  std::optional<WalView> wal_view_;
  std::uint64_t wal_view_updates_ = 0;
  std::map<WalBranchOperation, std::deque<QuillmereRuntimeError>> next_failures_;
};

// Runs submitted jobs one at a time on its own thread, like a database or connection owner.
class TestOwnerThread {
 public:
  TestOwnerThread();
  ~TestOwnerThread();
  TestOwnerThread(const TestOwnerThread&) = delete;
  TestOwnerThread& operator=(const TestOwnerThread&) = delete;

  void submit(std::function<void()> job);
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The branch held directly.
class DirectWalBranchAccess final : public WalBranchAccess {
 public:
  explicit DirectWalBranchAccess(std::shared_ptr<WalTestBranch> branch)
      : branch_(std::move(branch)) {}

  // Drops the branch; every later call fails with "capture has released its local branch".
  void release_branch() { branch_.reset(); }

  Result<SqliteEngineProfile> engine_profile() override;
  Result<std::uint64_t> page_count() override;
  Result<PageBytes> read_piece(std::uint64_t index) override;
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images,
                             std::uint64_t page_count) override;
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count) override;
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id) override;
  Result<bool> abort_prepared(const TransactionId& transaction_id) override;
  Result<bool> auxiliary_exists(const LocalName& name) override;
  Status delete_auxiliary(std::vector<LocalName> names) override;
  Status close_held_branch() override;
  Result<PageManifest> freeze_manifest() override;
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) override;
  Status set_wal_view(std::optional<WalView> view) override;

 private:
  template <typename Call>
  auto held(Call call) -> decltype(call(std::declval<WalTestBranch&>()));

  std::shared_ptr<WalTestBranch> branch_;
};

// The branch reached through an owner thread; a call made on that thread itself is refused with
// "recursive local-owner entry is refused".
class OwnerWalBranchAccess final : public WalBranchAccess {
 public:
  OwnerWalBranchAccess(std::shared_ptr<WalTestBranch> branch,
                       std::shared_ptr<TestOwnerThread> owner)
      : branch_(std::move(branch)), owner_(std::move(owner)) {}

  Result<SqliteEngineProfile> engine_profile() override;
  Result<std::uint64_t> page_count() override;
  Result<PageBytes> read_piece(std::uint64_t index) override;
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images,
                             std::uint64_t page_count) override;
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count) override;
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id) override;
  Result<bool> abort_prepared(const TransactionId& transaction_id) override;
  Result<bool> auxiliary_exists(const LocalName& name) override;
  Status delete_auxiliary(std::vector<LocalName> names) override;
  // The owner keeps its branch; closing a capture never closes it.
  Status close_held_branch() override { return {}; }
  Result<PageManifest> freeze_manifest() override;
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) override;
  Status set_wal_view(std::optional<WalView> view) override;

 private:
  template <typename Job>
  auto call(Job job) -> decltype(job(std::declval<WalTestBranch&>()));

  std::shared_ptr<WalTestBranch> branch_;
  std::shared_ptr<TestOwnerThread> owner_;
};

}  // namespace quillmere::testing
