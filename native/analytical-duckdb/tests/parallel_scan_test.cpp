// The scan callbacks as DuckDB's workers call them, several at once, on the stand-in library
// (stub/duckdb_stand_in.cpp), whose query is the name of the table it reads whole. The stand-in is
// built with our sanitizers, so under ThreadSanitizer these tests check every access our callbacks
// make from the workers and from the readers they hand chunks to: every row read once across the
// workers' ranges, every query reading one committed state while writers commit, a worker whose
// callback throws ending the query with the runtime still usable, and the active-query slot while
// a scan is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "analytical_runtime.hpp"
#include "scan_function.hpp"
#include "support/analytical_session.hpp"
#include "support/moving_accounts.hpp"

namespace quillmere::analytical::parallel_scan_test {
namespace {

using testing::AnalyticalSession;
using testing::expect_failure;
using testing::expect_failure_containing;
using testing::MovingAccounts;
using testing::must_open_runtime_on;
using testing::run;
using testing::stand_in_path;

DuckDbAnalyticalRuntime must_open_stand_in(std::uint64_t readers) {
  return must_open_runtime_on(stand_in_path(), readers, true);
}

// More rows than one chunk holds, so a worker's range takes several calls; every third label too
// long to sit inside its string element, and every tenth amount NULL.
constexpr int kRows = 5'000;

void fill(const AnalyticalSession& session) {
  session.write("CREATE TABLE t(x INTEGER PRIMARY KEY, label TEXT, amount REAL)");
  session.write("INSERT INTO t WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n "
                "WHERE v < " + std::to_string(kRows) + ") SELECT v, CASE v % 3 WHEN 0 THEN "
                "'a label longer than twelve bytes, row ' || v ELSE 'r' || v END, "
                "CASE v % 10 WHEN 0 THEN NULL ELSE v / 2.0 END FROM n");
}

std::vector<DuckDbValue> expected_row(int x) {
  const std::string number = std::to_string(x);
  const std::string label =
      x % 3 == 0 ? "a label longer than twelve bytes, row " + number : "r" + number;
  const DuckDbValue amount =
      x % 10 == 0 ? DuckDbValue{DuckDbValue::Null{}} : DuckDbValue{x / 2.0};
  return {DuckDbValue{Int128{x}}, DuckDbValue{label}, amount};
}

// The rows in the order of their first column.
std::vector<std::vector<DuckDbValue>> by_x(std::vector<std::vector<DuckDbValue>> rows) {
  std::ranges::sort(rows, {}, [](const std::vector<DuckDbValue>& row) {
    return std::get<Int128>(row.at(0).value);
  });
  return rows;
}

TEST(ParallelScan, EveryRowIsReadOnceAcrossTheWorkersRanges) {
  AnalyticalSession session;
  fill(session);
  std::vector<std::vector<DuckDbValue>> expected;
  for (int x = 1; x <= kRows; ++x) expected.push_back(expected_row(x));
  for (const std::uint64_t readers : {1u, 3u, 8u}) {
    SCOPED_TRACE(readers);
    auto runtime = must_open_stand_in(readers);
    auto result = run(runtime, session, "t");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->columns, (std::vector<DuckDbResultColumn>{
                                   {"x", DuckDbResultKind::Signed},
                                   {"label", DuckDbResultKind::Text},
                                   {"amount", DuckDbResultKind::Double}}));
    EXPECT_EQ(by_x(std::move(result->rows)), expected);
    EXPECT_EQ(result->metrics.scan_inits, 1u);
    EXPECT_EQ(result->metrics.partitions, readers);
    EXPECT_EQ(result->metrics.readers_used, readers);
    EXPECT_EQ(result->metrics.rows, static_cast<std::uint64_t>(kRows));
  }
}

// The stand-in answers with every account; a query that mixed two states would add up to another
// total, or miss or repeat a row.
TEST(ParallelScan, EveryQuerySeesOneCommittedState) {
  MovingAccounts accounts(2);
  std::vector<DuckDbAnalyticalRuntime> runtimes;
  for (int i = 0; i < 2; ++i) runtimes.push_back(must_open_stand_in(4));
  accounts.expect_one_state_per_query(runtimes, "accounts", [](const DuckDbQueryResult& result) {
    if (result.rows.size() != MovingAccounts::kAccounts) return Int128{-1};
    Int128 total = 0;
    for (const auto& row : result.rows) total += std::get<Int128>(row.at(1).value);
    return total;
  });
}

std::atomic<int> scan_calls{0};
void throw_on_third_call() {
  if (scan_calls.fetch_add(1) == 2) throw std::runtime_error("scan hook threw");
}

TEST(ParallelScan, AWorkerWhoseCallbackThrowsEndsTheQueryAndTheRuntimeStaysUsable) {
  AnalyticalSession session;
  fill(session);
  auto runtime = must_open_stand_in(4);
  scan_calls = 0;
  set_scan_hook_for_testing(&throw_on_third_call);
  auto failed = run(runtime, session, "t");
  set_scan_hook_for_testing(nullptr);
  expect_failure_containing(failed, "quillmere DuckDB callback panicked: scan hook threw");
  auto next = run(runtime, session, "t");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->rows.size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(session.idle_readers(), 4u);
}

std::atomic<bool> hold_taken{false};
std::latch* held_scan_entered = nullptr;
std::latch* held_scan_release = nullptr;
void hold_first_scan() {
  if (hold_taken.exchange(true)) return;
  held_scan_entered->count_down();
  held_scan_release->wait();
}

TEST(ParallelScan, SecondQueryAndCloseAreRefusedWhileAScanIsHeld) {
  AnalyticalSession session;
  fill(session);
  auto runtime = must_open_stand_in(2);
  std::latch entered(1), release(1);
  hold_taken = false;
  held_scan_entered = &entered;
  held_scan_release = &release;
  set_scan_hook_for_testing(&hold_first_scan);
  auto snapshot = session.snapshot(2);
  DuckDbResult<DuckDbQueryResult> first = engine_failure("not run");
  std::thread holder([&] {
    first = runtime.query_snapshot_with(std::move(snapshot), "t", SqliteBindings::positional(),
                                        true);
  });
  entered.wait();
  expect_failure(run(runtime, session, "t"), DuckDbErrorKind::Engine,
                 "DuckDB analytical runtime already has an active query");
  auto closed = runtime.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "DuckDB analytical runtime cannot close during a query");
  release.count_down();
  holder.join();
  set_scan_hook_for_testing(nullptr);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->rows.size(), static_cast<std::size_t>(kRows));
  EXPECT_TRUE(run(runtime, session, "t"));
  EXPECT_TRUE(runtime.close());
}

}  // namespace
}  // namespace quillmere::analytical::parallel_scan_test
