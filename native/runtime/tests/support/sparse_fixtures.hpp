// Sparse databases for tests, built the way a session meets them: a real SQLite database made
// through a captured connection and published to a directory bucket (behind the scripted wrapper,
// which can delay or fail chosen reads), and a real local branch on a database owner whose base is
// that revision and which holds none of its pieces.
//
// Around them: prefetch options with the built-in policies, an installer that queues background
// installs on an owner thread of its own which installs them on the database owner, a thread
// starter that records the prefetch workers (and can refuse threads), and `SparseConnection`, one
// connection of either profile whose capture VFS, SQLite connection and sparse remote live on a
// connection-owner thread, with demand installs run as that owner's maintenance jobs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "captured_execution.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "domain.hpp"
#include "local_branch_access.hpp"
#include "owner.hpp"
#include "prefetch.hpp"
#include "prefetch_native.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "rollback_vfs.hpp"
#include "scripted_bucket_storage.hpp"
#include "sparse_remote.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_test_db.hpp"
#include "wal_index.hpp"
#include "wal_vfs.hpp"

namespace quillmere::testing {

// The pages a fresh captured connection of `profile` leaves in a real branch after running
// `statements`: a real SQLite database of that profile.
std::vector<PageBytes> captured_image(SqliteEngineProfile profile,
                                      const std::vector<std::string>& statements);

// `pages` published with an ancestry proof as the head revision of a directory bucket.
class PublishedDatabase {
 public:
  PublishedDatabase(SqliteEngineProfile profile, std::vector<PageBytes> pages,
                    std::optional<EncryptionKey> key = std::nullopt);

  // A reader over the scripted bucket with the database's key.
  RemoteReader reader() const;

  SqliteEngineProfile profile() const { return profile_; }
  const Digest& revision() const { return revision_; }
  const std::vector<Digest>& pieces() const { return pieces_; }
  const std::vector<PageBytes>& pages() const { return pages_; }
  const std::optional<EncryptionKey>& key() const { return key_; }
  std::uint64_t distinct_pieces() const;

  FilesystemBucketStorage& bucket() { return *bucket_; }
  ScriptedBucketStorage& scripted() { return *scripted_; }
  RemoteBucketWriter& writer() { return writer_; }
  // Object reads of the directory bucket that found something, since the last call.
  std::uint64_t take_object_reads() { return costs_.take().objects; }

 private:
  TempDirectory directory_;
  SqliteEngineProfile profile_;
  std::optional<EncryptionKey> key_;
  std::vector<PageBytes> pages_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  std::shared_ptr<ScriptedBucketStorage> scripted_;
  RemoteBucketWriter writer_;
  BucketCosts costs_;
  Digest revision_;
  std::vector<Digest> pieces_;
};

// A real branch of `profile` on a database owner of its own, standing on `revision` (a sync left
// it there) with none of its pieces held locally.
class SparseBranch {
 public:
  SparseBranch(SqliteEngineProfile profile, const Digest& revision,
               const std::vector<Digest>& pieces, std::uint64_t budget_bytes = 1u << 30);
  explicit SparseBranch(const PublishedDatabase& published, std::uint64_t budget_bytes = 1u << 30)
      : SparseBranch(published.profile(), published.revision(), published.pieces(), budget_bytes) {}
  ~SparseBranch();

  std::unique_ptr<DatabaseOwnerBranchAccess> access() const;
  // The path SQLite opens the database under.
  std::string database_path() const { return directory_.file("sparse.db"); }
  std::set<Digest> resident();
  SparseBranchState state();

  template <typename Job>
  auto call(Job job) const {
    return owner_->client.call(std::move(job));
  }

 private:
  TempDirectory directory_;
  std::optional<DatabaseOwner> owner_;
};

struct PrefetchSetup {
  bool statement_policy = true;
  bool background_policy = true;
  std::uint64_t limit = 4;  // fixed in-flight limit and absolute concurrency
  std::uint64_t pending_pages = 64;
  std::uint64_t memory_pages = 64;
  std::uint64_t background_target_bytes = 0;
};

// The built-in policies (trace with a window of 8, sequential sweep) under a fixed limit.
PrefetchOptions prefetch_options(const PrefetchSetup& setup = {});

// Starts prefetch workers as the runtime would, records their names and kernel thread ids, and
// refuses every start from the `refuse_from`-th on (counting from 0).
class RecordingStarter {
 public:
  explicit RecordingStarter(std::size_t refuse_from = SIZE_MAX)
      : state_(std::make_shared<State>()) {
    state_->refuse_from = refuse_from;
  }

  PrefetchThreadStarter starter() const;
  std::vector<std::string> names() const;
  // Blocks until `count` workers have recorded their thread ids; the ids.
  std::vector<int> thread_ids(std::size_t count) const;
  std::size_t refused() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::vector<int> thread_ids;
    std::size_t refuse_from = SIZE_MAX;
    std::size_t refused = 0;
  };
  std::shared_ptr<State> state_;
};

// Whether the kernel still lists thread `tid` in this process, waited for briefly: a joined
// thread may linger for a moment after its join returned.
bool thread_still_listed(int tid);

// Queues each background batch on an owner thread of its own; the job installs it on the database
// owner under the generation `generation` answers (stale without one) and calls the completion.
class OwnerInstaller final : public PrefetchInstallSubmitter {
 public:
  explicit OwnerInstaller(const SparseBranch& branch);
  ~OwnerInstaller() override;

  // Where the current generation comes from (the runtime, once built).
  void set_generation(std::function<Result<std::optional<PrefetchInstallGeneration>>()> generation);
  // The next submission fails with `error`.
  void refuse_next(QuillmereRuntimeError error);

  Status submit(PrefetchInstallBatch batch, PrefetchInstallCompletion completion) override;

  std::uint64_t installs() const { return installs_.load(); }
  std::uint64_t pages_installed() const { return pages_installed_.load(); }
  // Blocks until every queued install has run.
  void drain();

 private:
  struct Unit {
    Status close() { return {}; }
  };
  std::unique_ptr<DatabaseOwnerBranchAccess> access_;
  std::optional<SpawnedOwner<Unit>> owner_;
  std::mutex mutex_;
  std::function<Result<std::optional<PrefetchInstallGeneration>>()> generation_;
  std::optional<QuillmereRuntimeError> refusal_;
  std::atomic<std::uint64_t> installs_{0};
  std::atomic<std::uint64_t> pages_installed_{0};
};

// A branch access that counts the calls of the sparse operations before handing them on.
class CountingAccess final : public BranchAccess {
 public:
  explicit CountingAccess(std::unique_ptr<BranchAccess> inner) : inner_(std::move(inner)) {}

  struct Counts {
    std::uint64_t sparse_base = 0;
    std::uint64_t resident_base = 0;
    // Install calls (one durable group each) and the pages they carried.
    std::uint64_t cache_base_pieces = 0;
    std::uint64_t cached_pages = 0;
    std::uint64_t sparse_branch_state = 0;
    // Not in `total`: the page reads themselves, alone or with the base.
    std::uint64_t read_manifest_piece = 0;
    std::uint64_t read_piece = 0;
    std::uint64_t total() const {
      return sparse_base + resident_base + cache_base_pieces + sparse_branch_state;
    }
  };
  const Counts& counts() const { return counts_; }

  Result<SqliteEngineProfile> engine_profile() override { return inner_->engine_profile(); }
  Result<std::uint64_t> page_count() override { return inner_->page_count(); }
  Result<PageBytes> read_piece(std::uint64_t index) override {
    ++counts_.read_piece;
    return inner_->read_piece(index);
  }
  BranchPageRead read_piece_with_base(std::uint64_t index) override {
    ++counts_.read_piece;
    return inner_->read_piece_with_base(index);
  }
  BranchPageRead read_manifest_piece_with_base(std::uint64_t index, const Digest& digest) override {
    ++counts_.read_manifest_piece;
    return inner_->read_manifest_piece_with_base(index, digest);
  }
  Result<PageManifest> freeze_manifest() override { return inner_->freeze_manifest(); }
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) override {
    ++counts_.read_manifest_piece;
    return inner_->read_manifest_piece(index, digest);
  }
  Status set_wal_view(std::optional<WalView> view) override {
    return inner_->set_wal_view(std::move(view));
  }
  using BranchAccess::append_commit;
  Result<bool> append_commit(const TransactionId& id, SqliteEngineProfile profile,
                             std::shared_ptr<const Recipe> recipe, PageImages images,
                             std::uint64_t pages) override {
    return inner_->append_commit(id, profile, std::move(recipe), std::move(images), pages);
  }
  Result<bool> prepare_commit(const TransactionId& id, Recipe recipe, PageImages images,
                              std::uint64_t pages) override {
    return inner_->prepare_commit(id, std::move(recipe), std::move(images), pages);
  }
  Result<LocalCommit> promote_prepared(const TransactionId& id) override {
    return inner_->promote_prepared(id);
  }
  Result<bool> abort_prepared(const TransactionId& id) override {
    return inner_->abort_prepared(id);
  }
  Result<bool> auxiliary_exists(const LocalName& name) override {
    return inner_->auxiliary_exists(name);
  }
  Status delete_auxiliary(std::vector<LocalName> names) override {
    return inner_->delete_auxiliary(std::move(names));
  }
  Result<SparseBase> sparse_base() override;
  Result<ResidentBase> resident_base(std::optional<std::uint64_t> held) override;
  Result<std::vector<std::uint64_t>> cache_base_pieces(
      std::map<std::uint64_t, PageBytes> pages) override;
  Result<SparseBranchState> sparse_branch_state() override;
  Status close_held_branch() override { return inner_->close_held_branch(); }

 private:
  std::unique_ptr<BranchAccess> inner_;
  Counts counts_;
};

// What a sparse connection's owner thread holds: the capture VFS of its profile, with the sparse
// remote in its context, and SQLite opened on it.
struct SparseConnectionState {
  struct Counters {
    std::atomic<std::uint64_t> demand_install_jobs{0};
    std::atomic<std::uint64_t> demand_pages_installed{0};
    std::atomic<std::uint64_t> background_install_jobs{0};
    std::atomic<std::uint64_t> background_pages_installed{0};
  };

  std::optional<RegisteredWalVfs> wal;
  std::optional<RegisteredRollbackVfs> rollback;
  std::optional<SqliteConnection> sqlite;
  CountingAccess* counting = nullptr;  // the capture's access, owned by the capture
  std::shared_ptr<DatabaseOwnerBranchAccess> installs;  // the demand install jobs' way in
  std::shared_ptr<Counters> counters;

  SparseRemote* remote() { return wal ? wal->sparse_remote() : rollback->sparse_remote(); }
  CaptureBracket& capture() {
    return wal ? static_cast<CaptureBracket&>(wal->capture()) : rollback->capture();
  }
  Result<SqliteRows> execute(std::string_view sql);
  // The demand install a session runs on the connection owner's maintenance lane.
  void install_demand_batch();
  // The background install a session runs on the connection owner for the prefetch workers.
  Result<PrefetchInstallReport> install_background_batch(PrefetchInstallBatch batch);
  Status close();
};

// One connection of a sparse database of either profile, on a connection-owner thread of its own:
// the capture over the branch (through a counting access), its VFS with the sparse remote attached
// and SQLite opened on it. Statements run as foreground jobs inside the prefetch foreground, as a
// session runs them; the sparse remote's demand installs run as the owner's maintenance jobs.
class SparseConnection {
 public:
  using State = SparseConnectionState;

  struct Options {
    // Absent: a sparse remote without prefetch.
    std::function<PrefetchOptions()> prefetch;
    PrefetchThreadStarter starter;
  };

  static Result<std::unique_ptr<SparseConnection>> open(SparseBranch& branch,
                                                        const PublishedDatabase& published,
                                                        Options options = {});
  // Closes on the owner thread (failing the test on an error) and stops the owner.
  ~SparseConnection();

  // One statement as a foreground job between entering and leaving the prefetch foreground.
  Result<SqliteRows> execute(std::string sql);
  // Runs `job` on the owner thread with the state.
  template <typename Job>
  auto on_owner(Job job) {
    return client_->call(OwnerLane::Foreground, std::move(job));
  }
  Result<std::optional<PrefetchStatus>> prefetch_status();
  // Waits until the owner's queued maintenance jobs and the queued background installs have run.
  void settle();

  CountingAccess::Counts access_counts();
  std::uint64_t demand_install_jobs() const { return counters_->demand_install_jobs.load(); }
  std::uint64_t demand_pages_installed() const { return counters_->demand_pages_installed.load(); }
  std::uint64_t background_install_jobs() const {
    return counters_->background_install_jobs.load();
  }
  std::uint64_t background_pages_installed() const {
    return counters_->background_pages_installed.load();
  }

 private:
  class DemandSubmitter;
  class BackgroundInstaller;
  using Link = std::shared_ptr<std::optional<OwnerClient<State>>>;

  SparseConnection() = default;

  std::shared_ptr<State::Counters> counters_ = std::make_shared<State::Counters>();
  std::optional<OwnerLoop<State>> loop_;
  std::optional<OwnerClient<State>> client_;
};

}  // namespace quillmere::testing
