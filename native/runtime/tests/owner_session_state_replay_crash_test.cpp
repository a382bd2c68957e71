// A replay under real crashes: a child process opens a branch whose rebase left many transactions
// to replay, attaches a connection (which resumes the replay) and is killed with SIGKILL at a
// random moment. After every kill each queued transaction is committed, quarantined or still
// queued, in one place only but for a committed head the kill kept in the queue; the parent
// finally resumes the replay itself, and then every transaction is committed exactly once or
// quarantined, never both, and the queue is empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database_owner.hpp"
#include "forked_child.hpp"
#include "owner_session_state.hpp"
#include "replay_fixtures.hpp"
#include "session_state_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_replay_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::integers;
using testing::StateOwner;
using testing::StateSession;
using testing::TempDirectory;

constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr int kRows = 60;
// Rows the remote holds too: their local inserts fail the unique constraint and are quarantined.
const std::set<int> kClashing = {7, 23, 41};

// The child: opens the branch under `store`, attaches a connection (which replays), reports and
// waits to be killed. Exit codes name the step that failed.
[[noreturn]] void replay_in_child(const fs::path& store, const std::string& database, int report) {
  testing::ChildWalSession session =
      testing::start_child_wal_session(store, database, /*lazy_attach=*/false);
  auto owner = StateOwner::start(std::move(session.options));
  if (!owner) ::_exit(3);
  testing::mark_and_wait(report);
}

// Forks the child and kills it after `delay`; whether it had finished by then.
bool run_and_kill(const fs::path& store, const std::string& database,
                  std::chrono::microseconds delay) {
  auto child = testing::ForkedChild::start(
      [&](int mark_fd) { replay_in_child(store, database, mark_fd); });
  std::this_thread::sleep_for(delay);
  const int status = child.kill_and_reap();
  EXPECT_TRUE(testing::killed_by_sigkill(status)) << "the child ended with status " << status;
  // The pipe holds the child's mark if it got that far; its write end closed when it died.
  const bool finished = child.await_mark();
  return finished;
}

// Every queued transaction is in exactly one of the branch's commits, its quarantine and its queue,
// except the queue's head, which a kill between its commit and its removal from the queue leaves in
// both the commits and the queue (the next run completes it without executing it again).
void check_places(const StateSession& session, const std::vector<std::string>& queued) {
  const OwnerClient<LocalBranch> branch = session.options().branch_owner;
  const std::vector<std::string> committed = testing::pending_transaction_ids(branch);
  std::vector<std::string> quarantined;
  for (const QuarantineRecord& record : testing::quarantines(branch)) {
    quarantined.push_back(record.recipe.transaction_id());
  }
  const std::vector<std::string> waiting = testing::queued_transaction_ids(branch);
  std::multiset<std::string> placed(committed.begin(), committed.end());
  placed.insert(quarantined.begin(), quarantined.end());
  placed.insert(waiting.begin(), waiting.end());
  if (!waiting.empty() &&
      std::find(committed.begin(), committed.end(), waiting.front()) != committed.end()) {
    placed.erase(placed.find(waiting.front()));
  }
  EXPECT_EQ(placed, std::multiset<std::string>(queued.begin(), queued.end()));
  // Replay keeps the queue's order: what is done precedes what still waits.
  if (!waiting.empty()) {
    EXPECT_EQ(waiting.back(), queued.back());
  }
}

TEST(ReplayCrash, AKilledReplayNeverCommitsOrQuarantinesATransactionTwice) {
  TempDirectory files;
  TempDirectory store;
  const std::string database = files.file("session.db");

  std::vector<std::string> queued;
  {
    StateSession session(kWal, store.path());
    const OwnerClient<LocalBranch> branch = session.options().branch_owner;
    std::vector<std::uint8_t> image;
    std::uint64_t shared = 0;
    {
      auto writer = StateOwner::must_start(session.options());
      ASSERT_TRUE(writer);
      writer->must("CREATE TABLE t(x UNIQUE)");
      shared = session.pending_commits();
      image = testing::branch_image(branch).value();
      for (int row = 1; row <= kRows; ++row) {
        writer->must("INSERT INTO t VALUES (" + std::to_string(row) + ")");
      }
    }
    std::string remote_sql;
    for (int row : kClashing) remote_sql += "INSERT INTO t VALUES (" + std::to_string(row) + ");";
    const auto remote = testing::remote_revision(files, image, remote_sql);
    auto begun = testing::begin_replay(branch, remote, shared);
    ASSERT_TRUE(begun.has_value()) << begun.error().debug_string();
    for (const TransactionId& id : *begun) queued.push_back(id.text());
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(kRows));
  }

  std::mt19937 random(20261214);
  for (int run = 0; run < 10; ++run) {
    const std::chrono::microseconds delay(2'000 + random() % 150'000);
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    (void)run_and_kill(store.path(), database, delay);
    StateSession session(kWal, store.path());
    check_places(session, queued);
    if (::testing::Test::HasFatalFailure()) return;
  }

  StateSession session(kWal, store.path());
  const OwnerClient<LocalBranch> branch = session.options().branch_owner;
  auto connection = StateOwner::must_start(session.options());
  ASSERT_TRUE(connection);
  EXPECT_FALSE(testing::replaying(branch));
  EXPECT_TRUE(testing::queued_transaction_ids(branch).empty());
  check_places(session, queued);
  const std::vector<QuarantineRecord> quarantined = testing::quarantines(branch);
  EXPECT_EQ(quarantined.size(), kClashing.size());
  for (const QuarantineRecord& record : quarantined) EXPECT_EQ(record.error_name, "sqlite_error");

  // Each committed row once, beside the remote's: a replay never ran twice.
  std::vector<std::int64_t> expected;
  for (int row = 1; row <= kRows; ++row) expected.push_back(row);
  EXPECT_EQ(integers(connection->must("SELECT x FROM t ORDER BY x")), expected);
  EXPECT_EQ(testing::pending_transaction_ids(branch).size(), kRows - kClashing.size());
}

}  // namespace
}  // namespace quillmere::owner_session_state_replay_crash_test
