// Several connections of one write-ahead-log session writing, reading and checkpointing at once,
// each on its own thread, for a bounded number of rounds and at most a few seconds. Afterwards
// every committed row is there, nothing rolled back is, and the pages the branch assembled from
// the captured commits form a database that passes SQLite's integrity check. Also the session's
// WAL-index lock table under contention from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sqlite3.h"
#include "wal_index.hpp"
#include "wal_session.hpp"

namespace quillmere {
namespace {

using testing::integers;
using testing::WalTestConnection;
using testing::WalTestSession;

constexpr int kWriters = 3;
constexpr int kReaders = 2;
constexpr int kRoundsPerWriter = 120;
constexpr int kRoundsPerReader = 400;
constexpr auto kTimeBudget = std::chrono::seconds(3);

SqliteBindings bound(std::vector<SqliteValue> values) {
  return SqliteBindings::positional(std::move(values));
}

// Failures seen on worker threads, reported on the test's thread.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(what));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> failures_;
};

bool is_busy(const QuillmereRuntimeError& error) {
  const auto* detail = std::get_if<SqliteDetail>(&error.detail());
  return error.kind() == ErrorKind::Sqlite && detail != nullptr && detail->primary_code == SQLITE_BUSY;
}

// Rows of `sql` on a database file opened with SQLite's default VFS, as text.
std::vector<std::string> plain_column(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> values;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return values;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return values;
}

TEST(WalStress, ConcurrentConnectionsKeepEveryCommittedRow) {
  WalTestSession session;
  ASSERT_TRUE(session.bootstrap().has_value());
  {
    auto setup = WalTestConnection::open(session);
    ASSERT_TRUE(setup.has_value()) << setup.error().debug_string();
    ASSERT_TRUE((*setup)->execute("CREATE TABLE rows(id INTEGER PRIMARY KEY, writer INTEGER, "
                                  "payload BLOB)"));
  }
  const std::size_t commits_before = session.branch->commits().size();

  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  const auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  Failures failures;
  std::mutex committed_mutex;
  std::set<std::int64_t> committed;
  std::atomic<std::uint64_t> committed_transactions{0};
  std::atomic<int> checkpoints{0};

  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      auto opened = WalTestConnection::open(session);
      if (!opened) return failures.add("writer open: " + opened.error().debug_string());
      WalTestConnection& connection = **opened;
      const auto run = [&](const std::string& sql, SqliteBindings bindings) {
        auto rows = connection.execute(sql, bindings);
        if (!rows) failures.add(sql + ": " + rows.error().debug_string());
        return rows.has_value();
      };
      for (int round = 0; round < kRoundsPerWriter && in_time(); ++round) {
        const std::int64_t id = std::int64_t{writer} * 1'000'000 + round;
        const SqliteBindings row = bound({SqliteValue::integer(id), SqliteValue::integer(writer),
                                          SqliteValue::integer(500 + (round * 97) % 4000)});
        const std::string insert = "INSERT INTO rows VALUES (?, ?, randomblob(?))";
        switch (round % 6) {
          case 0:
          case 1:
          case 2:
            if (!run(insert, row)) return;
            break;
          case 3: {
            // Two rows in one explicit transaction.
            const SqliteBindings second =
                bound({SqliteValue::integer(id + 500'000), SqliteValue::integer(writer),
                       SqliteValue::integer(100)});
            if (!run("BEGIN IMMEDIATE", SqliteBindings::positional()) || !run(insert, row) ||
                !run(insert, second) || !run("COMMIT", SqliteBindings::positional())) {
              return;
            }
            std::lock_guard lock(committed_mutex);
            committed.insert(id + 500'000);
            break;
          }
          case 4: {
            // Rolled back: the row must not appear anywhere.
            if (!run("BEGIN IMMEDIATE", SqliteBindings::positional()) || !run(insert, row) ||
                !run("ROLLBACK", SqliteBindings::positional())) {
              return;
            }
            continue;
          }
          default: {
            if (!run(insert, row)) return;
            // A checkpoint may find a reader in its way; it is then simply not done this time.
            auto frames = connection.checkpoint();
            if (frames) {
              ++checkpoints;
            } else if (!is_busy(frames.error())) {
              return failures.add("checkpoint: " + frames.error().debug_string());
            }
            break;
          }
        }
        std::lock_guard lock(committed_mutex);
        committed.insert(id);
      }
      committed_transactions += connection.capture().committed_transactions();
      if (Status closed = connection.close(); !closed) {
        failures.add("writer close: " + closed.error().debug_string());
      }
    });
  }
  for (int reader = 0; reader < kReaders; ++reader) {
    threads.emplace_back([&] {
      auto opened = WalTestConnection::open(session);
      if (!opened) return failures.add("reader open: " + opened.error().debug_string());
      WalTestConnection& connection = **opened;
      std::int64_t seen = 0;
      for (int round = 0; round < kRoundsPerReader && in_time(); ++round) {
        auto rows = connection.execute("SELECT count(*) FROM rows");
        if (!rows) return failures.add("reader: " + rows.error().debug_string());
        const std::vector<std::int64_t> count = integers(*rows);
        // Later snapshots never lose rows.
        if (count.size() != 1 || count[0] < seen) return failures.add("reader saw rows vanish");
        seen = count[0];
        auto checked = connection.execute("SELECT count(*) FROM rows WHERE length(payload) < 100");
        if (!checked || integers(*checked) != std::vector<std::int64_t>{0}) {
          return failures.add("reader saw a torn row");
        }
      }
      if (Status closed = connection.close(); !closed) {
        failures.add("reader close: " + closed.error().debug_string());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures.all()) ADD_FAILURE() << failure;

  // Every committed transaction is one local commit.
  const std::size_t commits = session.branch->commits().size() - commits_before;
  EXPECT_EQ(commits, committed_transactions.load());

  std::vector<std::int64_t> expected(committed.begin(), committed.end());
  {
    auto check = WalTestConnection::open(session);
    ASSERT_TRUE(check.has_value()) << check.error().debug_string();
    auto rows = (*check)->execute("SELECT id FROM rows ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
    EXPECT_EQ(integers(*rows), expected);
  }

  // The branch's pages alone, as an ordinary database file.
  const std::vector<std::uint8_t> image = session.branch->image();
  const std::string assembled = session.directory.file("assembled.db");
  {
    std::FILE* file = std::fopen(assembled.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), file), image.size());
    std::fclose(file);
  }
  EXPECT_EQ(plain_column(assembled, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::vector<std::string> expected_text;
  for (std::int64_t id : expected) expected_text.push_back(std::to_string(id));
  std::sort(expected_text.begin(), expected_text.end());
  std::vector<std::string> stored = plain_column(assembled, "SELECT id FROM rows");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected_text);
  EXPECT_FALSE(expected.empty());
}

// Many participants on their own threads contend for a writer slot and reader slots; the table
// never lets an exclusive holder coexist with another holder of the same slot.
TEST(WalIndexStress, ContendingThreadsNeverShareAnExclusiveSlot) {
  WalIndexCoordinator coordinator;
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<int> identities(kThreads);
  std::atomic<int> writers_inside{0};
  std::atomic<int> readers_inside{0};
  std::atomic<int> violations{0};
  std::atomic<int> grants{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const WalIndexFile self = &identities[t];
      if (!coordinator.map(self, 0, 32768, true)) ++violations;
      for (int round = 0; round < kRounds; ++round) {
        const bool writer = (round + t) % 3 == 0;
        auto granted = coordinator.lock(self, 1, 2, writer ? SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE : SQLITE_SHM_LOCK | SQLITE_SHM_SHARED);
        if (!granted) {
          ++violations;
          continue;
        }
        if (!*granted) continue;
        ++grants;
        if (writer) {
          if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
          writers_inside.fetch_sub(1);
        } else {
          readers_inside.fetch_add(1);
          if (writers_inside.load() != 0) ++violations;
          readers_inside.fetch_sub(1);
        }
        if (!coordinator.lock(self, 1, 2, writer ? SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE : SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED)) ++violations;
      }
      if (!coordinator.unmap(self)) ++violations;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(grants.load(), 0);
  EXPECT_FALSE(coordinator.has_regions().value());
}

}  // namespace
}  // namespace quillmere
