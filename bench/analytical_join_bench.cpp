// A join-heavy query set over generated customers, orders, order lines and parts, run by DuckDB
// through `quillmere_scan` on a session's committed state beside the same queries on a native
// DuckDB database (the same library, loaded by this program) that holds the same rows, in the
// same run and alternating which goes first.
//
// Both sides get the same number of DuckDB workers (and the session as many readers). Each
// analytical iteration opens its snapshot, as a host's query does. Before timing, each query's
// answer is compared between the two sides through a digest DuckDB computes of the sorted rows;
// a difference fails the benchmark. Counters: `ratio` (our time over native DuckDB's) per query,
// and `BM_GeometricMean` reports the geometric mean of the ratios of the queries that ran
// before it. Set QUILLMERE_BENCH_ORDERS to change the scale (default 150,000 orders, about 4
// lines each), QUILLMERE_BENCH_DUCKDB to use another DuckDB library and QUILLMERE_BENCH_DIR to
// choose the disk.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analytical_bench_support.hpp"
#include "scanner.hpp"

namespace {

using namespace quillmere;
using bench::take;
using bench::take_duckdb;
namespace ffi = analytical::ffi;

constexpr std::uint64_t kWorkers = 2;

std::int64_t order_count() {
  const char* chosen = std::getenv("QUILLMERE_BENCH_ORDERS");
  return chosen != nullptr && *chosen != '\0' ? std::atoll(chosen) : 150'000;
}

// The tables as SQLite declares them; the native side declares DuckDB's own types.
struct TableSchema {
  const char* name;
  const char* sqlite_columns;
  const char* duckdb_columns;
};

constexpr TableSchema kTables[] = {
    {"customers", "id INTEGER PRIMARY KEY, name TEXT, segment TEXT, region TEXT, balance REAL",
     "id BIGINT PRIMARY KEY, name VARCHAR, segment VARCHAR, region VARCHAR, balance DOUBLE"},
    {"parts", "id INTEGER PRIMARY KEY, name TEXT, category TEXT, brand TEXT, size INTEGER, price REAL",
     "id BIGINT PRIMARY KEY, name VARCHAR, category VARCHAR, brand VARCHAR, size BIGINT, "
     "price DOUBLE"},
    {"orders",
     "id INTEGER PRIMARY KEY, customer_id INTEGER, order_date DATE, status TEXT, priority TEXT, "
     "total REAL",
     "id BIGINT PRIMARY KEY, customer_id BIGINT, order_date DATE, status VARCHAR, "
     "priority VARCHAR, total DOUBLE"},
    {"lines",
     "id INTEGER PRIMARY KEY, order_id INTEGER, part_id INTEGER, quantity INTEGER, price REAL, "
     "discount REAL, ship_date DATE, return_flag TEXT",
     "id BIGINT PRIMARY KEY, order_id BIGINT, part_id BIGINT, quantity BIGINT, price DOUBLE, "
     "discount DOUBLE, ship_date DATE, return_flag VARCHAR"},
};

// A fixed pseudo-random sequence, so that every run holds the same rows.
class Sequence {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::int64_t below(std::int64_t bound) { return static_cast<std::int64_t>(next() % bound); }

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// A double both engines read back exactly: shortest round-trip text, in exponent form so that
// DuckDB takes it as a DOUBLE and not as a DECIMAL.
std::string exact(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::scientific);
  return std::string(text, end.ptr);
}

std::string date_text(std::int64_t days_after_1992) {
  // Days from 1970-01-01 to 1992-01-01.
  constexpr std::int64_t kEpochTo1992 = 8'035;
  const std::time_t seconds = (kEpochTo1992 + days_after_1992) * 86'400;
  return fmt::format("'{:%Y-%m-%d}'", fmt::gmtime(seconds));
}

// INSERT statements of a few thousand rows each, the same text for both engines.
class InsertWriter {
 public:
  explicit InsertWriter(std::vector<std::string>& out) : out_(out) {}
  void row(const char* table, const std::string& values) {
    if (table != table_ || rows_ == kRowsPerStatement) flush();
    if (rows_ == 0) {
      table_ = table;
      current_ = std::string("INSERT INTO ") + table + " VALUES ";
    } else {
      current_ += ", ";
    }
    current_ += "(" + values + ")";
    ++rows_;
  }
  void flush() {
    if (rows_ > 0) out_.push_back(std::move(current_));
    rows_ = 0;
    current_.clear();
  }

 private:
  static constexpr int kRowsPerStatement = 4'000;
  std::vector<std::string>& out_;
  const char* table_ = nullptr;
  std::string current_;
  int rows_ = 0;
};

std::vector<std::string> insert_statements(std::int64_t orders) {
  const std::int64_t customers = std::max<std::int64_t>(orders / 10, 10);
  const std::int64_t parts = std::max<std::int64_t>(orders * 2 / 15, 10);
  constexpr const char* kSegments[] = {"'building'", "'machinery'", "'household'", "'automobile'",
                                       "'furniture'"};
  constexpr const char* kRegions[] = {"'north'", "'south'", "'east'", "'west'", "'central'"};
  constexpr const char* kStatuses[] = {"'open'", "'filled'", "'partial'"};
  constexpr const char* kPriorities[] = {"'1-urgent'", "'2-high'", "'3-medium'", "'4-low'",
                                         "'5-none'"};
  constexpr const char* kCategories[] = {"'promo-steel'", "'promo-brass'", "'standard-tin'",
                                         "'standard-copper'", "'economy-nickel'", "'large-steel'"};
  constexpr const char* kFlags[] = {"'A'", "'N'", "'R'"};
  Sequence random;
  std::vector<std::string> statements;
  InsertWriter insert(statements);
  for (std::int64_t id = 1; id <= customers; ++id) {
    insert.row("customers", fmt::format("{}, 'customer-{}', {}, {}, {}", id, id,
                                        kSegments[random.below(5)], kRegions[random.below(5)],
                                        exact(static_cast<double>(random.below(1'000'000)) / 100)));
  }
  for (std::int64_t id = 1; id <= parts; ++id) {
    insert.row("parts", fmt::format("{}, 'part-{}', {}, 'brand-{}', {}, {}", id, id,
                                    kCategories[random.below(6)], random.below(25) + 1,
                                    random.below(50) + 1,
                                    exact(static_cast<double>(random.below(200'000) + 100) / 100)));
  }
  std::int64_t line_id = 0;
  std::vector<std::string> lines;
  for (std::int64_t id = 1; id <= orders; ++id) {
    // Two customers in three place orders, so that some never do.
    const std::int64_t customer = random.below(customers * 2 / 3) + 1;
    const std::int64_t ordered = random.below(2'400);
    insert.row("orders", fmt::format("{}, {}, {}, {}, {}, {}", id, customer, date_text(ordered),
                                     kStatuses[random.below(3)], kPriorities[random.below(5)],
                                     exact(static_cast<double>(random.below(50'000'000)) / 100)));
    const std::int64_t count = random.below(7) + 1;
    for (std::int64_t line = 0; line < count; ++line) {
      lines.push_back(fmt::format(
          "{}, {}, {}, {}, {}, {}, {}, {}", ++line_id, id, random.below(parts) + 1,
          random.below(50) + 1, exact(static_cast<double>(random.below(10'000'000) + 100) / 100),
          exact(static_cast<double>(random.below(11)) / 100),
          date_text(ordered + random.below(120) + 1), kFlags[random.below(3)]));
    }
  }
  for (const std::string& values : lines) insert.row("lines", values);
  insert.flush();
  return statements;
}

// The queries, in DuckDB's dialect. Prices are whole cents and discounts whole hundredths, so
// revenue is exact to 4 decimals; summed with compensation (`fsum`) and rounded there, it is the
// same whatever order the workers added in (a plain sum of 200,000 lines drifts by more, and at 2
// decimals a sum ending in exactly half a cent would round either way).
const std::vector<std::string> kQueries = {
    // Summary of lines shipped by a date, by return flag.
    "SELECT return_flag, count(*), sum(quantity), round(fsum(price * (1 - discount)), 4), "
    "round(avg(discount), 4) FROM lines WHERE ship_date <= DATE '1998-06-01' "
    "GROUP BY return_flag ORDER BY return_flag",
    // Revenue by region.
    "SELECT c.region, round(fsum(l.price * (1 - l.discount)), 4) AS revenue FROM customers c "
    "JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
    "WHERE o.order_date >= DATE '1994-01-01' AND o.order_date < DATE '1995-01-01' "
    "GROUP BY c.region ORDER BY revenue DESC",
    // Top customers of a segment by revenue of open orders.
    "SELECT o.id, round(fsum(l.price * (1 - l.discount)), 4) AS revenue, o.order_date FROM "
    "customers c JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
    "WHERE c.segment = 'building' AND o.order_date < DATE '1995-03-15' "
    "AND l.ship_date > DATE '1995-03-15' GROUP BY o.id, o.order_date "
    "ORDER BY revenue DESC, o.order_date, o.id LIMIT 10",
    // Orders with a late line, by priority (correlated EXISTS).
    "SELECT priority, count(*) FROM orders o WHERE o.order_date >= DATE '1993-07-01' "
    "AND o.order_date < DATE '1993-10-01' AND EXISTS (SELECT 1 FROM lines l "
    "WHERE l.order_id = o.id AND l.ship_date > o.order_date + INTERVAL 90 DAY) "
    "GROUP BY priority ORDER BY priority",
    // Parts priced above their category's mean (correlated scalar subquery).
    "SELECT category, count(*) FROM parts p WHERE price > (SELECT avg(price) FROM parts q "
    "WHERE q.category = p.category) GROUP BY category ORDER BY category",
    // Small-quantity revenue of one brand (correlated scalar subquery over lines).
    "SELECT round(sum(l.price) / 7.0, 2) FROM lines l JOIN parts p ON p.id = l.part_id "
    "WHERE p.brand = 'brand-13' AND p.category = 'large-steel' AND l.quantity < "
    "(SELECT 0.2 * avg(quantity) FROM lines k WHERE k.part_id = p.id)",
    // Customers who never ordered, by segment (NOT EXISTS).
    "SELECT segment, count(*), round(sum(balance), 2) FROM customers c WHERE NOT EXISTS "
    "(SELECT 1 FROM orders o WHERE o.customer_id = c.id) GROUP BY segment ORDER BY segment",
    // Large orders (IN over a grouped subquery), with their customers.
    "SELECT c.name, o.id, o.order_date, round(o.total, 2), sum(l.quantity) FROM customers c "
    "JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id WHERE o.id IN "
    "(SELECT order_id FROM lines GROUP BY order_id HAVING sum(quantity) > 300) "
    "GROUP BY c.name, o.id, o.order_date, o.total ORDER BY o.total DESC, o.id LIMIT 20",
    // Revenue by month.
    "SELECT year(o.order_date) AS y, month(o.order_date) AS m, "
    "round(fsum(l.price * (1 - l.discount)), 4) FROM orders o JOIN lines l ON l.order_id = o.id "
    "GROUP BY y, m ORDER BY y, m",
    // Distinct orders per brand and size of a category.
    "SELECT p.brand, p.size, count(DISTINCT l.order_id) AS n FROM lines l JOIN parts p "
    "ON p.id = l.part_id WHERE p.category <> 'promo-steel' AND p.size IN (1, 7, 14, 21, 28, 35) "
    "GROUP BY p.brand, p.size ORDER BY n DESC, p.brand, p.size LIMIT 30",
    // Revenue of discounted small lines of one year.
    "SELECT round(fsum(price * discount), 4) FROM lines WHERE ship_date >= DATE '1994-01-01' "
    "AND ship_date < DATE '1995-01-01' AND discount BETWEEN 0.05 AND 0.07 AND quantity < 24",
    // Urgent and other lines by status (conditional sums).
    "SELECT o.status, sum(CASE WHEN o.priority IN ('1-urgent', '2-high') THEN 1 ELSE 0 END), "
    "sum(CASE WHEN o.priority NOT IN ('1-urgent', '2-high') THEN 1 ELSE 0 END) FROM orders o "
    "JOIN lines l ON l.order_id = o.id WHERE l.ship_date >= DATE '1994-01-01' "
    "AND l.ship_date < DATE '1995-01-01' GROUP BY o.status ORDER BY o.status",
    // How many customers have how many orders (outer join).
    "SELECT n, count(*) AS customers FROM (SELECT c.id, count(o.id) AS n FROM customers c "
    "LEFT JOIN orders o ON o.customer_id = c.id AND o.priority <> '5-none' GROUP BY c.id) "
    "GROUP BY n ORDER BY customers DESC, n DESC",
    // Share of promotional revenue in one month.
    "SELECT round(100.0 * fsum(CASE WHEN p.category LIKE 'promo%' THEN l.price * (1 - l.discount) "
    "ELSE 0 END) / fsum(l.price * (1 - l.discount)), 4) FROM lines l JOIN parts p "
    "ON p.id = l.part_id WHERE l.ship_date >= DATE '1995-09-01' AND l.ship_date < DATE '1995-10-01'",
    // Parts shipped most in a quarter (CTE and scalar subquery).
    "WITH shipped AS (SELECT part_id, sum(quantity) AS total FROM lines "
    "WHERE ship_date >= DATE '1996-01-01' AND ship_date < DATE '1996-04-01' GROUP BY part_id) "
    "SELECT p.id, p.name, s.total FROM parts p JOIN shipped s ON s.part_id = p.id "
    "WHERE s.total = (SELECT max(total) FROM shipped) ORDER BY p.id",
    // Revenue by region and category (four tables).
    "SELECT c.region, p.category, round(fsum(l.price * (1 - l.discount)), 4) FROM customers c "
    "JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
    "JOIN parts p ON p.id = l.part_id WHERE o.order_date >= DATE '1995-01-01' "
    "AND o.order_date < DATE '1997-01-01' GROUP BY c.region, p.category "
    "ORDER BY c.region, p.category",
    // Customers with the most returned revenue in a quarter.
    "SELECT c.id, c.name, round(fsum(l.price * (1 - l.discount)), 4) AS lost, c.region FROM "
    "customers c JOIN orders o ON o.customer_id = c.id JOIN lines l ON l.order_id = o.id "
    "WHERE o.order_date >= DATE '1993-10-01' AND o.order_date < DATE '1994-01-01' "
    "AND l.return_flag = 'R' GROUP BY c.id, c.name, c.region ORDER BY lost DESC, c.id LIMIT 20",
    // Lines per order by status (grouped subquery in FROM).
    "SELECT o.status, round(avg(s.n), 4), max(s.n) FROM orders o JOIN (SELECT order_id, "
    "count(*) AS n FROM lines GROUP BY order_id) s ON s.order_id = o.id GROUP BY o.status "
    "ORDER BY o.status",
    // Customers whose balance beats their region's mean and who have not ordered lately.
    "SELECT c.region, count(*) FROM customers c WHERE c.balance > (SELECT avg(balance) FROM "
    "customers d WHERE d.region = c.region) AND NOT EXISTS (SELECT 1 FROM orders o WHERE "
    "o.customer_id = c.id AND o.order_date >= DATE '1997-01-01') GROUP BY c.region "
    "ORDER BY c.region",
    // Parts never returned, by category (NOT IN).
    "SELECT category, count(*) FROM parts WHERE id NOT IN (SELECT part_id FROM lines "
    "WHERE return_flag = 'R' AND quantity > 45) GROUP BY category ORDER BY category",
};

// A digest of the query's sorted answer, computed by DuckDB on either side.
std::string digest_query(const std::string& query) {
  return "SELECT count(*)::VARCHAR || ':' || coalesce(md5(string_agg(CAST(q AS VARCHAR), '|' "
         "ORDER BY CAST(q AS VARCHAR))), '') FROM (" + query + ") q";
}

template <typename Body>
double seconds_of(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A native DuckDB database of `kWorkers` threads, opened through the library's own calls.
class NativeDuckDb {
 public:
  explicit NativeDuckDb(const std::vector<std::string>& inserts)
      : api_(take_duckdb(analytical::scanner::acquire_api(bench::duckdb_library()), "load DuckDB")) {
    ffi::duckdb_config config = nullptr;
    if (api_->duckdb_create_config(&config) != ffi::kDuckDbSuccess) {
      throw std::runtime_error("DuckDB configuration");
    }
    api_->duckdb_set_config(config, "threads", std::to_string(kWorkers).c_str());
    char* error = nullptr;
    const bool opened =
        api_->duckdb_open_ext(nullptr, &database_, config, &error) == ffi::kDuckDbSuccess;
    api_->duckdb_destroy_config(&config);
    if (error != nullptr) api_->duckdb_free(error);
    if (!opened || api_->duckdb_connect(database_, &connection_) != ffi::kDuckDbSuccess) {
      throw std::runtime_error("open native DuckDB");
    }
    for (const TableSchema& table : kTables) {
      run(std::string("CREATE TABLE ") + table.name + "(" + table.duckdb_columns + ")");
    }
    run("BEGIN");
    for (const std::string& insert : inserts) run(insert);
    run("COMMIT");
  }
  NativeDuckDb(const NativeDuckDb&) = delete;
  NativeDuckDb& operator=(const NativeDuckDb&) = delete;
  ~NativeDuckDb() {
    api_->duckdb_disconnect(&connection_);
    api_->duckdb_close(&database_);
  }

  // Runs `sql` and fetches every chunk of its answer; the first column of the first row as text
  // when it is a string, so that a digest can be read back.
  std::string run(const std::string& sql) {
    ffi::duckdb_result result{};
    if (api_->duckdb_query(connection_, sql.c_str(), &result) != ffi::kDuckDbSuccess) {
      const char* error = api_->duckdb_result_error(&result);
      std::string text = error != nullptr ? error : "unknown";
      api_->duckdb_destroy_result(&result);
      throw std::runtime_error("native DuckDB: " + text);
    }
    std::string first;
    const bool text = api_->duckdb_column_count(&result) > 0 &&
                      api_->duckdb_column_type(&result, 0) == 17;
    while (ffi::duckdb_data_chunk chunk = api_->duckdb_fetch_chunk(result)) {
      if (text && first.empty() && api_->duckdb_data_chunk_get_size(chunk) > 0) {
        auto* strings = static_cast<ffi::duckdb_string_t*>(
            api_->duckdb_vector_get_data(api_->duckdb_data_chunk_get_vector(chunk, 0)));
        first.assign(api_->duckdb_string_t_data(strings), api_->duckdb_string_t_length(*strings));
      }
      api_->duckdb_destroy_data_chunk(&chunk);
    }
    api_->duckdb_destroy_result(&result);
    return first;
  }

 private:
  std::shared_ptr<const ffi::Api> api_;
  ffi::duckdb_database database_ = nullptr;
  ffi::duckdb_connection connection_ = nullptr;
};

std::vector<std::string> session_statements(const std::vector<std::string>& inserts) {
  std::vector<std::string> statements;
  for (const TableSchema& table : kTables) {
    statements.push_back(std::string("CREATE TABLE ") + table.name + "(" + table.sqlite_columns +
                         ")");
  }
  statements.insert(statements.end(), inserts.begin(), inserts.end());
  return statements;
}

// Both sides, built once for every query of the run.
struct Fixture {
  Fixture()
      : inserts(insert_statements(order_count())),
        filled(directory.path(), session_statements(inserts)),
        native(inserts),
        runtime(take_duckdb(
            analytical::DuckDbAnalyticalRuntime::open(bench::duckdb_library(), kWorkers, true),
            "open DuckDB")) {}

  analytical::DuckDbQueryResult ours(const std::string& sql) {
    auto snapshot = take(filled.session->open_analytical_read_snapshot(kWorkers), "snapshot");
    return take_duckdb(
        runtime.query_snapshot_with(std::move(snapshot), sql, SqliteBindings::positional(), true),
        "query");
  }

  bench::BenchDirectory directory{"analytical-join"};
  std::vector<std::string> inserts;
  bench::FilledSession filled;
  NativeDuckDb native;
  analytical::DuckDbAnalyticalRuntime runtime;
};

Fixture& fixture() {
  // Kept for the whole run and left to the process's end: the queries share it.
  static Fixture* built = new Fixture();
  return *built;
}

std::map<std::int64_t, double>& ratios() {
  static std::map<std::int64_t, double> kept;
  return kept;
}

void BM_JoinQuery(benchmark::State& state) {
  try {
    Fixture& both = fixture();
    const std::string& sql = kQueries.at(static_cast<std::size_t>(state.range(0)));
    const auto ours = both.ours(digest_query(sql));
    const std::string native_digest = both.native.run(digest_query(sql));
    const auto* our_digest =
        ours.rows.size() == 1 ? std::get_if<std::string>(&ours.rows[0][0].value) : nullptr;
    if (our_digest == nullptr || *our_digest != native_digest) {
      throw std::runtime_error("the answers differ: " + native_digest + " natively");
    }
    bench::time_beside_baseline(
        state, "quillmere", [&] { return seconds_of([&] { benchmark::DoNotOptimize(both.ours(sql)); }); },
        "native", [&] { return seconds_of([&] { both.native.run(sql); }); });
    ratios()[state.range(0)] = state.counters["ratio"];
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

void BM_GeometricMean(benchmark::State& state) {
  for (auto _ : state) {
  }
  double log_sum = 0;
  for (const auto& [query, ratio] : ratios()) log_sum += std::log(ratio);
  state.counters["queries"] = static_cast<double>(ratios().size());
  state.counters["geomean_ratio"] = ratios().empty() ? 0 : std::exp(log_sum / ratios().size());
}

BENCHMARK(BM_JoinQuery)
    ->DenseRange(0, static_cast<std::int64_t>(kQueries.size()) - 1)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeometricMean)->Iterations(1);

}  // namespace
