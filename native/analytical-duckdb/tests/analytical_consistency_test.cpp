// Every analytical query reads one committed state: queries on two runtimes over two sessions,
// each scanning in parallel ranges, while writers move amounts between rows. The total never
// changes, so any query that mixed two states would see another sum.

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "analytical_runtime.hpp"
#include "support/analytical_session.hpp"
#include "support/moving_accounts.hpp"

namespace quillmere::analytical {
namespace {

using testing::MovingAccounts;
using testing::must_open_runtime;

TEST(AnalyticalConsistency, EveryQuerySeesOneCommittedState) {
  MovingAccounts accounts(2);
  // Opened one after the other: DuckDB's own start-up of a database is not ours to race.
  std::vector<DuckDbAnalyticalRuntime> runtimes;
  for (int i = 0; i < 2; ++i) runtimes.push_back(must_open_runtime(4, true));
  accounts.expect_one_state_per_query(
      runtimes, "SELECT sum(amount)::BIGINT, count(*) FROM accounts",
      [](const DuckDbQueryResult& result) {
        return std::get<Int128>(result.rows.at(0).at(0).value);
      });
}

}  // namespace
}  // namespace quillmere::analytical
