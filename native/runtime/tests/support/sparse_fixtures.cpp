/*
 * Publishes a database to a bucket, gives a local branch nothing but the record of that revision,
 * and runs SQLite over the branch so that pages it lacks are read from the bucket.
 * `PublishedDatabase` supplies the revision, piece digests and readers, `SparseBranch` the
 * database owner, and `SparseConnection` keeps SQLite, its VFS and the sparse remote together on
 * one owner thread. Prefetched pages return to that thread as install jobs on its maintenance
 * lane, which call the database owner to store them. A connection has to end before its branch,
 * whose destructor closes the database owner.
 */
#include "sparse_fixtures.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "adapters/filesystem_local_storage.hpp"
#include "branch.hpp"
#include "branch_state.hpp"
#include "branch_under_test.hpp"
#include "bucket_fixtures.hpp"
#include "platform_thread.hpp"
#include "rollback_capture.hpp"
#include "wal_capture.hpp"
#include "wal_session.hpp"

namespace quillmere::testing {
namespace {

// Turns a failed setup step into an exception that names the step, because the helpers here return
// plain values and have no other way to report it.
template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}

// `Status` has no value to move out, so it gets an overload of its own, preferred over the
// template as an exact non-template match.
void must(Status status, const char* what) {
  if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().debug_string());
}

// The file's size must be a multiple of `kDatabasePageBytes`, since each slice takes a full page;
// an empty file gives no pages.
std::vector<PageBytes> pages_of(const std::vector<std::uint8_t>& file) {
  std::vector<PageBytes> pages;
  for (std::size_t at = 0; at < file.size(); at += kDatabasePageBytes) {
    pages.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + kDatabasePageBytes));
  }
  return pages;
}

}  // namespace

std::vector<PageBytes> captured_image(SqliteEngineProfile profile,
                                      const std::vector<std::string>& statements) {
  if (profile == SqliteEngineProfile::WalExclusiveV1) {
    WalTestSession session(BranchKind::Real);
    must(session.bootstrap(), "WAL bootstrap");
    {
      // The inner block destroys the connection before the image is read below.
      auto connection = must(WalTestConnection::open(session), "WAL connection");
      for (const std::string& sql : statements) must(connection->execute(sql), sql.c_str());
    }
    return pages_of(session.under_test->image());
  }
  auto branch = BranchUnderTest::create(BranchKind::Real, profile);
  TempDirectory directory;
  const std::string path = directory.file("image.db");
  auto capture = must(RollbackCapture::with_shared_branch(branch->access()), "rollback capture");
  auto vfs = must(RegisteredRollbackVfs::register_vfs(std::move(capture), path), "rollback VFS");
  auto connection = must(
      SqliteConnection::open_with_access(SqliteConfig{path, std::string(vfs.name())}, false, false),
      "rollback connection");
  for (const std::string& sql : statements) {
    must(execute_captured(connection, vfs, sql, SqliteBindings::positional()), sql.c_str());
  }
  // The connection closes before its VFS, because SQLite goes on calling the VFS until the
  // connection is closed. The image is read after both.
  must(connection.close(), "rollback connection close");
  must(vfs.close(), "rollback VFS close");
  return pages_of(branch->image());
}

// ---- Published database ------------------------------------------------------------------------

PublishedDatabase::PublishedDatabase(SqliteEngineProfile profile, std::vector<PageBytes> pages,
                                     std::optional<EncryptionKey> key)
    : profile_(profile),
      key_(key),
      pages_(std::move(pages)),
      bucket_(open_bucket(directory_.path() / "bucket")),
      scripted_(std::make_shared<ScriptedBucketStorage>(bucket_)),
      writer_(bucket_, profile, key),
      costs_(*bucket_),
      revision_(writer_.publish(pages_, true)) {
  // One digest per page, in page order. Equal pages repeat their digest: pages A, B, A give three
  // entries here, and `distinct_pieces` answers 2.
  for (const PageBytes& page : pages_) pieces_.push_back(Digest::of(page));
  // The publication above already ran up costs on the bucket; they are taken and dropped so that a
  // later reading covers what the test itself does.
  costs_.take();
}

RemoteReader PublishedDatabase::reader() const {
  // Readers go through the scripted storage while the writer uses the bucket directly, so what a
  // test scripts affects reads and not the publication.
  return must(RemoteReader::with_platform_reader(scripted_, profile_, key_, 4), "remote reader");
}

std::uint64_t PublishedDatabase::distinct_pieces() const {
  return std::set<Digest>(pieces_.begin(), pieces_.end()).size();
}

// ---- Sparse branch -----------------------------------------------------------------------------

SparseBranch::SparseBranch(SqliteEngineProfile profile, const Digest& revision,
                           const std::vector<Digest>& pieces, std::uint64_t budget_bytes) {
  const std::filesystem::path root = directory_.path() / "local";
  LocalBranchOptions options{.client_id = ClientId::parse("sparse-test").value()};
  options.engine_profile = profile;
  options.local_budget_bytes = budget_bytes;
  // Without a lower bound, a test can choose a budget as small as it needs.
  options.minimum_local_budget_bytes = 0;
  {
    // Opened and closed once so that the store holds an ordinary branch before the base record is
    // added to it.
    auto storage = must(FilesystemLocalStorage::open_with_threshold(root, 1u << 26), "storage");
    auto branch = must(LocalBranch::open(std::move(storage), options), "branch");
    must(branch.close(), "branch close");
  }
  {
    // The base a sync would have left: nothing of it is local yet.
    auto storage = must(FilesystemLocalStorage::open_with_threshold(root, 1u << 26), "storage");
    // Written straight to the storage while no branch is open, so that the database owner started
    // below finds the record when it opens the branch.
    must(storage->commit(
             GroupId::parse("test-base").value(),
             {LocalOperation{LocalOperation::Put{branch_state::name(branch_state::kBaseName),
                                                 branch_state::base_bytes(revision, pieces)}}}),
         "base record");
    // The same root is opened again by the database owner, so this storage must have let go of it
    // first.
    must(storage->close(), "storage close");
  }
  auto started =
      must(start_database_owner(
               DatabaseOwnerOpener{DirectoryStorageOpener{root, 1u << 26}, std::move(options)},
               SqliteConfig{database_path(), std::nullopt}, profile),
           "database owner");
  owner_.emplace(std::move(started.owner));
}

SparseBranch::~SparseBranch() {
  if (owner_) {
    EXPECT_TRUE(owner_->inner->close());
  }
}

std::unique_ptr<DatabaseOwnerBranchAccess> SparseBranch::access() const {
  // Each call makes a new access object, but they all send their jobs to the one database owner.
  return std::make_unique<DatabaseOwnerBranchAccess>(owner_->client.owner_client());
}

std::set<Digest> SparseBranch::resident() {
  return must(call([](LocalBranch& branch) { return branch.resident_piece_digests(); }),
              "resident pieces");
}

SparseBranchState SparseBranch::state() {
  return must(call(database_owner_jobs::sparse_branch_state()), "sparse branch state");
}

// ---- Prefetch options and worker threads -------------------------------------------------------

PrefetchOptions prefetch_options(const PrefetchSetup& setup) {
  // A policy that the setup leaves out is passed on as a null pointer.
  std::unique_ptr<StatementPrefetchPolicy> statement;
  if (setup.statement_policy) {
    statement = std::make_unique<TraceStatementPrefetchPolicy>(
        must(TraceStatementPrefetchPolicy::create(8, 128, 2048), "trace policy"));
  }
  std::unique_ptr<BackgroundFetchPolicy> background;
  if (setup.background_policy) background = std::make_unique<SequentialBackgroundFetchPolicy>();
  auto concurrency = must(FixedConcurrencyPolicy::create(setup.limit), "fixed policy");
  // The memory limit is given in pages and converted to bytes here, while the background target is
  // in bytes already. `limit` serves both the fixed policy and the options, which keeps the two
  // equal.
  return must(PrefetchOptions::create(
                  std::move(statement), std::move(background),
                  std::make_unique<FixedConcurrencyPolicy>(std::move(concurrency)),
                  setup.background_target_bytes, setup.memory_pages * kPrefetchPageBytes,
                  setup.limit, setup.pending_pages),
              "prefetch options");
}

PrefetchThreadStarter RecordingStarter::starter() const {
  // The function captures the state pointer and not the `RecordingStarter`, as do the threads it
  // starts.
  return [state = state_](std::string name, std::function<void()> body) {
    {
      std::lock_guard lock(state->mutex);
      // Refused starts add no name, so once the limit is reached every later start is refused too.
      // With `refuse_from` at 2 the first two threads start and the third throws the
      // `std::system_error` that `std::thread` throws when no thread is available.
      if (state->names.size() >= state->refuse_from) {
        ++state->refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      state->names.push_back(name);
    }
    return start_named_thread(std::move(name), [state, body = std::move(body)] {
      {
        // `gettid` answers for the calling thread, so the id has to be recorded from inside the
        // new thread. The lock ends before `body` runs; otherwise a long-running body would block
        // every reader of the state.
        std::lock_guard lock(state->mutex);
        state->thread_ids.push_back(static_cast<int>(::syscall(SYS_gettid)));
        state->changed.notify_all();
      }
      body();
    });
  };
}

std::vector<std::string> RecordingStarter::names() const {
  std::lock_guard lock(state_->mutex);
  return state_->names;
}

std::vector<int> RecordingStarter::thread_ids(std::size_t count) const {
  std::unique_lock lock(state_->mutex);
  // There is no timeout: asking for more threads than ever start blocks for good. The result may
  // hold more than `count` ids, in the order the threads recorded them, which need not match
  // `names`.
  state_->changed.wait(lock, [&] { return state_->thread_ids.size() >= count; });
  return state_->thread_ids;
}

std::size_t RecordingStarter::refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

bool thread_still_listed(int tid) {
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
  // Linux can list a thread for a moment after it was joined, so the check polls: 200 attempts of
  // 10 ms give it about two seconds before it counts as still there.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!std::filesystem::exists(task)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// ---- Installer on an owner of its own ----------------------------------------------------------

OwnerInstaller::OwnerInstaller(const SparseBranch& branch) : access_(branch.access()) {
  // The thread has no state worth keeping, hence `Unit`; it only gives the install jobs a place to
  // run in turn.
  owner_.emplace(must(
      OwnerLoop<Unit>::spawn_with_client("test-installer", []() -> Result<Unit> { return Unit{}; }),
      "installer owner"));
}

OwnerInstaller::~OwnerInstaller() {
  // Cleared before the shutdown, so that batches still queued do not call into a source the test
  // may be tearing down. They find no generation and complete as stale.
  set_generation({});
  if (owner_) {
    const Status shut = owner_->loop.shutdown();
    EXPECT_TRUE(shut) << shut.error().debug_string();
  }
}

void OwnerInstaller::set_generation(
    std::function<Result<std::optional<PrefetchInstallGeneration>>()> generation) {
  std::lock_guard lock(mutex_);
  generation_ = std::move(generation);
}

void OwnerInstaller::refuse_next(QuillmereRuntimeError error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

Status OwnerInstaller::submit(PrefetchInstallBatch batch, PrefetchInstallCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    // The exchange empties `refusal_`, so one submission is refused and the next goes through. The
    // refused caller learns it from this status; its completion is not called.
    if (refusal_) return fail(*std::exchange(refusal_, std::nullopt));
  }
  auto ticket = owner_->client.submit(
      OwnerLane::Foreground,
      [this, batch = std::move(batch),
       completion = std::move(completion)](Unit&) mutable -> Status {
        // Starts as a success without a generation, so that a missing source leads to a stale
        // report and not to an error.
        Result<std::optional<PrefetchInstallGeneration>> generation =
            std::optional<PrefetchInstallGeneration>();
        {
          // Held across the call, so that clearing the source waits for a read in progress.
          std::lock_guard lock(mutex_);
          if (generation_) generation = generation_();
        }
        // A failed source gives its error, no generation gives a stale report, and otherwise the
        // database owner installs the batch under the current generation.
        Result<PrefetchInstallReport> report = [&]() -> Result<PrefetchInstallReport> {
          if (!generation) return fail(generation.error());
          if (!*generation) {
            return PrefetchInstallReport{.generation = batch.generation(),
                                         .outcome = PrefetchInstallOutcome::Stale};
          }
          return access_->call(database_owner_jobs::install_prefetch_batch(**generation, batch));
        }();
        // Counted before the completion, so a test woken by it finds this batch included. Stale
        // and failed batches count as installs too, but add no pages.
        ++installs_;
        if (report) pages_installed_ += report->installed.size();
        completion(std::move(report));
        // The job succeeds whatever became of the batch, because the completion has already
        // carried the outcome.
        return {};
      });
  if (!ticket) return fail(std::move(ticket).error());
  return {};
}

void OwnerInstaller::drain() {
  (void)owner_->client.call(OwnerLane::Foreground, [](Unit&) -> Status { return {}; });
}

// ---- Counting access ---------------------------------------------------------------------------

Result<SparseBase> CountingAccess::sparse_base() {
  // Calls are counted before they are forwarded, so failed ones are included.
  ++counts_.sparse_base;
  return inner_->sparse_base();
}

Result<ResidentBase> CountingAccess::resident_base(std::optional<std::uint64_t> held) {
  ++counts_.resident_base;
  return inner_->resident_base(held);
}

Result<std::vector<std::uint64_t>> CountingAccess::cache_base_pieces(
    std::map<std::uint64_t, PageBytes> pages) {
  ++counts_.cache_base_pieces;
  // The size must be read before the map is moved on. It counts the pages offered, whatever the
  // inner access then does with them.
  counts_.cached_pages += pages.size();
  return inner_->cache_base_pieces(std::move(pages));
}

Result<SparseBranchState> CountingAccess::sparse_branch_state() {
  ++counts_.sparse_branch_state;
  return inner_->sparse_branch_state();
}

// ---- Sparse connection -------------------------------------------------------------------------

Result<SqliteRows> SparseConnectionState::execute(std::string_view sql) {
  const SqliteBindings none = SqliteBindings::positional();
  // The builder in `open` fills exactly one of `wal` and `rollback`, so the other is set whenever
  // this one is empty.
  if (wal) return execute_captured(*sqlite, *wal, sql, none);
  return execute_captured(*sqlite, *rollback, sql, none);
}

void SparseConnectionState::install_demand_batch() {
  // Counts the job even when there turns out to be no buffer or no batch.
  ++counters->demand_install_jobs;
  SparseRemote* sparse = remote();
  if (sparse == nullptr || sparse->demand_buffer() == nullptr) return;
  auto batch = sparse->demand_buffer()->take_batch();
  // The steps are gathered in one lambda so that every failure among them reaches the single check
  // after it.
  Status applied = [&]() -> Status {
    if (!batch) return fail(batch.error());
    if (!*batch) return {};
    auto generation = capture().prefetch_install_generation();
    if (!generation) return fail(generation.error());
    // Stays stale when the capture has no generation: nothing is installed then, but the capture
    // is still given a report for the batch it was waiting on.
    PrefetchInstallReport report{.generation = (*batch)->generation(),
                                 .outcome = PrefetchInstallOutcome::Stale};
    if (*generation) {
      auto installed = installs->call(
          database_owner_jobs::install_prefetch_demand_batch(**generation, std::move(**batch)));
      if (!installed) return fail(installed.error());
      report = std::move(*installed);
      counters->demand_pages_installed += report.installed.size();
    }
    return capture().apply_prefetch_demand_install(std::move(report));
  }();
  // The job has no caller to return an error to, so the failure is handed to the sparse remote.
  if (!applied) (void)fail_sparse_demand_install(sparse);
}

Result<PrefetchInstallReport> SparseConnectionState::install_background_batch(
    PrefetchInstallBatch batch) {
  ++counters->background_install_jobs;
  auto generation = capture().prefetch_install_generation();
  if (!generation) return fail(generation.error());
  // Without a generation the batch is answered as stale and the database owner is not asked.
  // Unlike a demand install, the report is returned for the completion and not applied to the
  // capture.
  if (!*generation) {
    return PrefetchInstallReport{.generation = batch.generation(),
                                 .outcome = PrefetchInstallOutcome::Stale};
  }
  auto report =
      installs->call(database_owner_jobs::install_prefetch_batch(**generation, std::move(batch)));
  if (report) counters->background_pages_installed += report->installed.size();
  return report;
}

Status SparseConnectionState::close() {
  Status ended;
  CaptureBracket& bracket = capture();
  // An open bracket ends first, then SQLite closes, then its VFS. Each step runs even when an
  // earlier one failed, and the earliest failure is returned. `sqlite` is empty when `open` failed
  // before the database was opened.
  if (bracket.active()) ended = bracket.end(false);
  Status closed = sqlite ? sqlite->close() : Status{};
  Status unregistered = wal ? wal->close() : rollback->close();
  if (!ended) return ended;
  if (!closed) return closed;
  return unregistered;
}

// Queues the demand install on the connection owner's own maintenance lane.
class SparseConnection::DemandSubmitter final : public PrefetchDemandInstallSubmitter {
 public:
  explicit DemandSubmitter(Link link) : link_(std::move(link)) {}
  Status submit() override {
    // This only queues the work; the pages are installed when the owner thread reaches the job.
    // The link must hold a client by then, which `open` sees to before it builds the submitter.
    return (**link_).submit_internal_maintenance(
        [](State& state) { state.install_demand_batch(); });
  }

 private:
  Link link_;
};

// Queues each background batch on the connection owner, which installs it and completes it.
class SparseConnection::BackgroundInstaller final : public PrefetchInstallSubmitter {
 public:
  explicit BackgroundInstaller(Link link) : link_(std::move(link)) {}
  Status submit(PrefetchInstallBatch batch, PrefetchInstallCompletion completion) override {
    auto ticket = (**link_).submit(OwnerLane::Maintenance,
                                   [batch = std::move(batch), completion = std::move(completion)](
                                       State& state) mutable -> Status {
                                     // A failed install travels through the completion, on the
                                     // owner thread, while the job itself succeeds.
                                     completion(state.install_background_batch(std::move(batch)));
                                     return {};
                                   });
    // The completion went into the refused job and is not called from here, so the submitter has
    // to act on this status.
    if (!ticket) return fail(std::move(ticket).error());
    return {};
  }

 private:
  Link link_;
};

Result<std::unique_ptr<SparseConnection>> SparseConnection::open(SparseBranch& branch,
                                                                 const PublishedDatabase& published,
                                                                 Options options) {
  std::unique_ptr<SparseConnection> connection(new SparseConnection());
  // Empty until the owner has been spawned, since the client does not exist earlier. Both
  // submitters share it and look the client up at each submission.
  auto link = std::make_shared<std::optional<OwnerClient<State>>>();
  const SqliteEngineProfile profile = published.profile();
  const std::string path = branch.database_path();
  // A second access beside the counted one given to the capture, so that installs and the state
  // read for the prefetch setup do not show up in `access_counts`.
  std::shared_ptr<DatabaseOwnerBranchAccess> installs = branch.access();
  auto builder =
      [profile, path, installs, counters = connection->counters_,
       access = std::make_unique<CountingAccess>(branch.access())]() mutable -> Result<State> {
    State state;
    // Taken before `access` is moved into the capture. The pointer does not own the object and is
    // good for as long as the VFS in this state keeps the capture.
    state.counting = access.get();
    state.installs = installs;
    state.counters = counters;
    if (profile == SqliteEngineProfile::WalExclusiveV1) {
      auto capture =
          WalCapture::with_shared_branch(std::move(access), true, std::make_shared<WalDatabase>());
      if (!capture) return fail(capture.error());
      auto vfs = RegisteredWalVfs::register_shared(std::move(*capture), path,
                                                   std::make_shared<WalIndexCoordinator>());
      if (!vfs) return fail(vfs.error());
      state.wal.emplace(std::move(*vfs));
    } else {
      auto capture = RollbackCapture::with_shared_branch(std::move(access));
      if (!capture) return fail(capture.error());
      auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), path);
      if (!vfs) return fail(vfs.error());
      state.rollback.emplace(std::move(*vfs));
    }
    return state;
  };
  auto spawned = OwnerLoop<State>::spawn_with_client(std::string(kConnectionOwnerThreadName),
                                                     std::move(builder));
  if (!spawned) return fail(std::move(spawned).error());
  *link = spawned->client;
  connection->client_.emplace(spawned->client);
  connection->loop_.emplace(std::move(spawned->loop));

  static std::atomic<std::uint64_t> identities{0};
  // Shared by the whole process and raised atomically, so connections opened at the same time
  // still get different identities, starting from 1.
  const std::uint64_t identity = ++identities;
  // The job may capture locals by reference because `call` waits for its result. If it fails, the
  // returned error destroys the connection, whose destructor shuts the owner down.
  QM_TRY_STATUS(connection->client_->call(OwnerLane::Foreground, [&](State& state) -> Status {
    RemoteReader reader = published.reader();
    std::optional<SparseRemote> remote;
    if (options.prefetch) {
      auto branch_state = state.installs->sparse_branch_state();
      if (!branch_state) return fail(branch_state.error());
      auto built = SparseRemote::with_prefetch_state(
          std::move(reader), std::move(*branch_state), options.prefetch(), identity,
          std::make_shared<BackgroundInstaller>(link), std::make_shared<DemandSubmitter>(link),
          false, std::move(options.starter));
      if (!built) return fail(built.error());
      remote.emplace(std::move(*built));
    } else {
      remote.emplace(std::move(reader));
    }
    // The remote is attached before SQLite opens the database, so that it is in place for the
    // first page SQLite asks for.
    if (state.wal) {
      state.wal->attach_sparse_remote(std::move(*remote));
    } else {
      state.rollback->attach_sparse_remote(std::move(*remote));
    }
    const char* vfs_name = state.wal ? state.wal->name() : state.rollback->name();
    auto sqlite = SqliteConnection::open_with_access(SqliteConfig{path, std::string(vfs_name)},
                                                     state.wal.has_value(), false);
    if (!sqlite) return fail(sqlite.error());
    state.sqlite.emplace(std::move(*sqlite));
    return {};
  }));
  // Lets the installs that opening queued run before the test sees the connection.
  connection->settle();
  return connection;
}

SparseConnection::~SparseConnection() {
  // There is no loop when the spawn failed and `open` gave up on the connection.
  if (!loop_) return;
  EXPECT_TRUE(loop_->shutdown([](State& state) { return state.close(); }));
}

Result<SqliteRows> SparseConnection::execute(std::string sql) {
  auto rows = client_->call(OwnerLane::Foreground,
                            [sql = std::move(sql)](State& state) -> Result<SqliteRows> {
                              // When entering fails, the statement is not run.
                              QM_TRY_STATUS(enter_prefetch_foreground(state.remote()));
                              Result<SqliteRows> result = state.execute(sql);
                              // Leaving is done after a failed statement as well, to match the
                              // enter above. The statement's own error takes precedence; an error
                              // from leaving is returned only when the statement succeeded.
                              Status left = leave_prefetch_foreground(state.remote());
                              if (result && !left) return fail(left.error());
                              return result;
                            });
  // Runs the installs the statement queued, whether it succeeded or not, so that the counters a
  // test reads next include them.
  settle();
  return rows;
}

Result<std::optional<PrefetchStatus>> SparseConnection::prefetch_status() {
  return client_->call(OwnerLane::Foreground,
                       [](State& state) -> Result<std::optional<PrefetchStatus>> {
                         SparseRemote* remote = state.remote();
                         // A connection opened without prefetch options has a remote but no
                         // prefetch, and answers with an empty status.
                         if (remote == nullptr || remote->prefetch() == nullptr) {
                           return std::optional<PrefetchStatus>();
                         }
                         auto status = remote->prefetch()->status();
                         if (!status) return fail(status.error());
                         return std::optional<PrefetchStatus>(*status);
                       });
}

void SparseConnection::settle() {
  (void)client_->call(OwnerLane::Maintenance, [](State&) -> Status { return {}; });
}

CountingAccess::Counts SparseConnection::access_counts() {
  // Read on the owner thread, where the statements run, so the reading cannot fall into the middle
  // of one. A refused call answers with zero counts.
  auto counts = client_->call(
      OwnerLane::Foreground,
      [](State& state) -> Result<CountingAccess::Counts> { return state.counting->counts(); });
  return counts ? *counts : CountingAccess::Counts{};
}

}  // namespace quillmere::testing
