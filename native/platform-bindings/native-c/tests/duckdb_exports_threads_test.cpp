// Calls on the analytical handles of the runtime interface from several threads, on the stand-in
// DuckDB library (native/analytical-duckdb/tests/stub/duckdb_stand_in.cpp), which scans from
// several workers at once and is built with our sanitizers, so that ThreadSanitizer checks the
// handles' locks and the scan beneath them: queries on one handle run one after the other, a close
// waits for the query it meets, and two handles of one session run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include "support/dqr1_reader.hpp"
#include "support/duckdb_handle_calls.hpp"

namespace quillmere::duckdb_exports_threads_test {
namespace {

using testing::kOk;
using testing::duckdb_handles::Answer;
using testing::duckdb_handles::close;
using testing::duckdb_handles::end;
using testing::duckdb_handles::HeldScan;
using testing::duckdb_handles::must_open;
using testing::duckdb_handles::query;
using testing::duckdb_handles::reader_count;
using testing::duckdb_handles::release;
using testing::duckdb_handles::Session;

// A read-only handle on the stand-in.
std::uint64_t must_open_stand_in(std::uint64_t session, std::uint32_t readers) {
  return must_open(session, QUILLMERE_TEST_DUCKDB_STAND_IN, readers, 1);
}

const testing::HostReport kHandleClosed =
    testing::contract_report("DuckDB analytical handle is closed");

// The stand-in's query is the name of the table it reads whole.
constexpr const char* kScan = "t";

// Every row of t, whose amounts add up to 550.
void expect_total(const Answer& answer) {
  ASSERT_EQ(answer.report, kOk);
  const auto rows = answer.read().rows;
  EXPECT_EQ(rows.size(), 10u);
  testing::Dqr1Signed total = 0;
  for (const auto& row : rows) total += std::get<testing::Dqr1Signed>(row.at(1));
  EXPECT_EQ(total, 550);
}

TEST(DuckDbThreads, QueriesOnOneHandleRunOneAfterTheOther) {
  Session session;
  const std::uint64_t handle = must_open_stand_in(session.token, 4);
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) expect_total(query(handle, kScan));
      ++done;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 2);

  // A query held in its scan keeps the other caller waiting on the handle.
  HeldScan held;
  auto first = std::async(std::launch::async, [&] { return query(handle, kScan); });
  held.entered.wait();
  auto second = std::async(std::launch::async, [&] { return query(handle, kScan); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.release.count_down();
  expect_total(first.get());
  expect_total(second.get());
  end(handle);
}

TEST(DuckDbThreads, ACloseDuringAQueryWaitsForIt) {
  Session session;
  const std::uint64_t handle = must_open_stand_in(session.token, 2);
  HeldScan held;
  auto running = std::async(std::launch::async, [&] { return query(handle, kScan); });
  held.entered.wait();
  auto closing = std::async(std::launch::async, [&] { return close(handle); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  held.release.count_down();
  expect_total(running.get());
  EXPECT_EQ(closing.get(), kOk);
  EXPECT_EQ(query(handle, kScan).report, kHandleClosed);
  EXPECT_EQ(release(handle), kOk);
}

TEST(DuckDbThreads, TwoHandlesOfOneSessionRunInParallel) {
  Session session;
  const std::uint64_t held_handle = must_open_stand_in(session.token, 2);
  const std::uint64_t free_handle = must_open_stand_in(session.token, 2);
  HeldScan held;
  auto running = std::async(std::launch::async, [&] { return query(held_handle, kScan); });
  held.entered.wait();
  // Runs to its end while the other handle's query is held in its scan.
  expect_total(query(free_handle, kScan));
  std::uint32_t readers = 0;
  EXPECT_EQ(reader_count(free_handle, &readers), kOk);
  held.release.count_down();
  expect_total(running.get());
  end(held_handle);
  end(free_handle);
}

}  // namespace
}  // namespace quillmere::duckdb_exports_threads_test
