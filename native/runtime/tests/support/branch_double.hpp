// An in-memory local branch for capture tests. Toward a capture it behaves as the real branch
// does: a page image of 65,536-byte pieces named by their digests (its page manifest), a log of
// local commits, at most one prepared commit, auxiliary objects under "vfs/", the WAL view a WAL
// capture hands it, and the same refusals with the same texts. Pieces stay readable by digest after
// their page moved on, and a prepared commit's pieces are stored with it, as the branch's piece
// store keeps them. Tests can make any operation fail once, make reads of a page fail, mark pages
// as held only remotely, and read back the calls made, the WAL view and the assembled image.
//
// Two accesses, like the real ones: held directly (each call runs at once on the caller's thread),
// or through an owner thread that runs every call as a job while the caller blocks for its reply,
// as connection owners reach a session's database owner. Several accesses may share one owner
// thread and one branch.
//
// Thread-safe: every operation takes the branch's mutex, so a test may inspect it from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "branch_access.hpp"
#include "domain.hpp"
#include "error.hpp"

namespace quillmere::testing {

enum class BranchOperation {
  EngineProfile,
  PageCount,
  ReadPiece,
  AppendCommit,
  PrepareCommit,
  PromotePrepared,
  AbortPrepared,
  AuxiliaryExists,
  DeleteAuxiliary,
  Close,
  FreezeManifest,
  ReadManifestPiece,
  // One trip for a missed page and the pieces read after it; each piece also counts as a
  // ReadManifestPiece.
  ReadManifestPieceRun,
  SetWalView,
};

class TestLocalBranch {
 public:
  explicit TestLocalBranch(SqliteEngineProfile profile = SqliteEngineProfile::RollbackV1);

  Result<SqliteEngineProfile> engine_profile();
  Result<std::uint64_t> page_count();
  Result<PageBytes> read_piece(std::uint64_t index);
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images, std::uint64_t page_count);
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count);
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id);
  Result<bool> abort_prepared(const TransactionId& transaction_id);
  Result<bool> auxiliary_exists(const LocalName& name);
  Status delete_auxiliary(std::vector<LocalName> names);
  Status close();
  Result<PageManifest> freeze_manifest();
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest);
  BranchPageRunRead read_manifest_piece_run(std::uint64_t index, const Digest& digest,
                                            const std::vector<PieceAddress>& ahead);
  Status set_wal_view(std::optional<WalView> view);
  // Sparse reads: the double stands on a remote base that is its current image, under a fixed
  // revision digest (`kSparseBase`); pages marked remote are the ones not held locally. Each
  // residency answer has a generation of its own, so none is ever left out.
  Result<SparseBase> sparse_base();
  Result<ResidentBase> resident_base();
  Result<bool> cache_base_piece(std::uint64_t index, const PageBytes& bytes);
  Result<SparseBranchState> sparse_branch_state();

  // Test controls.
  // The next call of `operation` fails with `error` and changes nothing.
  void fail_next(BranchOperation operation, QuillmereRuntimeError error);
  // After the next call of `trigger`, the next call of `operation` fails with `error` and changes
  // nothing: a failure placed at one step of a longer exchange.
  void fail_after(BranchOperation trigger, BranchOperation operation, QuillmereRuntimeError error);
  // Every read of page `index` fails with `error` until cleared.
  void fail_reads_of(std::uint64_t index, QuillmereRuntimeError error);
  void clear_read_failures();
  // Page `index` belongs to a sparse base and is not held locally.
  void mark_remote(std::uint64_t index);
  void put_auxiliary(const LocalName& name);
  // Starts from the pages of an existing database file (its length a multiple of a page).
  void load_image(const std::vector<std::uint8_t>& file);

  // Inspection.
  std::vector<LocalCommit> commits() const;
  std::optional<TransactionId> prepared_transaction() const;
  std::vector<BranchOperation> calls() const;
  void forget_calls();
  bool closed() const;
  bool holds_auxiliary(const LocalName& name) const;
  // The pages of the current image, in order, as one database file.
  std::vector<std::uint8_t> image() const;
  std::optional<WalView> wal_view() const;
  std::uint64_t wal_view_updates() const;

 private:
  struct ArmedFailure {
    BranchOperation trigger;
    BranchOperation operation;
    QuillmereRuntimeError error;
  };

  struct Prepared {
    TransactionId transaction_id;
    Recipe recipe;
    PageImages after_images;
    std::uint64_t page_count;
  };

  Status enter(BranchOperation operation);
  Status refuse_closed() const;
  // Builds the commit the log would hold after the current image.
  Result<LocalCommit> build_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                                   const Recipe& recipe, const PageImages& after_images,
                                   std::uint64_t page_count) const;
  void apply(LocalCommit commit, const PageImages& after_images);
  const LocalCommit* committed(const TransactionId& transaction_id) const;

  mutable std::mutex mutex_;
  SqliteEngineProfile profile_;
  std::vector<Digest> pages_;
  std::map<Digest, PageBytes> pieces_;
  std::vector<LocalCommit> commits_;
  std::optional<Prepared> prepared_;
  std::set<std::string> auxiliary_;
  std::set<std::uint64_t> remote_pages_;
  std::uint64_t residency_answers_ = 0;
  std::map<std::uint64_t, QuillmereRuntimeError> read_failures_;
  std::map<BranchOperation, std::deque<QuillmereRuntimeError>> next_failures_;
  std::vector<ArmedFailure> armed_failures_;
  std::vector<BranchOperation> calls_;
  std::optional<WalView> wal_view_;
  std::uint64_t wal_view_updates_ = 0;
  bool closed_ = false;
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

// What both accesses share: every operation is a job run on the branch. They differ in where the
// job runs and in what closing a capture does to the branch.
class TestBranchAccess : public BranchAccess {
 public:
  Result<SqliteEngineProfile> engine_profile() override;
  Result<std::uint64_t> page_count() override;
  Result<PageBytes> read_piece(std::uint64_t index) override;
  using BranchAccess::append_commit;
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             std::shared_ptr<const Recipe> recipe, PageImages after_images,
                             std::uint64_t page_count) override;
  Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                              PageImages after_images, std::uint64_t page_count) override;
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id) override;
  Result<bool> abort_prepared(const TransactionId& transaction_id) override;
  Result<bool> auxiliary_exists(const LocalName& name) override;
  Status delete_auxiliary(std::vector<LocalName> names) override;
  Result<PageManifest> freeze_manifest() override;
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) override;
  BranchPageRunRead read_manifest_piece_run(std::uint64_t index, const Digest& digest,
                                            std::vector<PieceAddress> ahead) override;
  Status set_wal_view(std::optional<WalView> view) override;
  Result<SparseBase> sparse_base() override;
  Result<ResidentBase> resident_base(std::optional<std::uint64_t> held) override;
  Result<std::vector<std::uint64_t>> cache_base_pieces(
      std::map<std::uint64_t, PageBytes> pages) override;
  Result<SparseBranchState> sparse_branch_state() override;

 protected:
  // Runs `job` on the branch and returns once it ran, or answers why it cannot run.
  virtual Status run(const std::function<void(TestLocalBranch&)>& job) = 0;

 private:
  template <typename Job>
  auto call(Job job) -> decltype(job(std::declval<TestLocalBranch&>()));
};

// The branch held directly by the access: each call runs at once on the caller's thread.
class DirectBranchAccess final : public TestBranchAccess {
 public:
  explicit DirectBranchAccess(std::shared_ptr<TestLocalBranch> branch)
      : branch_(std::move(branch)) {}

  // Drops the branch; every later call fails with "capture has released its local branch".
  void release_branch() { branch_.reset(); }

  Status close_held_branch() override;

 protected:
  Status run(const std::function<void(TestLocalBranch&)>& job) override;

 private:
  std::shared_ptr<TestLocalBranch> branch_;
};

// The branch reached the way a session reaches it: every call is a job that an owner thread runs
// while the caller blocks for the reply. Calls from that thread itself are refused with
// "recursive local-owner entry is refused".
class OwnerThreadBranchAccess final : public TestBranchAccess {
 public:
  // With an owner thread of its own.
  explicit OwnerThreadBranchAccess(std::shared_ptr<TestLocalBranch> branch);
  OwnerThreadBranchAccess(std::shared_ptr<TestLocalBranch> branch,
                          std::shared_ptr<TestOwnerThread> owner)
      : branch_(std::move(branch)), owner_(std::move(owner)) {}

  // The owner keeps its branch; closing a capture never closes it.
  Status close_held_branch() override { return {}; }

  // The thread that runs the branch's jobs.
  std::thread::id owner_thread() const { return owner_->id(); }

 protected:
  Status run(const std::function<void(TestLocalBranch&)>& job) override;

 private:
  std::shared_ptr<TestLocalBranch> branch_;
  std::shared_ptr<TestOwnerThread> owner_;
};

}  // namespace quillmere::testing
