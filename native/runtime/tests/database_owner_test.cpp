// The database owner's start (its refusals, the absolute path, the storage it opens, the profile
// it demands, and that a failed start leaves no thread and no lock behind), and branch access
// through the owner: replies as the branch gives them, refusals after the owner stopped, captures
// of real SQLite transactions on connection threads.
#include "database_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "branch_fixtures.hpp"
#include "database_owner_jobs.hpp"
#include "local_branch_access.hpp"
#include "owner_fixtures.hpp"
#include "platform_thread.hpp"
#include "rebase_fixtures.hpp"
#include "sqlite_test_db.hpp"
#include "wal_session.hpp"

namespace quillmere::database_owner_test {
namespace {

namespace jobs = database_owner_jobs;
using testing::branch_options;
using testing::expect_error;
using testing::Gate;
using testing::images;
using testing::page;
using testing::page_digest;
using testing::recipe;
using testing::TempDirectory;
using testing::tx;

// The text a stopped owner answers with. It differs from "local branch is closed", which comes
// from the branch itself while its owner still runs, so a test that matches the text also tells
// which of the two refused.
constexpr const char* kOwnerClosed = "local owner is closed";

// The threads of this process that carry an owner thread's name.
std::size_t owner_threads() {
  // The name is compared in the form os_thread_name gives, because the other side of the
  // comparison is the kernel's own copy, and Linux keeps no more than 15 bytes of a thread name.
  const std::string owner_name(os_thread_name(kDatabaseOwnerThreadName));
  std::size_t count = 0;
  // The listing covers the whole process, so an owner still alive anywhere in it is counted, not
  // just one from the calling test.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may exit between being listed and being opened here. The read then fails, the name
    // stays empty and the thread is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == owner_name) ++count;
  }
  return count;
}

// The system lists a joined thread until it has finished exiting, a moment after the join; a
// thread that never goes leaves the test to its time limit.
void expect_owner_threads(std::size_t expected) {
  while (owner_threads() != expected) std::this_thread::yield();
}

std::string working_directory() { return std::filesystem::current_path().string(); }

LocalBranchOptions options(SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1) {
  return branch_options(profile);
}

// The profile here goes into the branch options alone. The session's profile is a separate
// argument of start_database_owner, which lets a test set the two against each other.
DatabaseOwnerOpener directory_opener(
    const std::filesystem::path& root,
    SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1) {
  return DatabaseOwnerOpener{DirectoryStorageOpener{root, 1u << 26}, options(profile)};
}

// Gives one profile to both the branch options and the session, so the two cannot disagree here. A
// refusal over the profile through this helper must therefore come from what is already stored
// under the root.
Result<StartedDatabaseOwner> start(
    const std::filesystem::path& root,
    SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1) {
  return start_database_owner(directory_opener(root, profile),
                              SqliteConfig{(root / "engine").string(), std::nullopt}, profile);
}

// Builds a new access on the owner's client at each call. Accesses made from one started owner
// reach the same branch, so a commit through one is visible through the next.
DatabaseOwnerBranchAccess access_of(const StartedDatabaseOwner& started) {
  return DatabaseOwnerBranchAccess(started.owner.client.owner_client());
}

// ---- Start --------------------------------------------------------------------------------------

TEST(DatabaseOwnerStart, RefusesWhatIsNotAFileOnItsOwnVfsBeforeStartingAnything) {
  struct Case {
    std::string path;
    std::optional<std::string> vfs;
    std::string message;
  };
  // The explicit length keeps the NUL inside the string: six letters, the NUL and the "x" make 8
  // bytes. Built from the literal alone, the string would end at "engine" and the case would test
  // a valid name.
  const std::string nul_name("engine\0x", 8);
  // Rows with two faults fix the order of the checks. A NUL in the name is reported before a NUL
  // in the VFS name, and a named VFS is reported before an in-memory or empty database name.
  const std::vector<Case> cases = {
      {nul_name, std::nullopt, "SQLite database name must not contain an embedded NUL byte"},
      {nul_name, std::string("unix\0x", 6),
       "SQLite database name must not contain an embedded NUL byte"},
      {"engine", std::string("unix\0x", 6),
       "SQLite VFS name must not contain an embedded NUL byte"},
      {"engine", "unix", "captured session owns its SQLite VFS"},
      // The VFS is refused first.
      {":memory:", "unix", "captured session owns its SQLite VFS"},
      {":memory:", std::nullopt, "captured session requires a filesystem database name"},
      {"", std::nullopt, "captured session requires a filesystem database name"},
  };
  // Each case gets its own directory and storage state, so traces of one refused start cannot be
  // mistaken for those of another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDirectory directory;
    // The root is named but not created. If the directory opener ran, the path would exist
    // afterwards, which is what the check after the refusal looks for.
    const std::filesystem::path root = directory.path() / "root";
    auto state = std::make_shared<testing::MemoryStorageState>();

    auto on_directory = start_database_owner(directory_opener(root), SqliteConfig{c.path, c.vfs},
                                             SqliteEngineProfile::WalExclusiveV1);
    expect_error(on_directory, ErrorKind::ContractViolation, c.message);
    EXPECT_FALSE(std::filesystem::exists(root));

    // The same input again with a storage object handed over by the caller. Here the start owns
    // the storage from the call on, so a refusal must also destroy it.
    auto on_host = start_database_owner(
        DatabaseOwnerOpener{HostStorageOpener{std::make_unique<testing::MemoryLocalStorage>(state)},
                            options()},
        SqliteConfig{c.path, c.vfs}, SqliteEngineProfile::WalExclusiveV1);
    expect_error(on_host, ErrorKind::ContractViolation, c.message);
    // The host's storage was released unused.
    EXPECT_EQ(state.use_count(), 1);
    // No values means that not even the branch's initial records were written before the refusal.
    EXPECT_TRUE(state->values.empty());
  }
  // Counted once after all cases: seven inputs, each tried with two kinds of storage, make
  // fourteen refused starts, and a thread left by any of them would keep the count above zero.
  expect_owner_threads(0);
}

// The in-memory test is an exact match on ":memory:" and the empty name. Other case, a prefix, a
// trailing slash or a URI-like form makes the name an ordinary relative path.
TEST(DatabaseOwnerStart, NamesThatOnlyLookInMemoryAreFilesUnderTheWorkingDirectory) {
  for (const std::string name : {":MEMORY:", "x:memory:", ":memory:/", "file::memory:"}) {
    SCOPED_TRACE(name);
    TempDirectory directory;
    auto started =
        start_database_owner(directory_opener(directory.path()), SqliteConfig{name, std::nullopt},
                             SqliteEngineProfile::WalExclusiveV1);
    ASSERT_TRUE(started.has_value()) << started.error().debug_string();
    // The name resolves against the working directory and not against the storage root. For
    // example, "file::memory:" becomes the working directory, a slash and "file::memory:", with
    // the colons untouched.
    EXPECT_EQ(started->sqlite, (SqliteConfig{working_directory() + "/" + name, std::nullopt}));
    EXPECT_EQ(started->engine_profile, SqliteEngineProfile::WalExclusiveV1);
  }
}

TEST(DatabaseOwnerPath, IsMadeAbsoluteWithoutTouchingTheFileSystem) {
  TempDirectory directory;
  const std::string base = directory.path().string();
  // The link's target does not exist, so code that followed links would either fail or return a
  // path under /nonexistent. The last case expects the link's own name to survive.
  std::filesystem::create_directory_symlink("/nonexistent", directory.path() / "link");
  const std::string cwd = working_directory();
  struct Case {
    std::string name;
    std::string absolute;
  };
  // Empty and "." segments are dropped, while ".." is kept, because a/../b need not be b when a is
  // a symbolic link. A trailing slash stays, so "dir/" ends in "/dir/", but "dir/." loses both the
  // dot and its slash and ends in "/dir".
  const std::vector<Case> cases = {
      {"engine", cwd + "/engine"},
      {"./a/./b", cwd + "/a/b"},
      {"a//b///c", cwd + "/a/b/c"},
      {"a/../b", cwd + "/a/../b"},
      {"../up", cwd + "/../up"},
      {"dir/", cwd + "/dir/"},
      {"dir/.", cwd + "/dir"},
      {".", cwd},
      {"/abs//x/./y/", "/abs/x/y/"},
      {"//twice", "/twice"},
      {"/", "/"},
      {base + "/link/engine", base + "/link/engine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner::absolute_database_path(c.name), c.absolute) << c.name;
  }
}

// Puts the process back in the directory it was in, even when a test ends early.
class WorkingDirectoryGuard {
 public:
  // Holds the directory by descriptor and not by path, so the way back depends on no name lookup.
  // The guard must be built before the test changes directory, since it remembers whatever is
  // current at that moment.
  WorkingDirectoryGuard() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~WorkingDirectoryGuard() {
    // A non-fatal check, since GoogleTest's fatal assertions return from the function and cannot
    // be used in a destructor. If the open had failed, fchdir would be given -1 and the failure
    // would show here.
    EXPECT_EQ(::fchdir(fd_), 0);
    ::close(fd_);
  }

 private:
  int fd_;
};

TEST(DatabaseOwnerPath, AnUnreadableOrNonTextWorkingDirectoryFailsRelativeNamesOnly) {
  TempDirectory directory;
  {
    // Each half has its own block, so the process is back in its first directory before the next
    // half starts. The guard also goes before the outer TempDirectory, which is thus not removed
    // while the process stands inside it.
    WorkingDirectoryGuard guard;
    const std::filesystem::path gone = directory.path() / "gone";
    ASSERT_TRUE(std::filesystem::create_directory(gone));
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    // Linux allows an empty directory to be removed while it is a process's working directory.
    // Asking for the current path then fails with ENOENT, which is the system text expected in the
    // error below.
    ASSERT_TRUE(std::filesystem::remove(gone));
    expect_error(owner::absolute_database_path("engine"), ErrorKind::StorageUnavailable,
                 "resolve local database path: No such file or directory");
    // The storage root is absolute here, so the relative database name alone brings the failure.
    // The start passes the resolver's error on with its kind and text unchanged.
    auto started = start_database_owner(directory_opener(directory.path() / "root"),
                                        SqliteConfig{"engine", std::nullopt},
                                        SqliteEngineProfile::WalExclusiveV1);
    expect_error(started, ErrorKind::StorageUnavailable,
                 "resolve local database path: No such file or directory");
    // An absolute name needs no working directory and still resolves, although the current one is
    // gone.
    EXPECT_EQ(owner::absolute_database_path("/abs/engine"), "/abs/engine");
  }
  {
    WorkingDirectoryGuard guard;
    // The bytes 0xff and 0xfe never occur in valid UTF-8, yet Linux accepts them in a file name.
    // The working directory can be read this time but cannot be given as text.
    const std::filesystem::path binary = directory.path() / "\xff\xfe";
    ASSERT_TRUE(std::filesystem::create_directory(binary));
    ASSERT_EQ(::chdir(binary.c_str()), 0);
    expect_error(owner::absolute_database_path("engine"), ErrorKind::StorageUnavailable,
                 "resolve local database path: the working directory is not UTF-8");
    EXPECT_EQ(owner::absolute_database_path("/abs/engine"), "/abs/engine");
  }
  expect_owner_threads(0);
}

TEST(DatabaseOwnerStart, OpensTheDirectoryStoreAndItsBranchOnTheOwnerThread) {
  TempDirectory directory;
  // Neither of the two levels exists yet, so a successful start shows that the store creates the
  // missing parents as well.
  const std::filesystem::path root = directory.path() / "nested" / "root";
  {
    // The block ends the life of the first owner and of the access made from it before the threads
    // are counted and the same root is opened again.
    auto started = start(root);
    ASSERT_TRUE(started.has_value()) << started.error().debug_string();
    EXPECT_EQ(started->sqlite, (SqliteConfig{(root / "engine").string(), std::nullopt}));
    expect_owner_threads(1);
    auto access = access_of(*started);
    ASSERT_EQ(access.append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                   images({{0, 7}}), 1),
              true);
    // The branch lives only on the owner thread.
    auto thread = started->owner.client.call([](LocalBranch&) -> Result<std::string> {
      // Sixteen bytes is Linux's limit for a thread name with its closing NUL, and
      // pthread_getname_np refuses a smaller buffer.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string(name);
    });
    EXPECT_EQ(thread, std::string(os_thread_name(kDatabaseOwnerThreadName)));
    EXPECT_TRUE(std::filesystem::exists(root / FilesystemLocalStorage::kContainerFileName));
    // Closed explicitly, and not left to the destructor, so that the result of the close can be
    // checked.
    ASSERT_TRUE(started->owner.inner->close());
  }
  expect_owner_threads(0);

  // Nothing of the first owner is left in memory, so the pending commit and page 0 with seed 7 can
  // only come from the files under the root.
  auto again = start(root);
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  auto status = again->owner.client.call(jobs::status());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->pending_commits, 1u);
  EXPECT_EQ(access_of(*again).read_piece(0), page(7));
}

TEST(DatabaseOwnerStart, UsesTheHostStorageAsGivenAndClosesItWithTheBranch) {
  // The test keeps its own share of the state, because the storage object itself moves into the
  // owner and cannot be asked afterwards what was written or how often it was closed.
  auto state = std::make_shared<testing::MemoryStorageState>();
  TempDirectory directory;
  auto started = start_database_owner(
      DatabaseOwnerOpener{HostStorageOpener{std::make_unique<testing::MemoryLocalStorage>(state)},
                          options(SqliteEngineProfile::RollbackV1)},
      SqliteConfig{directory.file("engine"), std::nullopt}, SqliteEngineProfile::RollbackV1);
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  EXPECT_EQ(started->engine_profile, SqliteEngineProfile::RollbackV1);
  EXPECT_EQ(access_of(*started).engine_profile(), SqliteEngineProfile::RollbackV1);
  // Starting on empty storage writes exactly one group, the one that creates the branch.
  EXPECT_EQ(state->group_ids(), std::vector<std::string>{"branch-init-v1"});
  // The database path lies in this directory, but the storage does not. A lock file here would
  // mean that the directory store had been opened as well.
  EXPECT_FALSE(std::filesystem::exists(directory.path() / FilesystemLocalStorage::kLockFileName));

  ASSERT_TRUE(started->owner.inner->close());
  EXPECT_EQ(state->closes, 1u);
  expect_owner_threads(0);
}

TEST(DatabaseOwnerStart, ABranchOfAnotherProfileIsRefusedAndLeavesNeitherThreadNorLock) {
  TempDirectory directory;
  const std::filesystem::path root = directory.path();

  // Branch options asking for one profile while the session asks for the other.
  auto mismatched = start_database_owner(directory_opener(root, SqliteEngineProfile::RollbackV1),
                                         SqliteConfig{"engine", std::nullopt},
                                         SqliteEngineProfile::WalExclusiveV1);
  // This refusal comes after the branch was created: the next start on the same root finds a
  // stored rollback-v1 identity, and no other start has run there.
  expect_error(mismatched, ErrorKind::ContractViolation,
               "captured session requires the wal-exclusive-v1 engine profile");
  expect_owner_threads(0);

  // The stored branch is of the rollback profile: a session of the other is refused by the
  // branch's own identity check, unchanged.
  auto wrong = start(root, SqliteEngineProfile::WalExclusiveV1);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::IdentityRefused);
  EXPECT_EQ(wrong.error().message(),
            "durable identity mismatch for engine_profile: expected wal-exclusive-v1, found "
            "rollback-v1");
  expect_owner_threads(0);

  // Nothing holds the store: the right profile opens it.
  auto right = start(root, SqliteEngineProfile::RollbackV1);
  // The directory store admits one opener at a time, so this success shows that both refused
  // starts gave up their lock.
  ASSERT_TRUE(right.has_value()) << right.error().debug_string();
}

TEST(DatabaseOwnerStart, ASecondSessionOnTheSameRootFailsAndLeavesNoThreadBehind) {
  TempDirectory directory;
  auto opened = start(directory.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
  // Moved into an optional so that the test can drop the owner midway. The move matters: a copy
  // left in the opened result would be a second handle, and the reset below would then not be the
  // last one.
  std::optional<StartedDatabaseOwner> first(std::move(*opened));
  expect_owner_threads(1);

  auto second = start(directory.path());
  expect_error(second, ErrorKind::StorageUnavailable,
               "local directory is already open by another database or snapshot");
  // The count is one again, so the thread of the refused second start is gone while the first
  // owner's still runs.
  expect_owner_threads(1);
  // The first goes on serving.
  EXPECT_EQ(first->owner.client.call(jobs::outbox_length()), 0u);

  // Dropping the last handle closes the branch and joins the thread; the root opens again.
  first.reset();
  expect_owner_threads(0);
  // The started owner is a temporary here and is closed again at the end of this statement.
  EXPECT_TRUE(start(directory.path()).has_value());
}

// ---- Branch access through the owner ------------------------------------------------------------

class DatabaseOwnerAccessTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference the
  // started owner without checking it.
  void SetUp() override {
    auto opened = start(directory.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    started.emplace(std::move(*opened));
  }

  DatabaseOwnerBranchAccess access() const { return access_of(*started); }

  // Declared before the owner and so destroyed after it: the branch closes its files before the
  // directory is removed.
  TempDirectory directory;
  std::optional<StartedDatabaseOwner> started;
};

TEST_F(DatabaseOwnerAccessTest, RepliesAreTheBranchsOwnWithKindAndDetail) {
  auto access = this->access();
  ASSERT_EQ(access.append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                 images({{0, 1}, {1, 2}}), 2),
            true);
  // The same transaction with the same recipe and pages is answered false, as already committed,
  // and not as an error.
  EXPECT_EQ(access.append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                 images({{0, 1}, {1, 2}}), 2),
            false);
  EXPECT_EQ(access.page_count(), 2u);
  EXPECT_EQ(*access.freeze_manifest().value(),
            (std::vector<Digest>{page_digest(1), page_digest(2)}));

  // Index 5 lies beyond the two pages, yet this read asks for a remote piece where read_piece
  // below reports a missing index. It is given a digest to look for, and the index only travels
  // along into the error.
  auto missing = access.read_manifest_piece(5, page_digest(9));
  expect_error(missing, ErrorKind::RemoteReadRequired,
               fmt::format("remote piece required at index 5: {}", page_digest(9).text()));
  // The structured detail must cross from the owner's thread too, so that a caller can take the
  // index and digest from it without parsing the message.
  EXPECT_EQ(missing.error().detail(),
            ErrorDetail(RemoteReadDetail{5, std::string(page_digest(9).text())}));
  expect_error(access.read_piece(2), ErrorKind::Missing, "piece index 2");

  // Read jobs and jobs that change the branch travel alike.
  EXPECT_EQ(access.read(jobs::has_pending_transaction(tx("a"))), true);
  // Index 0 is a page of this branch, but the check is made against the pinned revision and not
  // against the locally committed pages.
  expect_error(access.call(jobs::cache_base_pieces({{0, page(1)}})), ErrorKind::ContractViolation,
               "base piece index is outside the pinned revision");
}

// The access adds no check of its own: a branch closed while its owner still runs answers through
// its operations, and only setting the WAL view still works.
TEST_F(DatabaseOwnerAccessTest, ABranchClosedUnderARunningOwnerAnswersForItself) {
  auto access = this->access();
  // Closes the branch from inside a job and leaves the owner running. The errors that follow name
  // the branch and not the owner, which shows that the calls still reached it.
  ASSERT_TRUE(access.call([](LocalBranch& branch) { return branch.close(); }));
  expect_error(access.page_count(), ErrorKind::StorageUnavailable, "local branch is closed");
  expect_error(access.read(jobs::outbox_length()), ErrorKind::StorageUnavailable,
               "local branch is closed");
  EXPECT_TRUE(access.set_wal_view(WalView{page_digest(1)}).has_value());
  EXPECT_TRUE(access.set_wal_view(std::nullopt).has_value());
  // The owner's final close finds the branch closed and succeeds.
  EXPECT_TRUE(started->owner.inner->close().has_value());
}

TEST_F(DatabaseOwnerAccessTest, AJobOnTheOwnerThreadCannotReachItsOwnOwner) {
  auto access = this->access();
  bool inner_ran = false;
  // The nested refusal is returned as the outer job's value and not as its error, so the test can
  // tell it apart from a failure of the outer call itself.
  auto outer = started->owner.client.call([&](LocalBranch&) -> Result<QuillmereRuntimeError> {
    auto nested = access.call([&](LocalBranch&) -> Status {
      inner_ran = true;
      return {};
    });
    // A nested call would wait for the very thread it runs on and could not finish, which is why
    // it has to be refused at once and not queued.
    if (nested) return fail(ErrorKind::InternalFailure, "nested call ran");
    return nested.error();
  });
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(outer->message(), "recursive local-owner entry is refused");
  EXPECT_FALSE(inner_ran);
  // The refused entry leaves the owner usable: the next call from outside is answered as usual.
  EXPECT_EQ(access.page_count(), 0u);
}

TEST_F(DatabaseOwnerAccessTest, CallsQueuedBeforeTheCloseSeeAnOpenBranchAndLaterOnesAreRefused) {
  auto access = this->access();
  ASSERT_TRUE(access.append_commit(tx("a"), SqliteEngineProfile::WalExclusiveV1, recipe("a"),
                                   images({{0, 1}}), 1));
  // The test needs submit, which returns a reply to wait for later. The call form waits for the
  // answer and would block this thread behind the held job.
  const OwnerClient<LocalBranch>& client = started->owner.client.owner_client();

  // Hold the owner, queue a read behind the hold, then close from another thread.
  Gate release;
  auto held = std::make_shared<Gate>();
  // The job first reports that it is running and then waits, which keeps the owner's one thread
  // busy. Whatever is submitted meanwhile has to stay in the queue until the release is opened.
  auto blocker = client.submit(OwnerLane::Foreground, [&, held](LocalBranch&) -> Status {
    held->open();
    release.wait();
    return {};
  });
  ASSERT_TRUE(blocker.has_value());
  // Without this wait the job might still be queued itself, and the test would not know that the
  // owner is held.
  held->wait();
  auto queued = client.submit(OwnerLane::Foreground, jobs::outbox_length());
  ASSERT_TRUE(queued.has_value());
  std::optional<Status> closed;
  // The close runs on another thread because it waits for the owner to finish, and the owner waits
  // for the release that this thread opens further down. Closing from here would deadlock.
  std::thread closer([&] { closed = started->owner.inner->close(); });
  // Wait until the close has stopped the queue, the queued read still waiting to run. The probes
  // go on the maintenance lane, which the shutdown discards unrun.
  for (;;) {
    auto probe = client.submit(OwnerLane::Maintenance, [](LocalBranch&) -> Status { return {}; });
    if (!probe) break;
    std::this_thread::yield();
  }
  // The owner thread is still alive inside the held job at this point, so the refusal comes from
  // the stopped queue and not from a finished thread.
  expect_error(access.page_count(), ErrorKind::StorageUnavailable, kOwnerClosed);
  // Opened only after the probe was refused. Any earlier, the queued read could run before the
  // close had begun, and the test would prove nothing about their order.
  release.open();
  EXPECT_TRUE(std::move(*blocker).wait().has_value());
  // The read was accepted before the close, so it runs on a branch that is still open and counts
  // the one commit made above.
  EXPECT_EQ(std::move(*queued).wait(), 1u);
  closer.join();
  // Read only after the join, since the closing thread writes it. The first check shows that the
  // close returned, the second that it returned success.
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->has_value());

  // After the close: every form of access, the capture's close of its WAL view included.
  expect_error(access.page_count(), ErrorKind::StorageUnavailable, kOwnerClosed);
  expect_error(access.set_wal_view(std::nullopt), ErrorKind::StorageUnavailable, kOwnerClosed);
  expect_error(access.read(jobs::status()), ErrorKind::StorageUnavailable, kOwnerClosed);
  expect_error(started->owner.client.call(jobs::outbox_length()), ErrorKind::StorageUnavailable,
               kOwnerClosed);
  // Unlike the other calls, this one succeeds after the owner has stopped, and so does closing the
  // owner a second time.
  EXPECT_TRUE(access.close_held_branch().has_value());
  EXPECT_TRUE(started->owner.inner->close().has_value());
  expect_owner_threads(0);
}

// The rebase jobs travel to the owner's branch and back: a conflict is prepared, staged and
// replayed through the owner's client alone.
TEST(DatabaseOwnerRebase, AConflictIsStagedAndReplayedThroughTheOwner) {
  auto state = std::make_shared<testing::MemoryStorageState>();
  TempDirectory directory;
  auto started = start_database_owner(
      DatabaseOwnerOpener{HostStorageOpener{std::make_unique<testing::MemoryLocalStorage>(state)},
                          options()},
      SqliteConfig{directory.file("engine"), std::nullopt}, SqliteEngineProfile::WalExclusiveV1);
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  const auto& client = started->owner.client;
  const testing::RemoteBase remote = testing::remote_base("remote-1", {50, 51});
  EXPECT_EQ(client.call(jobs::is_pristine()), true);
  // Both commits write the same image to page 0 under different transaction ids, so the two differ
  // only in their transaction and recipe.
  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(access_of(*started).append_commit(tx(id), SqliteEngineProfile::WalExclusiveV1,
                                                recipe(id), images({{0, 1}}), 1),
              true);
  }

  // The piece source is empty, so the preparation has to succeed with what the branch holds
  // itself.
  auto prepared = client.call(jobs::prepare_sync_with_piece_source(
      std::nullopt,
      std::make_shared<testing::MapPieceSource>(std::map<Digest, std::vector<std::uint8_t>>{})));
  // Two layers: whether the call succeeded, and whether there was anything to prepare. Two commits
  // are pending, so both must hold.
  ASSERT_TRUE(prepared.has_value() && prepared->has_value());
  const Digest frozen = (*prepared)->identifier();
  // The remote base is said to contain the recipe of "b" already. That leaves "a" as the
  // transaction to replay on top of it.
  auto conflict = client.call([&](LocalBranch& branch) -> Result<RebaseState> {
    return testing::conflict_on(branch, remote, {testing::published(recipe("b"))});
  });
  ASSERT_TRUE(conflict.has_value());
  // The pieces are worked through in order: claimed, staged from position 0 with the matching
  // pages, then finished. The rebase is begun only after that.
  EXPECT_EQ(client.call(jobs::claim_rebase_piece_batch(conflict->identifier, remote.pieces)),
            remote.pieces);
  EXPECT_EQ(client.call(jobs::stage_rebase_piece_batch(conflict->identifier, 0, remote.pages)),
            true);
  EXPECT_EQ(client.call(jobs::finish_rebase_stage(*conflict)), true);
  EXPECT_EQ(client.call(jobs::inspect_conflict(frozen, std::nullopt)).value(),
            std::optional<RebaseState>(*conflict));
  // Staging alone starts no replay. The answer turns true only once begin_rebase has run.
  EXPECT_EQ(client.call(jobs::replay_in_progress()), false);

  auto begun = client.call(jobs::begin_rebase(*conflict));
  ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
  // The first list holds what is still to be replayed, "a", and the second what the remote already
  // has, "b".
  EXPECT_EQ(*begun, (BegunRebase{{tx("a")}, {tx("b")}}));
  EXPECT_EQ(client.call(jobs::replay_in_progress()), true);
  EXPECT_EQ(client.call(jobs::next_replay()).value()->recipe.transaction_id(), "a");
  // "a" is the only replay, so settling it without a new commit ends the rebase: nothing is
  // pending and the base is the remote's revision.
  EXPECT_EQ(client.call(jobs::satisfy_replay_without_commit()).value().text(), "a");
  EXPECT_EQ(client.call(jobs::rebase_present()), false);
  auto status = client.call(jobs::status());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->base_revision, remote.revision);
  EXPECT_EQ(status->pending_commits, 0u);
}

// Real SQLite on connection threads, each capture reaching the branch through its database owner.
TEST(DatabaseOwnerCaptures, WalTransactionsOnConnectionThreadsCommitIntoTheOwnersBranch) {
  testing::WalTestSession session(testing::BranchKind::Real);
  ASSERT_TRUE(session.bootstrap());
  std::unique_ptr<BranchAccess> access = session.access();
  // The session hands out the general interface, while the jobs used below need the owner's
  // access. The cast also proves that this session really goes through a database owner.
  auto* owner_access = dynamic_cast<DatabaseOwnerBranchAccess*>(access.get());
  ASSERT_NE(owner_access, nullptr);
  // Taken as a starting point because the bootstrap may have left commits of its own in the
  // outbox.
  const std::uint64_t before = owner_access->read(jobs::outbox_length()).value();
  {
    // The block ends both connection threads before the outbox is counted and the session
    // reopened.
    testing::WalConnectionThread first(session);
    testing::WalConnectionThread second(session);
    ASSERT_TRUE(first.opened());
    ASSERT_TRUE(second.opened());
    first.must("CREATE TABLE t(x)");
    second.must("INSERT INTO t VALUES (1)");
    first.must("INSERT INTO t VALUES (2)");
  }
  // Three statements outside an explicit transaction are three SQLite transactions, the CREATE
  // TABLE and two INSERTs, and each becomes one commit whichever connection ran it.
  EXPECT_EQ(owner_access->read(jobs::outbox_length()), before + 3);
  const LocalCommit last = session.commits().back();
  EXPECT_EQ(owner_access->read(jobs::has_pending_transaction(tx(last.transaction_id()))), true);

  // A new owner over the same directory; the old access reaches nothing any more.
  session.under_test->reopen();
  expect_error(access->page_count(), ErrorKind::StorageUnavailable, kOwnerClosed);
  testing::WalConnectionThread later(session);
  ASSERT_TRUE(later.opened());
  // Both rows come back through a new connection and a new owner, although two different
  // connections wrote them under the old one.
  EXPECT_EQ(testing::integers(later.must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace quillmere::database_owner_test
