// Join-heavy read-only queries through the application interface beside plain SQLite from the
// same amalgamation with the same 65,536-byte pages (WAL, synchronous=FULL), over the same rows:
// a generated schema of customers, parts, orders and order lines (about 20 MB, several hundred
// pages, far more than the 31 pages SQLite's default cache holds at this page size).
//
// Both databases are loaded once by INSERT ... SELECT statements that generate the rows from
// their row numbers, then settled so that every page is read from the main file: the quillmere
// database is closed and opened again (its pages then come from the local branch), the plain one
// checkpointed. Each query runs once per iteration both ways, alternating which goes first;
// quillmere's rows are materialised by the query call and released unread, plain SQLite's stepped
// to the end with every column read.
//
// `BM_JoinQuery/<n>` reports one query's ratio (quillmere over plain, elapsed and in process CPU
// time); `BM_JoinQuerySet` runs the whole set per iteration and reports the geometric means of the
// per-query ratios against the goal.
// Set QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "plain_items.hpp"
#include "quillmere_quillmere.h"
#include "reopenable_database.hpp"

namespace {

using quillmere::bench::Clock;
using quillmere::bench::seconds_since;
using quillmere::bench::check_sqlite;
using quillmere::bench::open_plain_database;

// The schema and its rows, every value derived from the row number so both sides hold the same.
constexpr std::array<std::string_view, 8> kLoad = {
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, nation INTEGER NOT NULL, "
    "segment TEXT NOT NULL, balance REAL NOT NULL)",
    "CREATE TABLE parts(id INTEGER PRIMARY KEY, name TEXT NOT NULL, brand TEXT NOT NULL, "
    "type TEXT NOT NULL, size INTEGER NOT NULL, price REAL NOT NULL)",
    "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER NOT NULL, day INTEGER NOT NULL, "
    "status TEXT NOT NULL, priority TEXT NOT NULL, total REAL NOT NULL)",
    "CREATE TABLE lines(order_id INTEGER NOT NULL, line INTEGER NOT NULL, part INTEGER NOT NULL, "
    "quantity INTEGER NOT NULL, price REAL NOT NULL, discount REAL NOT NULL, "
    "ship_day INTEGER NOT NULL, PRIMARY KEY(order_id, line))",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
    "INSERT INTO customers SELECT i, 'customer-' || i, i * 7 % 25, "
    "CASE i % 5 WHEN 0 THEN 'AUTOMOBILE' WHEN 1 THEN 'BUILDING' WHEN 2 THEN 'FURNITURE' "
    "WHEN 3 THEN 'HOUSEHOLD' ELSE 'MACHINERY' END, (i * 7919 % 10000) / 1.0 FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
    "INSERT INTO parts SELECT i, 'part-' || i, 'Brand#' || (i % 5 + 1) || (i / 5 % 5 + 1), "
    "CASE i % 3 WHEN 0 THEN 'STEEL' WHEN 1 THEN 'BRASS' ELSE 'COPPER' END, i * 13 % 50 + 1, "
    "900 + i % 200 FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
    "INSERT INTO orders SELECT i, i * 7907 % 5000 + 1, i * 31 % 2400, "
    "CASE i % 3 WHEN 0 THEN 'F' WHEN 1 THEN 'O' ELSE 'P' END, '' || (i % 5 + 1) || '-PRIORITY', "
    "(i * 104729 % 500000) / 1.0 FROM n",
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
    "INSERT INTO lines SELECT i / 4 + 1, i % 4 + 1, i * 7877 % 4000 + 1, i * 17 % 50 + 1, "
    "(i * 6271 % 100000) / 1.0, (i % 11) / 100.0, (i / 4 + 1) * 31 % 2400 + i % 120 FROM n",
};

constexpr std::array<std::string_view, 3> kIndexes = {
    "CREATE INDEX orders_by_customer ON orders(customer)",
    "CREATE INDEX lines_by_part ON lines(part)",
    "CREATE INDEX orders_by_day ON orders(day)",
};

// Multi-way joins, correlated subqueries and grouped aggregates.
constexpr std::array<std::string_view, 10> kQueries = {
    // 0: grouped aggregate over every line
    "SELECT discount, count(*), sum(quantity), sum(price * (1 - discount)), avg(quantity) "
    "FROM lines WHERE ship_day <= 2000 GROUP BY discount ORDER BY discount",
    // 1: three-way join, revenue by nation in a range of days
    "SELECT c.nation, sum(l.price * (1 - l.discount)) AS revenue FROM customers c "
    "JOIN orders o ON o.customer = c.id JOIN lines l ON l.order_id = o.id "
    "WHERE o.day BETWEEN 400 AND 800 GROUP BY c.nation ORDER BY revenue DESC",
    // 2: four-way join, grouped by segment and brand
    "SELECT c.segment, p.brand, count(*), sum(l.quantity) FROM lines l "
    "JOIN parts p ON p.id = l.part JOIN orders o ON o.id = l.order_id "
    "JOIN customers c ON c.id = o.customer WHERE p.type = 'BRASS' AND p.size < 10 "
    "GROUP BY c.segment, p.brand ORDER BY c.segment, p.brand",
    // 3: correlated subquery on the same part's lines
    "SELECT sum(l.price) / 7.0 FROM lines l JOIN parts p ON p.id = l.part "
    "WHERE p.brand = 'Brand#23' AND p.size < 30 AND l.quantity < "
    "(SELECT 0.2 * avg(l2.quantity) + 5 FROM lines l2 WHERE l2.part = l.part)",
    // 4: correlated EXISTS, grouped by priority
    "SELECT o.priority, count(*) FROM orders o WHERE o.day BETWEEN 1000 AND 1300 AND EXISTS "
    "(SELECT 1 FROM lines l WHERE l.order_id = o.id AND l.ship_day > o.day + 60) "
    "GROUP BY o.priority ORDER BY o.priority",
    // 5: aggregate compared with an uncorrelated subquery
    "SELECT c.id, c.name, sum(o.total) AS spent FROM customers c "
    "JOIN orders o ON o.customer = c.id GROUP BY c.id "
    "HAVING spent > (SELECT 12 * avg(total) FROM orders) ORDER BY spent DESC LIMIT 20",
    // 6: NOT EXISTS, customers without an order in a range of days
    "SELECT c.nation, count(*) FROM customers c WHERE NOT EXISTS "
    "(SELECT 1 FROM orders o WHERE o.customer = c.id AND o.day BETWEEN 100 AND 300) "
    "GROUP BY c.nation ORDER BY c.nation",
    // 7: five tables' worth of joins, revenue by nation and year
    "SELECT c.nation, o.day / 365 AS year, sum(l.price * (1 - l.discount)) FROM parts p "
    "JOIN lines l ON l.part = p.id JOIN orders o ON o.id = l.order_id "
    "JOIN customers c ON c.id = o.customer WHERE p.name LIKE 'part-1%' "
    "GROUP BY c.nation, year ORDER BY c.nation, year",
    // 8: IN with a grouped subquery
    "SELECT c.segment, count(DISTINCT o.id), sum(o.total) FROM customers c "
    "JOIN orders o ON o.customer = c.id WHERE o.id IN "
    "(SELECT order_id FROM lines GROUP BY order_id HAVING sum(quantity) > 150) "
    "GROUP BY c.segment ORDER BY c.segment",
    // 9: correlated scalar subqueries in the select list
    "SELECT p.id, p.brand, (SELECT count(*) FROM lines l WHERE l.part = p.id), "
    "(SELECT max(l.ship_day) FROM lines l WHERE l.part = p.id) FROM parts p "
    "WHERE p.size = 7 ORDER BY p.id",
};

// Plain SQLite with the same pages and settings, each query prepared, stepped to the end with
// every column read, and finalized.
class PlainDatabase {
 public:
  explicit PlainDatabase(const std::filesystem::path& file) : db_(open_plain_database(file)) {}
  PlainDatabase(const PlainDatabase&) = delete;
  PlainDatabase& operator=(const PlainDatabase&) = delete;
  ~PlainDatabase() { sqlite3_close_v2(db_); }

  void execute(std::string_view sql) {
    const std::string text(sql);
    check_sqlite(sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr), db_, text.c_str());
  }

  // Answers the number of rows.
  std::uint64_t query(std::string_view sql) { return quillmere::bench::query_every_row(db_, sql); }

 private:
  sqlite3* db_ = nullptr;
};

// Both databases, loaded once for every benchmark of the program.
struct LoadedDatabases {
  quillmere::bench::BenchDirectory directory{"join-query"};
  // The load checkpoints often so that most of it reaches the branch before the reopen.
  quillmere::bench::ReopenableDatabase application{
      (directory.path() / "application").string(), [](QuillmereOpenOptionsV1& options) {
        options.connection_options.checkpoint_soft_bytes = 4 * 1024 * 1024;
      }};
  PlainDatabase plain{directory.path() / "plain.db"};

  LoadedDatabases() {
    for (std::string_view statement : kLoad) {
      application.execute(statement);
      plain.execute(statement);
    }
    for (std::string_view statement : kIndexes) {
      application.execute(statement);
      plain.execute(statement);
    }
    application.reopen();
    plain.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    // Both sides must answer the same: a load that went wrong on one would time other work.
    for (std::string_view sql : kQueries) {
      if (application.query(sql) != plain.query(sql)) {
        throw std::runtime_error("the two databases answer differently: " + std::string(sql));
      }
    }
  }
};

LoadedDatabases& loaded() {
  static LoadedDatabases databases;
  return databases;
}

// One run of `sql` each way, alternating which goes first; answers quillmere's and plain's times,
// elapsed and in CPU (less disturbed by a loaded machine).
struct PairTimes {
  double application = 0;
  double plain = 0;
  double application_cpu = 0;
  double plain_cpu = 0;
};

PairTimes run_pair(LoadedDatabases& databases, std::string_view sql, bool application_first) {
  PairTimes times;
  const auto application = [&] {
    const double cpu = quillmere::bench::process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    databases.application.query(sql);
    times.application = seconds_since(start);
    times.application_cpu = quillmere::bench::process_cpu_seconds() - cpu;
  };
  const auto plain = [&] {
    const double cpu = quillmere::bench::process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    databases.plain.query(sql);
    times.plain = seconds_since(start);
    times.plain_cpu = quillmere::bench::process_cpu_seconds() - cpu;
  };
  if (application_first) {
    application();
    plain();
  } else {
    plain();
    application();
  }
  return times;
}

void BM_JoinQuery(benchmark::State& state) {
  try {
    LoadedDatabases& databases = loaded();
    const std::string_view sql = kQueries.at(static_cast<std::size_t>(state.range(0)));
    PairTimes total;
    bool application_first = true;
    for (auto _ : state) {
      const PairTimes times = run_pair(databases, sql, application_first);
      application_first = !application_first;
      total.application += times.application;
      total.plain += times.plain;
      total.application_cpu += times.application_cpu;
      total.plain_cpu += times.plain_cpu;
      state.SetIterationTime(times.application);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["quillmere_ms"] = total.application / n * 1e3;
    state.counters["plain_ms"] = total.plain / n * 1e3;
    state.counters["ratio"] = total.application / total.plain;
    state.counters["cpu_ratio"] = total.application_cpu / total.plain_cpu;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_JoinQuerySet(benchmark::State& state) {
  try {
    LoadedDatabases& databases = loaded();
    std::array<PairTimes, kQueries.size()> totals{};
    bool application_first = true;
    for (auto _ : state) {
      double iteration = 0;
      for (std::size_t query = 0; query < kQueries.size(); ++query) {
        const PairTimes times = run_pair(databases, kQueries[query], application_first);
        totals[query].application += times.application;
        totals[query].plain += times.plain;
        totals[query].application_cpu += times.application_cpu;
        totals[query].plain_cpu += times.plain_cpu;
        iteration += times.application;
      }
      application_first = !application_first;
      state.SetIterationTime(iteration);
    }
    double log_sum = 0;
    double cpu_log_sum = 0;
    double worst = 0;
    for (const PairTimes& total : totals) {
      const double ratio = total.application / total.plain;
      log_sum += std::log(ratio);
      cpu_log_sum += std::log(total.application_cpu / total.plain_cpu);
      worst = std::max(worst, ratio);
    }
    const auto queries = static_cast<double>(kQueries.size());
    state.counters["ratio"] = std::exp(log_sum / queries);
    state.counters["cpu_ratio"] = std::exp(cpu_log_sum / queries);
    state.counters["worst"] = worst;
    state.counters["goal"] = 1.3;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_JoinQuery)
    ->DenseRange(0, static_cast<int>(kQueries.size()) - 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_JoinQuerySet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
