// Writer threads on their own connections beside a database's sync. N writers (1, 3, 8), each on
// a connection of its own (`quillmere_database_connect_v1`, default busy timeout of 5 s), run 40
// immediate transactions each (an UPDATE of a shared row and an INSERT), through the application
// interface. Each iteration runs them twice on fresh directories: first with no remote (the
// baseline), then beside a sync, either the automatic policy at its default timers or a manual
// sync called every 5 ms from the main thread while the writers run.
//
// Counters: both wall times and their ratio (sync over none; the goal is at most 2); the
// writers' database_busy answers, with the mean and longest time one of those calls took (the
// goal: none lasts the busy timeout); the sync calls (manual) or reported automatic syncs, the
// longest manual sync call, and the refused ones with the mean and longest time they took (the
// goal: a refused sync answers within milliseconds).
//
// A transaction answered database_busy is rolled back and run again from its begin, as the
// interface tells applications to, so every run ends with every transaction committed once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "quillmere_quillmere.h"

namespace {

using quillmere::bench::bytes;
using quillmere::bench::check_application;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;

constexpr int kTransactionsPerWriter = 40;
constexpr auto kManualSyncPeriod = std::chrono::milliseconds(5);

enum class SyncMode : std::int64_t { None = 0, Automatic = 1, Manual = 2 };

std::string code_of(const QuillmereErrorV1& error) {
  return std::string(reinterpret_cast<const char*>(error.code.data), error.code.len);
}

// What one run saw; the writers and the hook add to it from their own threads.
struct RunFigures {
  std::mutex mutex;
  double wall_ms = 0;
  std::vector<double> busy_ms;
  std::vector<double> sync_ms;
  std::vector<double> refused_ms;
  std::atomic<std::uint64_t> automatic_syncs{0};
  std::atomic<std::uint64_t> automatic_failures{0};

  void add(std::vector<double>& to, double value) {
    std::lock_guard lock(mutex);
    to.push_back(value);
  }
};

void count_automatic_sync(void* user_data, QuillmereSyncResultV1 result) {
  auto* figures = static_cast<RunFigures*>(user_data);
  figures->automatic_syncs.fetch_add(1);
  if (result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1) figures->automatic_failures.fetch_add(1);
  (void)quillmere_sync_result_release_v1(&result);
}

// One call of a transaction: false when it answered database_busy (its time is recorded), an
// exception for any other failure.
bool transaction_call(std::uint32_t status, QuillmereErrorV1& error, Clock::time_point started,
                      RunFigures& figures, const char* what) {
  if (status == 0) return true;
  if (code_of(error) == "database_busy") {
    figures.add(figures.busy_ms, 1000 * seconds_since(started));
    (void)quillmere_error_release_v1(&error);
    return false;
  }
  check_application(status, error, what);
  return true;
}

// One immediate transaction of writer `writer`; false when a call answered database_busy (the
// transaction was rolled back).
bool try_transaction(std::uint64_t connection, int writer, int sequence, RunFigures& figures) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  std::uint64_t transaction = 0;
  auto started = Clock::now();
  if (!transaction_call(quillmere_connection_transaction_begin_v1(
                            connection, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &transaction, &error),
                        error, started, figures, "begin")) {
    return false;
  }
  const std::string statements[] = {
      "UPDATE counters SET n = n + 1 WHERE id = 1",
      "INSERT INTO items(writer, seq) VALUES (" + std::to_string(writer) + ", " +
          std::to_string(sequence) + ")",
  };
  bool done = true;
  for (const std::string& sql : statements) {
    QuillmereExecuteResultV1 result;
    quillmere_execute_result_init_v1(&result);
    started = Clock::now();
    if (!transaction_call(quillmere_transaction_execute_v1(transaction, bytes(sql), sql.size(),
                                                           nullptr, &result, sizeof(result),
                                                           &error),
                          error, started, figures, "execute")) {
      done = false;
      break;
    }
  }
  if (done) {
    started = Clock::now();
    done = transaction_call(quillmere_transaction_commit_v1(transaction, &error), error, started,
                            figures, "commit");
  }
  // Releasing a transaction still active rolls it back.
  check_application(quillmere_transaction_release_v1(transaction, &error), error, "release");
  return done;
}

void run_writer(std::uint64_t connection, int writer, RunFigures& figures,
                std::string& failure) {
  try {
    for (int sequence = 0; sequence < kTransactionsPerWriter; ++sequence) {
      while (!try_transaction(connection, writer, sequence, figures)) {
      }
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
}

void manual_sync(std::uint64_t database, RunFigures& figures) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereSyncResultV1 result;
  quillmere_sync_result_init_v1(&result);
  const auto started = Clock::now();
  const std::uint32_t status =
      quillmere_database_sync_v1(database, &result, sizeof(result), &error);
  const double took = 1000 * seconds_since(started);
  figures.add(figures.sync_ms, took);
  if (status != 0) {
    figures.add(figures.refused_ms, took);
    (void)quillmere_error_release_v1(&error);
    return;
  }
  (void)quillmere_sync_result_release_v1(&result);
}

// One run of `writers` threads with the given sync, in a fresh directory.
void run(int writers, SyncMode mode, RunFigures& figures) {
  quillmere::bench::BenchDirectory directory("sync-beside-writers");
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);

  std::uint64_t remote = 0;
  if (mode != SyncMode::None) {
    const std::string bucket = (directory.path() / "bucket").string();
    check_application(
        quillmere_remote_from_directory_v1(bytes(bucket), bucket.size(), nullptr, &remote, &error),
        error, "remote");
  }
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  if (mode == SyncMode::Manual) options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1;
  if (mode == SyncMode::Automatic) {
    options.sync_hook = count_automatic_sync;
    options.sync_hook_user_data = &figures;
  }
  const std::string root = (directory.path() / "root").string();
  std::uint64_t database = 0;
  check_application(quillmere_open_v1(bytes(root), root.size(), remote, &options, &database, &error),
                    error, "open");
  for (std::string_view sql : {
           std::string_view("CREATE TABLE counters(id INTEGER PRIMARY KEY, n INTEGER)"),
           std::string_view("INSERT INTO counters(id, n) VALUES (1, 0)"),
           std::string_view("CREATE TABLE items(writer INTEGER, seq INTEGER)"),
       }) {
    QuillmereExecuteResultV1 result;
    quillmere_execute_result_init_v1(&result);
    check_application(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr,
                                                    &result, sizeof(result), &error),
                      error, "schema");
  }
  if (mode == SyncMode::Manual) manual_sync(database, figures);
  figures.sync_ms.clear();
  figures.refused_ms.clear();

  std::vector<std::uint64_t> connections(static_cast<std::size_t>(writers));
  for (std::uint64_t& connection : connections) {
    check_application(quillmere_database_connect_v1(database, nullptr, &connection, &error), error,
                      "connect");
  }
  std::vector<std::string> failures(connections.size());
  std::atomic<int> running{writers};
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int writer = 0; writer < writers; ++writer) {
    threads.emplace_back([&, writer] {
      run_writer(connections[static_cast<std::size_t>(writer)], writer, figures,
                 failures[static_cast<std::size_t>(writer)]);
      running.fetch_sub(1);
    });
  }
  if (mode == SyncMode::Manual) {
    while (running.load() > 0) {
      manual_sync(database, figures);
      std::this_thread::sleep_for(kManualSyncPeriod);
    }
  }
  for (std::thread& thread : threads) thread.join();
  figures.wall_ms = 1000 * seconds_since(started);

  for (std::uint64_t connection : connections) {
    check_application(quillmere_connection_close_v1(connection, &error), error, "close connection");
    (void)quillmere_connection_release_v1(connection, &error);
  }
  check_application(quillmere_database_close_v1(database, &error), error, "close");
  (void)quillmere_database_release_v1(database, &error);
  if (remote != 0) (void)quillmere_remote_close_v1(remote, &error);
  for (const std::string& failure : failures) {
    if (!failure.empty()) throw std::runtime_error(failure);
  }
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

double longest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::ranges::max_element(values);
}

void BM_SyncBesideWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const auto mode = static_cast<SyncMode>(state.range(1));
  try {
    double none_ms = 0;
    double sync_ms = 0;
    std::uint64_t busy = 0;
    double busy_total = 0;
    double busy_longest = 0;
    std::uint64_t syncs = 0;
    double sync_longest = 0;
    std::uint64_t refused = 0;
    double refused_total = 0;
    double refused_longest = 0;
    for (auto _ : state) {
      RunFigures baseline;
      run(writers, SyncMode::None, baseline);
      RunFigures beside;
      run(writers, mode, beside);
      none_ms += baseline.wall_ms;
      sync_ms += beside.wall_ms;
      busy += beside.busy_ms.size() + baseline.busy_ms.size();
      busy_total += mean(beside.busy_ms) * static_cast<double>(beside.busy_ms.size());
      busy_longest = std::max({busy_longest, longest(beside.busy_ms), longest(baseline.busy_ms)});
      if (mode == SyncMode::Manual) {
        syncs += beside.sync_ms.size();
        refused += beside.refused_ms.size();
        refused_total += mean(beside.refused_ms) * static_cast<double>(beside.refused_ms.size());
      } else {
        syncs += beside.automatic_syncs.load();
        refused += beside.automatic_failures.load();
      }
      sync_longest = std::max(sync_longest, longest(beside.sync_ms));
      refused_longest = std::max(refused_longest, longest(beside.refused_ms));
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["none_ms"] = none_ms / runs;
    state.counters["sync_ms"] = sync_ms / runs;
    state.counters["ratio"] = sync_ms / none_ms;
    state.counters["goal_ratio"] = 2.0;
    state.counters["busy"] = static_cast<double>(busy) / runs;
    state.counters["busy_mean_ms"] = busy == 0 ? 0 : busy_total / static_cast<double>(busy);
    state.counters["busy_max_ms"] = busy_longest;
    state.counters["syncs"] = static_cast<double>(syncs) / runs;
    state.counters["sync_max_ms"] = sync_longest;
    state.counters["refused"] = static_cast<double>(refused) / runs;
    state.counters["refused_mean_ms"] =
        refused == 0 || mode != SyncMode::Manual ? 0 : refused_total / static_cast<double>(refused);
    state.counters["refused_max_ms"] = refused_longest;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace

BENCHMARK(BM_SyncBesideWriters)
    ->ArgNames({"writers", "sync"})
    ->ArgsProduct({{1, 3, 8},
                   {static_cast<std::int64_t>(SyncMode::Automatic),
                    static_cast<std::int64_t>(SyncMode::Manual)}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
