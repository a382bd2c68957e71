// Writer connections beside a database's sync, and a conflict resolution beside writers, through
// the application interface.
//
// BM_SyncBesideWriters: N writers (1, 2, 4, 8), each on a connection and a thread of its own
// (`quillmere_database_connect_v1`, default busy timeout of 5 s), commit small immediate
// transactions (an UPDATE of a shared row and an INSERT) back to back, or with a 5 ms pause after
// each commit, for a fixed time (kDefaultWriteSeconds; QUILLMERE_BENCH_WRITE_SECONDS for short
// trials). Each iteration runs them twice on fresh directories: with no remote (the baseline),
// then beside a sync, either the automatic policy at its default timers or a manual sync called
// every 200 ms from the main thread (one device: a conflict is never expected).
// Counters: commits per second without and with the sync and their ratio; the publications made
// while the writers ran (automatic: sync hook results of kind published; manual: calls that
// answered published) and the longest stretch without one (from the writers' start to the first,
// between two, from the last to the writers' end); the longest begin call, the longest execute or
// commit call and the longest call answered database_busy; the database_busy answers (those
// inside a transaction apart); for the manual sync its calls, those that published or found
// nothing to publish, the refused ones and the longest; the pending commits when the writes end.
//
// BM_ResolveBesideWriters: two devices on one directory bucket. Device B publishes, device A
// commits and its sync answers conflict. Then, for the same fixed time, rounds of: a conflict
// resolution on A, retried until it goes through; one sync of A, to publish the replayed work so
// that the next resolution replays only what came since; B commits and publishes again and A
// commits one row, so that each round resolves a fresh conflict. Beside it 2 writers commit on A
// back to back, or with a 5 ms pause after each commit; the same loop without writers is the
// baseline. Counters: the resolutions, their
// mean and longest time (from the first attempt to the one that went through) and the ratio of
// the means; the refused attempts; the transactions each replayed; the writers' calls answered
// database_busy, and of those the ones inside a transaction; A's syncs that published; A's pending
// commits at the end.
//
// A transaction answered database_busy is rolled back and run again from its begin, as the
// interface tells applications to. The benchmark build counts the sync's steps (step_counts.hpp):
// after each case a table shows, by kind of step, how often it ran, how long it waited for the
// connections and held them, how often it gave up and after how long; the writers' waits at the
// gate; the automatic cycles by outcome; and whether prepared work was lost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "quillmere_quillmere.h"
#include "step_counts.hpp"

namespace {

using quillmere::bench::bytes;
using quillmere::bench::check_application;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;
namespace step_counts = quillmere::step_counts;

constexpr double kDefaultWriteSeconds = 4.0;
constexpr auto kManualSyncPeriod = std::chrono::milliseconds(200);
constexpr auto kResolveRetryPause = std::chrono::milliseconds(1);
constexpr std::uint32_t kTransientCategory = 2;

enum class SyncMode : std::int64_t { None = 0, Automatic = 1, Manual = 2 };

// How long the writers run in each case.
std::chrono::duration<double> write_time() {
  const char* chosen = std::getenv("QUILLMERE_BENCH_WRITE_SECONDS");
  return std::chrono::duration<double>(chosen != nullptr && *chosen != '\0' ? std::stod(chosen)
                                                                            : kDefaultWriteSeconds);
}

std::string code_of(const QuillmereErrorV1& error) {
  return std::string(reinterpret_cast<const char*>(error.code.data), error.code.len);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The longest stretch of [start, end] without one of `times`.
double longest_gap_ms(std::vector<Clock::time_point> times, Clock::time_point start,
                      Clock::time_point end) {
  std::ranges::sort(times);
  double longest = 0;
  Clock::time_point last = start;
  for (Clock::time_point time : times) {
    if (time < start || time > end) continue;
    longest = std::max(longest, ms_between(last, time));
    last = time;
  }
  return std::max(longest, ms_between(last, end));
}

// ---- Writers -----------------------------------------------------------------------------------

// What one writer saw; each writer fills its own, merged once they end.
struct WriterFigures {
  std::uint64_t commits = 0;
  std::uint64_t busy = 0;         // calls answered database_busy
  std::uint64_t busy_inside = 0;  // of those, the calls inside a transaction (not its begin)
  std::uint64_t other_refusals = 0;  // other transient refusals; the transaction runs again
  // Releases whose rollback was refused: the handle is gone, and the connection rolls back
  // before its next call.
  std::uint64_t release_refused = 0;
  double begin_max_ms = 0;
  double call_max_ms = 0;  // execute and commit calls
  double busy_max_ms = 0;

  void add(const WriterFigures& other) {
    commits += other.commits;
    busy += other.busy;
    busy_inside += other.busy_inside;
    other_refusals += other.other_refusals;
    release_refused += other.release_refused;
    begin_max_ms = std::max(begin_max_ms, other.begin_max_ms);
    call_max_ms = std::max(call_max_ms, other.call_max_ms);
    busy_max_ms = std::max(busy_max_ms, other.busy_max_ms);
  }
};

// One call of a transaction, timed: false when it was refused with a transient error (recorded),
// an exception for any other failure.
bool transaction_call(std::uint32_t status, QuillmereErrorV1& error, Clock::time_point started,
                      bool begin, WriterFigures& figures, const char* what) {
  const double took = ms_between(started, Clock::now());
  double& longest = begin ? figures.begin_max_ms : figures.call_max_ms;
  longest = std::max(longest, took);
  if (status == 0) return true;
  if (code_of(error) == "database_busy") {
    ++figures.busy;
    if (!begin) ++figures.busy_inside;
    figures.busy_max_ms = std::max(figures.busy_max_ms, took);
  } else if (error.category == kTransientCategory) {
    ++figures.other_refusals;
  } else {
    check_application(status, error, what);
  }
  (void)quillmere_error_release_v1(&error);
  return false;
}

// One immediate transaction of writer `writer`; false when a call was refused (the transaction
// was rolled back).
bool try_transaction(std::uint64_t connection, int writer, std::uint64_t sequence,
                     WriterFigures& figures) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  std::uint64_t transaction = 0;
  if (!transaction_call(quillmere_connection_transaction_begin_v1(
                            connection, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &transaction, &error),
                        error, Clock::now(), true, figures, "begin")) {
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
    const auto started = Clock::now();
    if (!transaction_call(quillmere_transaction_execute_v1(transaction, bytes(sql), sql.size(),
                                                           nullptr, &result, sizeof(result),
                                                           &error),
                          error, started, false, figures, "execute")) {
      done = false;
      break;
    }
  }
  if (done) {
    const auto started = Clock::now();
    done = transaction_call(quillmere_transaction_commit_v1(transaction, &error), error, started,
                            false, figures, "commit");
  }
  // Releasing a transaction still active rolls it back.
  if (const std::uint32_t status = quillmere_transaction_release_v1(transaction, &error);
      status != 0 && error.category == kTransientCategory) {
    ++figures.release_refused;
    (void)quillmere_error_release_v1(&error);
  } else {
    check_application(status, error, "release");
  }
  if (done) ++figures.commits;
  return done;
}

// Writer threads on connections of their own, committing until stopped.
class Writers {
 public:
  Writers(std::uint64_t database, int count, std::chrono::milliseconds pause)
      : connections_(static_cast<std::size_t>(count)),
        figures_(connections_.size()),
        failures_(connections_.size()) {
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    for (std::uint64_t& connection : connections_) {
      check_application(quillmere_database_connect_v1(database, nullptr, &connection, &error),
                        error, "connect");
    }
    started_ = Clock::now();
    for (std::size_t writer = 0; writer < connections_.size(); ++writer) {
      threads_.emplace_back([this, writer, pause] { run(writer, pause); });
    }
  }
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  ~Writers() {
    if (!threads_.empty()) {
      try {
        (void)stop();
      } catch (const std::exception&) {
        // The failure that unwound here is the one reported.
      }
    }
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    for (std::uint64_t connection : connections_) {
      (void)quillmere_connection_close_v1(connection, &error);
      (void)quillmere_error_release_v1(&error);
      (void)quillmere_connection_release_v1(connection, &error);
      (void)quillmere_error_release_v1(&error);
    }
  }

  Clock::time_point started() const { return started_; }

  // Stops the writers once their transactions in progress end; answers their figures, and the
  // time they ended. A writer's failure is thrown.
  WriterFigures stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    ended_ = Clock::now();
    WriterFigures total;
    for (const WriterFigures& figures : figures_) total.add(figures);
    for (const std::string& failure : failures_) {
      if (!failure.empty()) throw std::runtime_error(failure);
    }
    return total;
  }
  Clock::time_point ended() const { return ended_; }

 private:
  void run(std::size_t writer, std::chrono::milliseconds pause) {
    try {
      for (std::uint64_t sequence = 0; !stop_.load(); ++sequence) {
        while (!stop_.load() && !try_transaction(connections_[writer], static_cast<int>(writer),
                                                 sequence, figures_[writer])) {
        }
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    } catch (const std::exception& error) {
      failures_[writer] = error.what();
    }
  }

  std::vector<std::uint64_t> connections_;
  std::vector<WriterFigures> figures_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  Clock::time_point started_;
  Clock::time_point ended_;
};

// ---- Databases ---------------------------------------------------------------------------------

std::uint64_t open_remote(const std::filesystem::path& bucket, bool retention) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereRemoteOptionsV1 options;
  quillmere_remote_options_init_v1(&options);
  if (!retention) options.flags = 0;
  const std::string path = bucket.string();
  std::uint64_t remote = 0;
  check_application(
      quillmere_remote_from_directory_v1(bytes(path), path.size(), &options, &remote, &error),
      error, "remote");
  return remote;
}

std::uint64_t open_database(const std::filesystem::path& root, std::uint64_t remote,
                            QuillmereOpenOptionsV1& options) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  const std::string path = root.string();
  std::uint64_t database = 0;
  check_application(
      quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, &error), error,
      "open");
  return database;
}

void execute(std::uint64_t database, std::string_view sql) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereExecuteResultV1 result;
  quillmere_execute_result_init_v1(&result);
  check_application(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr,
                                                  &result, sizeof(result), &error),
                    error, "execute");
}

void create_schema(std::uint64_t database) {
  execute(database, "CREATE TABLE counters(id INTEGER PRIMARY KEY, n INTEGER)");
  execute(database, "INSERT INTO counters(id, n) VALUES (1, 0)");
  execute(database, "CREATE TABLE items(writer INTEGER, seq INTEGER)");
}

std::uint64_t pending_commits(std::uint64_t database) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereDatabaseStatusV1 status;
  quillmere_database_status_init_v1(&status);
  check_application(quillmere_database_status_v1(database, &status, sizeof(status), &error),
                    error, "status");
  return status.pending_commits;
}

void close_database(std::uint64_t database) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  check_application(quillmere_database_close_v1(database, &error), error, "close");
  (void)quillmere_database_release_v1(database, &error);
}

void close_remote(std::uint64_t remote) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  (void)quillmere_remote_close_v1(remote, &error);
  (void)quillmere_error_release_v1(&error);
  (void)quillmere_remote_release_v1(remote, &error);
  (void)quillmere_error_release_v1(&error);
}

// One sync: the kind of its result, or 0 when it was refused with a transient error.
std::uint32_t sync_once(std::uint64_t database) {
  QuillmereErrorV1 error;
  quillmere_error_init_v1(&error);
  QuillmereSyncResultV1 result;
  quillmere_sync_result_init_v1(&result);
  const std::uint32_t status =
      quillmere_database_sync_v1(database, &result, sizeof(result), &error);
  if (status != 0 && error.category == kTransientCategory) {
    (void)quillmere_error_release_v1(&error);
    return 0;
  }
  check_application(status, error, "sync");
  const std::uint32_t kind = result.kind;
  (void)quillmere_sync_result_release_v1(&result);
  return kind;
}

// ---- Writers beside a sync ---------------------------------------------------------------------

// What one run saw; the sync hook adds to it from the automatic-sync thread.
struct RunFigures {
  double commits_per_second = 0;
  WriterFigures writers;
  std::mutex mutex;
  std::vector<Clock::time_point> publications;  // under mutex
  std::uint64_t hook_results = 0;               // under mutex
  std::uint64_t hook_failures = 0;              // under mutex
  double longest_gap_ms = 0;
  std::uint64_t pending_at_end = 0;
  // The manual sync's calls.
  std::uint64_t sync_calls = 0;
  std::uint64_t sync_done = 0;  // published or found nothing to publish
  std::uint64_t sync_refused = 0;
  std::uint64_t sync_conflicts = 0;
  double sync_max_ms = 0;
  step_counts::Figures steps;
};

void count_automatic_sync(void* user_data, QuillmereSyncResultV1 result) {
  auto* figures = static_cast<RunFigures*>(user_data);
  {
    std::lock_guard lock(figures->mutex);
    ++figures->hook_results;
    if (result.kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1) {
      figures->publications.push_back(Clock::now());
    }
    if (result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1) ++figures->hook_failures;
  }
  (void)quillmere_sync_result_release_v1(&result);
}

// Calls a manual sync every kManualSyncPeriod until `deadline`.
void sync_every_period(std::uint64_t database, Clock::time_point deadline, RunFigures& figures) {
  for (Clock::time_point next = Clock::now(); next < deadline; next += kManualSyncPeriod) {
    std::this_thread::sleep_until(next);
    const auto started = Clock::now();
    const std::uint32_t kind = sync_once(database);
    const auto ended = Clock::now();
    ++figures.sync_calls;
    figures.sync_max_ms = std::max(figures.sync_max_ms, ms_between(started, ended));
    if (kind == 0) ++figures.sync_refused;
    if (kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1) ++figures.sync_conflicts;
    if (kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1) {
      std::lock_guard lock(figures.mutex);
      figures.publications.push_back(ended);
    }
    if (kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1 || kind == QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1) {
      ++figures.sync_done;
    }
  }
  std::this_thread::sleep_until(deadline);
}

// One run of `writers` threads with the given sync, in a fresh directory.
void run(int writers, std::chrono::milliseconds pause, SyncMode mode, RunFigures& figures) {
  quillmere::bench::BenchDirectory directory("sync-beside-writers");
  const std::uint64_t remote =
      mode == SyncMode::None ? 0 : open_remote(directory.path() / "bucket", true);
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  if (mode == SyncMode::Manual) options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1;
  if (mode == SyncMode::Automatic) {
    options.sync_hook = count_automatic_sync;
    options.sync_hook_user_data = &figures;
  }
  const std::uint64_t database = open_database(directory.path() / "root", remote, options);
  create_schema(database);
  if (mode == SyncMode::Manual) (void)sync_once(database);

  step_counts::reset();
  {
    Writers running(database, writers, pause);
    const Clock::time_point deadline =
        running.started() + std::chrono::duration_cast<Clock::duration>(write_time());
    if (mode == SyncMode::Manual) {
      sync_every_period(database, deadline, figures);
    } else {
      std::this_thread::sleep_until(deadline);
    }
    figures.writers = running.stop();
    figures.pending_at_end = pending_commits(database);
    figures.steps = step_counts::snapshot();
    figures.commits_per_second = static_cast<double>(figures.writers.commits) /
                                 std::chrono::duration<double>(running.ended() -
                                                               running.started())
                                     .count();
    std::lock_guard lock(figures.mutex);
    figures.longest_gap_ms =
        longest_gap_ms(figures.publications, running.started(), running.ended());
    // Only the publications made while the writers ran.
    std::erase_if(figures.publications, [&](Clock::time_point time) {
      return time < running.started() || time > running.ended();
    });
  }
  close_database(database);
  if (remote != 0) close_remote(remote);
}

// ---- The step table ----------------------------------------------------------------------------

// What the benchmark build counted of the sync's steps during one run.
void print_steps(const std::string& title, const step_counts::Figures& figures, double seconds) {
  if (!step_counts::kCounting) return;
  const auto ms = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; };
  const auto mean_ms = [&](std::uint64_t ns, std::uint64_t count) {
    return count == 0 ? 0.0 : ms(ns) / static_cast<double>(count);
  };
  std::printf("steps: %s (%.1f s)\n", title.c_str(), seconds);
  std::printf("  %-26s %8s %8s %8s %8s %9s %9s %9s %9s %9s %10s\n", "step", "attempts", "held",
              "gave_up", "late", "wait_ms", "wait_max", "settle_ms", "hold_ms", "hold_max",
              "gave_up_ms");
  for (std::size_t step = 0; step < step_counts::kSteps; ++step) {
    const auto& f = figures.steps[step];
    if (f[step_counts::kAttempts] == 0) continue;
    const std::uint64_t gave_up = f[step_counts::kGaveUp] + f[step_counts::kGaveUpLate];
    std::printf("  %-26s %8llu %8llu %8llu %8llu %9.3f %9.2f %9.3f %9.3f %9.2f %10.3f\n",
                step_counts::kStepNames[step].data(),
                static_cast<unsigned long long>(f[step_counts::kAttempts]),
                static_cast<unsigned long long>(f[step_counts::kHeld]),
                static_cast<unsigned long long>(f[step_counts::kGaveUp]),
                static_cast<unsigned long long>(f[step_counts::kGaveUpLate]),
                mean_ms(f[step_counts::kWaitNs], f[step_counts::kHeld]),
                ms(f[step_counts::kMaxWaitNs]),
                mean_ms(f[step_counts::kSettleNs], f[step_counts::kHeld]),
                mean_ms(f[step_counts::kHoldNs], f[step_counts::kHeld]),
                ms(f[step_counts::kMaxHoldNs]), mean_ms(f[step_counts::kGaveUpNs], gave_up));
  }
  const auto& gate = figures.gate;
  std::printf("  gate: %llu calls, %llu found a barrier up, waiting %.3f ms on average, %.2f ms "
              "at most, %.1f ms in all\n",
              static_cast<unsigned long long>(gate[step_counts::kEnters]),
              static_cast<unsigned long long>(gate[step_counts::kGateWaits]),
              mean_ms(gate[step_counts::kGateWaitNs], gate[step_counts::kGateWaits]),
              ms(gate[step_counts::kGateMaxWaitNs]), ms(gate[step_counts::kGateWaitNs]));
  for (std::size_t event = 0; event < step_counts::kEvents; ++event) {
    std::printf("  %-38s %8llu\n", step_counts::kEventNames[event].data(),
                static_cast<unsigned long long>(figures.events[event]));
  }
  for (std::size_t outcome = 0; outcome < step_counts::kCycleOutcomes; ++outcome) {
    if (figures.cycles[outcome] == 0) continue;
    std::printf("  cycles %-18s %8llu, %.3f ms each\n", step_counts::kCycleNames[outcome].data(),
                static_cast<unsigned long long>(figures.cycles[outcome]),
                mean_ms(figures.cycle_ns[outcome], figures.cycles[outcome]));
  }
  for (std::size_t step = 0; step < step_counts::kSteps; ++step) {
    if (figures.deferred_at[step] == 0) continue;
    std::printf("  deferred by %-26s %8llu\n", step_counts::kStepNames[step].data(),
                static_cast<unsigned long long>(figures.deferred_at[step]));
  }
  std::fflush(stdout);
}

void BM_SyncBesideWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const auto pause = std::chrono::milliseconds(state.range(1));
  const auto mode = static_cast<SyncMode>(state.range(2));
  try {
    for (auto _ : state) {
      RunFigures baseline;
      run(writers, pause, SyncMode::None, baseline);
      RunFigures beside;
      run(writers, pause, mode, beside);
      state.counters["commits_s_none"] = baseline.commits_per_second;
      state.counters["commits_s_sync"] = beside.commits_per_second;
      state.counters["ratio"] = beside.commits_per_second / baseline.commits_per_second;
      state.counters["publications"] = static_cast<double>(beside.publications.size());
      state.counters["gap_max_ms"] = beside.longest_gap_ms;
      state.counters["begin_max_ms"] = beside.writers.begin_max_ms;
      state.counters["begin_max_ms_none"] = baseline.writers.begin_max_ms;
      state.counters["call_max_ms"] = beside.writers.call_max_ms;
      state.counters["busy"] = static_cast<double>(beside.writers.busy);
      state.counters["busy_inside"] = static_cast<double>(beside.writers.busy_inside);
      state.counters["busy_none"] = static_cast<double>(baseline.writers.busy);
      state.counters["busy_max_ms"] = beside.writers.busy_max_ms;
      state.counters["other_refusals"] = static_cast<double>(beside.writers.other_refusals);
      state.counters["release_refused"] = static_cast<double>(beside.writers.release_refused);
      state.counters["pending_end"] = static_cast<double>(beside.pending_at_end);
      if (mode == SyncMode::Manual) {
        state.counters["sync_calls"] = static_cast<double>(beside.sync_calls);
        state.counters["sync_done"] = static_cast<double>(beside.sync_done);
        state.counters["sync_refused"] = static_cast<double>(beside.sync_refused);
        state.counters["sync_conflicts"] = static_cast<double>(beside.sync_conflicts);
        state.counters["sync_max_ms"] = beside.sync_max_ms;
      } else {
        state.counters["hook_results"] = static_cast<double>(beside.hook_results);
        state.counters["hook_failed"] = static_cast<double>(beside.hook_failures);
      }
      print_steps(std::to_string(writers) + " writers, " +
                      (mode == SyncMode::Manual ? "manual sync" : "automatic sync") + ", pause " +
                      std::to_string(pause.count()) + " ms",
                  beside.steps, write_time().count());
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// ---- A conflict resolution beside writers ------------------------------------------------------

// Two devices on one directory bucket, both synced by hand, with device A in conflict.
class ConflictedPair {
 public:
  explicit ConflictedPair(const std::filesystem::path& directory) {
    // No collection of old revisions: a cleaning tenure would refuse attempts for its own reasons.
    remote_a_ = open_remote(directory / "bucket", false);
    remote_b_ = open_remote(directory / "bucket", false);
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = QUILLMERE_SYNC_POLICY_MANUAL_V1;
    a_ = open_database(directory / "a", remote_a_, options);
    create_schema(a_);
    expect(sync_once(a_), QUILLMERE_SYNC_RESULT_PUBLISHED_V1, "first publication of A");
    b_ = open_database(directory / "b", remote_b_, options);
    // B may have started from the published head already.
    if (const std::uint32_t kind = sync_once(b_); kind != QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1) {
      expect(kind, QUILLMERE_SYNC_RESULT_PULLED_V1, "first sync of B");
    }
    publish_on_b();
    commit_on_a();
    expect(sync_once(a_), QUILLMERE_SYNC_RESULT_CONFLICT_V1, "conflicting sync of A");
  }
  ConflictedPair(const ConflictedPair&) = delete;
  ConflictedPair& operator=(const ConflictedPair&) = delete;
  ~ConflictedPair() {
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    for (std::uint64_t database : {a_, b_}) {
      if (database == 0) continue;
      (void)quillmere_database_close_v1(database, &error);
      (void)quillmere_error_release_v1(&error);
      (void)quillmere_database_release_v1(database, &error);
      (void)quillmere_error_release_v1(&error);
    }
    close_remote(remote_a_);
    close_remote(remote_b_);
  }

  std::uint64_t a() const { return a_; }

  // B commits a row and publishes it; A, having committed since, is in conflict again.
  void next_conflict() {
    {
      const step_counts::NotCounted device_b;
      publish_on_b();
    }
    commit_on_a();
  }

  // One resolution attempt on A: the transactions it replayed, or nothing when it was refused
  // with a transient error (`other` is set unless the refusal waited for other transactions).
  std::optional<std::uint64_t> try_resolve(bool& other) {
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    QuillmereConflictResolutionV1 resolution;
    quillmere_conflict_resolution_init_v1(&resolution);
    const std::uint32_t status =
        quillmere_database_resolve_conflict_v1(a_, &resolution, sizeof(resolution), &error);
    if (status != 0 && error.category == kTransientCategory) {
      other = code_of(error) != "invalid_state";
      (void)quillmere_error_release_v1(&error);
      return std::nullopt;
    }
    check_application(status, error, "resolve");
    std::uint64_t replayed = 0;
    if (resolution.replayed_transactions != 0) {
      check_application(
          quillmere_string_list_count_v1(resolution.replayed_transactions, &replayed, &error),
          error, "replayed");
    }
    (void)quillmere_conflict_resolution_release_v1(&resolution);
    return replayed;
  }

 private:
  static void expect(std::uint32_t kind, std::uint32_t expected, const char* what) {
    if (kind != expected) {
      throw std::runtime_error(std::string(what) + " answered kind " + std::to_string(kind));
    }
  }

  void commit_on_a() {
    execute(a_, "INSERT INTO items(writer, seq) VALUES (-1, " + std::to_string(rounds_) + ")");
  }

  // B's row is published, B resolving first when A published since B's last sync.
  void publish_on_b() {
    execute(b_, "INSERT INTO items(writer, seq) VALUES (-2, " + std::to_string(++rounds_) + ")");
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint32_t kind = sync_once(b_);
      if (kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1) return;
      if (kind != QUILLMERE_SYNC_RESULT_CONFLICT_V1) continue;
      QuillmereErrorV1 error;
      quillmere_error_init_v1(&error);
      QuillmereConflictResolutionV1 resolution;
      quillmere_conflict_resolution_init_v1(&resolution);
      check_application(
          quillmere_database_resolve_conflict_v1(b_, &resolution, sizeof(resolution), &error),
          error, "resolve on B");
      (void)quillmere_conflict_resolution_release_v1(&resolution);
    }
    throw std::runtime_error("B could not publish");
  }

  std::uint64_t remote_a_ = 0;
  std::uint64_t remote_b_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t rounds_ = 0;
};

struct ResolutionFigures {
  std::vector<double> resolution_ms;  // from the first attempt to the one that went through
  std::uint64_t refused_attempts = 0;
  std::uint64_t refused_other = 0;  // refusals not waiting for other transactions
  std::uint64_t unfinished = 0;     // resolutions still refused when the time was up
  std::uint64_t replayed = 0;
  std::uint64_t published = 0;  // A's syncs after a resolution that published
  std::uint64_t pending_at_end = 0;
  double commits_per_second = 0;
  WriterFigures writers;
  step_counts::Figures steps;

  double mean_ms() const {
    if (resolution_ms.empty()) return 0;
    double sum = 0;
    for (double value : resolution_ms) sum += value;
    return sum / static_cast<double>(resolution_ms.size());
  }
  double max_ms() const {
    return resolution_ms.empty() ? 0 : *std::ranges::max_element(resolution_ms);
  }
};

// Resolves A's conflict, retrying until it goes through or `deadline` passes.
void resolve_until_through(ConflictedPair& pair, Clock::time_point deadline,
                           ResolutionFigures& figures) {
  const auto started = Clock::now();
  for (;;) {
    bool other = false;
    if (const auto replayed = pair.try_resolve(other)) {
      figures.resolution_ms.push_back(ms_between(started, Clock::now()));
      figures.replayed += *replayed;
      return;
    }
    ++figures.refused_attempts;
    if (other) ++figures.refused_other;
    if (Clock::now() >= deadline) {
      ++figures.unfinished;
      return;
    }
    std::this_thread::sleep_for(kResolveRetryPause);
  }
}

void run_resolutions(int writers, std::chrono::milliseconds pause, ResolutionFigures& figures) {
  quillmere::bench::BenchDirectory directory("resolve-beside-writers");
  ConflictedPair pair(directory.path());
  step_counts::reset();
  {
    Writers running(pair.a(), writers, pause);
    const Clock::time_point deadline =
        running.started() + std::chrono::duration_cast<Clock::duration>(write_time());
    for (bool first = true; Clock::now() < deadline; first = false) {
      if (!first) pair.next_conflict();
      resolve_until_through(pair, deadline, figures);
      if (sync_once(pair.a()) == QUILLMERE_SYNC_RESULT_PUBLISHED_V1) ++figures.published;
    }
    figures.writers = running.stop();
    figures.pending_at_end = pending_commits(pair.a());
    figures.steps = step_counts::snapshot();
    figures.commits_per_second =
        static_cast<double>(figures.writers.commits) /
        std::chrono::duration<double>(running.ended() - running.started()).count();
  }
}

void BM_ResolveBesideWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const auto pause = std::chrono::milliseconds(state.range(1));
  try {
    for (auto _ : state) {
      ResolutionFigures alone;
      run_resolutions(0, pause, alone);
      ResolutionFigures beside;
      run_resolutions(writers, pause, beside);
      const auto per_resolution = [](const ResolutionFigures& figures) {
        return figures.resolution_ms.empty()
                   ? 0.0
                   : static_cast<double>(figures.replayed) /
                         static_cast<double>(figures.resolution_ms.size());
      };
      state.counters["resolutions"] = static_cast<double>(beside.resolution_ms.size());
      state.counters["resolutions_none"] = static_cast<double>(alone.resolution_ms.size());
      state.counters["resolve_mean_ms"] = beside.mean_ms();
      state.counters["resolve_max_ms"] = beside.max_ms();
      state.counters["resolve_mean_ms_none"] = alone.mean_ms();
      state.counters["resolve_max_ms_none"] = alone.max_ms();
      state.counters["ratio"] = alone.mean_ms() > 0 ? beside.mean_ms() / alone.mean_ms() : 0;
      state.counters["refused_attempts"] = static_cast<double>(beside.refused_attempts);
      state.counters["refused_other"] = static_cast<double>(beside.refused_other);
      state.counters["unfinished"] = static_cast<double>(beside.unfinished);
      state.counters["replayed_per"] = per_resolution(beside);
      state.counters["replayed_per_none"] = per_resolution(alone);
      state.counters["a_published"] = static_cast<double>(beside.published);
      state.counters["a_published_none"] = static_cast<double>(alone.published);
      state.counters["commits_s"] = beside.commits_per_second;
      state.counters["busy"] = static_cast<double>(beside.writers.busy);
      state.counters["busy_inside"] = static_cast<double>(beside.writers.busy_inside);
      state.counters["busy_max_ms"] = beside.writers.busy_max_ms;
      state.counters["begin_max_ms"] = beside.writers.begin_max_ms;
      state.counters["other_refusals"] = static_cast<double>(beside.writers.other_refusals);
      state.counters["release_refused"] = static_cast<double>(beside.writers.release_refused);
      state.counters["pending_end"] = static_cast<double>(beside.pending_at_end);
      print_steps("conflict resolutions beside " + std::to_string(writers) + " writers, pause " +
                      std::to_string(pause.count()) + " ms",
                  beside.steps, write_time().count());
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace

BENCHMARK(BM_SyncBesideWriters)
    ->ArgNames({"writers", "pause_ms", "sync"})
    ->ArgsProduct({{1, 2, 4, 8},
                   {0, 5},
                   {static_cast<std::int64_t>(SyncMode::Automatic),
                    static_cast<std::int64_t>(SyncMode::Manual)}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ResolveBesideWriters)
    ->ArgNames({"writers", "pause_ms"})
    ->ArgsProduct({{2}, {0, 5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
