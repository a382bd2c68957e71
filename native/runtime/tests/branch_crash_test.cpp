// A branch on the directory store under real crashes and real I/O failures: a child process that
// prepares or commits is killed with SIGKILL, and the next open must show exactly what the
// durable groups say; a failed flush leaves the branch refusing every write until it is reopened.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "fault_injecting_file_operations.hpp"
#include "forked_child.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::branch_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::branch_options;
using testing::expect_error;
using testing::FaultInjectingFileOperations;
using testing::images;
using testing::page;
using testing::recipe;
using testing::tx;

constexpr auto kRollback = SqliteEngineProfile::RollbackV1;
constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint64_t kThreshold = 1u << 24;

Result<LocalBranch> open_branch(const fs::path& root, SqliteEngineProfile profile,
                                platform::FileOperations& operations =
                                    platform::posix_file_operations()) {
  auto storage = FilesystemLocalStorage::open_with_threshold(root, kThreshold, operations);
  if (!storage) return std::unexpected(std::move(storage).error());
  return LocalBranch::open(std::move(*storage), branch_options(profile));
}

// The clock as stored, read with the branch closed.
branch_state::BranchClock stored_clock(const fs::path& root) {
  auto storage = FilesystemLocalStorage::open_with_threshold(root, kThreshold);
  EXPECT_TRUE(storage.has_value());
  if (!storage) return {};
  auto bytes = (*storage)->read(branch_state::name(branch_state::kClockName));
  EXPECT_TRUE(bytes.has_value());
  return bytes ? branch_state::decode_clock(*bytes).value() : branch_state::BranchClock{};
}

// Forks a child that runs `body` with a mark pipe and never returns; the parent waits for one
// mark from it, kills it with SIGKILL and reaps it.
void run_and_kill(const std::function<void(int)>& body) {
  auto child = testing::ForkedChild::start(body);
  ASSERT_TRUE(child.await_mark()) << "the child ended before reporting";
  const int status = child.kill_and_reap();
  ASSERT_TRUE(testing::killed_by_sigkill(status)) << "status " << status;
}

TEST(BranchCrash, KillBetweenPrepareAndPromoteCommitsNothingAndTheNextOpenDiscardsThePreparedRecord) {
  struct Case {
    std::string name;
    bool promote;
  };
  for (const Case& c : {Case{"killed after prepare", false}, Case{"killed after promote", true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDirectory root;
    run_and_kill([&](int fd) {
      auto branch = open_branch(root.path(), kRollback);
      if (!branch) ::_exit(2);
      if (!branch->prepare_commit(tx("t"), kRollback, recipe("t"), images({{0, 1}, {1, 2}}), 2)) {
        ::_exit(3);
      }
      if (c.promote && !branch->promote_prepared(tx("t"), {})) ::_exit(4);
      testing::mark_and_wait(fd);
    });

    {
      auto branch = open_branch(root.path(), kRollback);
      ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
      EXPECT_FALSE(branch->prepared().has_value());
      auto status = branch->status();
      ASSERT_TRUE(status);
      // The pieces of the transaction were durable either way.
      EXPECT_EQ(status->resident_bytes, 2 * kDatabasePageBytes);
      if (c.promote) {
        ASSERT_EQ(status->pending_commits, 1u);
        EXPECT_EQ(branch->pending_commits()->front().transaction_id(), "t");
        EXPECT_EQ(*branch->read_piece(1), page(2));
        EXPECT_EQ(status->protected_bytes, 2 * kDatabasePageBytes);
      } else {
        EXPECT_EQ(status->pending_commits, 0u);
        EXPECT_EQ(status->page_count, 0u);
        EXPECT_EQ(status->protected_bytes, 0u);
      }
    }
    // Initialization took no operation number, the prepare one, the discard at open another.
    EXPECT_EQ(stored_clock(root.path()),
              (c.promote ? branch_state::BranchClock{1, 1} : branch_state::BranchClock{0, 2}));

    // The transaction can be committed (again) after the crash, under the same identifier.
    auto branch = open_branch(root.path(), kRollback);
    ASSERT_TRUE(branch.has_value());
    auto prepared =
        branch->prepare_commit(tx("t"), kRollback, recipe("t"), images({{0, 1}, {1, 2}}), 2);
    if (c.promote) {
      expect_error(prepared, ErrorKind::IdentityCollision, "identity collision: t");
    } else {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().debug_string();
      ASSERT_TRUE(branch->promote_prepared(tx("t"), {}));
    }
    EXPECT_EQ(*branch->page_count(), 2u);
  }
}

// A child commits transactions of both phases in a loop and reports each promotion; killed at a
// random moment, it must leave every reported commit and at most the one in flight, never a
// prepared record, and the branch must go on committing. The outbox holds no recipe, so each one
// must read back from the store as soon as its commit is promoted, and after the reopen.
TEST(BranchCrash, KillAtAnyMomentLosesNoReportedCommit) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDirectory root;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto branch = open_branch(root.path(), kRollback);
      if (!branch) ::_exit(2);
      for (std::uint64_t i = 0;; ++i) {
        const std::string id = "t" + std::to_string(i);
        if (!branch->prepare_commit(tx(id), kRollback, recipe(id), images({{0, i}}), 1) ||
            !branch->promote_prepared(tx(id), {})) {
          ::_exit(3);
        }
        // The outbox dropped the recipe: it must already be readable from the store.
        auto stored = branch->read_recipe(branch->pending_commits()->back());
        if (!stored || **stored != recipe(id)) ::_exit(5);
        const std::uint32_t reported = static_cast<std::uint32_t>(i);
        if (::write(fds[1], &reported, sizeof reported) != sizeof reported) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Let a few commits through, then kill at a random moment.
    std::uint32_t last = 0;
    bool any = false;
    ASSERT_EQ(::read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    any = true;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    std::uint32_t value = 0;
    while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) last = value;
    ::close(fds[0]);
    ASSERT_TRUE(any);

    auto branch = open_branch(root.path(), kRollback);
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    EXPECT_FALSE(branch->prepared().has_value());
    const std::size_t pending = branch->pending_commits()->size();
    EXPECT_TRUE(pending == last + 1u || pending == last + 2u) << pending << " after " << last;
    for (std::size_t i = 0; i < pending; ++i) {
      const LocalCommit& commit = (*branch->pending_commits())[i];
      EXPECT_EQ(commit.transaction_id(), "t" + std::to_string(i));
      auto stored = branch->read_recipe(commit);
      ASSERT_TRUE(stored.has_value()) << stored.error().debug_string();
      EXPECT_EQ(**stored, recipe("t" + std::to_string(i)));
    }
    const std::string next = "t" + std::to_string(pending);
    ASSERT_TRUE(branch->prepare_commit(tx(next), kRollback, recipe(next), images({{0, 999}}), 1));
    EXPECT_TRUE(branch->promote_prepared(tx(next), {}));
  }
}

TEST(BranchStorageFailure, FailedFlushRefusesEveryWriteUntilTheBranchIsReopened) {
  testing::TempDirectory root;
  FaultInjectingFileOperations operations;
  auto branch = open_branch(root.path(), kWal, operations);
  ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
  ASSERT_TRUE(branch->append_commit(tx("a"), kWal, recipe("a"), images({{0, 1}}), 1));

  operations.inject({FaultInjectingFileOperations::Call::Sync,
                     std::string(FilesystemLocalStorage::kContainerFileName)});
  auto failed = branch->append_commit(tx("b"), kWal, recipe("b"), images({{1, 2}}), 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::StorageUnavailable) << failed.error().debug_string();
  EXPECT_TRUE(branch->ambiguous());

  const std::string ambiguous = "ambiguous local commit requires close and reopen";
  expect_error(branch->append_commit(tx("c"), kWal, recipe("c"), images({{1, 3}}), 2),
               ErrorKind::StorageUnavailable, ambiguous);
  expect_error(branch->append_commit(tx("b"), kWal, recipe("b"), images({{1, 2}}), 2),
               ErrorKind::StorageUnavailable, ambiguous);
  expect_error(branch->prepare_commit(tx("c"), kWal, recipe("c"), images({{1, 3}}), 2),
               ErrorKind::StorageUnavailable, ambiguous);
  auto status = branch->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->pending_commits, 1u);
  // The outbox holds no recipe: reading one back meets the storage's own refusal, unchanged.
  expect_error(branch->read_recipe(branch->pending_commits()->front()),
               ErrorKind::StorageUnavailable, "local storage must be reopened after failure");
  branch->set_wal_view(std::nullopt);
  ASSERT_TRUE(branch->close());

  // Reopened, the branch shows whatever the container settled on, and writes again.
  auto reopened = open_branch(root.path(), kWal);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
  const std::size_t pending = reopened->pending_commits()->size();
  ASSERT_TRUE(pending == 1 || pending == 2) << pending;
  EXPECT_EQ(*reopened->page_count(), pending);
  EXPECT_EQ(*reopened->read_recipe(reopened->pending_commits()->front()).value(), recipe("a"));
  // Retrying the transaction whose outcome was open is safe either way.
  auto retried = reopened->append_commit(tx("b"), kWal, recipe("b"), images({{1, 2}}), 2);
  ASSERT_TRUE(retried.has_value()) << retried.error().debug_string();
  EXPECT_EQ(*retried, pending == 1);
  EXPECT_TRUE(reopened->append_commit(tx("c"), kWal, recipe("c"), images({{2, 3}}), 3));
  EXPECT_EQ(*reopened->read_piece(1), page(2));
}

}  // namespace
}  // namespace quillmere::branch_crash_test
