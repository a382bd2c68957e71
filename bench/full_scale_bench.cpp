// The order-entry load at the size of a real database, taken once through every step whose cost
// grows with it. QUILLMERE_BENCH_ROWS sets the size (default 86,600 rows; 866,000 is the eight
// tables at a tenth of the classic unit scale, about 123 MB as plain SQLite):
//   BM_Load        the rows through the application interface in 10,000-row transactions (one
//                  execute call per INSERT) beside plain SQLite from the same amalgamation (WAL,
//                  synchronous=FULL, 65,536-byte pages as a quillmere database has) preparing each
//                  statement: both times, their ratio and each load's peak memory; the database
//                  the later steps use is loaded with its remote (argument 1), and the same rows
//                  are loaded again into a database of its own without a remote (argument 0)
//   BM_Publish     one manual sync publishing the whole load to a directory bucket: its time, peak
//                  memory and the revision object's size
//   BM_Open        the database opened with its remote (automatic sync, the default, or manual)
//                  or the published revision opened as a snapshot, each beside the same database
//                  opened without its remote: times until the first statement answers, peak
//                  memory of each, and what the open costs above the one without the remote; with
//                  automatic sync also the time until its first cycle has finished
//   BM_LocalStore  the local container's size after the load, after the publication and after one
//                  more commit, beside the plain database's size, and whether the publication or
//                  that commit compacted the container (no call asks for a compaction: a commit
//                  compacts when the file would pass the compaction threshold and be at least
//                  twice its compacted length); beside them the default local budget and the
//                  resident pieces each of those steps left under it
// Every step runs in a child forked from a parent that never opens anything, so each peak
// (getrusage ru_maxrss) is that step's own; a load child makes its rows before it starts its
// clock, and its rise counts from there. Every open uses the default options (the default local
// budget) but for the sync policy. The database is built once; QUILLMERE_BENCH_ROUNDS (default 1)
// repeats the opens. Set QUILLMERE_BENCH_DIR to choose the disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "forked_child.hpp"
#include "order_entry.hpp"
#include "plain_items.hpp"
#include "quillmere_quillmere.h"

namespace {

namespace fs = std::filesystem;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;
using quillmere::bench::ApplicationDatabase;
using quillmere::bench::bytes;
using quillmere::bench::check_application;
using quillmere::bench::in_child;
using quillmere::bench::largest_object;
using quillmere::bench::Transaction;

constexpr std::size_t kRowsPerTransaction = 10'000;
// Rows of the order-entry load per thousandth of the unit scale.
constexpr std::uint64_t kRowsPerThousandth = 8'660;
// A statement that reads a page or two, so that an open's time is the open's, not a scan's.
constexpr std::string_view kFirstStatement = "SELECT count(*) FROM nation";

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }
double mb(std::uintmax_t bytes) { return static_cast<double>(bytes) / 1e6; }

// What one forked child measured.
struct StepFigures {
  double seconds = 0;
  // Until the automatic sync an open started has finished its first cycle.
  double settled_seconds = 0;
  std::uint64_t peak_kib = 0;
  std::uint64_t start_kib = 0;
  std::uint64_t rows = 0;
  std::array<std::uint8_t, 32> revision{};
  // The local container's (or the plain database's) size when the step began and ended.
  std::uintmax_t store_before = 0;
  std::uintmax_t store_after = 0;
  std::uint64_t pending_after = 0;
  // The branch's resident pieces and its local budget (the default) when the step ended.
  std::uint64_t resident_after = 0;
  std::uint64_t budget = 0;
  char error[256] = {};
};

// A directory bucket opened through the application interface; closed and released last.
class DirectoryRemote {
 public:
  explicit DirectoryRemote(const fs::path& bucket) {
    quillmere_error_init_v1(&error_);
    const std::string text = bucket.string();
    check_application(
        quillmere_remote_from_directory_v1(bytes(text), text.size(), nullptr, &handle_, &error_),
        error_, "remote");
  }
  DirectoryRemote(const DirectoryRemote&) = delete;
  DirectoryRemote& operator=(const DirectoryRemote&) = delete;
  ~DirectoryRemote() {
    (void)quillmere_remote_close_v1(handle_, nullptr);
    (void)quillmere_remote_release_v1(handle_, nullptr);
  }
  std::uint64_t handle() const { return handle_; }

 private:
  QuillmereErrorV1 error_;
  std::uint64_t handle_ = 0;
};

// The database built once: loaded both ways, then published.
struct Run {
  std::unique_ptr<quillmere::bench::BenchDirectory> directory;
  fs::path database;
  fs::path database_without_remote;
  fs::path bucket;
  fs::path plain;
  int thousandths = 0;
  StepFigures plain_load;
  StepFigures load;
  StepFigures load_without_remote;
  StepFigures publish;
  std::uintmax_t revision_bytes = 0;
};

std::vector<Transaction> load_transactions(int thousandths) {
  return quillmere::bench::split_into_transactions(
      quillmere::bench::order_entry_rows(thousandths, 0), kRowsPerTransaction);
}

std::uintmax_t local_container_bytes(const fs::path& database) {
  return fs::file_size(database / "quillmere_runtime-local-v1.bin");
}

// The plain database's files, its write-ahead log included if one is left.
std::uintmax_t plain_database_bytes(const fs::path& file) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    const fs::path part = file.string() + suffix;
    if (fs::exists(part)) total += fs::file_size(part);
  }
  return total;
}

QuillmereDatabaseStatusV1 database_status(std::uint64_t database) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereDatabaseStatusV1 status;
  quillmere_database_status_init_v1(&status);
  check_application(quillmere_database_status_v1(database, &status, sizeof(status), &error), error,
                    "status");
  return status;
}

void keep_branch_figures(std::uint64_t database, StepFigures& figures) {
  const QuillmereDatabaseStatusV1 status = database_status(database);
  figures.pending_after = status.pending_commits;
  figures.resident_after = status.resident_piece_bytes;
  figures.budget = status.local_budget_bytes;
}

double load_plain(const Run& run, StepFigures& figures) {
  const std::vector<Transaction> transactions = load_transactions(run.thousandths);
  figures.rows = quillmere::bench::row_count(transactions);
  figures.start_kib = quillmere::bench::resident_kib();
  sqlite3* db = quillmere::bench::open_plain_database(run.plain);
  for (std::string_view table : quillmere::bench::kOrderEntrySchema) {
    quillmere::bench::check_sqlite(
        sqlite3_exec(db, std::string(table).c_str(), nullptr, nullptr, nullptr), db, "create");
  }
  const Clock::time_point start = Clock::now();
  for (const Transaction& transaction : transactions) {
    quillmere::bench::load_preparing_each(db, transaction);
  }
  const double seconds = seconds_since(start);
  sqlite3_close_v2(db);
  figures.store_after = plain_database_bytes(run.plain);
  return seconds;
}

// Into the database at `path`, opened with the run's remote when `with_remote`.
double load_quillmere(const Run& run, const fs::path& path, bool with_remote,
                      StepFigures& figures) {
  const std::vector<Transaction> transactions = load_transactions(run.thousandths);
  figures.rows = quillmere::bench::row_count(transactions);
  figures.start_kib = quillmere::bench::resident_kib();
  double seconds = 0;
  {
    std::optional<DirectoryRemote> remote;
    if (with_remote) remote.emplace(run.bucket);
    ApplicationDatabase database(path, remote ? remote->handle() : 0);
    for (std::string_view table : quillmere::bench::kOrderEntrySchema) database.execute(table);
    const Clock::time_point start = Clock::now();
    for (const Transaction& transaction : transactions) database.load(transaction);
    seconds = seconds_since(start);
    keep_branch_figures(database.handle(), figures);
  }
  figures.store_after = local_container_bytes(path);
  return seconds;
}

double publish(const Run& run, StepFigures& figures) {
  DirectoryRemote remote(run.bucket);
  ApplicationDatabase database(run.database, remote.handle());
  figures.store_before = local_container_bytes(run.database);
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereSyncResultV1 result;
  quillmere_sync_result_init_v1(&result);
  const Clock::time_point start = Clock::now();
  check_application(quillmere_database_sync_v1(database.handle(), &result, sizeof(result), &error),
                    error, "sync");
  const double seconds = seconds_since(start);
  const bool published =
      result.kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1 && result.revision_present == 1;
  std::memcpy(figures.revision.data(), result.revision, figures.revision.size());
  (void)quillmere_sync_result_release_v1(&result);
  if (!published) throw std::runtime_error("the sync did not publish");
  figures.store_after = local_container_bytes(run.database);
  keep_branch_figures(database.handle(), figures);
  return seconds;
}

// Plain SQLite first: its load leaves the disk as it found it, the quillmere load does not.
Run build_run() {
  Run run;
  run.directory = std::make_unique<quillmere::bench::BenchDirectory>("full-scale");
  run.database = run.directory->path() / "database";
  run.database_without_remote = run.directory->path() / "database-without-remote";
  run.bucket = run.directory->path() / "bucket";
  run.plain = run.directory->path() / "plain.db";
  const std::uint64_t rows = env_count("QUILLMERE_BENCH_ROWS", 86'600);
  run.thousandths = static_cast<int>(
      std::max<std::uint64_t>(1, (rows + kRowsPerThousandth / 2) / kRowsPerThousandth));
  run.plain_load = in_child<StepFigures>([&](StepFigures& f) { return load_plain(run, f); });
  run.load = in_child<StepFigures>(
      [&](StepFigures& f) { return load_quillmere(run, run.database, true, f); });
  run.load_without_remote = in_child<StepFigures>(
      [&](StepFigures& f) { return load_quillmere(run, run.database_without_remote, false, f); });
  fs::remove_all(run.database_without_remote);
  run.publish = in_child<StepFigures>([&](StepFigures& f) { return publish(run, f); });
  run.revision_bytes = largest_object(run.bucket);
  return run;
}

// Built at the first call; a failure is kept and reported by every benchmark, not built again.
const Run& the_run() {
  static std::string failure;
  static const std::unique_ptr<Run> built = []() -> std::unique_ptr<Run> {
    try {
      return std::make_unique<Run>(build_run());
    } catch (const std::exception& error) {
      failure = error.what();
      return nullptr;
    }
  }();
  if (!built) throw std::runtime_error(failure);
  return *built;
}

// ---- Opens -------------------------------------------------------------------------------------

enum class OpenKind { WithoutRemote, WithRemoteAutomatic, WithRemoteManual, Snapshot };

// Waits for the first cycle of the automatic sync the open started, which reads the remote head.
void wait_until_settled(std::uint64_t database) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  for (;;) {
    QuillmereDatabaseStatusV1 status;
    quillmere_database_status_init_v1(&status);
    check_application(quillmere_database_status_v1(database, &status, sizeof(status), &error),
                      error, "status");
    if (status.sync_state == QUILLMERE_SYNC_IDLE_V1) return;
    if (status.sync_state == QUILLMERE_SYNC_CONFLICT_V1 ||
        status.sync_state == QUILLMERE_SYNC_FAILED_V1 ||
        status.sync_state == QUILLMERE_SYNC_BACKOFF_V1) {
      throw std::runtime_error("automatic sync did not settle: state " +
                               std::to_string(status.sync_state));
    }
    ::usleep(5'000);
  }
}

double open_snapshot(const Run& run, const DirectoryRemote& remote) {
  const std::string path = (run.directory->path() / "snapshot").string();
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  std::uint64_t snapshot = 0;
  std::uint64_t rows = 0;
  const Clock::time_point start = Clock::now();
  check_application(
      quillmere_open_revision_v1(bytes(path), path.size(), run.publish.revision.data(),
                                 remote.handle(), nullptr, &snapshot, &error),
      error, "open revision");
  check_application(quillmere_snapshot_query_v1(snapshot, bytes(kFirstStatement),
                                                kFirstStatement.size(), nullptr, &rows, &error),
                    error, "snapshot query");
  const double seconds = seconds_since(start);
  (void)quillmere_rows_release_v1(rows, nullptr);
  check_application(quillmere_snapshot_close_v1(snapshot, &error), error, "snapshot close");
  (void)quillmere_snapshot_release_v1(snapshot, nullptr);
  return seconds;
}

double open_until_first_answer(const Run& run, OpenKind kind, StepFigures& figures) {
  std::optional<DirectoryRemote> remote;
  if (kind != OpenKind::WithoutRemote) remote.emplace(run.bucket);
  if (kind == OpenKind::Snapshot) return open_snapshot(run, *remote);
  const bool automatic = kind == OpenKind::WithRemoteAutomatic;
  const Clock::time_point start = Clock::now();
  ApplicationDatabase database(run.database, remote ? remote->handle() : 0, automatic);
  database.query(kFirstStatement);
  const double seconds = seconds_since(start);
  if (automatic) {
    wait_until_settled(database.handle());
    figures.settled_seconds = seconds_since(start);
  }
  return seconds;
}

StepFigures open_in_child(const Run& run, OpenKind kind) {
  return in_child<StepFigures>(
      [&](StepFigures& figures) { return open_until_first_answer(run, kind, figures); });
}

// ---- Benchmarks --------------------------------------------------------------------------------

void report_size(benchmark::State& state, const Run& run) {
  state.counters["rows"] = static_cast<double>(run.load.rows);
  state.counters["revision_mb"] = mb(run.revision_bytes);
}

// Argument: 1 the load with the remote, 0 without.
void BM_Load(benchmark::State& state) {
  try {
    const Run& run = the_run();
    const StepFigures& load = state.range(0) == 1 ? run.load : run.load_without_remote;
    for (auto _ : state) state.SetIterationTime(load.seconds);
    report_size(state, run);
    state.counters["quillmere_s"] = load.seconds;
    state.counters["plain_s"] = run.plain_load.seconds;
    state.counters["ratio"] = load.seconds / run.plain_load.seconds;
    state.counters["goal"] = 10.0;
    state.counters["quillmere_peak_mb"] = mib(load.peak_kib);
    state.counters["quillmere_rise_mb"] = mib(load.peak_kib - load.start_kib);
    state.counters["plain_peak_mb"] = mib(run.plain_load.peak_kib);
    state.counters["plain_rise_mb"] = mib(run.plain_load.peak_kib - run.plain_load.start_kib);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_Publish(benchmark::State& state) {
  try {
    const Run& run = the_run();
    for (auto _ : state) state.SetIterationTime(run.publish.seconds);
    report_size(state, run);
    state.counters["publish_s"] = run.publish.seconds;
    state.counters["peak_mb"] = mib(run.publish.peak_kib);
    state.counters["rise_mb"] = mib(run.publish.peak_kib - run.publish.start_kib);
    state.counters["pending_after"] = static_cast<double>(run.publish.pending_after);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// Argument: 1 with the remote and automatic sync, 2 with the remote and manual sync, 3 the
// published revision as a snapshot; each iteration opens without the remote first.
void BM_Open(benchmark::State& state) {
  try {
    const Run& run = the_run();
    const auto kind = static_cast<OpenKind>(state.range(0));
    double seconds = 0, without_seconds = 0, settled_seconds = 0;
    std::uint64_t peak = 0, without_peak = 0;
    for (auto _ : state) {
      const StepFigures without = open_in_child(run, OpenKind::WithoutRemote);
      const StepFigures measured = open_in_child(run, kind);
      seconds += measured.seconds;
      settled_seconds += measured.settled_seconds;
      without_seconds += without.seconds;
      peak = std::max(peak, measured.peak_kib);
      without_peak = std::max(without_peak, without.peak_kib);
      state.SetIterationTime(measured.seconds);
    }
    const double n = static_cast<double>(state.iterations());
    report_size(state, run);
    state.counters["open_s"] = seconds / n;
    state.counters["without_remote_s"] = without_seconds / n;
    state.counters["extra_s"] = (seconds - without_seconds) / n;
    if (kind == OpenKind::WithRemoteAutomatic) state.counters["settled_s"] = settled_seconds / n;
    state.counters["peak_mb"] = mib(peak);
    state.counters["without_remote_peak_mb"] = mib(without_peak);
    state.counters["extra_mb"] = mib(peak) - mib(without_peak);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// One more commit on the published database, which is the first that may compact it.
double commit_once_more(const Run& run, StepFigures& figures) {
  figures.store_before = local_container_bytes(run.database);
  const Clock::time_point start = Clock::now();
  {
    ApplicationDatabase database(run.database);
    database.execute("CREATE TABLE after_publication(id INTEGER)");
    keep_branch_figures(database.handle(), figures);
  }
  const double seconds = seconds_since(start);
  figures.store_after = local_container_bytes(run.database);
  return seconds;
}

void BM_LocalStore(benchmark::State& state) {
  try {
    const Run& run = the_run();
    StepFigures next_commit;
    for (auto _ : state) {
      next_commit = in_child<StepFigures>(
          [&](StepFigures& figures) { return commit_once_more(run, figures); });
      state.SetIterationTime(next_commit.seconds);
    }
    report_size(state, run);
    state.counters["plain_db_mb"] = mb(run.plain_load.store_after);
    state.counters["loaded_mb"] = mb(run.load.store_after);
    state.counters["loaded_without_remote_mb"] = mb(run.load_without_remote.store_after);
    state.counters["published_mb"] = mb(run.publish.store_after);
    state.counters["next_commit_mb"] = mb(next_commit.store_after);
    // Only a compaction makes the container smaller.
    state.counters["compacted_by_publication"] =
        run.publish.store_after < run.publish.store_before ? 1 : 0;
    state.counters["compacted_by_next_commit"] =
        next_commit.store_after < next_commit.store_before ? 1 : 0;
    state.counters["next_commit_peak_mb"] = mib(next_commit.peak_kib);
    // Every step ran under the default local budget: the resident pieces each left beside it.
    state.counters["local_budget_mb"] = mb(run.load.budget);
    state.counters["resident_loaded_mb"] = mb(run.load.resident_after);
    state.counters["resident_published_mb"] = mb(run.publish.resident_after);
    state.counters["resident_next_commit_mb"] = mb(next_commit.resident_after);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

const auto kOpenRounds = static_cast<benchmark::IterationCount>(
    std::max<std::uint64_t>(1, env_count("QUILLMERE_BENCH_ROUNDS", 1)));

}  // namespace

BENCHMARK(BM_Load)
    ->ArgName("remote")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Publish)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)
    ->ArgName("kind")
    ->Arg(static_cast<int>(OpenKind::WithRemoteAutomatic))
    ->Arg(static_cast<int>(OpenKind::WithRemoteManual))
    ->Arg(static_cast<int>(OpenKind::Snapshot))
    ->Iterations(kOpenRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Last: its commit changes the database the opens read.
BENCHMARK(BM_LocalStore)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
