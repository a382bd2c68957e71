// Convergence of several clients on one directory bucket. Each client is a real session on its
// own directory with its own exchange; each runs a seeded random interleaving of writes, syncs,
// resyncs, recoveries and collections (small retention) while the bucket, behind a scripted
// wrapper, fails gets, puts and swaps at random and lets some swaps land while reporting failure.
// A write inserts one unique row and adds 1 to a shared counter; two clients also insert one
// common key. Then the faults stop, a recovery collection closes any tenure a failed collection
// stranded, and every client syncs until nothing is pending and it stands on the head. Then:
// every client holds the same database on the same base; the counter equals the acknowledged
// writes that were not quarantined; every acknowledged row is there or its transaction was
// quarantined; and the only quarantined transactions are the common key's losers.
//
// The clients run as threads, and once as forked processes. The seed is printed on failure and
// can be fixed with QUILLMERE_SYNC_SEED.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bucket_fixtures.hpp"
#include "forked_child.hpp"
#include "scripted_bucket_storage.hpp"
#include "session_fixtures.hpp"
#include "session_sync_fixtures.hpp"
#include "temp_directory.hpp"

namespace quillmere::session_sync_convergence_test {
namespace {

using testing::ScriptedBucketStorage;
using testing::SyncClient;
using testing::SyncStep;
using Op = ScriptedBucketStorage::Operation;

constexpr int kClients = 3;
constexpr int kSteps = 20;
constexpr std::uint64_t kKeepLast = 2;
constexpr const char* kCommonKey = "common";

std::uint64_t chosen_seed() {
  if (const char* fixed = std::getenv("QUILLMERE_SYNC_SEED")) return std::stoull(fixed);
  return std::random_device{}();
}

// Seeded random faults on one client's view of the bucket, switched on and off as a whole.
struct Faults {
  explicit Faults(std::uint64_t seed) : rng(seed) {}

  std::optional<QuillmereRuntimeError> roll(int percent) {
    if (!on.load()) return std::nullopt;
    std::lock_guard lock(mutex);
    if (std::uniform_int_distribution<int>(0, 99)(rng) >= percent) return std::nullopt;
    return QuillmereRuntimeError(ErrorKind::Unavailable, "injected bucket fault");
  }

  std::atomic<bool> on = false;
  std::mutex mutex;
  std::mt19937_64 rng;
};

std::shared_ptr<ScriptedBucketStorage> faulty_bucket(const std::filesystem::path& root,
                                                     const std::shared_ptr<Faults>& faults) {
  auto bucket = std::make_shared<ScriptedBucketStorage>(testing::open_bucket(root));
  auto before = [faults](int percent) {
    return ScriptedBucketStorage::FailWhen{[faults, percent] { return faults->roll(percent); }};
  };
  bucket->on_every_call(Op::Get, before(3));
  bucket->on_every_call(Op::Put, before(3));
  bucket->on_every_call(Op::HeadSwap, before(8));
  // The swap lands, but its caller hears a failure.
  bucket->on_every_call(
      Op::HeadSwap, ScriptedBucketStorage::FailWhen{[faults] { return faults->roll(8); }, true});
  bucket->on_every_call(Op::FloorSwap, before(5));
  return bucket;
}

std::vector<std::string> increment(const std::string& key) {
  return {"INSERT INTO rows VALUES ('" + key + "')", "UPDATE counter SET n = n + 1"};
}

// One client's random run; the keys of its acknowledged writes.
std::vector<std::string> chaos(SyncClient& client, int index, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> acknowledged;
  auto connection =
      client.session().connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt);
  if (!connection) return acknowledged;
  const int common_step =
      index < 2 ? std::uniform_int_distribution<int>(0, kSteps - 1)(rng) : -1;
  for (int step = 0; step < kSteps; ++step) {
    if (step == common_step && testing::write_transaction(*connection, increment(kCommonKey))) {
      acknowledged.push_back(kCommonKey);
    }
    const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
    if (roll < 40) {
      const std::string key = "c" + std::to_string(index) + "-" + std::to_string(step);
      if (testing::write_transaction(*connection, increment(key))) acknowledged.push_back(key);
    } else if (roll < 70) {
      (void)client.sync_once();
    } else if (roll < 80) {
      (void)client.resync();
    } else if (roll < 88) {
      (void)client.recover();
    } else {
      (void)client.exchange().collect(kKeepLast, false);
    }
  }
  (void)connection->close();
  return acknowledged;
}

// The keys of the rows a quarantined transaction inserted, from its recipe.
std::multiset<std::string> quarantined_keys(QuillmereSessionRuntime& session) {
  static const std::regex insert("INSERT INTO rows VALUES \\('([^']+)'\\)");
  std::multiset<std::string> keys;
  const auto status = session.status();
  EXPECT_TRUE(status);
  if (!status) return keys;
  for (const QuarantineRecord& record : status->quarantines) {
    for (const Statement& statement : record.recipe.statements()) {
      const std::string sql = statement.sql.str();
      std::smatch match;
      if (std::regex_search(sql, match, insert)) keys.insert(match[1]);
    }
  }
  return keys;
}

class SyncConvergenceTest : public ::testing::Test {
 protected:
  SyncConvergenceTest() : seed(chosen_seed()) {
    for (int index = 0; index < kClients; ++index) {
      faults.push_back(std::make_shared<Faults>(seed * 31 + static_cast<std::uint64_t>(index)));
      clients.push_back(std::make_unique<SyncClient>(faulty_bucket(root.path(), faults.back()),
                                                     SqliteEngineProfile::WalExclusiveV1,
                                                     "client-" + std::to_string(index),
                                                     kKeepLast));
    }
  }

  // Client 0 publishes the schema; the others take it.
  void publish_schema() {
    auto connection = testing::must_connect(clients[0]->session());
    ASSERT_TRUE(connection);
    for (const char* sql : {"CREATE TABLE rows(k TEXT PRIMARY KEY)", "CREATE TABLE counter(n)",
                            "INSERT INTO counter VALUES (0)"}) {
      testing::must_execute(*connection, sql);
    }
    ASSERT_TRUE(connection->close());
    ASSERT_EQ(clients[0]->sync_once(), Result<SyncStep>(SyncStep::Published));
    for (int index = 1; index < kClients; ++index) {
      ASSERT_EQ(clients[index]->resync(), Result<bool>(false));
    }
  }

  void settle_and_check(const std::vector<std::vector<std::string>>& acknowledged) {
    for (const auto& fault : faults) fault->on = false;
    auto recovery = clients[0]->exchange().collect(kKeepLast, true);
    ASSERT_TRUE(recovery) << recovery.error().debug_string();
    bool changed = true;
    for (int round = 0; changed && round < 2 * kClients + 2; ++round) {
      changed = false;
      for (const auto& client : clients) {
        auto settled = client->settle();
        ASSERT_TRUE(settled) << client->directory.client << ": "
                             << settled.error().debug_string();
        changed = changed || *settled;
      }
    }
    ASSERT_FALSE(changed) << "clients kept publishing";

    const auto base = clients[0]->session().status()->base_revision;
    const auto rows = testing::query_rows(clients[0]->session(), "SELECT k FROM rows ORDER BY k");
    const auto counter = testing::query_rows(clients[0]->session(), "SELECT n FROM counter");
    std::multiset<std::string> quarantined;
    for (const auto& client : clients) {
      SCOPED_TRACE(client->directory.client);
      EXPECT_EQ(client->session().status()->base_revision, base);
      EXPECT_EQ(client->session().status()->pending_commits, 0u);
      EXPECT_EQ(testing::query_rows(client->session(), "SELECT k FROM rows ORDER BY k"), rows);
      EXPECT_EQ(testing::query_rows(client->session(), "SELECT n FROM counter"), counter);
      quarantined.merge(quarantined_keys(client->session()));
    }

    std::size_t writes = 0;
    std::size_t common = 0;
    const std::set<std::string> present(rows.begin(), rows.end());
    for (const auto& keys : acknowledged) {
      for (const std::string& key : keys) {
        ++writes;
        if (key == kCommonKey) ++common;
        EXPECT_TRUE(present.contains(key) || quarantined.contains(key)) << key;
      }
    }
    // Only the common key's losers were set aside.
    std::multiset<std::string> losers;
    for (std::size_t i = 1; i < common; ++i) losers.insert(kCommonKey);
    EXPECT_EQ(quarantined, losers);
        ASSERT_EQ(counter.size(), 1u);
    EXPECT_EQ(counter[0], std::to_string(writes - quarantined.size()));
  }

  std::uint64_t seed;
  testing::TempDirectory root;
  std::vector<std::shared_ptr<Faults>> faults;
  std::vector<std::unique_ptr<SyncClient>> clients;
};

TEST_F(SyncConvergenceTest, ThreadsConvergeDespiteBucketFaults) {
  SCOPED_TRACE(::testing::Message() << "QUILLMERE_SYNC_SEED=" << seed);
  publish_schema();
  std::vector<std::vector<std::string>> acknowledged(kClients);
  for (const auto& fault : faults) fault->on = true;
  std::vector<std::thread> threads;
  for (int index = 0; index < kClients; ++index) {
    threads.emplace_back([&, index] {
      acknowledged[index] = chaos(*clients[index], index, seed + static_cast<std::uint64_t>(index));
    });
  }
  for (std::thread& thread : threads) thread.join();
  settle_and_check(acknowledged);
}

TEST_F(SyncConvergenceTest, ProcessesConvergeDespiteBucketFaults) {
  SCOPED_TRACE(::testing::Message() << "QUILLMERE_SYNC_SEED=" << seed);
  publish_schema();
  // No thread of this process may run across the forks.
  for (const auto& client : clients) ASSERT_TRUE(client->close());

  std::vector<testing::ForkedChild> children;
  for (int index = 0; index < kClients; ++index) {
    children.push_back(testing::ForkedChild::start([&, index](int mark_fd) {
      SyncClient& client = *clients[index];
      if (!client.reopen()) std::_Exit(3);
      faults[index]->on = true;
      const auto keys = chaos(client, index, seed + static_cast<std::uint64_t>(index));
      (void)client.close();
      std::ofstream out(client.directory.directory.file("acknowledged"));
      for (const std::string& key : keys) out << key << "\n";
      out.close();
      testing::send_mark(mark_fd);
      std::_Exit(0);
    }));
  }
  std::vector<std::vector<std::string>> acknowledged(kClients);
  for (int index = 0; index < kClients; ++index) {
    ASSERT_TRUE(children[index].await_mark()) << "client " << index << " did not finish";
    std::ifstream in(clients[index]->directory.directory.file("acknowledged"));
    for (std::string key; std::getline(in, key);) acknowledged[index].push_back(key);
  }
  children.clear();
  for (const auto& client : clients) ASSERT_TRUE(client->reopen());
  settle_and_check(acknowledged);
}

}  // namespace
}  // namespace quillmere::session_sync_convergence_test
