// One aggregate over a table of 1,000,000 rows (an integer, a real and a text column), read by
// DuckDB through `quillmere_scan` from a session's committed state with 1 and with 4 readers,
// beside the same aggregate in plain SQLite on a copy of the same rows, in the same run.
//
// Each analytical iteration opens its snapshot (the readers pin one committed state) and runs the
// query on it, as a host's query does. Counter: rows per second (items_per_second). The DuckDB
// library is the one the set-up installed; set QUILLMERE_BENCH_DUCKDB to use another. Set
// QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "analytical_runtime.hpp"
#include "bench_support.hpp"
#include "database_owner.hpp"
#include "owner_session.hpp"
#include "sql.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using bench::take;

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

std::string duckdb_library() {
  const char* chosen = std::getenv("QUILLMERE_BENCH_DUCKDB");
  return chosen != nullptr && *chosen != '\0' ? chosen : QUILLMERE_BENCH_DUCKDB_LIBRARY;
}

template <typename T>
T take_duckdb(analytical::DuckDbResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

// A session whose committed state holds the table.
struct FilledSession {
  explicit FilledSession(const fs::path& root) {
    LocalBranchOptions branch{.client_id = ClientId::parse("bench-client").value()};
    branch.engine_profile = SqliteEngineProfile::WalExclusiveV1;
    session = take(QuillmereSessionRuntime::spawn_captured(
                       DatabaseOwnerOpener{DirectoryStorageOpener{root / "store"}, std::move(branch)},
                       SqliteConfig{(root / "engine").string(), std::nullopt},
                       SqliteEngineProfile::WalExclusiveV1),
                   "open session");
    writer.emplace(take(session->connect_with_prefetch_options(true, std::nullopt, nullptr,
                                                               std::nullopt),
                        "connect"));
    take(writer->execute_observed(kCreate, SqliteBindings::positional()), "create table");
    take(writer->execute_observed(kFill, SqliteBindings::positional()), "fill table");
  }
  std::unique_ptr<QuillmereSessionRuntime> session;
  std::optional<SqliteSessionRuntime> writer;
};

void BM_AnalyticalScan(benchmark::State& state) {
  const auto readers = static_cast<std::uint64_t>(state.range(0));
  try {
    bench::BenchDirectory directory("analytical-scan");
    FilledSession filled(directory.path());
    auto runtime = take_duckdb(
        analytical::DuckDbAnalyticalRuntime::open(duckdb_library(), readers, true), "open DuckDB");
    const std::string sql = aggregate_over("quillmere_scan('t')");
    for (auto _ : state) {
      auto snapshot = take(filled.session->open_analytical_read_snapshot(readers), "snapshot");
      auto result = take_duckdb(
          runtime.query_snapshot_with(std::move(snapshot), sql, SqliteBindings::positional(), true),
          "query");
      if (result.metrics.rows != static_cast<std::uint64_t>(kRows)) {
        throw std::runtime_error("the scan did not read every row");
      }
      benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

void check_sqlite(int code, sqlite3* db, const char* what) {
  if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

void BM_PlainSqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  try {
    bench::BenchDirectory directory("analytical-scan-sqlite");
    check_sqlite(sqlite3_open((directory.path() / "plain.db").string().c_str(), &db), db, "open");
    check_sqlite(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db,
                 "journal mode");
    check_sqlite(sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr), db, "create table");
    check_sqlite(sqlite3_exec(db, kFill.c_str(), nullptr, nullptr, nullptr), db, "fill table");
    const std::string sql = aggregate_over("t");
    check_sqlite(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "prepare");
    for (auto _ : state) {
      check_sqlite(sqlite3_step(statement), db, "step");
      benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
      check_sqlite(sqlite3_reset(statement), db, "reset");
    }
    state.SetItemsProcessed(state.iterations() * kRows);
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// DuckDB's workers do the scan, so the wall clock is the measure.
BENCHMARK(BM_AnalyticalScan)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSqlite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
