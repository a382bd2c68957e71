// A host's statement through a session connection's handle (`execute_observed`: the session's
// admission gate, one job on the connection owner, and the two counts of pending local commits on
// the database owner around the statement) beside the same statement run as a bare job on the
// connection's state on its owner thread, on one connection in the same run. Two statements:
// SELECT 1, and a one-row INSERT, each a local commit of the write-ahead-log profile written to a
// directory store on the disk under test.
//
// The export path: the same statement through the runtime interface's execute export (bindings
// decoded from "BRB1", the call admitted and framed, the rows encoded as "BRR2" into a library
// buffer that the host then releases), on a connection handle or on the session's default
// connection, beside the handle path on that same connection.
//
// Each iteration runs the statement both ways, alternating which goes first. Counters: the mean
// time of one call each way, their ratio (the outer path over the inner one) and the goal for the
// INSERT.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "connection_handles.hpp"
#include "database_owner.hpp"
#include "owner_connection.hpp"
#include "owner_session.hpp"
#include "owner_session_state.hpp"
#include "quillmere_runtime.h"
#include "session_handles.hpp"
#include "sql.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using bench::take;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;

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

    quillmere::bench::time_beside_baseline(state, "handle", through_handle, "bare", as_bare_job);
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

// Fails the benchmark with the error record's message when `status` is not 0.
void check_export(std::uint32_t status, ErrorV1& error, const char* what) {
  std::string message;
  if (error.message_data != nullptr) {
    message.assign(reinterpret_cast<const char*>(error.message_data), error.message_len);
  }
  (void)quillmere_runtime_buffer_release_v1(error.message_buffer, nullptr);
  if (status != 0) throw std::runtime_error(std::string(what) + ": " + message);
}

// The connection runtime behind a connection handle, or the session's default connection.
SqliteSessionRuntime runtime_behind(std::uint64_t session, std::uint64_t connection) {
  if (connection != 0) {
    auto entry = take(lookup_connection(connection), "connection lookup");
    auto guard = take(entry->lock(), "connection lock");
    return *entry->state().runtime;
  }
  auto entry = take(lookup_session(session), "session lookup");
  auto locked = take(entry->lock_for_observation(), "session lock");
  return *locked.slot().default_connection;
}

void BM_ExportCall(benchmark::State& state) {
  const bool insert = state.range(0) == 1;
  const bool on_session = state.range(1) == 1;
  const std::string sql = insert ? "INSERT INTO t(v) VALUES (?)" : "SELECT 1";
  try {
    bench::BenchDirectory directory("export-calls");
    const std::string root = directory.path().string();
    const std::string client = "bench-client";
    OpenOptionsV1 options;
    quillmere_runtime_open_options_init_v1(&options);
    options.root = reinterpret_cast<const std::uint8_t*>(root.data());
    options.root_len = root.size();
    options.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    options.client_id_len = client.size();
    ErrorV1 error;
    quillmere_runtime_error_init_v1(&error);
    std::uint64_t session = 0;
    check_export(quillmere_runtime_session_open_v1(&options, &session, &error), error, "open");
    std::uint64_t connection = 0;
    if (!on_session) {
      AttachmentOptionsV1 attachment;
      quillmere_runtime_attachment_options_init_v1(&attachment);
      check_export(
          quillmere_runtime_session_connect_v1(session, &attachment, nullptr, &connection, &error),
          error, "connect");
    }
    const auto run_export = [&](const std::string& text, const std::vector<std::uint8_t>& bound) {
      BufferV1 rows{};
      const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
      const std::uint32_t status =
          on_session
              ? quillmere_runtime_session_execute_v1(session, data, text.size(), bound.data(),
                                                     bound.size(), &rows, &error)
              : quillmere_runtime_connection_execute_v1(connection, data, text.size(), bound.data(),
                                                        bound.size(), &rows, &error);
      check_export(status, error, "export call");
      (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
    };
    run_export("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)", {});
    SqliteSessionRuntime runtime = runtime_behind(session, connection);

    std::int64_t next = 0;
    const auto bindings = [&] {
      return insert ? SqliteBindings::positional({SqliteValue::integer(++next)})
                    : SqliteBindings::positional();
    };
    const auto through_export = [&] {
      // The host's own encoding is not the export's cost.
      const std::vector<std::uint8_t> bound =
          insert ? take(encode_bindings(bindings()), "encode") : std::vector<std::uint8_t>{};
      const Clock::time_point start = Clock::now();
      run_export(sql, bound);
      return seconds_since(start);
    };
    const auto through_handle = [&] {
      SqliteBindings bound = bindings();
      const Clock::time_point start = Clock::now();
      take(runtime.execute_observed(sql, std::move(bound)), "observed call");
      return seconds_since(start);
    };

    quillmere::bench::time_beside_baseline(state, "export", through_export, "handle",
                                           through_handle);
    if (insert) state.counters["goal"] = 1.05;

    if (connection != 0) {
      check_export(quillmere_runtime_connection_close_v1(connection, &error), error, "close");
      check_export(quillmere_runtime_connection_release_v1(connection, &error), error, "release");
    }
    check_export(quillmere_runtime_session_close_v1(session, &error), error, "close session");
    check_export(quillmere_runtime_session_release_v1(session, &error), error, "release session");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

BENCHMARK(BM_ExportCall)
    ->ArgNames({"insert", "session"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportCall)
    ->ArgNames({"insert", "session"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
