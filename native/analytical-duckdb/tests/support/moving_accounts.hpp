// Sessions whose accounts keep one total while a writer per session moves amounts between them,
// and queries on them from several threads at once, for the tests that every analytical query
// reads one committed state: a query that mixed two states would see another total.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytical_session.hpp"

namespace quillmere::analytical::testing {

class MovingAccounts {
 public:
  static constexpr int kAccounts = 200;
  static constexpr std::int64_t kTotal = kAccounts * 100;

  // `sessions` sessions of `kAccounts` accounts of 100 each, their writers already moving.
  explicit MovingAccounts(int sessions) {
    for (int i = 0; i < sessions; ++i) {
      auto session = std::make_unique<AnalyticalSession>();
      session->write("CREATE TABLE accounts(id INTEGER PRIMARY KEY, amount INTEGER)");
      session->write("INSERT INTO accounts WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                     "FROM n WHERE x < " + std::to_string(kAccounts) + ") SELECT x, 100 FROM n");
      sessions_.push_back(std::move(session));
    }
    for (const auto& session : sessions_) {
      writers_.emplace_back([this, &session = *session] { move_amounts(session); });
    }
  }
  MovingAccounts(const MovingAccounts&) = delete;
  MovingAccounts& operator=(const MovingAccounts&) = delete;
  ~MovingAccounts() {
    stop_.store(true);
    for (std::thread& writer : writers_) writer.join();
  }

  AnalyticalSession& session(std::size_t index) { return *sessions_.at(index); }

  // Runs `sql` 15 times on each runtime (of 4 readers) over the session of its index, the runtimes
  // at once, and expects every query to succeed over 4 partitions, `total_of` its answer giving
  // kTotal.
  void expect_one_state_per_query(std::vector<DuckDbAnalyticalRuntime>& runtimes,
                                  const std::string& sql,
                                  Int128 (*total_of)(const DuckDbQueryResult&)) {
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0}, failed{0};
    for (std::size_t i = 0; i < runtimes.size(); ++i) {
      readers.emplace_back([&, &over = session(i), &runtime = runtimes[i]] {
        for (int query = 0; query < 15; ++query) {
          auto result = run(runtime, over, sql);
          if (!result) {
            ++failed;
            ADD_FAILURE() << result.error().message();
            continue;
          }
          if (total_of(*result) != kTotal) ++wrong;
          if (result->metrics.partitions != 4) ++wrong;
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
  }

 private:
  void move_amounts(const AnalyticalSession& session) {
    for (int step = 0; !stop_.load(); ++step) {
      const std::string from = std::to_string(step % kAccounts + 1);
      const std::string to = std::to_string((step * 7) % kAccounts + 1);
      // One statement, so one transaction: the total stays the same.
      session.write("UPDATE accounts SET amount = amount + CASE id WHEN " + from +
                    " THEN -3 ELSE 3 END WHERE id IN (" + from + ", " + to + ") AND " + from +
                    " <> " + to);
    }
  }

  std::vector<std::unique_ptr<AnalyticalSession>> sessions_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> writers_;
};

}  // namespace quillmere::analytical::testing
