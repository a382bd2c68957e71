// A one-row INSERT and a point SELECT through the application SDK's session client
// (`integrator::Session`: bindings encoded, the runtime's execute export, the "BRR2" rows copied
// out and decoded, the automatic-sync driver woken) beside the same statement through the runtime
// export called directly (the host encodes its bindings, the rows buffer is released unread), on
// the same session's default connection in the same run.
//
// Without a driver (manual policy) the SDK path's cost over the export is its own work; the goal
// is a ratio of at most 1.05. With a running driver (automatic policy on a session bound to a
// directory bucket, its debounce long enough that no cycle runs during the measurement) the SDK
// path also pays the wake after every call: the difference is that price.
//
// Each iteration runs the statement both ways, alternating which goes first. Counters: the mean
// time of one call each way, their ratio (SDK over export) and the goal.
//
// The `Database` path (`BM_DatabaseCall`) goes one level up: the application's query or execute,
// with its operation lock, settling, classification (SQLite's read-only flag: one more preparation
// when the connection first meets the text or its schema may have changed since) and result
// building, beside the export an application would otherwise call (execute-mutation for the
// INSERT, execute for the SELECT) on a session of its own, opened the same way in a second
// directory. The goal is a ratio of at most 1.1 for both.
//
// The application export path (`BM_ExportCall`) goes one more level up: the host's
// `quillmere_database_execute_v1` (or `quillmere_database_query_v1` with the rows handle released),
// with its error record, record parse, handle lookup and entry lock, beside the `Database` call
// it wraps on a database of its own. The goal for the INSERT is a ratio of at most 1.05.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "application_sdk/integrator/session.hpp"
#include "application_sdk/open.hpp"
#include "bench_support.hpp"
#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"

namespace {

using namespace quillmere::application_sdk::integrator;
namespace sdk = quillmere::application_sdk;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;

// The table every path runs on, the row the SELECT reads, and the measured statement.
constexpr std::string_view kCreateTable = "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)";
constexpr std::string_view kFirstRow = "INSERT INTO t(id, v) VALUES (1, 1)";

std::string measured_statement(bool insert) {
  return insert ? "INSERT INTO t(v) VALUES (?)" : "SELECT v FROM t WHERE id = ?";
}

template <typename T>
T take_sdk(Expected<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}

void BM_ApplicationCall(benchmark::State& state) {
  const bool insert = state.range(0) == 1;
  const bool driver = state.range(1) == 1;
  const std::string sql = measured_statement(insert);
  try {
    quillmere::bench::BenchDirectory directory("application-calls");
    const std::string root = (directory.path() / "root").string();
    SessionOptions options;
    options.sync_policy.manual = !driver;
    // No cycle is due while the benchmark runs: only the wake itself is timed.
    options.sync_policy.outbound_debounce_ms = 3'600'000;
    options.sync_policy.active_pull_interval_ms = 3'600'000;
    options.sync_policy.idle_pull_interval_ms = 3'600'000;
    std::shared_ptr<Session> session;
    if (driver) {
      auto exchange = std::make_shared<Exchange>(take_sdk(
          Exchange::open_filesystem((directory.path() / "bucket").string(), {}), "bucket"));
      session = take_sdk(Session::open_sparse_selected(root, "bench-client", std::nullopt,
                                                       options, exchange),
                         "open sparse");
      if (!session->driver_handle()) throw std::runtime_error("no driver runs");
    } else {
      session = take_sdk(Session::open(root, "bench-client", options), "open");
    }
    take_sdk(session->execute(kCreateTable, Bindings::positional()), "create table");
    take_sdk(session->execute(kFirstRow, Bindings::positional()), "first row");
    const std::uint64_t handle = session->handle();

    std::int64_t next = 0;
    const auto bindings = [&] {
      return Bindings::positional({SqlValue::integer(insert ? ++next : 1)});
    };
    const auto through_sdk = [&] {
      const Bindings bound = bindings();
      const Clock::time_point start = Clock::now();
      take_sdk(session->execute(sql, bound), "sdk call");
      return seconds_since(start);
    };
    const auto through_export = [&] {
      // The host's own encoding is not the export's cost.
      const std::vector<std::uint8_t> bound = take_sdk(bindings().encode(), "encode");
      const Clock::time_point start = Clock::now();
      QuillmereRuntimeBufferV1 rows{};
      QuillmereRuntimeErrorV1 error = fresh_error_record();
      const std::uint32_t status = quillmere_runtime_session_execute_v1(
          handle, reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size(), bound.data(),
          bound.size(), &rows, &error);
      if (auto outcome = checked(status, error); !outcome) {
        throw std::runtime_error("export call: " + outcome.error().message);
      }
      (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
      return seconds_since(start);
    };

    quillmere::bench::time_beside_baseline(state, "sdk", through_sdk, "export", through_export);
    if (!driver) state.counters["goal"] = 1.05;
    if (auto closed = session->close(); !closed) {
      throw std::runtime_error("close: " + closed.error().message);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

template <typename T>
T take_application(sdk::SdkResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}
void take_application(sdk::SdkResult<void> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
}

// An application database with manual sync, holding the table and the row the SELECT reads.
std::unique_ptr<sdk::Database> open_application_database(const std::filesystem::path& path) {
  sdk::OpenOptions options;
  options.sync_policy = sdk::SyncPolicy::manual();
  auto database =
      take_application(sdk::open_with_options(path.string(), nullptr, options), "open database");
  take_application(database->execute(kCreateTable, Bindings::positional()), "create table");
  take_application(database->execute(kFirstRow, Bindings::positional()), "first row");
  return database;
}

// The application's call an application would make: execute for the INSERT, query for the SELECT.
double time_database_call(sdk::Database& database, bool insert, const std::string& sql,
                          const Bindings& bound) {
  const Clock::time_point start = Clock::now();
  if (insert) {
    take_application(database.execute(sql, bound), "database execute");
  } else {
    take_application(database.query_with_engine(sql, bound, sdk::QueryEngine::Sqlite),
                     "database query");
  }
  return seconds_since(start);
}

void BM_DatabaseCall(benchmark::State& state) {
  const bool insert = state.range(0) == 1;
  const std::string sql = measured_statement(insert);
  try {
    quillmere::bench::BenchDirectory directory("database-calls");
    auto database = open_application_database(directory.path() / "database");

    SessionOptions session_options;
    session_options.sync_policy.manual = true;
    auto session = take_sdk(
        Session::open((directory.path() / "session").string(), "bench-client", session_options),
        "open session");
    take_sdk(session->execute(kCreateTable, Bindings::positional()), "create table");
    take_sdk(session->execute(kFirstRow, Bindings::positional()), "first row");
    const std::uint64_t handle = session->handle();

    std::int64_t next = 0;
    const auto bindings = [&] {
      return Bindings::positional({SqlValue::integer(insert ? ++next : 1)});
    };
    const auto through_database = [&] {
      return time_database_call(*database, insert, sql, bindings());
    };
    const auto through_export = [&] {
      const std::vector<std::uint8_t> bound = take_sdk(bindings().encode(), "encode");
      const Clock::time_point start = Clock::now();
      QuillmereRuntimeBufferV1 rows{};
      QuillmereRuntimeErrorV1 error = fresh_error_record();
      const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
      std::uint32_t status = 0;
      if (insert) {
        std::uint64_t changes = 0;
        std::uint32_t rowid_present = 0;
        std::int64_t rowid = 0;
        status = quillmere_runtime_session_execute_mutation_v1(
            handle, text, sql.size(), bound.data(), bound.size(), &rows, &changes, &rowid_present,
            &rowid, &error);
      } else {
        status = quillmere_runtime_session_execute_v1(handle, text, sql.size(), bound.data(),
                                                      bound.size(), &rows, &error);
      }
      if (auto outcome = checked(status, error); !outcome) {
        throw std::runtime_error("export call: " + outcome.error().message);
      }
      (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
      return seconds_since(start);
    };

    quillmere::bench::time_beside_baseline(state, "database", through_database, "export",
                                           through_export);
    state.counters["goal"] = 1.1;
    take_application(database->close(), "close database");
    if (auto closed = session->close(); !closed) {
      throw std::runtime_error("close: " + closed.error().message);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_ExportCall(benchmark::State& state) {
  const bool insert = state.range(0) == 1;
  const std::string sql = measured_statement(insert);
  const auto* text = reinterpret_cast<const std::uint8_t*>(sql.data());
  try {
    quillmere::bench::BenchDirectory directory("export-calls");
    auto database = open_application_database(directory.path() / "database");

    const std::string path = (directory.path() / "exported").string();
    QuillmereOpenOptionsV1 open_options;
    quillmere_open_options_init_v1(&open_options);
    open_options.sync_policy.mode = 2;
    QuillmereErrorV1 error;
    quillmere_error_init_v1(&error);
    std::uint64_t handle = 0;
    const auto check = [&error](std::uint32_t result, const char* what) {
      if (result == 0) return;
      std::string message(reinterpret_cast<const char*>(error.message.data), error.message.len);
      (void)quillmere_error_release_v1(&error);
      throw std::runtime_error(std::string(what) + ": " + message);
    };
    check(quillmere_open_v1(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), 0,
                            &open_options, &handle, &error),
          "open through the export");
    QuillmereExecuteResultV1 result;
    for (const std::string_view setup : {kCreateTable, kFirstRow}) {
      check(quillmere_database_execute_v1(handle,
                                          reinterpret_cast<const std::uint8_t*>(setup.data()),
                                          setup.size(), nullptr, &result, sizeof(result), &error),
            "set up through the export");
    }

    std::int64_t next = 0;
    const auto through_database = [&] {
      return time_database_call(*database, insert, sql,
                                Bindings::positional({SqlValue::integer(insert ? ++next : 1)}));
    };
    const auto through_export = [&] {
      QuillmereBindingV1 item;
      quillmere_binding_init_v1(&item);
      item.value.kind = QUILLMERE_VALUE_INTEGER_V1;
      item.value.integer_value = insert ? ++next : 1;
      QuillmereBindingsV1 bindings;
      quillmere_bindings_init_v1(&bindings);
      bindings.items = &item;
      bindings.count = 1;
      const Clock::time_point start = Clock::now();
      if (insert) {
        check(quillmere_database_execute_v1(handle, text, sql.size(), &bindings, &result,
                                            sizeof(result), &error),
              "export execute");
      } else {
        std::uint64_t rows = 0;
        check(quillmere_database_query_v1(handle, text, sql.size(), &bindings, &rows, &error),
              "export query");
        check(quillmere_rows_release_v1(rows, &error), "rows release");
      }
      return seconds_since(start);
    };

    quillmere::bench::time_beside_baseline(state, "export", through_export, "database",
                                           through_database);
    if (insert) state.counters["goal"] = 1.05;
    take_application(database->close(), "close database");
    check(quillmere_database_close_v1(handle, &error), "close through the export");
    check(quillmere_database_release_v1(handle, &error), "release through the export");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_ApplicationCall)
    ->ArgNames({"insert", "driver"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplicationCall)
    ->ArgNames({"insert", "driver"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseCall)->ArgNames({"insert"})->Arg(0)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_DatabaseCall)
    ->ArgNames({"insert"})
    ->Arg(1)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportCall)->ArgNames({"insert"})->Arg(0)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_ExportCall)
    ->ArgNames({"insert"})
    ->Arg(1)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
