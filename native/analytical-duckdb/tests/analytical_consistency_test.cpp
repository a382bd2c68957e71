// Every analytical query reads one committed state: queries on two runtimes over two sessions,
// each scanning in parallel ranges, while writers move amounts between rows. The total never
// changes, so any query that mixed two states would see another sum.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "analytical_runtime.hpp"
#include "support/analytical_session.hpp"

namespace quillmere::analytical {
namespace {

using testing::AnalyticalSession;
using testing::must_open_runtime;
using testing::run;

constexpr int kAccounts = 200;
constexpr std::int64_t kTotal = kAccounts * 100;

TEST(AnalyticalConsistency, EveryQuerySeesOneCommittedState) {
  std::vector<std::unique_ptr<AnalyticalSession>> sessions;
  for (int i = 0; i < 2; ++i) {
    auto session = std::make_unique<AnalyticalSession>();
    session->write("CREATE TABLE accounts(id INTEGER PRIMARY KEY, amount INTEGER)");
    session->write("INSERT INTO accounts WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                   "FROM n WHERE x < " + std::to_string(kAccounts) + ") SELECT x, 100 FROM n");
    sessions.push_back(std::move(session));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (const auto& session : sessions) {
    writers.emplace_back([&stop, &session] {
      for (int step = 0; !stop.load(); ++step) {
        const int from = step % kAccounts + 1;
        const int to = (step * 7) % kAccounts + 1;
        // One statement, so one transaction: the total stays the same.
        session->write("UPDATE accounts SET amount = amount + CASE id WHEN " + std::to_string(from) +
                       " THEN -3 ELSE 3 END WHERE id IN (" + std::to_string(from) + ", " +
                       std::to_string(to) + ") AND " + std::to_string(from) +
                       " <> " + std::to_string(to));
      }
    });
  }
  // Opened one after the other: DuckDB's own start-up of a database is not ours to race.
  std::vector<DuckDbAnalyticalRuntime> runtimes;
  for (int i = 0; i < 2; ++i) runtimes.push_back(must_open_runtime(4, true));
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0}, failed{0};
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    readers.emplace_back([&, &session = *sessions[i], &runtime = runtimes[i]] {
      for (int query = 0; query < 15; ++query) {
        auto result = run(runtime, session, "SELECT sum(amount)::BIGINT, count(*) FROM accounts");
        if (!result) {
          ++failed;
          ADD_FAILURE() << result.error().message();
          continue;
        }
        if (result->rows.at(0).at(0) != (DuckDbValue{Int128{kTotal}})) ++wrong;
        if (result->metrics.partitions != 4) ++wrong;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  stop.store(true);
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace quillmere::analytical
