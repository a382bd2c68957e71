// Small immediate transactions committed back to back on one connection, through the application
// interface, by a database opened with a directory remote beside one opened with none. The remote
// syncs only when asked (manual policy) and is never asked, so every commit stays unpublished and
// the difference is what a remote costs each statement. Each transaction is BEGIN IMMEDIATE, an
// UPDATE of one row, an INSERT, COMMIT. The remote database syncs once after creating its schema,
// so that it stands on a remote base as any database that has synced does.
//
// Arguments: `unpublished`, the commits each database makes before the timing starts (the timed
// ones add to them); `base_pages`, about how many pages of blobs both databases hold before that,
// so that the remote one's base has that many pieces. Each iteration commits one transaction on each database, alternating which
// goes first. Counters: the mean time of one transaction each way, both as commits per second,
// and their ratio (remote over none). Set QUILLMERE_BENCH_DIR to choose the disk; pin the run
// with taskset to compare ratios on a shared machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "quillmere_quillmere.h"

namespace {

using quillmere::bench::BenchDirectory;
using quillmere::bench::bytes;
using quillmere::bench::check_application;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;

// One database with one connection, with or without a directory remote of its own.
class WriterDatabase {
 public:
  WriterDatabase(const std::filesystem::path& root, bool with_remote, std::int64_t base_pages) {
    quillmere_error_init_v1(&error_);
    if (with_remote) {
      const std::string bucket = (root / "bucket").string();
      check_application(quillmere_remote_from_directory_v1(bytes(bucket), bucket.size(), nullptr,
                                                           &remote_, &error_),
                        error_, "remote");
    }
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1;
    const std::string path = (root / "database").string();
    check_application(
        quillmere_open_v1(bytes(path), path.size(), remote_, &options, &database_, &error_),
        error_, "open");
    for (std::string_view sql : {
             std::string_view("CREATE TABLE counters(id INTEGER PRIMARY KEY, n INTEGER)"),
             std::string_view("INSERT INTO counters(id, n) VALUES (1, 0)"),
             std::string_view("CREATE TABLE items(seq INTEGER, label TEXT)"),
             std::string_view("CREATE TABLE padding(b BLOB)"),
         }) {
      execute_on_database(sql);
    }
    // Each row fills about one page of its own.
    for (std::int64_t page = 0; page < base_pages; ++page) {
      execute_on_database("INSERT INTO padding(b) VALUES (randomblob(60000))");
    }
    // One sync publishes the schema: the branch then stands on a remote base, as a database
    // that has ever synced does.
    if (with_remote) sync();
    check_application(quillmere_database_connect_v1(database_, nullptr, &connection_, &error_),
                      error_, "connect");
  }

  WriterDatabase(const WriterDatabase&) = delete;
  WriterDatabase& operator=(const WriterDatabase&) = delete;

  ~WriterDatabase() {
    (void)quillmere_connection_close_v1(connection_, &error_);
    (void)quillmere_connection_release_v1(connection_, &error_);
    (void)quillmere_database_close_v1(database_, &error_);
    (void)quillmere_database_release_v1(database_, &error_);
    if (remote_ != 0) (void)quillmere_remote_close_v1(remote_, &error_);
  }

  // Commits one transaction; its wall seconds.
  double commit_one() {
    const Clock::time_point start = Clock::now();
    std::uint64_t transaction = 0;
    check_application(quillmere_connection_transaction_begin_v1(
                          connection_, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &transaction, &error_),
                      error_, "begin");
    const std::string insert = "INSERT INTO items(seq, label) VALUES (" +
                               std::to_string(next_) + ", 'item " + std::to_string(next_) + "')";
    ++next_;
    execute(transaction, "UPDATE counters SET n = n + 1 WHERE id = 1");
    execute(transaction, insert);
    check_application(quillmere_transaction_commit_v1(transaction, &error_), error_, "commit");
    check_application(quillmere_transaction_release_v1(transaction, &error_), error_, "release");
    return seconds_since(start);
  }

 private:
  void sync() {
    QuillmereSyncResultV1 result;
    quillmere_sync_result_init_v1(&result);
    check_application(quillmere_database_sync_v1(database_, &result, sizeof(result), &error_),
                      error_, "sync");
    (void)quillmere_sync_result_release_v1(&result);
  }

  void execute_on_database(std::string_view sql) {
    QuillmereExecuteResultV1 result;
    quillmere_execute_result_init_v1(&result);
    check_application(quillmere_database_execute_v1(database_, bytes(sql), sql.size(), nullptr,
                                                    &result, sizeof(result), &error_),
                      error_, "set-up");
  }

  void execute(std::uint64_t transaction, std::string_view sql) {
    QuillmereExecuteResultV1 result;
    quillmere_execute_result_init_v1(&result);
    check_application(quillmere_transaction_execute_v1(transaction, bytes(sql), sql.size(), nullptr,
                                                       &result, sizeof(result), &error_),
                      error_, "execute");
  }

  QuillmereErrorV1 error_{};
  std::uint64_t remote_ = 0;
  std::uint64_t database_ = 0;
  std::uint64_t connection_ = 0;
  std::int64_t next_ = 0;
};

void BM_CommitBesideNoRemote(benchmark::State& state) {
  try {
    BenchDirectory directory("remote-commit");
    std::filesystem::create_directories(directory.path() / "remote");
    std::filesystem::create_directories(directory.path() / "none");
    WriterDatabase remote(directory.path() / "remote", true, state.range(1));
    WriterDatabase none(directory.path() / "none", false, state.range(1));
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      remote.commit_one();
      none.commit_one();
    }
    quillmere::bench::time_beside_baseline(
        state, "remote", [&] { return remote.commit_one(); }, "none",
        [&] { return none.commit_one(); });
    state.counters["remote_commits_per_s"] = 1e6 / state.counters["remote_us"];
    state.counters["none_commits_per_s"] = 1e6 / state.counters["none_us"];
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_CommitBesideNoRemote)
    ->ArgNames({"unpublished", "base_pages"})
    ->Args({0, 0})
    ->Args({3000, 0})
    ->Args({3000, 500})
    ->Iterations(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
