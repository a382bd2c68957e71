// Bulk loads beside plain SQLite from the same amalgamation (WAL, synchronous=FULL, 65,536-byte
// pages as a quillmere database has), on the same disk in the same run:
//   application inserts  one application transaction (`quillmere_database_transaction_begin_v1`,
//          one `quillmere_transaction_execute_v1` per INSERT, commit) of 2,000 to 100,000 rows
//          beside BEGIN, the same INSERTs each prepared, bound, stepped and finalized, COMMIT;
//          the sizes show whether a statement's cost stays flat as the transaction grows
//   runtime transact  the same rows as one `quillmere_runtime_session_transact_v1` call (the
//          "BRB1" bindings encoded by the host before the clock starts) beside BEGIN, one
//          prepared INSERT bound, stepped and reset for each row, COMMIT
//   runtime small commits  one INSERT per `quillmere_runtime_session_transact_v1` call beside
//          plain SQLite's BEGIN, INSERT, COMMIT; one commit each way per iteration, with only
//          the `items` table
//   order-entry load  an eight-table order-entry schema (regions, nations, suppliers,
//          customers, parts, part suppliers, orders, order lines; rows of their usual widths)
//          loaded in 10,000-row transactions through the application interface beside plain
//          SQLite preparing each statement, and through the runtime's transact beside plain
//          SQLite preparing each INSERT once per transaction
// Each iteration loads fresh rows both ways, alternating which goes first. Counters: the mean
// time of one iteration each way, their ratio (quillmere over plain), the goal, the mean
// quillmere time per row, and quillmere's first iteration beside the mean of the later ones.
// Set QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.hpp"
#include "order_entry.hpp"
#include "plain_items.hpp"
#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"
#include "sql.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::bench::Clock;
using quillmere::bench::seconds_since;
using quillmere::bench::ApplicationDatabase;
using quillmere::bench::bytes;
using quillmere::bench::Cell;
using quillmere::bench::Insert;
using quillmere::bench::order_entry_rows;
using quillmere::bench::kOrderEntrySchema;
using quillmere::bench::row_count;
using quillmere::bench::split_into_transactions;
using quillmere::bench::Transaction;

// ---- Rows --------------------------------------------------------------------------------------

// The `items` rows numbered from `first`.
std::vector<Insert> item_rows(std::int64_t first, std::int64_t count) {
  std::vector<Insert> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::int64_t value = first; value < first + count; ++value) {
    rows.push_back({quillmere::bench::kItemsInsert, {value, quillmere::bench::item_label(value)}});
  }
  return rows;
}

// ---- Quillmere through the runtime interface ---------------------------------------------------

// One transaction's statements as the runtime's transact takes them, encoded once.
class EncodedTransaction {
 public:
  explicit EncodedTransaction(const Transaction& inserts) {
    bindings_.reserve(inserts.size());
    calls_.reserve(inserts.size());
    for (const Insert& insert : inserts) {
      quillmere::SqliteBindings::Positional values;
      for (const Cell& cell : insert.cells) values.push_back(sqlite_value(cell));
      bindings_.push_back(quillmere::bench::take(
          quillmere::encode_bindings(quillmere::SqliteBindings::positional(std::move(values))),
          "encode bindings"));
      QuillmereRuntimeStatementCallV1 call{};
      call.size = sizeof(call);
      call.version = 1;
      call.sql = bytes(insert.sql);
      call.sql_len = insert.sql.size();
      call.bindings = bindings_.back().data();
      call.bindings_len = bindings_.back().size();
      calls_.push_back(call);
    }
  }
  const std::vector<QuillmereRuntimeStatementCallV1>& calls() const { return calls_; }

 private:
  static quillmere::SqliteValue sqlite_value(const Cell& cell) {
    if (const auto* integer = std::get_if<std::int64_t>(&cell)) {
      return quillmere::SqliteValue::integer(*integer);
    }
    if (const auto* real = std::get_if<double>(&cell)) return quillmere::SqliteValue::real(*real);
    return quillmere::SqliteValue::text(std::get<std::string>(cell));
  }

  std::vector<std::vector<std::uint8_t>> bindings_;
  std::vector<QuillmereRuntimeStatementCallV1> calls_;
};

// A runtime session (write-ahead-log profile, directory store) used through its default
// connection.
class RuntimeSession {
 public:
  explicit RuntimeSession(const fs::path& root) {
    quillmere_runtime_error_init_v1(&error_);
    const std::string root_text = root.string();
    const std::string client = "bench-client";
    QuillmereRuntimeOpenOptionsV1 options;
    quillmere_runtime_open_options_init_v1(&options);
    options.root = bytes(root_text);
    options.root_len = root_text.size();
    options.client_id = bytes(client);
    options.client_id_len = client.size();
    check(quillmere_runtime_session_open_v1(&options, &session_, &error_), "open session");
  }
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;
  ~RuntimeSession() {
    (void)quillmere_runtime_session_close_v1(session_, nullptr);
    (void)quillmere_runtime_session_release_v1(session_, nullptr);
  }

  void execute(std::string_view sql) {
    QuillmereRuntimeBufferV1 rows{};
    check(quillmere_runtime_session_execute_v1(session_, bytes(sql), sql.size(), nullptr, 0, &rows,
                                               &error_),
          "execute");
    (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
  }

  void transact(const EncodedTransaction& transaction) {
    QuillmereRuntimeBufferV1 rows{};
    const auto& calls = transaction.calls();
    check(quillmere_runtime_session_transact_v1(session_, calls.data(), calls.size(), 2, &rows,
                                                &error_),
          "transact");
    (void)quillmere_runtime_buffer_release_v1(rows.token, nullptr);
  }

 private:
  void check(std::uint32_t status, const char* what) {
    std::string message;
    if (error_.message_data != nullptr) {
      message.assign(reinterpret_cast<const char*>(error_.message_data), error_.message_len);
    }
    (void)quillmere_runtime_buffer_release_v1(error_.message_buffer, nullptr);
    if (status != 0) throw std::runtime_error(std::string(what) + ": " + message);
  }

  QuillmereRuntimeErrorV1 error_;
  std::uint64_t session_ = 0;
};

// ---- Plain SQLite ------------------------------------------------------------------------------

class PlainDatabase : public quillmere::bench::PlainItemsDatabase {
 public:
  using PlainItemsDatabase::PlainItemsDatabase;

  void load_preparing_each(const Transaction& inserts) {
    quillmere::bench::load_preparing_each(handle(), inserts);
  }
  void load_preparing_once(const Transaction& inserts) {
    quillmere::bench::load_preparing_once(handle(), inserts);
  }
};

// ---- Benchmarks --------------------------------------------------------------------------------

enum class Path { Application, RuntimeTransact };

// Loads `make_rows()` (fresh rows at each call) split into transactions of `per_transaction` rows,
// each iteration through quillmere on `path` and through plain SQLite (preparing each statement
// beside the application, preparing once beside the runtime's transact).
template <typename MakeRows>
void compare_loads(benchmark::State& state, const char* name, Path path, double goal,
                   std::size_t per_transaction, MakeRows make_rows) {
  try {
    quillmere::bench::BenchDirectory directory(name);
    std::optional<ApplicationDatabase> application;
    std::optional<RuntimeSession> runtime;
    PlainDatabase plain(directory.path() / "plain.db");
    const auto create = [&](std::string_view sql) {
      if (path == Path::Application) application->execute(sql);
      if (path == Path::RuntimeTransact) runtime->execute(sql);
      plain.execute(std::string(sql).c_str());
    };
    if (path == Path::Application) {
      application.emplace(directory.path() / "application");
      application->execute(quillmere::bench::kItemsCreate);
    } else {
      runtime.emplace(directory.path() / "runtime");
      runtime->execute(quillmere::bench::kItemsCreate);
    }
    for (std::string_view table : kOrderEntrySchema) create(table);

    // The first of an iteration's two loads makes its rows; the second loads the same.
    std::int64_t loads = 0;
    std::vector<Transaction> transactions;
    std::size_t rows = 0;
    const auto this_iteration = [&]() -> const std::vector<Transaction>& {
      if (loads++ % 2 == 0) {
        transactions = split_into_transactions(make_rows(), per_transaction);
        rows += row_count(transactions);
      }
      return transactions;
    };
    // The first iteration meets memory the process never wrote; the later ones may reuse it.
    std::vector<double> quillmere_times;
    quillmere::bench::time_beside_baseline(
        state, "quillmere",
        [&] {
          const std::vector<Transaction>& load = this_iteration();
          if (path == Path::Application) {
            const Clock::time_point start = Clock::now();
            for (const Transaction& transaction : load) application->load(transaction);
            return quillmere_times.emplace_back(seconds_since(start));
          }
          std::vector<EncodedTransaction> encoded(load.begin(), load.end());
          const Clock::time_point start = Clock::now();
          for (const EncodedTransaction& transaction : encoded) runtime->transact(transaction);
          return quillmere_times.emplace_back(seconds_since(start));
        },
        "plain",
        [&] {
          const std::vector<Transaction>& load = this_iteration();
          const Clock::time_point start = Clock::now();
          for (const Transaction& transaction : load) {
            if (path == Path::Application) {
              plain.load_preparing_each(transaction);
            } else {
              plain.load_preparing_once(transaction);
            }
          }
          return seconds_since(start);
        });
    state.counters["goal"] = goal;
    if (quillmere_times.size() > 1) {
      double later = 0;
      for (std::size_t i = 1; i < quillmere_times.size(); ++i) later += quillmere_times[i];
      state.counters["quillmere_first_us"] = quillmere_times.front() * 1e6;
      state.counters["quillmere_later_us"] =
          later / static_cast<double>(quillmere_times.size() - 1) * 1e6;
    }
    state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
    state.counters["quillmere_us_per_row"] =
        state.counters["quillmere_us"] / state.counters["rows"];
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_ApplicationInserts(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  std::int64_t next = 0;
  compare_loads(state, "bulk-application", Path::Application, 10.0, static_cast<std::size_t>(count),
                [&] {
                  next += count;
                  return item_rows(next - count, count);
                });
}

void BM_RuntimeTransact(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  std::int64_t next = 0;
  compare_loads(state, "bulk-transact", Path::RuntimeTransact, 2.0, static_cast<std::size_t>(count),
                [&] {
                  next += count;
                  return item_rows(next - count, count);
                });
}

// One INSERT per transaction: a commit's fixed cost rather than a statement's. Each iteration
// commits one fresh row each way, alternating which goes first, so that both sides meet the same
// moments of a shared, noisy disk; the row's bindings are encoded before the clock starts.
// `quillmere_cpu_us` and `plain_cpu_us`: the CPU time of every thread of the process per commit
// while each side runs.
void BM_RuntimeSmallCommits(benchmark::State& state) {
  try {
    quillmere::bench::BenchDirectory directory("small-transact");
    RuntimeSession runtime(directory.path() / "runtime");
    runtime.execute(quillmere::bench::kItemsCreate);
    PlainDatabase plain(directory.path() / "plain.db");
    std::int64_t next_quillmere = 0;
    std::int64_t next_plain = 0;
    double quillmere_cpu = 0;
    double plain_cpu = 0;
    quillmere::bench::time_beside_baseline(
        state, "quillmere",
        [&] {
          const EncodedTransaction encoded(item_rows(next_quillmere++, 1));
          return quillmere::bench::time_with_cpu(quillmere_cpu,
                                                 [&] { runtime.transact(encoded); });
        },
        "plain",
        [&] {
          const Transaction row = item_rows(next_plain++, 1);
          return quillmere::bench::time_with_cpu(plain_cpu,
                                                 [&] { plain.load_preparing_once(row); });
        });
    const double commits = static_cast<double>(state.iterations());
    state.counters["goal"] = 1.3;
    state.counters["quillmere_cpu_us"] = quillmere_cpu / commits * 1e6;
    state.counters["plain_cpu_us"] = plain_cpu / commits * 1e6;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// range(0): the scale in thousandths; range(1): 0 the application, 1 the runtime's transact.
void BM_OrderEntryLoad(benchmark::State& state) {
  const int thousandths = static_cast<int>(state.range(0));
  const Path path = state.range(1) == 0 ? Path::Application : Path::RuntimeTransact;
  std::int64_t base = 0;
  compare_loads(state, "bulk-order-entry", path, path == Path::Application ? 10.0 : 2.0, 10000,
                [&] {
                  base += 100'000'000;
                  return order_entry_rows(thousandths, base);
                });
}

BENCHMARK(BM_ApplicationInserts)
    ->ArgName("rows")
    ->Arg(2000)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplicationInserts)
    ->ArgName("rows")
    ->Arg(100000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeTransact)
    ->ArgName("rows")
    ->Arg(2000)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeTransact)
    ->ArgName("rows")
    ->Arg(100000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// As many commits as the application's small commit.
BENCHMARK(BM_RuntimeSmallCommits)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrderEntryLoad)
    ->ArgNames({"thousandths", "transact"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Ten times larger: whether a statement's cost grows with the database.
BENCHMARK(BM_OrderEntryLoad)
    ->ArgNames({"thousandths", "transact"})
    ->Args({20, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
