// Crash safety of sync and rebase: a child process writes, syncs, resyncs and recovers on its own
// session while another client, in a process of its own, writes and publishes to the same bucket
// all along, so the child keeps losing publications and rebasing. The child is killed with SIGKILL
// at random moments; each time, its session is reopened and a restart's recovery runs (a staged
// rebase recovered and applied, or the next prepare_sync finishing a replay). In the end both
// clients settle on the head: every write either reported as committed is there exactly once, no
// transaction was applied twice (the shared counter equals the number of rows) and nothing was
// quarantined. A collection killed in its tenure is closed by a recovery collection before the
// clients settle. The seed is printed on failure and can be fixed with QUILLMERE_SYNC_SEED.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "forked_child.hpp"
#include "session_fixtures.hpp"
#include "session_sync_fixtures.hpp"
#include "temp_directory.hpp"

namespace quillmere::session_sync_crash_test {
namespace {

using testing::SyncClient;
using testing::SyncStep;

constexpr int kKills = 5;

std::uint64_t chosen_seed() {
  if (const char* fixed = std::getenv("QUILLMERE_SYNC_SEED")) return std::stoull(fixed);
  return std::random_device{}();
}

std::vector<std::string> increment(const std::string& key) {
  return {"INSERT INTO rows VALUES ('" + key + "')", "UPDATE counter SET n = n + 1"};
}

// Appends `key` to the log of acknowledged writes. A plain write reaches the page cache, which a
// killed process does not lose.
void log_acknowledged(const std::string& path, const std::string& key) {
  std::ofstream out(path, std::ios::app);
  out << key << "\n";
}

std::vector<std::string> read_log(const std::string& path) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  for (std::string key; std::getline(in, key);) keys.push_back(key);
  return keys;
}

// Writes, then syncs, resyncs or recovers at random, reporting each acknowledged write with a
// mark; runs until killed.
[[noreturn]] void cycle(SyncClient& client, const std::string& prefix, std::uint64_t seed,
                        int mark_fd) {
  if (!client.reopen()) std::_Exit(3);
  std::mt19937_64 rng(seed);
  const std::string log = client.directory.directory.file("acknowledged");
  for (std::uint64_t i = 0;; ++i) {
    {
      auto connection = client.session().connect_with_prefetch_options(true, std::nullopt,
                                                                      nullptr, std::nullopt);
      if (connection) {
        const std::string key = prefix + std::to_string(i);
        if (testing::write_transaction(*connection, increment(key))) {
          log_acknowledged(log, key);
          if (mark_fd >= 0) testing::send_mark(mark_fd);
        }
        (void)connection->close();
      }
    }
    const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
    if (roll < 6) {
      (void)client.sync_once();
    } else if (roll < 8) {
      (void)client.resync();
    } else {
      (void)client.recover();
    }
  }
}

TEST(SessionSyncCrashTest, KilledSyncsAndRebasesLoseNothingAndApplyNothingTwice) {
  const std::uint64_t seed = chosen_seed();
  SCOPED_TRACE(::testing::Message() << "QUILLMERE_SYNC_SEED=" << seed);
  std::mt19937_64 rng(seed);
  testing::TempDirectory root;
  SyncClient writer(testing::open_bucket(root.path()), SqliteEngineProfile::WalExclusiveV1,
                    "writer", 3);
  SyncClient other(testing::open_bucket(root.path()), SqliteEngineProfile::WalExclusiveV1,
                   "other", 3);
  {
    auto connection = testing::must_connect(writer.session());
    ASSERT_TRUE(connection);
    for (const char* sql : {"CREATE TABLE rows(k TEXT)", "CREATE TABLE counter(n)",
                            "INSERT INTO counter VALUES (0)"}) {
      testing::must_execute(*connection, sql);
    }
    ASSERT_TRUE(connection->close());
  }
  ASSERT_EQ(writer.sync_once(), Result<SyncStep>(SyncStep::Published));
  ASSERT_EQ(other.resync(), Result<bool>(false));
  // No thread of this process may run across a fork.
  ASSERT_TRUE(writer.close());
  ASSERT_TRUE(other.close());

  auto competitor = testing::ForkedChild::start([&](int) { cycle(other, "o-", seed + 1, -1); });
  const std::string log = writer.directory.directory.file("acknowledged");
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(::testing::Message() << "kill " << kill);
    {
      auto child = testing::ForkedChild::start([&](int mark_fd) {
        cycle(writer, "w" + std::to_string(kill) + "-", seed + 2 + kill, mark_fd);
      });
      const int marks = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int mark = 0; mark < marks; ++mark) ASSERT_TRUE(child.await_mark());
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(rng)));
      EXPECT_TRUE(testing::killed_by_sigkill(child.kill_and_reap()));
    }
    // A restart: reopen, apply what was left staged, and let the next prepare_sync resume a
    // replay; every acknowledged write is still there.
    ASSERT_TRUE(writer.reopen());
    (void)writer.recover();
    (void)writer.session().prepare_sync(std::nullopt);
    const auto rows = testing::query_rows(writer.session(), "SELECT k FROM rows");
    const std::multiset<std::string> present(rows.begin(), rows.end());
    for (const std::string& key : read_log(log)) EXPECT_EQ(present.count(key), 1u) << key;
    ASSERT_TRUE(writer.close());
  }
  EXPECT_TRUE(testing::killed_by_sigkill(competitor.kill_and_reap()));

  ASSERT_TRUE(other.reopen());
  ASSERT_TRUE(writer.reopen());
  // A collection killed in its tenure leaves the head cleaning; nobody else will reopen it.
  auto recovery = writer.exchange().collect(3, true);
  ASSERT_TRUE(recovery) << recovery.error().debug_string();
  for (int round = 0; round < 3; ++round) {
    for (SyncClient* client : {&other, &writer}) {
      auto settled = client->settle();
      ASSERT_TRUE(settled) << client->directory.client << ": " << settled.error().debug_string();
    }
  }
  const auto rows = testing::query_rows(writer.session(), "SELECT k FROM rows ORDER BY k");
  EXPECT_EQ(testing::query_rows(other.session(), "SELECT k FROM rows ORDER BY k"), rows);
  EXPECT_EQ(other.session().status()->base_revision, writer.session().status()->base_revision);
  const std::multiset<std::string> present(rows.begin(), rows.end());
  for (SyncClient* client : {&writer, &other}) {
    SCOPED_TRACE(client->directory.client);
    EXPECT_TRUE(client->session().status()->quarantines.empty());
    EXPECT_EQ(client->session().status()->pending_commits, 0u);
    for (const std::string& key : read_log(client->directory.directory.file("acknowledged"))) {
      EXPECT_EQ(present.count(key), 1u) << key;
    }
  }
  // Rows are not unique by schema: a transaction applied twice would show as a second row and a
  // counter one higher.
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());
  EXPECT_EQ(testing::query_rows(writer.session(), "SELECT n FROM counter"),
            std::vector<std::string>{std::to_string(rows.size())});
}

}  // namespace
}  // namespace quillmere::session_sync_crash_test
