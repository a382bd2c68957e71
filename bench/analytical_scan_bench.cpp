// One aggregate over a table of 1,000,000 rows (an integer, a real and a text column), read by
// DuckDB through `quillmere_scan` from a session's committed state, beside plain SQLite on a copy
// of the same rows, in the same run and alternating which goes first.
//
// Each analytical iteration opens its snapshot (the readers pin one committed state) and runs the
// query on it, as a host's query does. Plain SQLite answers in two ways: the same aggregate run by
// SQLite itself (`BM_ScanBesideSqlite`), and a host's own loop that steps over the three columns
// and reads every value by its type, summing as it goes (`BM_ScanBesideSqliteLoop`): the rows a
// plain SQLite reader delivers, column for column what the scan delivers to DuckDB. With N
// readers, `ratio` is our time over SQLite's, so 1/ratio is our rows per second as a share of
// SQLite's. `BM_FourReadersBesideOne` times 4 readers against 1: 1/ratio is the speed-up. The
// DuckDB library is the one the set-up installed; set QUILLMERE_BENCH_DUCKDB to use another. Set
// QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "analytical_bench_support.hpp"

namespace {

using namespace quillmere;
using bench::take;
using bench::take_duckdb;

constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kCreate = "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT)";
// Values that vary per row, so no column compresses to a constant.
const std::string kFill =
    "INSERT INTO t(id, i, r, s) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
    "WHERE x < " + std::to_string(kRows) + ") SELECT x, x * 7 % 1000, x / 3.0, 'row-' || x FROM n";
constexpr const char* kAggregate = "SELECT sum(i), sum(r), sum(length(s)) FROM {}";

std::string aggregate_over(const std::string& from) {
  std::string sql = kAggregate;
  return sql.replace(sql.find("{}"), 2, from);
}

template <typename Body>
double seconds_of(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check_sqlite(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The table in a plain SQLite database, WAL, synchronous=FULL, with the aggregate prepared. The
// connection is opened without SQLite's own mutex, as the session's connections are, so that
// the loop's column reads do not pay for a lock ours do not take.
class PlainSqlite {
 public:
  explicit PlainSqlite(const std::filesystem::path& file) {
    check_sqlite(sqlite3_open_v2(file.string().c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr),
                 db_, "open");
    for (const std::string& sql : {std::string("PRAGMA journal_mode=WAL"),
                                   std::string("PRAGMA synchronous=FULL"), std::string(kCreate),
                                   kFill}) {
      check_sqlite(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, "set up");
    }
    const std::string sql = aggregate_over("t");
    check_sqlite(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr), db_, "prepare");
    check_sqlite(sqlite3_prepare_v2(db_, "SELECT i, r, s FROM t", -1, &rows_, nullptr), db_,
                 "prepare");
  }
  PlainSqlite(const PlainSqlite&) = delete;
  PlainSqlite& operator=(const PlainSqlite&) = delete;
  ~PlainSqlite() {
    sqlite3_finalize(rows_);
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }

  double aggregate() {
    return seconds_of([this] {
      check_sqlite(sqlite3_step(statement_), db_, "step");
      benchmark::DoNotOptimize(sqlite3_column_int64(statement_, 0));
      check_sqlite(sqlite3_reset(statement_), db_, "reset");
    });
  }

  // The host's loop: every row stepped, every value read by its type, summed as the aggregate
  // sums (the texts are ASCII, so their bytes are their characters).
  double loop() {
    return seconds_of([this] {
      std::int64_t integers = 0;
      double reals = 0;
      std::int64_t characters = 0;
      int code = SQLITE_ROW;
      while ((code = sqlite3_step(rows_)) == SQLITE_ROW) {
        if (sqlite3_column_type(rows_, 0) == SQLITE_INTEGER) {
          integers += sqlite3_column_int64(rows_, 0);
        }
        if (sqlite3_column_type(rows_, 1) == SQLITE_FLOAT) reals += sqlite3_column_double(rows_, 1);
        if (sqlite3_column_type(rows_, 2) == SQLITE_TEXT) {
          benchmark::DoNotOptimize(sqlite3_column_text(rows_, 2));
          characters += sqlite3_column_bytes(rows_, 2);
        }
      }
      check_sqlite(code, db_, "step");
      check_sqlite(sqlite3_reset(rows_), db_, "reset");
      benchmark::DoNotOptimize(integers);
      benchmark::DoNotOptimize(reals);
      benchmark::DoNotOptimize(characters);
    });
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  sqlite3_stmt* rows_ = nullptr;
};

// The table in a session, scanned by DuckDB through a runtime of `readers` workers.
class AnalyticalScan {
 public:
  AnalyticalScan(bench::FilledSession& filled, std::uint64_t readers)
      : filled_(filled),
        readers_(readers),
        runtime_(take_duckdb(
            analytical::DuckDbAnalyticalRuntime::open(bench::duckdb_library(), readers, true),
            "open DuckDB")),
        sql_(aggregate_over("quillmere_scan('t')")) {}

  double aggregate() {
    return seconds_of([this] {
      auto snapshot = take(filled_.session->open_analytical_read_snapshot(readers_), "snapshot");
      auto result = take_duckdb(runtime_.query_snapshot_with(std::move(snapshot), sql_,
                                                             SqliteBindings::positional(), true),
                                "query");
      if (result.metrics.rows != static_cast<std::uint64_t>(kRows)) {
        throw std::runtime_error("the scan did not read every row");
      }
      benchmark::DoNotOptimize(result);
    });
  }

 private:
  bench::FilledSession& filled_;
  std::uint64_t readers_;
  analytical::DuckDbAnalyticalRuntime runtime_;
  std::string sql_;
};

// The scan with `state.range(0)` readers beside one of plain SQLite's ways over the same rows.
void scan_beside_plain(benchmark::State& state, const char* directory_name,
                       const char* baseline_label, double (PlainSqlite::*baseline)()) {
  try {
    bench::BenchDirectory directory(directory_name);
    bench::FilledSession filled(directory.path(), {kCreate, kFill});
    PlainSqlite plain(directory.path() / "plain.db");
    AnalyticalScan scan(filled, static_cast<std::uint64_t>(state.range(0)));
    bench::time_beside_baseline(
        state, "quillmere", [&] { return scan.aggregate(); }, baseline_label,
        [&] { return (plain.*baseline)(); });
    state.SetItemsProcessed(state.iterations() * kRows);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

void BM_ScanBesideSqlite(benchmark::State& state) {
  scan_beside_plain(state, "analytical-scan", "sqlite", &PlainSqlite::aggregate);
}

void BM_ScanBesideSqliteLoop(benchmark::State& state) {
  scan_beside_plain(state, "analytical-scan-loop", "sqlite_loop", &PlainSqlite::loop);
}

void BM_FourReadersBesideOne(benchmark::State& state) {
  try {
    bench::BenchDirectory directory("analytical-scan-readers");
    bench::FilledSession filled(directory.path(), {kCreate, kFill});
    AnalyticalScan four(filled, 4);
    AnalyticalScan one(filled, 1);
    bench::time_beside_baseline(
        state, "four", [&] { return four.aggregate(); }, "one", [&] { return one.aggregate(); });
    state.SetItemsProcessed(state.iterations() * kRows);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

// The clock is set per iteration: DuckDB's workers do the scan, so the wall clock is the measure.
BENCHMARK(BM_ScanBesideSqlite)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBesideSqliteLoop)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourReadersBesideOne)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
