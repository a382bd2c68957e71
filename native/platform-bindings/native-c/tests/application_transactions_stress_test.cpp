// Transactions under real concurrency on one database through the application interface: threads
// open their own connections, run transactions on them and on the database handle, inspect
// statements through transaction handles, and close and release their connections, all at once.
// Every failure must be one the interface promises under contention; every commit that succeeded
// must be there at the end; and the database then closes and releases. Built for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_transactions_stress_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;
using test::Recorder;

constexpr int kThreads = 4;
constexpr int kRounds = 12;

// Failures that contention may cause: SQLite's busy timeout running out, and the database
// handle's transaction, held by another thread, refusing the database's own calls.
bool expected_under_contention(const Failure& failure) {
  return failure.code == "database_busy" ||
         failure.message == "database has an active transaction";
}

// One transaction on `owner` (a connection, or the database handle): begin, insert, inspect,
// commit, release. Answers whether it committed.
bool run_transaction(std::uint64_t owner, bool on_database, std::int64_t id, Recorder& recorder) {
  std::uint64_t tx = 0;
  ErrorRecord error;
  Failure failure = outcome(
      on_database ? quillmere_database_transaction_begin_v1(owner, 2, &tx, error.get())
                  : quillmere_connection_transaction_begin_v1(owner, 2, &tx, error.get()),
      error);
  if (!test::ok(failure)) {
    if (!expected_under_contention(failure)) recorder.unexpected("begin", failure);
    return false;
  }
  bool committed = false;
  const std::string insert = "INSERT INTO t VALUES (" + std::to_string(id) + ", 'x')";
  QuillmereExecuteResultV1 result;
  failure = outcome(quillmere_transaction_execute_v1(tx, bytes(insert), insert.size(), nullptr,
                                                     &result, sizeof result, error.get()),
                    error);
  if (!test::ok(failure) && !expected_under_contention(failure)) {
    recorder.unexpected("execute", failure);
  }
  if (test::ok(failure)) {
    std::uint32_t kind = 0;
    failure = outcome(quillmere_transaction_statement_kind_v1(tx, bytes("SELECT count(*) FROM t"),
                                                              22, &kind, error.get()),
                      error);
    if (!test::ok(failure) || kind != 1) recorder.unexpected("statement kind", failure);
    failure = outcome(quillmere_transaction_commit_v1(tx, error.get()), error);
    if (test::ok(failure)) {
      committed = true;
    } else if (!expected_under_contention(failure)) {
      recorder.unexpected("commit", failure);
    }
  }
  failure = outcome(quillmere_transaction_release_v1(tx, error.get()), error);
  if (!test::ok(failure) && !expected_under_contention(failure)) {
    recorder.unexpected("release", failure);
  }
  return committed;
}

TEST(ApplicationTransactionsStress, ConnectionsAndTheDatabaseHandleRunTransactionsSideBySide) {
  quillmere::testing::TempDirectory root("app-tx-stress");
  const std::uint64_t database = test::open_database_with_table(root.path() / "db");
  ASSERT_NE(database, 0u);
  Recorder recorder;
  std::atomic<int> commits{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        const std::int64_t id = thread * 1000 + round * 2;
        // Half the rounds also try the database handle's single transaction.
        if (round % 2 == 0 && run_transaction(database, true, id + 1, recorder)) ++commits;
        std::uint64_t connection = 0;
        ErrorRecord error;
        Failure failure = outcome(
            quillmere_database_connect_v1(database, nullptr, &connection, error.get()), error);
        if (!test::ok(failure)) {
          // A connect waits for nothing: the database handle's transaction refuses it.
          if (!expected_under_contention(failure)) recorder.unexpected("connect", failure);
          continue;
        }
        if (run_transaction(connection, false, id, recorder)) ++commits;
        {
          QuillmereConnectionStatusV1 status;
          failure = outcome(
              quillmere_connection_status_v1(connection, &status, sizeof status, error.get()),
              error);
          if (!test::ok(failure)) recorder.unexpected("status", failure);
        }
        failure = test::close_connection(connection);
        if (!test::ok(failure)) recorder.unexpected("close", failure);
        failure = test::release_connection(connection);
        if (!test::ok(failure)) recorder.unexpected("release connection", failure);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(recorder.failures(), std::vector<std::string>{});

  const std::uint64_t reader = test::connect(database);
  EXPECT_EQ(test::connection_count_rows(reader, "SELECT id FROM t"),
            static_cast<std::uint64_t>(commits.load()));
  EXPECT_GT(commits.load(), 0);
  EXPECT_TRUE(test::ok(test::close_connection(reader)));
  EXPECT_TRUE(test::ok(test::release_connection(reader)));
  EXPECT_TRUE(test::ok(test::close_database(database)));
  EXPECT_TRUE(test::ok(test::release_database(database)));
}

}  // namespace
}  // namespace quillmere::application_abi::application_transactions_stress_test
