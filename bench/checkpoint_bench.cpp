// The host's checkpoint of a session connection beside plain SQLite's TRUNCATE checkpoint of the
// same WAL (65,536-byte pages, synchronous=FULL), on the same disk in the same run, for WALs of
// about 1, 16 and 64 MiB.
//
// Each iteration first rewrites every row of a table both ways, one row per page, so that both
// WALs hold the same page images (untimed); then it times the checkpoints. The captured side runs
// as a host's call does: the manual checkpoint job on the connection's owner thread, each page it
// copies verified by the WAL capture against a real branch on a directory store. Rows alternate
// between two contents, so the branch's pieces stop growing after the second iteration.
// Counters: the mean time of one checkpoint each way, their ratio, and the WAL size.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "checkpoint.hpp"
#include "connection_owner_jobs.hpp"
#include "database_owner.hpp"
#include "owner.hpp"
#include "owner_session_state.hpp"
#include "session_admission.hpp"
#include "sql.hpp"
#include "wal_index.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using bench::check;
using bench::take;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;

constexpr std::size_t kRowBytes = 60'000;  // one row fills most of a page: one row per page
constexpr std::uint64_t kPagesPerMiB = 16;
constexpr const char* kCreate = "CREATE TABLE pages(id INTEGER PRIMARY KEY, body BLOB NOT NULL)";
constexpr const char* kInsert = "INSERT INTO pages(id, body) VALUES (?, ?)";
constexpr const char* kUpdate = "UPDATE pages SET body = ? WHERE id = ?";

// The same bytes on both sides, different for every row and for each of the two contents.
std::vector<std::uint8_t> row_body(std::int64_t row, int content) {
  std::vector<std::uint8_t> body(kRowBytes);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(row * 2 + content + 1);
  for (std::uint8_t& byte : body) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  return body;
}

// A session's connection: the database owner over a branch on a directory store, and one
// connection owner in the WAL profile that never checkpoints on its own.
class CapturedDatabase {
 public:
  explicit CapturedDatabase(const fs::path& root) {
    LocalBranchOptions branch{.client_id = ClientId::parse("bench-client").value()};
    branch.engine_profile = SqliteEngineProfile::WalExclusiveV1;
    auto started = take(start_database_owner(
                            DatabaseOwnerOpener{DirectoryStorageOpener{root / "store"}, branch},
                            SqliteConfig{(root / "engine").string(), std::nullopt},
                            SqliteEngineProfile::WalExclusiveV1),
                        "start database owner");
    SharedConnectionOptions options{
        .branch_owner = started.owner.client.owner_client(),
        .admission = SessionAdmission::create(),
        .config = started.sqlite,
    };
    options.wal_database = std::make_shared<WalDatabase>();
    options.wal_index = std::make_shared<WalIndexCoordinator>();
    options.wal_profile = true;
    options.checkpoint = take(CheckpointOptions::create(1ULL << 50, 1ULL << 50), "options");
    database_owner_.emplace(std::move(started.owner));
    auto build = [options = std::move(options)](
                     OwnerClient<SqliteSessionState> queue) mutable -> Result<SqliteSessionState> {
      SqliteSessionState state(std::move(options), std::move(queue));
      QM_TRY_STATUS(state.ensure_attached());
      return state;
    };
    auto spawned = take(OwnerLoop<SqliteSessionState>::spawn_with_client(
                            std::string(kConnectionOwnerThreadName), std::move(build)),
                        "start connection owner");
    loop_.emplace(std::move(spawned.loop));
    client_.emplace(std::move(spawned.client));
  }

  ~CapturedDatabase() {
    if (loop_) (void)loop_->shutdown([](SqliteSessionState& state) { return state.close(); });
    if (database_owner_) (void)database_owner_->inner->close();
  }

  void execute(std::string sql, SqliteBindings bindings = SqliteBindings::positional()) {
    take(client_->call(OwnerLane::Foreground,
                       [&](SqliteSessionState& state) { return state.execute(sql, bindings); }),
         "execute");
  }

  void transact(std::vector<StatementCall> calls) {
    take(client_->call(OwnerLane::Foreground,
                       [&](SqliteSessionState& state) {
                         return state.transact(calls, TransactionMode::Immediate);
                       }),
         "transact");
  }

  std::uint64_t wal_bytes() {
    return take(client_->call(OwnerLane::Foreground,
                              [](SqliteSessionState& state) { return state.wal_bytes(); }),
                "WAL size");
  }

  void checkpoint() {
    take(client_->call(OwnerLane::Foreground, connection_owner_jobs::manual_checkpoint()),
         "manual checkpoint");
  }

 private:
  std::optional<DatabaseOwner> database_owner_;
  std::optional<OwnerLoop<SqliteSessionState>> loop_;
  std::optional<OwnerClient<SqliteSessionState>> client_;
};

// Plain SQLite on its own file beside the branch, in the same page size, journal and sync level.
class PlainDatabase {
 public:
  explicit PlainDatabase(const fs::path& root) : path_((root / "plain.db").string()) {
    check_sqlite(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr),
                 "open plain database");
    for (const char* pragma : {"PRAGMA page_size=65536", "PRAGMA journal_mode=WAL",
                               "PRAGMA synchronous=FULL", "PRAGMA wal_autocheckpoint=0"}) {
      check_sqlite(sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr), pragma);
    }
  }
  ~PlainDatabase() { sqlite3_close_v2(db_); }

  void execute(const char* sql) {
    check_sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql);
  }

  void write(const char* sql, std::int64_t id, const std::vector<std::uint8_t>& body,
             bool id_first) {
    sqlite3_stmt* statement = nullptr;
    check_sqlite(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), "prepare");
    sqlite3_bind_int64(statement, id_first ? 1 : 2, id);
    sqlite3_bind_blob(statement, id_first ? 2 : 1, body.data(), static_cast<int>(body.size()),
                      SQLITE_STATIC);
    const int stepped = sqlite3_step(statement);
    sqlite3_finalize(statement);
    check_sqlite(stepped, "write row");
  }

  std::uint64_t wal_bytes() const {
    std::error_code error;
    const auto size = fs::file_size(path_ + "-wal", error);
    return error ? 0 : size;
  }

  void checkpoint() {
    check_sqlite(sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                           nullptr),
                 "TRUNCATE checkpoint");
  }

 private:
  void check_sqlite(int code, const char* what) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
      throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db_));
    }
  }

  std::string path_;
  sqlite3* db_ = nullptr;
};

SqliteBindings update_bindings(std::int64_t id, int content) {
  return SqliteBindings::positional(
      {SqliteValue::blob(row_body(id, content)), SqliteValue::integer(id)});
}

// Rewrites rows 1 to `rows` with `content` on both sides, each in one transaction.
void rewrite(CapturedDatabase& captured, PlainDatabase& plain, std::int64_t rows, int content) {
  std::vector<StatementCall> calls;
  calls.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t id = 1; id <= rows; ++id) {
    calls.push_back(StatementCall{kUpdate, update_bindings(id, content)});
  }
  captured.transact(std::move(calls));
  plain.execute("BEGIN IMMEDIATE");
  for (std::int64_t id = 1; id <= rows; ++id) {
    plain.write(kUpdate, id, row_body(id, content), false);
  }
  plain.execute("COMMIT");
}

void BM_ManualCheckpoint(benchmark::State& state) {
  const auto rows = static_cast<std::int64_t>(state.range(0) * kPagesPerMiB);
  try {
    bench::BenchDirectory directory("checkpoint");
    CapturedDatabase captured(directory.path());
    PlainDatabase plain(directory.path());
    captured.execute(kCreate);
    plain.execute(kCreate);
    for (std::int64_t id = 1; id <= rows; ++id) {
      captured.execute(kInsert, SqliteBindings::positional({SqliteValue::integer(id),
                                                            SqliteValue::blob(row_body(id, 0))}));
      plain.write(kInsert, id, row_body(id, 0), true);
    }
    captured.checkpoint();
    plain.checkpoint();

    double captured_seconds = 0;
    double plain_seconds = 0;
    double wal_bytes = 0;
    int content = 0;
    for (auto _ : state) {
      content = 1 - content;
      rewrite(captured, plain, rows, content);
      const std::uint64_t captured_wal = captured.wal_bytes();
      if (captured_wal != plain.wal_bytes()) {
        throw std::runtime_error("the two WALs differ in size");
      }
      wal_bytes += static_cast<double>(captured_wal);

      Clock::time_point start = Clock::now();
      captured.checkpoint();
      const double captured_time = seconds_since(start);
      start = Clock::now();
      plain.checkpoint();
      plain_seconds += seconds_since(start);
      captured_seconds += captured_time;
      state.SetIterationTime(captured_time);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["captured_ms"] = captured_seconds / n * 1e3;
    state.counters["plain_ms"] = plain_seconds / n * 1e3;
    state.counters["ratio"] = captured_seconds / plain_seconds;
    state.counters["goal"] = 2.0;
    state.counters["wal_mib"] = wal_bytes / n / (1024.0 * 1024.0);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The untimed rewrites cost more than the checkpoints: fixed iteration counts keep the run short.
BENCHMARK(BM_ManualCheckpoint)
    ->Arg(1)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManualCheckpoint)
    ->Arg(16)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManualCheckpoint)
    ->Arg(64)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
