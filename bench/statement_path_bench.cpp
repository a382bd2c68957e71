// The statement path through the application interface beside plain SQLite from the same
// amalgamation (WAL, synchronous=FULL, 65,536-byte pages as a quillmere database has), on the
// same disk in the same run:
//   bulk   one application transaction (`quillmere_database_transaction_begin_v1`, one
//          `quillmere_transaction_execute_v1` per INSERT, commit) beside BEGIN, the same INSERTs
//          each prepared, bound, stepped and finalized, COMMIT
//   small  one INSERT per transaction (`quillmere_database_execute_v1`) beside the same INSERT
//          prepared and stepped in autocommit
//   small, checkpointed  the same with a 4 MiB checkpoint size, so checkpoints come often
//   point  a warm point SELECT by primary key (`quillmere_database_query_v1`, every value read
//          through `quillmere_rows_value_v1`) beside the same SELECT prepared, stepped to the end,
//          its values read, and finalized
//   range  the same for a SELECT of 100 consecutive rows
// The two SELECT rows read a table of kReadRows rows loaded once before timing.
// Each iteration runs the transaction both ways, alternating which goes first. Counters: the mean
// time of one transaction each way, their ratio (quillmere over plain), the goal, and
// `switches_per_statement`: the context switches of every thread of the process while quillmere
// runs, per statement (a hand-off to an owner thread and its reply cost two); `quillmere_cpu_us`
// and `plain_cpu_us`, the CPU time of every thread of the process per transaction while each
// side runs, which a shared disk's swinging sync times leave alone. The bulk
// transaction's cost is flat in its size, so a few thousand statements show the per-statement
// price without the minutes a hundred thousand would take.
// Set QUILLMERE_BENCH_DIR to choose the disk; the default is the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "application_errors.hpp"
#include "bench_support.hpp"
#include "plain_items.hpp"
#include "quillmere_quillmere.h"

namespace {

using quillmere::bench::bytes;
using quillmere::bench::item_label;
using quillmere::bench::kItemsCreate;
using quillmere::bench::kItemsInsert;
constexpr int kBulkRows = 2000;
constexpr int kReadRows = 10000;
constexpr std::int64_t kRangeRows = 100;
constexpr std::string_view kPointSelect = "SELECT value, label FROM items WHERE id = ?";
constexpr std::string_view kRangeSelect =
    "SELECT value, label FROM items WHERE id >= ? ORDER BY id LIMIT 100";

// The context switches of the whole process so far, voluntary or not.
std::int64_t process_context_switches() {
  rusage usage{};
  (void)::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// A database opened through the application interface with manual sync.
class ApplicationDatabase {
 public:
  // `checkpoint_soft_bytes` 0 keeps the default checkpoint size.
  explicit ApplicationDatabase(const std::filesystem::path& path,
                               std::uint64_t checkpoint_soft_bytes = 0) {
    quillmere_error_init_v1(&error_);
    const std::string text = path.string();
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = 2;
    if (checkpoint_soft_bytes != 0) {
      options.connection_options.checkpoint_soft_bytes = checkpoint_soft_bytes;
    }
    check(quillmere_open_v1(bytes(text), text.size(), 0, &options, &handle_, &error_), "open");
    execute(kItemsCreate, nullptr);
  }
  ApplicationDatabase(const ApplicationDatabase&) = delete;
  ApplicationDatabase& operator=(const ApplicationDatabase&) = delete;
  ~ApplicationDatabase() {
    (void)quillmere_database_close_v1(handle_, nullptr);
    (void)quillmere_database_release_v1(handle_, nullptr);
  }

  void execute(std::string_view sql, const QuillmereBindingsV1* bindings) {
    QuillmereExecuteResultV1 result;
    check(quillmere_database_execute_v1(handle_, bytes(sql), sql.size(), bindings, &result,
                                        sizeof(result), &error_),
          "execute");
  }

  void insert(std::int64_t value) {
    with_insert_bindings(value, [&](const QuillmereBindingsV1& bindings) {
      execute(kItemsInsert, &bindings);
    });
  }

  // Runs `sql` with `first` bound and reads every row's values, as the plain side does.
  void select(std::string_view sql, std::int64_t first) {
    QuillmereBindingV1 item;
    quillmere_binding_init_v1(&item);
    item.value.kind = QUILLMERE_VALUE_INTEGER_V1;
    item.value.integer_value = first;
    QuillmereBindingsV1 bindings;
    quillmere_bindings_init_v1(&bindings);
    bindings.items = &item;
    bindings.count = 1;
    std::uint64_t rows = 0;
    check(quillmere_database_query_v1(handle_, bytes(sql), sql.size(), &bindings, &rows, &error_),
          "query");
    std::uint64_t count = 0;
    check(quillmere_rows_row_count_v1(rows, &count, &error_), "row count");
    std::int64_t sum = 0;
    QuillmereValueV1 value;
    for (std::uint64_t row = 0; row < count; ++row) {
      check(quillmere_rows_value_v1(rows, row, 0, &value, sizeof(value), &error_), "value");
      sum += value.integer_value;
      check(quillmere_rows_value_v1(rows, row, 1, &value, sizeof(value), &error_), "value");
      sum += static_cast<std::int64_t>(value.data_len);
      benchmark::DoNotOptimize(value.data);
    }
    benchmark::DoNotOptimize(sum);
    check(quillmere_rows_release_v1(rows, &error_), "rows release");
  }

  void bulk(std::int64_t first, int rows) {
    std::uint64_t transaction = 0;
    check(quillmere_database_transaction_begin_v1(handle_, QUILLMERE_TRANSACTION_IMMEDIATE_V1,
                                                  &transaction, &error_),
          "begin");
    for (int i = 0; i < rows; ++i) {
      with_insert_bindings(first + i, [&](const QuillmereBindingsV1& bindings) {
        QuillmereExecuteResultV1 result;
        check(quillmere_transaction_execute_v1(transaction, bytes(kItemsInsert), kItemsInsert.size(),
                                               &bindings, &result, sizeof(result), &error_),
              "transaction execute");
      });
    }
    check(quillmere_transaction_commit_v1(transaction, &error_), "commit");
    check(quillmere_transaction_release_v1(transaction, &error_), "release");
  }

 private:
  template <typename Use>
  static void with_insert_bindings(std::int64_t value, Use use) {
    const std::string label = item_label(value);
    QuillmereBindingV1 items[2];
    quillmere_binding_init_v1(&items[0]);
    quillmere_binding_init_v1(&items[1]);
    items[0].value.kind = QUILLMERE_VALUE_INTEGER_V1;
    items[0].value.integer_value = value;
    items[1].value.kind = QUILLMERE_VALUE_TEXT_V1;
    items[1].value.data = bytes(label);
    items[1].value.data_len = label.size();
    QuillmereBindingsV1 bindings;
    quillmere_bindings_init_v1(&bindings);
    bindings.items = items;
    bindings.count = 2;
    use(bindings);
  }

  void check(std::uint32_t status, const char* what) {
    quillmere::bench::check_application(status, error_, what);
  }

  QuillmereErrorV1 error_;
  std::uint64_t handle_ = 0;
};

// Plain SQLite, each statement prepared, bound, stepped and finalized.
class PlainDatabase : public quillmere::bench::PlainItemsDatabase {
 public:
  using PlainItemsDatabase::PlainItemsDatabase;

  // Prepares `sql`, binds `first`, reads every row's values and finalizes.
  void select(std::string_view sql, std::int64_t first) {
    sqlite3_stmt* statement = nullptr;
    quillmere::bench::check_sqlite(
        sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr),
        handle(), "prepare");
    sqlite3_bind_int64(statement, 1, first);
    int stepped = SQLITE_ROW;
    std::int64_t sum = 0;
    while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
      sum += sqlite3_column_int64(statement, 0);
      sum += sqlite3_column_bytes(statement, 1);
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(sum);
    quillmere::bench::check_sqlite(stepped, handle(), "select");
  }

  void bulk(std::int64_t first, int rows) {
    execute("BEGIN IMMEDIATE");
    for (int i = 0; i < rows; ++i) insert(first + i);
    execute("COMMIT");
  }
};

// Runs `transaction(database, first)` on both databases each iteration; the rows it inserts are
// `per_iteration` fresh ones, and it runs `statements` statements.
template <typename Transaction>
void compare(benchmark::State& state, const char* name, double goal, std::int64_t per_iteration,
             std::int64_t statements, Transaction transaction,
             std::uint64_t checkpoint_soft_bytes = 0) {
  try {
    quillmere::bench::BenchDirectory directory(name);
    ApplicationDatabase application(directory.path() / "application", checkpoint_soft_bytes);
    PlainDatabase plain(directory.path() / "plain.db");
    std::int64_t next = 0;
    std::int64_t switches = 0;
    double quillmere_cpu = 0;
    double plain_cpu = 0;
    if (per_iteration == 0) {
      application.bulk(0, kReadRows);
      plain.bulk(0, kReadRows);
    }
    quillmere::bench::time_beside_baseline(
        state, "quillmere",
        [&] {
          const std::int64_t switches_before = process_context_switches();
          const double seconds = quillmere::bench::time_with_cpu(
              quillmere_cpu, [&] { transaction(application, next); });
          switches += process_context_switches() - switches_before;
          next = per_iteration == 0 ? (next + 37) % (kReadRows - kRangeRows) : next + per_iteration;
          return seconds;
        },
        "plain",
        [&] {
          return quillmere::bench::time_with_cpu(plain_cpu, [&] { transaction(plain, next); });
        });
    const double iterations = static_cast<double>(state.iterations());
    state.counters["goal"] = goal;
    state.counters["quillmere_cpu_us"] = quillmere_cpu / iterations * 1e6;
    state.counters["plain_cpu_us"] = plain_cpu / iterations * 1e6;
    state.counters["switches_per_statement"] =
        static_cast<double>(switches) / static_cast<double>(state.iterations() * statements);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void BM_BulkTransaction(benchmark::State& state) {
  // BEGIN, the INSERTs and COMMIT.
  compare(state, "statement-bulk", 10.0, kBulkRows, kBulkRows + 2,
          [](auto& database, std::int64_t first) { database.bulk(first, kBulkRows); });
}

void BM_SmallCommit(benchmark::State& state) {
  compare(state, "statement-small", 1.3, 1, 1,
          [](auto& database, std::int64_t first) { database.insert(first); });
}

// The same with a checkpoint about every 30 commits, as a WAL that reached its checkpoint size
// sees for good.
void BM_SmallCommitCheckpointed(benchmark::State& state) {
  compare(
      state, "statement-small-checkpointed", 1.3, 1, 1,
      [](auto& database, std::int64_t first) { database.insert(first); }, 4 * 1024 * 1024);
}

// Reads `per_iteration == 0`: a loaded table, each iteration starting at another row.
void BM_PointSelect(benchmark::State& state) {
  compare(state, "statement-point", 2.0, 0, 1, [](auto& database, std::int64_t first) {
    database.select(kPointSelect, first + 1);
  });
}

void BM_RangeSelect(benchmark::State& state) {
  compare(state, "statement-range", 1.5, 0, 1, [](auto& database, std::int64_t first) {
    database.select(kRangeSelect, first + 1);
  });
}

BENCHMARK(BM_BulkTransaction)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_SmallCommit)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_SmallCommitCheckpointed)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);
BENCHMARK(BM_PointSelect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_RangeSelect)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
