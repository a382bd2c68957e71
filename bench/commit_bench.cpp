// Commit cost through capture into the local branch on disk, beside plain SQLite in WAL mode with
// synchronous=FULL and 65,536-byte pages, on the same disk in the same run. Each iteration commits
// one transaction both ways, one after the other, so both see the same disk and the same moment:
//   small  one INSERT in autocommit
//   bulk   BEGIN, 10,000 INSERTs, COMMIT
// The captured side runs as a session connection does: statements under captured execution on
// the WAL capture VFS, the branch (directory store, default budget and compaction threshold)
// storing each transaction as one durable group, and a checkpoint once the in-memory WAL passes
// the default soft limit. Counters: the mean time of one transaction each way, and their ratio.
// Set QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/filesystem_local_storage.hpp"
#include "bench_support.hpp"
#include "branch.hpp"
#include "captured_execution.hpp"
#include "checkpoint.hpp"
#include "local_branch_access.hpp"
#include "plain_items.hpp"
#include "rollback_capture.hpp"
#include "rollback_vfs.hpp"
#include "sql.hpp"
#include "sqlite_connection.hpp"
#include "wal_capture.hpp"
#include "wal_index.hpp"
#include "wal_vfs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;
using bench::BenchDirectory;
using bench::check;
using bench::take;

constexpr int kBulkRows = 10000;
constexpr std::uint64_t kCompactionThreshold = 268'435'456;
using bench::item_label;
using bench::kItemsCreate;
using bench::kItemsInsert;
using bench::PlainItemsDatabase;

LocalBranch open_branch(const fs::path& root) {
  auto storage = take(FilesystemLocalStorage::open_with_threshold(root, kCompactionThreshold),
                      "open local storage");
  LocalBranchOptions options{.client_id = ClientId::parse("bench-client").value()};
  options.engine_profile = SqliteEngineProfile::WalExclusiveV1;
  return take(LocalBranch::open(std::move(storage), options), "open branch");
}

// One session connection of the WAL profile, on a branch in its own directory.
class CapturedDatabase {
 public:
  explicit CapturedDatabase(const fs::path& root)
      : root_(root / "branch"), path_((root / "engine").string()) {
    bootstrap();
    auto access = std::make_unique<HeldBranchAccess>(open_branch(root_));
    auto capture = take(WalCapture::with_shared_branch(std::move(access), true, database_),
                        "attach WAL capture");
    vfs_.emplace(take(RegisteredWalVfs::register_shared(std::move(capture), path_, coordinator_),
                      "register WAL VFS"));
    connection_.emplace(take(
        SqliteConnection::open_with_access(SqliteConfig{path_, std::string(vfs_->name())}, true,
                                           false),
        "open captured connection"));
  }

  ~CapturedDatabase() {
    if (vfs_->capture().active()) (void)vfs_->capture().end(false);
    (void)connection_->close();
    (void)vfs_->close();
  }

  void execute(std::string_view sql,
               const SqliteBindings& bindings = SqliteBindings::positional()) {
    const std::string text(sql);
    take(execute_captured(*connection_, *vfs_, text, bindings), text.c_str());
  }

  void insert(std::int64_t value) {
    execute(kItemsInsert, SqliteBindings::positional({SqliteValue::integer(value),
                                                      SqliteValue::text(item_label(value))}));
  }

  // As a session does in the background once the in-memory WAL passes the soft limit.
  void checkpoint_when_due() {
    WalCapture& capture = vfs_->capture();
    if (capture.status().wal_bytes < CheckpointOptions::kDefaultSoftLimit) return;
    check(capture.begin_kind(WalBracketKind::Checkpoint), "begin checkpoint");
    vfs_->clear_error();
    auto frames = connection_->checkpoint_truncate();
    check(capture.end(frames.has_value()), "end checkpoint");
    take(std::move(frames), "checkpoint");
  }

 private:
  // What a session does once for a new database: configure it for WAL on a rollback capture.
  void bootstrap() {
    auto access = std::make_unique<HeldBranchAccess>(open_branch(root_));
    auto capture = take(RollbackCapture::with_shared_branch(std::move(access)), "rollback capture");
    auto vfs = take(RegisteredRollbackVfs::register_vfs(std::move(capture), path_), "rollback VFS");
    auto connection = take(SqliteConnection::open_unconfigured_with_access(
                               SqliteConfig{path_, std::string(vfs.name())}, false),
                           "open bootstrap connection");
    auto params = take(encode_bindings(SqliteBindings::positional()), "encode bindings");
    check(vfs.capture().begin(), "bootstrap bracket");
    check(connection.configure_with(true, &vfs.capture(), params), "configure WAL");
    check(vfs.capture().end(true), "bootstrap commit");
    check(connection.close(), "close bootstrap connection");
    check(vfs.close(), "close bootstrap VFS");  // closes the branch it held
  }

  fs::path root_;
  std::string path_;
  std::shared_ptr<WalDatabase> database_ = std::make_shared<WalDatabase>();
  std::shared_ptr<WalIndexCoordinator> coordinator_ = std::make_shared<WalIndexCoordinator>();
  std::optional<RegisteredWalVfs> vfs_;
  std::optional<SqliteConnection> connection_;
};

// Runs `transaction` both ways each iteration and reports both means and their ratio; the time
// Google Benchmark reports is the captured side's.
template <typename Transaction>
void compare(benchmark::State& state, double goal, Transaction transaction) {
  try {
    BenchDirectory directory("commit");
    CapturedDatabase captured(directory.path());
    PlainItemsDatabase plain(directory.path() / "plain.db");
    captured.execute(kItemsCreate);
    double captured_seconds = 0;
    double plain_seconds = 0;
    std::int64_t next = 0;
    for (auto _ : state) {
      const std::int64_t first = next;
      Clock::time_point start = Clock::now();
      transaction(
          [&](std::int64_t value) { captured.insert(value); },
          [&](const char* sql) { captured.execute(sql); }, first);
      captured.checkpoint_when_due();
      const double captured_time = seconds_since(start);

      start = Clock::now();
      next = transaction([&](std::int64_t value) { plain.insert(value); },
                         [&](const char* sql) { plain.execute(sql); }, first);
      plain_seconds += seconds_since(start);
      captured_seconds += captured_time;
      state.SetIterationTime(captured_time);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["captured_ms"] = captured_seconds / n * 1e3;
    state.counters["plain_ms"] = plain_seconds / n * 1e3;
    state.counters["ratio"] = captured_seconds / plain_seconds;
    state.counters["goal"] = goal;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_SmallTransaction(benchmark::State& state) {
  compare(state, 1.2, [](auto insert, auto, std::int64_t first) {
    insert(first);
    return first + 1;
  });
}

void BM_BulkTransaction(benchmark::State& state) {
  compare(state, 1.5, [](auto insert, auto execute, std::int64_t first) {
    execute("BEGIN");
    for (int i = 0; i < kBulkRows; ++i) insert(first + i);
    execute("COMMIT");
    return first + kBulkRows;
  });
}

BENCHMARK(BM_SmallTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BulkTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(4.0);

}  // namespace
