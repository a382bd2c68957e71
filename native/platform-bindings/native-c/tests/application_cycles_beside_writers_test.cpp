// Cycles of calls through the application interface in which one call waits for another that
// waits in turn: a writer for another connection's lock, a sync or an analytical query for the
// calls in flight, a transaction's own thread for a step it would keep waiting. Every connection
// has a busy timeout (60 s) far longer than a cycle: each cycle must end well within it, so one
// that was broken only by waiting a busy timeout out fails, and a watchdog ends one that never
// ends. A step that holds the database for a whole conflict resolution refuses only the calls that
// would start another such step, and names what to wait for.
//
// The analytical queries run on the DuckDB library that the set-up installed; the ThreadSanitizer
// build, which cannot see into that library (see cmake/Targets.cmake), runs them on the stand-in
// built with it. The stand-in answers no SQL, only a table's name, so there a query fails in the
// engine, after the step that reads every connection's committed state, the step these cycles are
// about.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application_calls.hpp"
#include "locked_host_bucket.hpp"
#include "quillmere_quillmere.h"
#include "quillmere_runtime.h"
#include "temp_directory.hpp"
#include "watchdog.hpp"
#include "writer_threads.hpp"

namespace quillmere::application_abi::application_cycles_beside_writers_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;
using test::Recorder;

#if defined(QUILLMERE_TEST_DUCKDB_LIBRARY)
constexpr std::string_view kEngine = QUILLMERE_TEST_DUCKDB_LIBRARY;
constexpr bool kStandIn = false;
#else
constexpr std::string_view kEngine = QUILLMERE_TEST_DUCKDB_STAND_IN;
constexpr bool kStandIn = true;
#endif

constexpr std::uint32_t kTransient = 2;
// A cycle that ends within this waited out no busy timeout.
constexpr auto kWithinBusyTimeout = std::chrono::milliseconds(test::kPatientBusyTimeoutMs / 2);
// Past every busy timeout here: only a call that never returns runs this long.
constexpr auto kHang = std::chrono::seconds(150);
// Long enough for a call that is waiting to have started waiting.
constexpr auto kSettle = std::chrono::milliseconds(200);
constexpr std::string_view kCount = "SELECT count(*) FROM items";

std::uint64_t open_with_engine(const std::filesystem::path& root, std::uint64_t remote,
                               std::uint32_t policy) {
  const std::string path = root.string();
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = policy;
  options.flags |= QUILLMERE_OPEN_ANALYTICAL_ENGINE_V1;
  options.analytical_engine = bytes(kEngine);
  options.analytical_engine_len = kEngine.size();
  std::uint64_t database = 0;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get()),
      error));
  return database;
}

// An analytical query's call: SQL in, a rows handle out.
using AnalyticalCall =
    std::function<std::uint32_t(std::string_view sql, std::uint64_t* rows, QuillmereErrorV1*)>;

AnalyticalCall on_connection(std::uint64_t connection) {
  return [connection](std::string_view sql, std::uint64_t* rows, QuillmereErrorV1* error) {
    return quillmere_connection_query_with_engine_v1(connection, bytes(sql), sql.size(), nullptr,
                                                     QUILLMERE_QUERY_DUCKDB_V1, rows, error);
  };
}

AnalyticalCall in_transaction(std::uint64_t tx) {
  return [tx](std::string_view sql, std::uint64_t* rows, QuillmereErrorV1* error) {
    return quillmere_transaction_query_with_engine_v1(tx, bytes(sql), sql.size(), nullptr,
                                                      QUILLMERE_QUERY_DUCKDB_V1, rows, error);
  };
}

// The failure of an analytical count of items; its rows are released.
Failure analytical_count(const AnalyticalCall& call) {
  std::uint64_t rows = 0;
  ErrorRecord error;
  const Failure failure = outcome(call(kCount, &rows, error.get()), error);
  if (test::ok(failure)) {
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
  }
  return failure;
}

// Whether an analytical query got past the step that reads the committed state: it answered, or
// the stand-in failed it in the engine.
bool ran(const Failure& failure) {
  return test::ok(failure) || (kStandIn && failure.code == "analytical_engine_error");
}

std::string describe(const Failure& failure) {
  return failure.code + ": " + failure.message + " (" + failure.remedy + ")";
}

bool is_wait_for_transactions(const Failure& failure) {
  return failure.code == "invalid_state" && failure.category == kTransient &&
         failure.message == "local synchronization requires SQLite autocommit mode" &&
         failure.remedy == "Retry after the other connections' open transactions end.";
}

Failure sync(std::uint64_t database) {
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  const Failure failure =
      outcome(quillmere_database_sync_v1(database, &result, sizeof result, error.get()), error);
  if (test::ok(failure)) {
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
  }
  return failure;
}

std::uint64_t begin(std::uint64_t connection, std::uint32_t mode) {
  std::uint64_t tx = 0;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(connection, mode, &tx, error.get()), error));
  return tx;
}

Failure execute_in(std::uint64_t tx, std::string_view sql) {
  QuillmereExecuteResultV1 result;
  ErrorRecord error;
  return outcome(quillmere_transaction_execute_v1(tx, bytes(sql), sql.size(), nullptr, &result,
                                                  sizeof result, error.get()),
                 error);
}

Failure commit_and_release(std::uint64_t tx) {
  ErrorRecord error;
  const Failure failure = outcome(quillmere_transaction_commit_v1(tx, error.get()), error);
  EXPECT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
  return failure;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// ---- A lease names what holds the database ------------------------------------------------------

// The object reads of the bucket below wait while held. A conflict resolution reads the other
// client's pieces while its lease holds the database, so holding them keeps the lease out.
struct HeldReads {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int waiting = 0;
  decltype(BucketAdapterV1::get) get = nullptr;
};
HeldReads held_reads;

std::uint32_t held_get(void* user_data, const std::uint8_t* key, std::uint64_t key_len,
                       QuillmereRuntimeEmitV1 emit, void* context, HostErrorV1* error) {
  {
    std::unique_lock lock(held_reads.mutex);
    ++held_reads.waiting;
    held_reads.changed.notify_all();
    held_reads.changed.wait(lock, [] { return !held_reads.held; });
    --held_reads.waiting;
  }
  return held_reads.get(user_data, key, key_len, emit, context, error);
}

void hold_reads(bool held) {
  {
    std::lock_guard lock(held_reads.mutex);
    held_reads.held = held;
  }
  held_reads.changed.notify_all();
}

// Whether a read came to wait within `bound`.
bool read_waits_within(std::chrono::milliseconds bound) {
  std::unique_lock lock(held_reads.mutex);
  return held_reads.changed.wait_for(lock, bound, [] { return held_reads.waiting > 0; });
}

// While a conflict resolution holds database a, an analytical query on one of a's connections,
// which would start a step of its own, is refused at once as busy, with a remedy that names the
// resolution; a write on another connection goes through, and the resolution then completes.
TEST(ApplicationCyclesBesideWriters, AQueryRefusedDuringAResolutionNamesTheResolution) {
  quillmere::testing::TempDirectory work("query-beside-resolution");
  quillmere::testing::LockedHostBucket bucket;
  BucketAdapterV1 table = bucket.table;
  held_reads.get = table.get;
  table.get = held_get;
  std::uint64_t remote = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_remote_from_storage_v1(&table, nullptr, &remote, error.get()), error));
  const std::uint64_t a =
      open_with_engine(work.path() / "a", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  const std::uint64_t b =
      open_with_engine(work.path() / "b", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  test::make_conflict(a, b);
  const std::uint64_t querying = test::connect_patient(a);
  const std::uint64_t writing = test::connect_patient(a);
  {
    test::Watchdog watchdog("calls beside a held conflict resolution", kHang);
    hold_reads(true);
    Failure resolved;
    std::thread resolving([&] {
      QuillmereConflictResolutionV1 resolution;
      ErrorRecord record;
      resolved = outcome(
          quillmere_database_resolve_conflict_v1(a, &resolution, sizeof resolution, record.get()),
          record);
      if (test::ok(resolved)) {
        EXPECT_EQ(quillmere_conflict_resolution_release_v1(&resolution), 0u);
      }
    });
    const bool leased = read_waits_within(kWithinBusyTimeout);
    EXPECT_TRUE(leased) << "the resolution read nothing from the bucket";
    if (leased) {
      const Failure refused = analytical_count(on_connection(querying));
      EXPECT_EQ(refused.code, "database_busy") << describe(refused);
      EXPECT_EQ(refused.category, kTransient);
      EXPECT_EQ(refused.message, "session handle has an active local operation");
      EXPECT_EQ(refused.remedy, "Retry after the database's conflict resolution or sync ends.");
      const Failure wrote =
          test::connection_execute(writing, "INSERT INTO items(writer, seq) VALUES (7, 0)");
      EXPECT_TRUE(test::ok(wrote)) << describe(wrote);
    }
    hold_reads(false);
    resolving.join();
    EXPECT_TRUE(test::ok(resolved)) << describe(resolved);
    const Failure answered = analytical_count(on_connection(querying));
    EXPECT_TRUE(ran(answered)) << describe(answered);
  }
  test::end_connections({querying, writing});
  EXPECT_EQ(test::sync_kind(a), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(test::sync_kind(b), QUILLMERE_SYNC_RESULT_PULLED_V1);
  EXPECT_EQ(test::first_column_integers(b, "SELECT writer FROM items ORDER BY writer"),
            (std::vector<std::int64_t>{-2, -1, 7}));
  test::end_database(a);
  test::end_database(b);
  EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
}

// ---- Cycles that end without a busy timeout -----------------------------------------------------

QuillmereConnectionOptionsV1 patient_options() {
  QuillmereConnectionOptionsV1 options;
  quillmere_connection_options_init_v1(&options);
  options.timeout_ms = test::kPatientBusyTimeoutMs;
  return options;
}

std::uint64_t connect(std::uint64_t database, const QuillmereConnectionOptionsV1& options) {
  std::uint64_t connection = 0;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_database_connect_v1(database, &options, &connection, error.get()), error));
  return connection;
}

QuillmereConnectionCheckpointStatusV1 checkpoint_status(std::uint64_t connection) {
  QuillmereConnectionStatusV1 status;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_connection_status_v1(connection, &status, sizeof status, error.get()), error));
  return status.checkpoint;
}

// A writer whose log soon passes its small soft-checkpoint size queues a checkpoint after its
// commits, while another connection sits inside a transaction that keeps that checkpoint from
// finishing (a read) or the writer from committing (a write), and a sync waits for its turn. The
// sync answers, the transaction commits, the writer's commits all land, well within the busy
// timeout.
TEST(ApplicationCyclesBesideWriters, ASyncBesideAQueuedCheckpointAndAnOpenTransactionEnds) {
  struct Holding {
    const char* name;
    std::uint32_t mode;
    std::string_view sql;
  };
  const Holding cases[] = {
      {"reading", QUILLMERE_TRANSACTION_DEFERRED_V1, "SELECT count(*) FROM pages"},
      {"writing", QUILLMERE_TRANSACTION_IMMEDIATE_V1,
       "INSERT INTO items(writer, seq) VALUES (0, 0)"},
  };
  constexpr int kCommits = 40;
  for (const Holding& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere::testing::TempDirectory work("checkpoint-beside-transaction");
    const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
    ASSERT_NE(remote, 0u);
    const std::uint64_t database =
        open_with_engine(work.path() / "db", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
    ASSERT_NE(database, 0u);
    test::create_writer_tables(database);
    EXPECT_TRUE(test::ok(test::database_execute(database, "CREATE TABLE pages(b BLOB)")));
    QuillmereConnectionOptionsV1 small_log = patient_options();
    small_log.checkpoint_soft_bytes = 16 * 1024;
    small_log.checkpoint_forced_bytes = 64 * 1024 * 1024;
    const std::uint64_t writer = connect(database, small_log);
    const std::uint64_t holder = connect(database, patient_options());

    Recorder recorder;
    Failure synced;
    Failure held;
    const auto start = std::chrono::steady_clock::now();
    {
      test::Watchdog watchdog(
          std::string("a sync beside a checkpoint and a ") + c.name + " transaction", kHang);
      std::atomic<int> committed{0};
      std::thread writing([&] {
        for (int i = 0; i < kCommits; ++i) {
          const Failure failure =
              test::connection_execute(writer, "INSERT INTO pages(b) VALUES (randomblob(4096))");
          if (!test::ok(failure)) {
            recorder.unexpected("commit", failure);
            return;
          }
          ++committed;
        }
      });
      // Enough for the log to pass the soft size.
      while (committed.load() < 8 && recorder.failures().empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::promise<void> opened;
      std::promise<void> end;
      std::thread holding([&] {
        const std::uint64_t tx = begin(holder, c.mode);
        std::uint64_t rows = 0;
        ErrorRecord error;
        held = c.mode == QUILLMERE_TRANSACTION_DEFERRED_V1
                   ? outcome(quillmere_transaction_query_v1(tx, bytes(c.sql), c.sql.size(), nullptr,
                                                            &rows, error.get()),
                             error)
                   : execute_in(tx, c.sql);
        if (rows != 0) {
          EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
        }
        opened.set_value();
        end.get_future().wait();
        const Failure failure = commit_and_release(tx);
        if (!test::ok(failure)) recorder.unexpected("holder's commit", failure);
      });
      opened.get_future().wait();
      synced = sync(database);
      end.set_value();
      holding.join();
      writing.join();
    }
    EXPECT_LT(since(start), kWithinBusyTimeout);
    EXPECT_TRUE(test::ok(held)) << describe(held);
    EXPECT_TRUE(test::ok(synced) || is_wait_for_transactions(synced)) << describe(synced);
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
    EXPECT_GT(checkpoint_status(writer).soft_scheduled, 0u) << "no soft checkpoint was queued";
    EXPECT_TRUE(test::ok(sync(database)));
    EXPECT_EQ(test::first_column_integers(database, "SELECT count(*) FROM pages"),
              (std::vector<std::int64_t>{kCommits}));
    test::end_connections({writer, holder});
    test::end_database(database);
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
  }
}

// A thread holds a transaction whose lock another writer's call waits for, and runs an analytical
// query in it. The query waits for the calls in flight, and the writer's will not end before this
// transaction does: the query answers (or gives up as busy) well within the writer's busy
// timeout, the transaction commits, and the writer then commits.
TEST(ApplicationCyclesBesideWriters, AQueryInsideATransactionThatAWriterWaitsForAnswers) {
  quillmere::testing::TempDirectory work("query-inside-awaited-transaction");
  const std::uint64_t database =
      open_with_engine(work.path() / "db", 0, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  ASSERT_NE(database, 0u);
  test::create_writer_tables(database);
  const std::uint64_t holder = test::connect_patient(database);
  const std::uint64_t waiting = test::connect_patient(database);

  Failure queried;
  Failure committed;
  Failure wrote;
  bool wrote_early = false;
  const auto start = std::chrono::steady_clock::now();
  {
    test::Watchdog watchdog("an analytical query inside an awaited transaction", kHang);
    const std::uint64_t tx = begin(holder, QUILLMERE_TRANSACTION_IMMEDIATE_V1);
    EXPECT_TRUE(test::ok(execute_in(tx, "INSERT INTO items(writer, seq) VALUES (0, 0)")));
    std::atomic<bool> done{false};
    std::thread writing([&] {
      wrote = test::connection_execute(waiting, "INSERT INTO items(writer, seq) VALUES (1, 0)");
      done = true;
    });
    std::this_thread::sleep_for(kSettle);
    wrote_early = done.load();
    queried = analytical_count(in_transaction(tx));
    committed = commit_and_release(tx);
    writing.join();
  }
  EXPECT_LT(since(start), kWithinBusyTimeout);
  EXPECT_FALSE(wrote_early) << "the writer did not wait for the transaction's lock";
  if (queried.code == "database_busy") {
    EXPECT_EQ(queried.message,
              "analytical snapshot waits for calls that may wait for this thread's open "
              "transaction");
  } else {
    EXPECT_TRUE(ran(queried)) << describe(queried);
  }
  EXPECT_TRUE(test::ok(committed)) << describe(committed);
  EXPECT_TRUE(test::ok(wrote)) << describe(wrote);
  EXPECT_EQ(test::first_column_integers(database, "SELECT count(*) FROM items"),
            (std::vector<std::int64_t>{2}));
  test::end_connections({holder, waiting});
  test::end_database(database);
}

// The database's own connection holds the write lock in a transaction; a writer on another
// connection waits for that lock, and an analytical query on a third waits for the writer's call.
// The query lets the transaction's own calls through, so the transaction commits, the writer
// commits after it, and the query answers, all well within the busy timeout.
TEST(ApplicationCyclesBesideWriters, TheDatabasesOwnTransactionEndsBesideAQueryAndAWriter) {
  quillmere::testing::TempDirectory work("own-transaction-beside-query");
  const std::uint64_t database =
      open_with_engine(work.path() / "db", 0, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  ASSERT_NE(database, 0u);
  test::create_writer_tables(database);
  const std::uint64_t querying = test::connect_patient(database);
  const std::uint64_t waiting = test::connect_patient(database);

  Failure queried;
  Failure wrote;
  Failure committed;
  bool ended_early = false;
  const auto start = std::chrono::steady_clock::now();
  {
    test::Watchdog watchdog("the database's own transaction beside a query and a writer", kHang);
    std::uint64_t tx = 0;
    ErrorRecord error;
    ASSERT_TRUE(test::succeeded(quillmere_database_transaction_begin_v1(
                                    database, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &tx, error.get()),
                                error));
    EXPECT_TRUE(test::ok(execute_in(tx, "INSERT INTO items(writer, seq) VALUES (0, 0)")));
    std::atomic<int> done{0};
    std::thread writing([&] {
      wrote = test::connection_execute(waiting, "INSERT INTO items(writer, seq) VALUES (1, 0)");
      ++done;
    });
    std::this_thread::sleep_for(kSettle);
    std::thread querying_thread([&] {
      queried = analytical_count(on_connection(querying));
      ++done;
    });
    std::this_thread::sleep_for(kSettle);
    ended_early = done.load() != 0;
    committed = commit_and_release(tx);
    writing.join();
    querying_thread.join();
  }
  EXPECT_LT(since(start), kWithinBusyTimeout);
  EXPECT_FALSE(ended_early) << "the writer or the query did not wait";
  EXPECT_TRUE(test::ok(committed)) << describe(committed);
  EXPECT_TRUE(test::ok(wrote)) << describe(wrote);
  EXPECT_TRUE(ran(queried)) << describe(queried);
  EXPECT_EQ(test::first_column_integers(database, "SELECT count(*) FROM items"),
            (std::vector<std::int64_t>{2}));
  test::end_connections({querying, waiting});
  test::end_database(database);
}

// Writers commit back to back on a database that syncs automatically, so that each commit wakes
// the automatic sync, while the application syncs by hand again and again (each manual sync
// pauses the automatic one) and analytical queries run. All of it ends: every writer call, sync
// and query answers, well within the busy timeout.
TEST(ApplicationCyclesBesideWriters, ManualSyncsWakesAndQueriesBesideWritersAllEnd) {
  constexpr int kWriters = 3;
  constexpr int kSyncs = 20;
  constexpr int kQueries = 10;
  quillmere::testing::TempDirectory work("manual-sync-beside-waking-writers");
  const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
  ASSERT_NE(remote, 0u);
  const std::uint64_t database =
      open_with_engine(work.path() / "db", remote, QUILLMERE_SYNC_POLICY_AUTOMATIC_V1);
  ASSERT_NE(database, 0u);
  test::create_writer_tables(database);
  const std::vector<std::uint64_t> connections = test::connect_patient_writers(database, kWriters);
  const std::uint64_t querying = test::connect_patient(database);

  Recorder recorder;
  std::int64_t committed = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    test::Watchdog watchdog("manual syncs and queries beside waking writers", kHang);
    test::BackToBackWriters writers(connections, recorder);
    std::thread queries([&] {
      for (int i = 0; i < kQueries; ++i) {
        const Failure failure = analytical_count(on_connection(querying));
        if (!ran(failure)) recorder.unexpected("analytical query", failure);
      }
    });
    for (int i = 0; i < kSyncs; ++i) {
      const Failure failure = sync(database);
      if (!test::ok(failure) && !is_wait_for_transactions(failure)) {
        recorder.unexpected("manual sync", failure);
      }
    }
    queries.join();
    writers.stop();
    committed = writers.total();
  }
  EXPECT_LT(since(start), kWithinBusyTimeout);
  EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
  EXPECT_GT(committed, 0);
  test::end_connections(connections);
  test::end_connections({querying});
  EXPECT_TRUE(test::ok(sync(database)));
  EXPECT_EQ(test::first_column_integers(database, "SELECT count(*) FROM items"),
            (std::vector<std::int64_t>{committed}));
  test::end_database(database);
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
}

}  // namespace
}  // namespace quillmere::application_abi::application_cycles_beside_writers_test
