// Analytical snapshots under real concurrency: eight threads read cursors on the four readers of
// one snapshot while another connection of the session commits row after row, and the snapshots
// open and close meanwhile. Every reader must return the one state its snapshot pinned.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "owner_analytical_snapshot.hpp"
#include "session_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_analytical_snapshot_race_test {
namespace {

using testing::integers;
using testing::must_connect;
using testing::must_execute;
using testing::SessionDirectory;

const SqliteBindings kNone = SqliteBindings::positional();

struct ThreadResult {
  std::vector<std::int64_t> values;
  std::optional<QuillmereRuntimeError> failure;
};

// Reads every x of t on reader `index` through a cursor.
ThreadResult read_reader(const AnalyticalReadSnapshot& snapshot, std::uint64_t index) {
  ThreadResult result;
  auto cursor = snapshot.open_cursor(index, "SELECT x FROM t ORDER BY x", kNone);
  if (!cursor) {
    result.failure = cursor.error();
    return result;
  }
  while (cursor->is_open()) {
    auto batch = cursor->next_batch(17);
    if (!batch) {
      result.failure = batch.error();
      return result;
    }
    for (const SqliteRow& row : batch->rows) result.values.push_back(*row.at(0).as_integer());
  }
  return result;
}

TEST(AnalyticalSnapshotRace, EightThreadsReadFourReadersWhileAnotherConnectionCommits) {
  SessionDirectory directory(SqliteEngineProfile::WalExclusiveV1);
  auto session = directory.must_open();
  std::optional<SqliteSessionRuntime> writer = must_connect(*session);
  ASSERT_TRUE(writer);
  must_execute(*writer, "CREATE TABLE t(x INTEGER PRIMARY KEY)");
  must_execute(*writer,
               "INSERT INTO t WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
               "WHERE x < 300) SELECT x FROM n");

  std::atomic<std::int64_t> committed = 300;
  std::optional<QuillmereRuntimeError> writer_failure;
  // Stopped and joined however the test ends.
  std::jthread writing([&](std::stop_token stop) {
    // Bounded, in case the readers never finish.
    for (std::int64_t x = 301; x <= 100'000 && !stop.stop_requested(); ++x) {
      auto rows = writer->execute_observed("INSERT INTO t VALUES (?)",
                                           SqliteBindings::positional({SqliteValue::integer(x)}));
      if (!rows) {
        writer_failure = rows.error();
        return;
      }
      committed.store(x);
    }
  });

  constexpr int kRounds = 3;
  constexpr std::uint64_t kReaders = 4;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t before = committed.load();
    auto opened = session->open_analytical_read_snapshot(kReaders);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_string();
    AnalyticalReadSnapshot snapshot = std::move(*opened);

    std::vector<ThreadResult> results(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> readers;
    for (int thread = 0; thread < kThreads; ++thread) {
      readers.emplace_back([&, thread] {
        start.arrive_and_wait();
        results[thread] = read_reader(snapshot, static_cast<std::uint64_t>(thread) % kReaders);
      });
    }
    for (std::thread& reader : readers) reader.join();

    // A statement waits for the reader's cursors to be done.
    std::vector<std::int64_t> counts;
    for (std::uint64_t index = 0; index < kReaders; ++index) {
      auto counted = snapshot.execute(index, "SELECT count(*) FROM t", kNone);
      ASSERT_TRUE(counted.has_value()) << counted.error().debug_string();
      counts.push_back(integers(*counted).at(0));
    }
    const std::int64_t pinned = counts[0];
    EXPECT_GE(pinned, before);
    EXPECT_EQ(counts, std::vector<std::int64_t>(kReaders, pinned));
    for (const ThreadResult& result : results) {
      ASSERT_FALSE(result.failure) << result.failure->debug_string();
      ASSERT_EQ(result.values.size(), static_cast<std::size_t>(pinned));
      for (std::size_t at = 0; at < result.values.size(); ++at) {
        ASSERT_EQ(result.values[at], static_cast<std::int64_t>(at) + 1);
      }
    }
    ASSERT_TRUE(snapshot.close().has_value());
    std::lock_guard lock(session->analytical_readers()->mutex);
    EXPECT_EQ(session->analytical_readers()->idle.size(), kReaders);
  }
  writing.request_stop();
  writing.join();
  ASSERT_FALSE(writer_failure) << writer_failure->debug_string();
  // The writer went on while the snapshots were open.
  EXPECT_GT(committed.load(), 300);
  ASSERT_TRUE(session->close().has_value());
}

}  // namespace
}  // namespace quillmere::owner_analytical_snapshot_race_test
