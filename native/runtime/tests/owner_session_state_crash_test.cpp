// The first attachment of a write-ahead-log connection under a real crash: a child process opens an
// empty branch on the directory store, starts a connection owner and attaches, and is killed with
// SIGKILL at a random moment of the bootstrap. The reopened branch must hold either nothing (the
// next attachment bootstraps it) or exactly the bootstrap commit, and serve the next attachment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database_owner.hpp"
#include "forked_child.hpp"
#include "owner_session_state.hpp"
#include "session_state_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::integers;
using testing::StateOwner;
using testing::StateSession;
using testing::TempDirectory;

constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;

// The child: opens the branch under `store`, starts a lazily attaching connection owner, reports,
// attaches, reports again and waits to be killed. Exit codes name the step that failed.
[[noreturn]] void attach_in_child(const fs::path& store, const std::string& database, int report) {
  testing::ChildWalSession session =
      testing::start_child_wal_session(store, database, /*lazy_attach=*/true);
  auto owner = StateOwner::start(std::move(session.options));
  if (!owner) ::_exit(3);
  testing::send_mark(report);
  if (!owner->run([](SqliteSessionState& state) { return state.ensure_attached(); })) ::_exit(5);
  testing::mark_and_wait(report);
}

// Forks the child and kills it `delay` after its first report, or after its second when `delay`
// is absent. Returns how long the attachment took when the child got to report it.
std::optional<std::chrono::microseconds> run_and_kill(
    const fs::path& store, const std::string& database,
    std::optional<std::chrono::microseconds> delay) {
  auto child = testing::ForkedChild::start(
      [&](int mark_fd) { attach_in_child(store, database, mark_fd); });
  EXPECT_TRUE(child.await_mark()) << "the child could not start its connection owner";
  const auto reported = std::chrono::steady_clock::now();
  std::optional<std::chrono::microseconds> took;
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    EXPECT_TRUE(child.await_mark()) << "the child could not attach";
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 reported);
  }
  const int status = child.kill_and_reap();
  EXPECT_TRUE(testing::killed_by_sigkill(status)) << "the child ended with status " << status;
  return took;
}

// What the reopened branch holds, and that the next attachment carries on from it.
void check_reopened(const fs::path& store, bool killed_after_attaching) {
  StateSession session(kWal, store);
  const std::uint64_t commits = session.pending_commits();
  if (killed_after_attaching) {
    EXPECT_EQ(commits, 1u);
  } else {
    EXPECT_LE(commits, 1u);
  }
  if (commits == 0) {
    EXPECT_EQ(session.page_count(), 0u);
  } else {
    EXPECT_EQ(session.query_image("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(session.query_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }

  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  EXPECT_EQ(session.pending_commits(), 1u);
  owner->must("CREATE TABLE t(x)");
  owner->must("INSERT INTO t VALUES (1)");
  EXPECT_EQ(integers(owner->must("SELECT x FROM t")), std::vector<std::int64_t>{1});
  EXPECT_EQ(session.pending_commits(), 3u);
}

TEST(SessionStateCrash, AKilledFirstAttachmentLeavesNothingOrTheBootstrapCommit) {
  TempDirectory files;
  const std::string database = files.file("session.db");

  // Killed once attached: the bootstrap commit is there. The run also times the attachment.
  std::chrono::microseconds attach_time{0};
  {
    TempDirectory store;
    const auto took = run_and_kill(store.path(), database, std::nullopt);
    ASSERT_TRUE(took);
    attach_time = *took;
    check_reopened(store.path(), true);
  }

  std::mt19937 random(20240601);
  const auto span = static_cast<std::uint32_t>(std::max<std::int64_t>(attach_time.count(), 1000));
  for (int run = 0; run < 12; ++run) {
    const std::chrono::microseconds delay(random() % (span + span / 4));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of a " +
                 std::to_string(attach_time.count()) + " us attachment");
    TempDirectory store;
    (void)run_and_kill(store.path(), database, delay);
    check_reopened(store.path(), false);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillmere::owner_session_state_crash_test
