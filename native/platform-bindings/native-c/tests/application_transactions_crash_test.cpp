// Transactions through the application interface under a real crash: a child process runs
// BEGIN IMMEDIATE, several INSERTs and COMMIT through transaction handles (on the database's own
// connection and on an explicit connection, in turn) and reports every acknowledged commit over a
// pipe, until it is killed with SIGKILL at a random moment. Reopened through the interface, every
// acknowledged transaction is there whole, and no other transaction is there in part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "application_calls.hpp"
#include "forked_child.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_transactions_crash_test {
namespace {

using test::bytes;

// Both the child's insert loop and the parent's checks use this count. It has to be above one, or
// a transaction could only be whole or absent and never show up in part.
constexpr std::int64_t kRowsPerTransaction = 5;

// Binds one integer.
QuillmereBindingsV1 integer_bindings(QuillmereBindingV1& binding, std::int64_t value) {
  quillmere_binding_init_v1(&binding);
  binding.value.kind = QUILLMERE_VALUE_INTEGER_V1;
  binding.value.integer_value = value;
  QuillmereBindingsV1 bindings;
  quillmere_bindings_init_v1(&bindings);
  // The returned list holds only a pointer to the caller's `binding`, so that object must outlive
  // the call that executes with it.
  bindings.items = &binding;
  bindings.count = 1;
  return bindings;
}

// The child: numbered transactions from `first`, each acknowledged by writing its number to
// `report` after its commit returned. Exit codes name the step that failed.
[[noreturn]] void commit_in_child(const std::string& path, std::int64_t first, int report) {
  const QuillmereOpenOptionsV1 options = test::manual_open_options();
  std::uint64_t database = 0;
  // `_exit` skips the exit handlers and the flush of stdio buffers that the fork copied from the
  // test process.
  if (quillmere_open_v1(bytes(path), path.size(), 0, &options, &database, nullptr) != 0) ::_exit(3);
  // From the second round on, the file already holds the table and the rows of earlier rounds.
  const std::string create =
      "CREATE TABLE IF NOT EXISTS t(tx INTEGER, n INTEGER, v BLOB, PRIMARY KEY (tx, n))";
  QuillmereExecuteResultV1 result;
  if (quillmere_database_execute_v1(database, bytes(create), create.size(), nullptr, &result,
                                    sizeof result, nullptr) != 0) {
    ::_exit(4);
  }
  std::uint64_t connection = 0;
  if (quillmere_database_connect_v1(database, nullptr, &connection, nullptr) != 0) ::_exit(5);
  for (std::int64_t number = first;; ++number) {
    std::uint64_t tx = 0;
    // Even numbers run on the connection, odd ones on the database handle: 1000000 on the first,
    // 1000001 on the second.
    const bool on_connection = number % 2 == 0;
    const std::uint32_t begun =
        on_connection ? quillmere_connection_transaction_begin_v1(connection, 2, &tx, nullptr)
                      : quillmere_database_transaction_begin_v1(database, 2, &tx, nullptr);
    if (begun != 0) ::_exit(6);
    for (std::int64_t n = 0; n < kRowsPerTransaction; ++n) {
      // Five blobs make 5 × 20000 = 100000 bytes, more than the largest SQLite page (65536), so
      // each commit spans several pages and a kill can land between their writes.
      const std::string insert =
          "INSERT INTO t VALUES (?, " + std::to_string(n) + ", zeroblob(20000))";
      QuillmereBindingV1 binding;
      const QuillmereBindingsV1 bindings = integer_bindings(binding, number);
      if (quillmere_transaction_execute_v1(tx, bytes(insert), insert.size(), &bindings, &result,
                                           sizeof result, nullptr) != 0) {
        ::_exit(7);
      }
    }
    if (quillmere_transaction_commit_v1(tx, nullptr) != 0) ::_exit(8);
    if (quillmere_transaction_release_v1(tx, nullptr) != 0) ::_exit(10);
    // Writing only after the commit returned means a number in the pipe proves a commit. Eight
    // bytes are below `PIPE_BUF`, so the write is atomic and the parent never reads half a number.
    if (::write(report, &number, sizeof number) != sizeof number) ::_exit(9);
  }
}

// Transaction number → rows, read through the interface.
std::map<std::int64_t, std::int64_t> rows_per_transaction(std::uint64_t database) {
  // A transaction with no rows yields no group, so a lost one is a missing key in the map, not a
  // count of 0.
  const std::string sql = "SELECT tx, count(*) FROM t GROUP BY tx";
  std::uint64_t rows = 0;
  test::ErrorRecord error;
  // `ASSERT_*` needs a function returning void, so failures here are recorded and the function
  // carries on.
  EXPECT_TRUE(test::succeeded(
      quillmere_database_query_v1(database, bytes(sql), sql.size(), nullptr, &rows, error.get()),
      error));
  std::uint64_t count = 0;
  EXPECT_TRUE(test::succeeded(quillmere_rows_row_count_v1(rows, &count, error.get()), error));
  std::map<std::int64_t, std::int64_t> found;
  for (std::uint64_t row = 0; row < count; ++row) {
    QuillmereValueV1 number, rows_of;
    EXPECT_TRUE(test::succeeded(
        quillmere_rows_value_v1(rows, row, 0, &number, sizeof number, error.get()), error));
    EXPECT_TRUE(test::succeeded(
        quillmere_rows_value_v1(rows, row, 1, &rows_of, sizeof rows_of, error.get()), error));
    found[number.integer_value] = rows_of.integer_value;
  }
  EXPECT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
  return found;
}

TEST(ApplicationTransactionsCrash, AcknowledgedTransactionsSurviveWholeAndNoOtherIsInPart) {
  quillmere::testing::TempDirectory root("app-tx-crash");
  const std::string path = (root.path() / "db").string();
  // The fixed seed repeats the same delays in each run, though scheduling still moves the point of
  // the kill.
  std::mt19937 random(20261214);
  // Kept across rounds, so every reopening also checks that commits from earlier rounds outlived
  // the later crashes.
  std::set<std::int64_t> acknowledged;
  for (int round = 0; round < 6; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Rounds start at 1000000, 2000000 and so on, which keeps their numbers apart under the
    // primary key.
    const std::int64_t first = (round + 1) * 1'000'000;
    // Each process closes the pipe end it does not use. If the parent kept its write end, the
    // draining loop below would block instead of reaching end of file.
    auto child = quillmere::testing::ForkedChild::start([&](int) {
      ::close(pipe_ends[0]);
      commit_in_child(path, first, pipe_ends[1]);
    });
    ::close(pipe_ends[1]);
    std::int64_t number = 0;
    // Blocks until the first commit is acknowledged, so the kill never comes before the table
    // exists. A child that exits earlier gives a read of 0 bytes and fails here.
    ASSERT_EQ(::read(pipe_ends[0], &number, sizeof number), static_cast<ssize_t>(sizeof number))
        << "the child acknowledged nothing";
    acknowledged.insert(number);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
    // Reaping comes before draining: with the writer gone, the loop collects the numbers still in
    // the pipe and then ends.
    EXPECT_TRUE(quillmere::testing::killed_by_sigkill(child.kill_and_reap()));
    while (::read(pipe_ends[0], &number, sizeof number) == static_cast<ssize_t>(sizeof number)) {
      acknowledged.insert(number);
    }
    ::close(pipe_ends[0]);

    SCOPED_TRACE("after round " + std::to_string(round));
    const std::uint64_t database = test::open_database(path);
    ASSERT_NE(database, 0u);
    const auto found = rows_per_transaction(database);
    for (std::int64_t acked : acknowledged) {
      auto it = found.find(acked);
      EXPECT_TRUE(it != found.end() && it->second == kRowsPerTransaction)
          << "acknowledged transaction " << acked << " is missing or partial";
    }
    // Also covers transactions never acknowledged. If the kill falls between the commit and the
    // write of 1000007, its five rows are accepted, while three rows would fail.
    for (const auto& [present, count] : found) {
      EXPECT_EQ(count, kRowsPerTransaction) << "transaction " << present << " is there in part";
    }
    // Looks for structural damage that row counts cannot reveal; SQLite answers with the single
    // row "ok" when it finds none.
    const std::string check = "PRAGMA integrity_check";
    std::uint64_t rows = 0;
    test::ErrorRecord error;
    ASSERT_TRUE(test::succeeded(quillmere_database_query_v1(database, bytes(check), check.size(),
                                                           nullptr, &rows, error.get()),
                                error));
    QuillmereValueV1 verdict;
    ASSERT_TRUE(test::succeeded(
        quillmere_rows_value_v1(rows, 0, 0, &verdict, sizeof verdict, error.get()), error));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(verdict.data), verdict.data_len), "ok");
    EXPECT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
    EXPECT_TRUE(test::ok(test::close_database(database)));
    EXPECT_TRUE(test::ok(test::release_database(database)));
    // Stops at the first bad round, since `acknowledged` would make later rounds report the same
    // loss again.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace quillmere::application_abi::application_transactions_crash_test
