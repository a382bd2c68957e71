// Real races on the SDK's objects: status, which takes no operation lock, against close on a
// database and on a connection; statements on a database beside its own connections; and opens
// on a remote against the remote's close. Built for the ThreadSanitizer run too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application_sdk/connection.hpp"
#include "application_sdk/database.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_objects_race_test {
namespace {

using testing::empty_bindings;

// One round may happen to run its threads one after the other, so each race that uses this
// constant is repeated to give the interleavings several chances.
constexpr int kRounds = 8;

// Runs `probe` on another thread until `act` has returned, at least once.
template <typename Probe, typename Act>
int race(Probe probe, Act act) {
  // Both threads touch these two, so they are atomic. The loop tests `done` after the probe, so
  // even if `act` returns before the new thread gets going, the probe still runs once and the
  // count is at least 1.
  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::thread prober([&] {
    do {
      probe();
      ++probes;
    } while (!done.load());
  });
  // `act` runs on the calling thread. A failed ASSERT inside it returns only from that lambda, so
  // the flag is still set and the prober still joined.
  act();
  done = true;
  // The prober works on locals of this frame and, through `probe`, on the caller's, so it must end
  // before either goes away.
  prober.join();
  return probes.load();
}

TEST(StatusRacingClose, OnADatabaseGivesEitherTheLiveOrTheFinalStatus) {
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDirectory directory{"sdk-race-database"};
    auto database = testing::must_open_database(directory.path());
    ASSERT_TRUE(database);
    // This commit is the one the final status must still count as pending, since the test never
    // syncs.
    ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
    std::atomic<int> failures{0};
    race(
        [&] {
          auto status = database->status();
          // A status read while the session closes may fail; it never reports half a state.
          if (!status) {
            ++failures;
          } else if (status->closed) {
            // The fields must agree with each other: a status that says closed while still naming
            // another sync state or a live connection would mix the moments before and after the
            // close.
            EXPECT_EQ(status->sync_state, "closed");
            EXPECT_EQ(status->connection_count, 0U);
          } else {
            EXPECT_NE(status->sync_state, "closed");
          }
        },
        [&] { ASSERT_TRUE(database->close()); });
    // The close has returned and the prober is joined, so this read has no rival and, unlike a
    // racing one, must succeed.
    auto final_status = database->status();
    ASSERT_TRUE(final_status);
    EXPECT_TRUE(final_status->closed);
    EXPECT_GE(final_status->pending_commits, 1U);
  }
}

TEST(StatusRacingClose, OnAConnectionNeverSeesAReleasedToken) {
  testing::TempDirectory directory{"sdk-race-connection"};
  auto database = testing::must_open_database(directory.path());
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
  // One database serves all the rounds; only the connection is new each time, because that is what
  // the race closes.
  for (int round = 0; round < kRounds; ++round) {
    auto connection = database->connect_with_options(ConnectionOptions{});
    ASSERT_TRUE(connection) << connection.error().message;
    Connection& c = **connection;
    race(
        [&] {
          auto status = c.status();
          // No error is tolerated here, unlike in the database race: a connection's status must
          // succeed before, during and after its close.
          ASSERT_TRUE(status) << status.error().message;
          if (status->closed) {
            EXPECT_FALSE(status->checkpoint);
          }
        },
        [&] {
          // The insert gives the prober a stretch in which the connection is live and busy before
          // the close begins.
          ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)", empty_bindings()));
          ASSERT_TRUE(c.close());
        });
    EXPECT_TRUE(c.status()->closed);
  }
  ASSERT_TRUE(database->close());
}

TEST(ObjectsInParallel, ADatabaseAndItsConnectionsRunSideBySide) {
  testing::TempDirectory directory{"sdk-race-parallel"};
  auto database = testing::must_open_database(directory.path());
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
  std::vector<std::unique_ptr<Connection>> connections;
  // Two connections and the database itself make three writers, all on the same table.
  for (int i = 0; i < 2; ++i) {
    auto connection = database->connect_with_options(ConnectionOptions{});
    ASSERT_TRUE(connection);
    connections.push_back(std::move(*connection));
  }
  constexpr int kWrites = 20;
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_TRUE(database->execute("INSERT INTO t VALUES (0)", empty_bindings()));
    }
  });
  for (auto& connection : connections) {
    // Each thread gets a reference to one connection of its own. The vector is not changed again
    // until the threads are joined, so the reference stays valid.
    writers.emplace_back([&c = *connection] {
      for (int i = 0; i < kWrites; ++i) {
        auto written = c.execute("INSERT INTO t VALUES (1)", empty_bindings());
        EXPECT_TRUE(written) << written.error().message;
        EXPECT_TRUE(c.status());
      }
    });
  }
  // This thread adds no row, so it stays out of the expected total; it only reads status while the
  // database is executing statements.
  writers.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(database->status());
  });
  for (auto& writer : writers) writer.join();
  auto count =
      database->query_with_engine("SELECT count(*) FROM t", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(count);
  // Three writers of 20 rows give 60. A write lost or applied twice would change the count.
  EXPECT_EQ(count->values(0).at(0), integrator::SqlValue::integer(3 * kWrites));
  for (auto& connection : connections) ASSERT_TRUE(connection->close());
  ASSERT_TRUE(database->close());
}

// Each round: threads open databases on one remote while another closes it. The close is either
// refused because a database shares the exchange, or every open after it is refused; no database
// ever runs on a closed exchange.
TEST(OpensRacingRemoteClose, NoDatabaseIsLeftOnAClosedExchange) {
  testing::TempDirectory directory{"sdk-race-remote"};
  constexpr int kOpeners = 3;
  int refused_closes = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Every round ends by closing its remote, so the next one needs a new remote, though the
    // bucket directory stays the same.
    std::shared_ptr<Remote> remote = testing::must_open_directory_remote(
        directory.path() / "bucket", RemoteOptions{std::nullopt, 2, 2});
    ASSERT_TRUE(remote);
    // The threads spin on this gate until all of them exist; otherwise the first opener could
    // finish before the closer was even created.
    std::atomic<bool> go{false};
    std::atomic<int> unusable{0};
    std::atomic<int> wrong_refusals{0};
    // Sized before the threads start, so each opener writes only its own slot and the vector needs
    // neither a lock nor a reallocation.
    std::vector<std::unique_ptr<Database>> databases(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const auto root =
            directory.path() / ("r" + std::to_string(round) + "-" + std::to_string(i));
        auto database = open_with_options(root.string(), remote, testing::manual_open_options());
        if (!database) {
          // Losing to the close is a legal outcome, but only with this code; any other error is
          // counted as wrong.
          if (database.error().code != code::kRemoteClosed) ++wrong_refusals;
          return;
        }
        // Using the database at once shows that a successful open did not hand out one whose
        // exchange is already closed.
        if (!(*database)->execute("CREATE TABLE t(x)", empty_bindings())) ++unusable;
        // The slot keeps the database open past this thread's end, so the check after the joins
        // can still count it.
        databases[i] = std::move(*database);
      });
    }
    SdkResult<void> closed;
    std::thread closer([&] {
      while (!go.load()) std::this_thread::yield();
      closed = remote->close();
    });
    go.store(true);
    closer.join();
    for (auto& opener : openers) opener.join();
    EXPECT_EQ(unusable.load(), 0);
    EXPECT_EQ(wrong_refusals.load(), 0);
    int open_databases = 0;
    for (const auto& database : databases) open_databases += database ? 1 : 0;
    // With three openers, a successful close requires 0 open databases, while a refused one must
    // give exactly this reason.
    if (closed) {
      EXPECT_EQ(open_databases, 0) << "a database opened on a closed exchange";
    } else {
      EXPECT_EQ(closed.error().message, "remote still has open databases or snapshots");
      ++refused_closes;
    }
    for (auto& database : databases) {
      if (database) {
        ASSERT_TRUE(database->close());
      }
    }
    // This must succeed on both paths: after a refusal, because the databases are now closed, and
    // after a successful close, as a repeat of it.
    ASSERT_TRUE(remote->close());
  }
  // Which side wins depends on scheduling, so the number is recorded rather than asserted.
  RecordProperty("refused_closes", refused_closes);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_objects_race_test
