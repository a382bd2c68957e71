// Join queries read through `quillmere_scan` answer exactly as DuckDB answers them over its own
// tables holding the same rows. The scan tells DuckDB how many rowids each table spans, and that
// estimate steers the plan (which side of a join is hashed, the join order); here deletions leave
// gaps and one far rowid makes a small table look huge, so the estimates are far off, and the
// answers must not care.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "analytical_runtime.hpp"
#include "support/analytical_session.hpp"

namespace quillmere::analytical {
namespace {

using testing::AnalyticalSession;
using testing::must_open_runtime;
using testing::run;

// One table declared twice, once for each side. The two column lists must agree in names and
// order, because the INSERTs name no columns. They must also lead to the same result kinds, since
// the test compares the columns of both answers.
struct JoinTable {
  const char* name;
  const char* sqlite_columns;
  const char* duckdb_columns;
};

// SQLite integers are 64 bits wide, hence BIGINT on the DuckDB side. INTEGER PRIMARY KEY makes id
// the rowid itself in SQLite, so the ids inserted below decide the span that the scan reports.
constexpr JoinTable kJoinTables[] = {
    {"customers", "id INTEGER PRIMARY KEY, name TEXT, segment TEXT, region TEXT, balance INTEGER",
     "id BIGINT, name VARCHAR, segment VARCHAR, region VARCHAR, balance BIGINT"},
    {"parts", "id INTEGER PRIMARY KEY, category TEXT, brand TEXT, size INTEGER, price INTEGER",
     "id BIGINT, category VARCHAR, brand VARCHAR, size BIGINT, price BIGINT"},
    {"orders",
     "id INTEGER PRIMARY KEY, customer_id INTEGER, order_date DATE, status TEXT, priority TEXT",
     "id BIGINT, customer_id BIGINT, order_date DATE, status VARCHAR, priority VARCHAR"},
    {"lines",
     "id INTEGER PRIMARY KEY, order_id INTEGER, part_id INTEGER, quantity INTEGER, "
     "price INTEGER, discount INTEGER, ship_date DATE, return_flag TEXT",
     "id BIGINT, order_id BIGINT, part_id BIGINT, quantity BIGINT, price BIGINT, "
     "discount BIGINT, ship_date DATE, return_flag VARCHAR"},
};

// The same statements fill both sides: INSERTs of literal rows, then deletions that leave gaps.
std::vector<std::string> join_rows() {
  // A xorshift generator with a fixed seed, so every run draws the same sequence of numbers. The
  // seed must not be zero: shifts and XORs would keep a zero state at zero for good.
  std::uint64_t state = 0x2545f4914f6cdd1dULL;
  // Gives a number from 0 to bound - 1 and advances the shared state, so adding or removing a call
  // changes every value drawn after it.
  const auto below = [&state](std::uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<int>(state % bound);
  };
  // NULL now and then, so that joins and NOT IN meet missing keys.
  const auto key_or_null = [&below](int key) {
    // About one key in seventeen becomes NULL. The word goes in unquoted, as an SQL literal.
    return below(17) == 0 ? std::string("NULL") : std::to_string(key);
  };
  // Turns a day number into a quoted date on a calendar of twelve 28-day months, 336 days a year,
  // so every result is a valid date. Day 400 gives year 1993 + 1, month 14 % 12 + 1 = 3 and day 8
  // + 1 = 9, which is '1994-03-09'. The zero padding keeps the ISO form, in which text order is
  // also date order.
  const auto date = [](int day) {
    const int month = day / 28 % 12 + 1;
    return "'" + std::to_string(1993 + day / 336) + "-" + (month < 10 ? "0" : "") +
           std::to_string(month) + "-" + (day % 28 + 1 < 10 ? "0" : "") +
           std::to_string(day % 28 + 1) + "'";
  };
  // The texts carry their own SQL quotes and NULL has none, because they are pasted into the
  // statements as they stand.
  constexpr const char* kSegments[] = {"'building'", "'machinery'", "'household'", "NULL"};
  constexpr const char* kRegions[] = {"'north'", "'south'", "'east'", "'west'", "NULL"};
  constexpr const char* kCategories[] = {"'promo-steel'", "'promo-tin'", "'standard-tin'",
                                         "'large-steel'"};
  constexpr const char* kPriorities[] = {"'1-urgent'", "'2-high'", "'3-medium'", "'5-none'"};
  constexpr const char* kFlags[] = {"'A'", "'N'", "'R'", "NULL"};
  constexpr int kCustomers = 60, kParts = 40, kOrders = 300;

  std::vector<std::string> statements;
  std::string values;
  for (int id = 1; id <= kCustomers; ++id) {
    // The separator is left out only before the first row. Balances run from -500 to 9499, so the
    // sums meet negative numbers too.
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(id) +
              ", 'customer-" + std::to_string(id) + "', " + kSegments[below(4)] + ", " +
              kRegions[below(5)] + ", " + std::to_string(below(10'000) - 500) + ")";
  }
  // One far rowid: the customers' estimate becomes a million rows for about sixty.
  values += ", (1000000, 'customer-far', 'building', 'north', 7)";
  statements.push_back("INSERT INTO customers VALUES " + values);
  values.clear();
  for (int id = 1; id <= kParts; ++id) {
    // Sizes are multiples of 7 from 0 to 49, so the filter on 0, 7, 14 and 21 in the
    // distinct-count query can match half of the possible sizes.
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(id) + ", " +
              kCategories[below(4)] + ", 'brand-" + std::to_string(below(5)) + "', " +
              std::to_string(below(8) * 7) + ", " + std::to_string(below(2'000) + 100) + ")";
  }
  statements.push_back("INSERT INTO parts VALUES " + values);
  values.clear();
  std::string lines;
  int line_id = 0;
  for (int id = 1; id <= kOrders; ++id) {
    // Kept in a variable because the order's lines need it: each ships 1 to 120 days later on the
    // same calendar, so no line ships before its order.
    const int ordered = below(1'300);
    // Customer keys are drawn from 1 to 40 only (60 * 2 / 3). Customers 41 to 60 and the far one
    // therefore have no orders, which gives NOT EXISTS, the left join and the full join unmatched
    // rows to find.
    values += (values.empty() ? "" : ", ") + std::string("(") + std::to_string(id) + ", " +
              key_or_null(below(kCustomers * 2 / 3) + 1) + ", " + date(ordered) + ", " +
              (below(2) == 0 ? "'open'" : "'filled'") + ", " + kPriorities[below(4)] + ")";
    // An order gets 0 to 5 lines, so some orders have none. Line ids keep counting across orders,
    // which makes them dense until the deletions.
    for (int line = below(6); line > 0; --line) {
      lines += (lines.empty() ? "" : ", ") + std::string("(") + std::to_string(++line_id) + ", " +
               key_or_null(id) + ", " + key_or_null(below(kParts) + 1) + ", " +
               std::to_string(below(50) + 1) + ", " + std::to_string(below(100'000) + 100) + ", " +
               std::to_string(below(11)) + ", " + date(ordered + below(120) + 1) + ", " +
               kFlags[below(4)] + ")";
    }
  }
  statements.push_back("INSERT INTO orders VALUES " + values);
  statements.push_back("INSERT INTO lines VALUES " + lines);
  // The deletions run after all the inserts and leave lines whose order is gone. Orders lose 42 of
  // their 300 rows, but ids 1 and 300 are not multiples of 7 and remain, so the span of rowids
  // stays at 300.
  statements.push_back("DELETE FROM lines WHERE id % 3 = 0");
  statements.push_back("DELETE FROM orders WHERE id % 7 = 0");
  return statements;
}

// The same SQL text runs on both sides, so it may only use table names and syntax that mean the
// same in each; what labels the failure output.
struct JoinQuery {
  const char* what;
  const char* sql;
};

// Every query orders its answer completely, so two right answers are the same rows in the same
// order; sums are of integers, so the order of adding does not show.
const JoinQuery kJoinQueries[] = {
    {"three-table inner join with a date filter",
     "SELECT c.region, sum(l.price * (100 - l.discount)) AS revenue FROM customers c "
     "JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
     "WHERE o.order_date >= DATE '1994-01-01' AND o.order_date < DATE '1995-06-01' "
     "GROUP BY c.region ORDER BY revenue DESC, c.region NULLS FIRST"},
    {"top orders of a segment",
     "SELECT o.id, sum(l.price * (100 - l.discount)) AS revenue, o.order_date FROM customers c "
     "JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
     "WHERE c.segment = 'building' AND o.order_date < DATE '1995-03-15' "
     "AND l.ship_date > DATE '1994-03-15' GROUP BY o.id, o.order_date "
     "ORDER BY revenue DESC, o.id LIMIT 10"},
    {"correlated EXISTS",
     "SELECT priority, count(*) FROM orders o WHERE EXISTS (SELECT 1 FROM lines l "
     "WHERE l.order_id = o.id AND l.ship_date > o.order_date + INTERVAL 60 DAY) "
     "GROUP BY priority ORDER BY priority"},
    {"correlated scalar subquery",
     "SELECT category, count(*) FROM parts p WHERE price > (SELECT avg(price) FROM parts q "
     "WHERE q.category = p.category) GROUP BY category ORDER BY category"},
    {"NOT EXISTS",
     "SELECT segment, count(*), sum(balance) FROM customers c WHERE NOT EXISTS "
     "(SELECT 1 FROM orders o WHERE o.customer_id = c.id) GROUP BY segment "
     "ORDER BY segment NULLS FIRST"},
    {"IN over a grouped subquery",
     "SELECT c.name, o.id, sum(l.quantity) FROM customers c JOIN orders o "
     "ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id WHERE o.id IN "
     "(SELECT order_id FROM lines GROUP BY order_id HAVING sum(quantity) > 60) "
     "GROUP BY c.name, o.id ORDER BY o.id"},
    {"distinct count over a filtered join",
     "SELECT p.brand, p.size, count(DISTINCT l.order_id) AS n FROM lines l JOIN parts p "
     "ON p.id = l.part_id WHERE p.category <> 'promo-steel' AND p.size IN (0, 7, 14, 21) "
     "GROUP BY p.brand, p.size ORDER BY n DESC, p.brand, p.size"},
    {"left join with a condition on the right side",
     "SELECT n, count(*) AS customers FROM (SELECT c.id, count(o.id) AS n FROM customers c "
     "LEFT JOIN orders o ON o.customer_id = c.id AND o.priority <> '5-none' GROUP BY c.id) "
     "GROUP BY n ORDER BY customers DESC, n DESC"},
    {"four tables",
     "SELECT c.region, p.category, sum(l.price * (100 - l.discount)) FROM customers c "
     "JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
     "JOIN parts p ON p.id = l.part_id WHERE o.order_date >= DATE '1994-01-01' "
     "GROUP BY c.region, p.category ORDER BY c.region NULLS FIRST, p.category"},
    {"NOT IN over a column that holds NULLs",
     "SELECT count(*) FROM parts WHERE id NOT IN (SELECT part_id FROM lines "
     "WHERE return_flag = 'R')"},
    {"NOT IN over a column without NULLs",
     "SELECT category, count(*) FROM parts WHERE id NOT IN (SELECT part_id FROM lines "
     "WHERE return_flag = 'R' AND part_id IS NOT NULL AND quantity > 30) "
     "GROUP BY category ORDER BY category"},
    {"grouped subquery in FROM",
     "SELECT o.status, sum(s.n), max(s.n) FROM orders o JOIN (SELECT order_id, "
     "count(*) AS n FROM lines GROUP BY order_id) s ON s.order_id = o.id GROUP BY o.status "
     "ORDER BY o.status"},
    {"CTE read twice",
     "WITH shipped AS (SELECT part_id, sum(quantity) AS total FROM lines "
     "WHERE ship_date >= DATE '1994-01-01' GROUP BY part_id) "
     "SELECT p.id, s.total FROM parts p JOIN shipped s ON s.part_id = p.id "
     "WHERE s.total >= (SELECT max(total) FROM shipped) - 40 ORDER BY p.id"},
    {"self join",
     "SELECT a.customer_id, count(*) FROM orders a JOIN orders b "
     "ON a.customer_id = b.customer_id AND a.id < b.id AND b.order_date - a.order_date < 30 "
     "GROUP BY a.customer_id ORDER BY a.customer_id"},
    {"full outer join",
     "SELECT c.id IS NULL, o.id IS NULL, count(*) FROM customers c FULL JOIN orders o "
     "ON o.customer_id = c.id GROUP BY ALL ORDER BY ALL"},
};

// The tables are built once for the whole suite and shared by its tests through static pointers. A
// test that changes the session changes it for those that run after it.
class JoinAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new AnalyticalSession();
    // The read-only runtime owns no tables, so its queries have to reach the session through the
    // scan. The other one is opened without read-only mode because it must create and fill tables
    // of its own.
    ours_ = new DuckDbAnalyticalRuntime(must_open_runtime(3, true));
    native_ = new DuckDbAnalyticalRuntime(must_open_runtime(3, false));
    for (const JoinTable& table : kJoinTables) {
      session_->write(std::string("CREATE TABLE ") + table.name + "(" + table.sqlite_columns + ")");
      must_run_natively(std::string("CREATE TABLE ") + table.name + "(" + table.duckdb_columns +
                        ")");
    }
    // The statements are generated once and each string goes to both sides in the same order, so
    // the rows cannot drift apart.
    for (const std::string& statement : join_rows()) {
      session_->write(statement);
      must_run_natively(statement);
    }
  }

  // The reverse of the set-up order, so the session outlives both runtimes that were run against
  // it.
  static void TearDownTestSuite() {
    delete native_;
    delete ours_;
    delete session_;
  }

  // The native side holds its own tables, so DuckDB never reaches for the scan there.
  static DuckDbQueryResult must_run_natively(const std::string& sql) {
    // A failure throws because the function returns a value, where a fatal gtest assertion cannot
    // be used. In the set-up this also stops the suite from going on with half-filled tables.
    auto result = run(*native_, *session_, sql, SqliteBindings::positional(), false);
    if (!result) throw std::runtime_error(sql + ": " + result.error().message());
    // A scan here would mean that a table name was resolved to the session. The comparison would
    // then set the scan against itself and prove nothing.
    if (result->metrics.scan_inits != 0) throw std::runtime_error(sql + ": read the session");
    return std::move(*result);
  }

  static inline AnalyticalSession* session_ = nullptr;
  static inline DuckDbAnalyticalRuntime* ours_ = nullptr;
  static inline DuckDbAnalyticalRuntime* native_ = nullptr;
};

TEST_F(JoinAnswers, EveryQueryAnswersAsDuckDbOverItsOwnCopyOfTheRows) {
  for (const JoinQuery& query : kJoinQueries) {
    SCOPED_TRACE(query.what);
    auto ours = run(*ours_, *session_, query.sql);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    const DuckDbQueryResult native = must_run_natively(query.sql);
    // The counterpart of the check in must_run_natively: this side must have used the scan, the
    // other side must not.
    EXPECT_GT(ours->metrics.scan_inits, 0u);
    // Two empty answers would be equal whatever the joins did, so every query has to select
    // something from the generated rows.
    EXPECT_FALSE(native.rows.empty());
    // Names and kinds are compared apart from the rows, so a column that changed its kind is
    // reported as such. Being expectations, these checks let the remaining queries run after a
    // mismatch.
    EXPECT_EQ(ours->columns, native.columns);
    EXPECT_EQ(ours->rows, native.rows);
  }
}

// The plan DuckDB shows for a scan alone, as text.
std::string scan_plan(DuckDbAnalyticalRuntime& runtime, const AnalyticalSession& session,
                      const std::string& table) {
  // EXPLAIN passes through the same runtime and scan binding as a real query, so the plan carries
  // the estimate that the scan gave DuckDB.
  auto plan = run(runtime, session, "EXPLAIN SELECT * FROM " + table);
  if (!plan) throw std::runtime_error(plan.error().message());
  std::string text;
  // The text cells are joined without separators, and cells of other kinds, such as NULL, are
  // skipped. The caller only searches for a fragment, so the layout of the plan does not matter.
  for (const auto& row : plan->rows) {
    for (const DuckDbValue& value : row) {
      if (const auto* part = std::get_if<std::string>(&value.value)) text += *part;
    }
  }
  return text;
}

TEST_F(JoinAnswers, ScanEstimatesTheRowidsItsRangesSpan) {
  // Of the ids 251 to 300, seven are multiples of 7 and were deleted, so the view holds 43 rows.
  // The estimate of one row expected below is therefore clearly not a count. The view stays in the
  // shared session, where no join query names it.
  session_->write("CREATE VIEW recent_orders AS SELECT * FROM orders WHERE id > 250");
  const struct {
    const char* table;
    const char* shown;  // the estimate DuckDB shows for the scan
  } cases[] = {
      {"parts", "~40 rows"},
      // Rowids 1 to 60 and one at a million: the span, not the count.
      {"customers", "~1,000,000 rows"},
      // Deleted rows are inside the span.
      {"orders", "~300 rows"},
      // A view is read whole, with nothing to estimate from: DuckDB's own guess stands.
      {"recent_orders", "~1 row"},
  };
  for (const auto& scan : cases) {
    SCOPED_TRACE(scan.table);
    const std::string plan = scan_plan(*ours_, *session_, scan.table);
    // The tilde and the word rows are part of the fragment, so a bare 40 or 300 elsewhere in the
    // plan does not count as a match. The whole plan is printed on failure.
    EXPECT_NE(plan.find(scan.shown), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace quillmere::analytical
