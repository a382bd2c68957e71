// A host's statement through a session connection's handle (`execute_observed`: the session's
// admission gate, one job on the connection owner, and the two counts of pending local commits on
// the database owner around the statement) beside the same statement run as a bare job on the
// connection's state on its owner thread, on one connection in the same run. Two statements:
// SELECT 1, and a one-row INSERT, each a local commit of the write-ahead-log profile written to a
// directory store on the disk under test.
//
// Each iteration runs the statement both ways, alternating which goes first. Counters: the mean
// time of one call each way, their ratio (handle over bare job) and the goal for the INSERT.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "database_owner.hpp"
#include "owner_connection.hpp"
#include "owner_session.hpp"
#include "owner_session_state.hpp"
#include "sql.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using bench::take;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::unique_ptr<QuillmereSessionRuntime> open_session(const fs::path& root) {
  LocalBranchOptions branch{.client_id = ClientId::parse("bench-client").value()};
  branch.engine_profile = SqliteEngineProfile::WalExclusiveV1;
  return take(QuillmereSessionRuntime::spawn_captured(
                  DatabaseOwnerOpener{DirectoryStorageOpener{root / "store"}, std::move(branch)},
                  SqliteConfig{(root / "engine").string(), std::nullopt},
                  SqliteEngineProfile::WalExclusiveV1),
              "open session");
}

void BM_ConnectionCall(benchmark::State& state) {
  const bool insert = state.range(0) == 1;
  const std::string sql = insert ? "INSERT INTO t(v) VALUES (?)" : "SELECT 1";
  try {
    bench::BenchDirectory directory("connection-calls");
    auto session = open_session(directory.path());
    SqliteSessionRuntime connection =
        take(session->connect_with_prefetch_options(true, std::nullopt, nullptr, std::nullopt),
             "connect");
    take(connection.execute_observed("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)",
                                     SqliteBindings::positional()),
         "create table");
    std::int64_t next = 0;
    const auto bindings = [&] {
      return insert ? SqliteBindings::positional({SqliteValue::integer(++next)})
                    : SqliteBindings::positional();
    };
    const auto through_handle = [&] {
      const Clock::time_point start = Clock::now();
      const ObservedRows rows = take(connection.execute_observed(sql, bindings()), "observed call");
      if (rows.observed != insert) throw std::runtime_error("the commit report is wrong");
      return seconds_since(start);
    };
    const auto as_bare_job = [&] {
      SqliteBindings bound = bindings();
      const Clock::time_point start = Clock::now();
      take(connection.inner()->call_unchecked(
               [&](SqliteSessionState& owned) { return owned.execute(sql, bound); }),
           "bare job");
      return seconds_since(start);
    };

    double handle_seconds = 0;
    double bare_seconds = 0;
    bool handle_first = true;
    for (auto _ : state) {
      double handle_time = 0;
      if (handle_first) {
        handle_time = through_handle();
        bare_seconds += as_bare_job();
      } else {
        bare_seconds += as_bare_job();
        handle_time = through_handle();
      }
      handle_seconds += handle_time;
      handle_first = !handle_first;
      state.SetIterationTime(handle_time);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["handle_us"] = handle_seconds / n * 1e6;
    state.counters["bare_us"] = bare_seconds / n * 1e6;
    state.counters["ratio"] = handle_seconds / bare_seconds;
    if (insert) state.counters["goal"] = 1.1;
    bench::check(session->close(), "close session");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_ConnectionCall)
    ->ArgName("insert")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectionCall)
    ->ArgName("insert")
    ->Arg(1)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
