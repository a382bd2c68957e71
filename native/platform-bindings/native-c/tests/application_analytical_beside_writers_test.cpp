// Analytical queries through DuckDB while writer threads on their own connections run immediate
// transactions, with a busy timeout far longer than the test. A query pins a read of every
// connection's committed state, so it waits for the calls already running; one that held back a
// writer's COMMIT while another writer's call waited in SQLite for that writer's lock would stall
// both until the busy timeout. Every query answers, with a count no smaller than the one before,
// and no writer call fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"
#include "writer_threads.hpp"

namespace quillmere::application_abi::application_analytical_beside_writers_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::Recorder;

constexpr int kWriters = 3;
constexpr int kTransactionsPerRound = 5;
constexpr int kQueries = 40;

std::uint64_t open_with_engine(const std::string& path) {
  QuillmereOpenOptionsV1 options = test::manual_open_options();
  options.flags |= QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1;
  options.analytical_engine = bytes(QUILLMERE_TEST_DUCKDB_LIBRARY);
  options.analytical_engine_len = std::string_view(QUILLMERE_TEST_DUCKDB_LIBRARY).size();
  std::uint64_t database = 0;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_open_v1(bytes(path), path.size(), 0, &options, &database, error.get()), error));
  return database;
}

// The rows of items, counted by DuckDB; -1 after a failure, which is recorded.
std::int64_t analytical_count(std::uint64_t database, Recorder& recorder) {
  constexpr std::string_view kSql = "SELECT count(*) FROM items";
  std::uint64_t rows = 0;
  ErrorRecord error;
  const Failure failure = test::outcome(
      quillmere_database_query_with_engine_v1(database, bytes(kSql), kSql.size(), nullptr,
                                              QUILLMERE_QUERY_DUCKDB_V1, &rows, error.get()),
      error);
  if (!test::ok(failure)) {
    recorder.unexpected("analytical query", failure);
    return -1;
  }
  QuillmereValueV1 value;
  EXPECT_EQ(quillmere_rows_value_v1(rows, 0, 0, &value, sizeof value, nullptr), 0u);
  EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
  return value.integer_value;
}

TEST(ApplicationAnalyticalBesideWriters, QueriesNeverHoldAWriterPastTheOthersBusyTimeout) {
  quillmere::testing::TempDirectory work("analytical-beside-writers");
  const std::uint64_t database = open_with_engine(work.file("db"));
  ASSERT_NE(database, 0u);
  test::create_writer_tables(database);
  const std::vector<std::uint64_t> connections =
      test::connect_patient_writers(database, kWriters);

  // The writers go on until the queries are done, so that every query meets them.
  Recorder recorder;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> committed{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      while (!stop.load()) {
        test::run_writer(connections[static_cast<std::size_t>(writer)], writer,
                         kTransactionsPerRound, recorder);
        committed += kTransactionsPerRound;
      }
    });
  }
  std::int64_t seen = 0;
  for (int query = 0; query < kQueries; ++query) {
    const std::int64_t count = analytical_count(database, recorder);
    EXPECT_GE(count, seen) << "a query saw fewer committed rows than the one before";
    seen = count;
  }
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
  EXPECT_EQ(analytical_count(database, recorder), committed.load());

  test::end_connections(connections);
  test::end_database(database);
}

}  // namespace
}  // namespace quillmere::application_abi::application_analytical_beside_writers_test
