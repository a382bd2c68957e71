// Writer threads on their own connections run immediate transactions while the database syncs,
// automatically or when asked, through the application interface. Their busy timeout (60 s) is far
// longer than the test: a sync that held a writer's call back while another writer's call waited
// for the first one's lock would show as a database_busy answer, or a test that never ends, not as
// a slow run. Every sync answers; a refused one is the wait for another connection's transaction,
// with a remedy that says so; and every transaction reaches the remote exactly once. A sync takes
// its turn between the writers' transactions, so writers that never pause do not keep it from
// publishing, and one that meets a transaction longer than its turn gives up instead of holding
// the other calls back. A watchdog ends a run that hangs. Built for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"
#include "watchdog.hpp"
#include "writer_threads.hpp"

namespace quillmere::application_abi::application_sync_beside_writers_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;
using test::Recorder;

constexpr int kWriters = 3;
constexpr int kTransactionsPerWriter = 20;
constexpr std::uint32_t kTransient = 2;
// How long a test waits for what it expects to see; far shorter than the writers' busy timeout.
constexpr auto kPatience = std::chrono::seconds(30);
// Past the writers' busy timeout: only a call that never returns runs this long.
constexpr auto kHang = std::chrono::seconds(150);
constexpr std::string_view kWaitForTransactions =
    "Retry after the other connections' open transactions end.";

std::uint64_t open_client(const std::filesystem::path& root, std::uint64_t remote,
                          std::uint32_t policy, QuillmereSyncHookV1 hook = nullptr,
                          void* hook_data = nullptr) {
  const std::string text = root.string();
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = policy;
  options.sync_hook = hook;
  options.sync_hook_user_data = hook_data;
  std::uint64_t database = 0;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_open_v1(bytes(text), text.size(), remote, &options, &database, error.get()),
      error));
  return database;
}

// The refusal of a local step that met a transaction for longer than its turn.
bool is_wait_for_transactions(const Failure& failure) {
  return failure.message == "local synchronization requires SQLite autocommit mode" &&
         failure.category == kTransient && failure.code == "invalid_state" &&
         failure.remedy == kWaitForTransactions;
}

// A sync answers with a result, or is refused as a wait for the other connections' transactions.
// The result's kind; 0 when refused.
std::uint32_t sync_once(std::uint64_t database, Recorder& recorder, std::atomic<int>& refused) {
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  const Failure failure =
      outcome(quillmere_database_sync_v1(database, &result, sizeof result, error.get()), error);
  if (test::ok(failure)) {
    if (result.kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1 ||
        result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1) {
      recorder.unexpected("sync result", Failure{0, std::to_string(result.kind), "", ""});
    }
    const std::uint32_t kind = result.kind;
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
    return kind;
  }
  ++refused;
  if (!is_wait_for_transactions(failure)) recorder.unexpected("sync", failure);
  return 0;
}

struct AutomaticSyncs {
  std::atomic<int> results{0};
  std::atomic<int> failed{0};
  std::atomic<int> published{0};
};

void count_result(void* data, QuillmereSyncResultV1 result) {
  auto* syncs = static_cast<AutomaticSyncs*>(data);
  ++syncs->results;
  if (result.kind == QUILLMERE_SYNC_RESULT_PUBLISHED_V1) ++syncs->published;
  if (result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1 ||
      result.kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1) {
    ++syncs->failed;
  }
  (void)quillmere_sync_result_release_v1(&result);
}

// Whether `reached()` came true within kPatience.
template <typename Condition>
bool eventually(Condition reached) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!reached()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What a fresh client pulls from the bucket: the rows of items, their distinct (writer, seq)
// pairs, and the shared counter.
std::vector<std::int64_t> pulled_items(const std::filesystem::path& root, std::uint64_t remote) {
  const std::uint64_t reader = open_client(root, remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  if (reader == 0) return {};
  // An open on a bucket starts from its head already; the sync finds nothing newer.
  EXPECT_EQ(test::sync_kind(reader), QUILLMERE_SYNC_RESULT_UP_TO_DATE_V1);
  std::vector<std::int64_t> counts = test::first_column_integers(
      reader, "SELECT count(*) FROM items UNION ALL "
              "SELECT count(DISTINCT writer || ':' || seq) FROM items UNION ALL "
              "SELECT n FROM counters WHERE id = 1");
  test::end_database(reader);
  return counts;
}

// An immediate transaction on `connection` that has run `sql`; 0, with the test failed, when
// either step failed.
std::uint64_t begin_writing(std::uint64_t connection, std::string_view sql) {
  std::uint64_t tx = 0;
  ErrorRecord error;
  if (!test::succeeded(quillmere_connection_transaction_begin_v1(
                           connection, QUILLMERE_TRANSACTION_IMMEDIATE_V1, &tx, error.get()),
                       error)) {
    return 0;
  }
  QuillmereExecuteResultV1 result;
  EXPECT_TRUE(test::succeeded(quillmere_transaction_execute_v1(tx, bytes(sql), sql.size(), nullptr,
                                                               &result, sizeof result, error.get()),
                              error));
  return tx;
}

Failure commit_and_release(std::uint64_t tx) {
  ErrorRecord error;
  const Failure failure = outcome(quillmere_transaction_commit_v1(tx, error.get()), error);
  EXPECT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
  return failure;
}

// One sync's failure; `kind` receives the result's kind when it succeeded.
Failure sync_outcome(std::uint64_t database, std::uint32_t& kind) {
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  const Failure failure =
      outcome(quillmere_database_sync_v1(database, &result, sizeof result, error.get()), error);
  if (test::ok(failure)) {
    kind = result.kind;
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
  }
  return failure;
}

std::uint64_t pending_commits(std::uint64_t database) {
  QuillmereDatabaseStatusV1 status;
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(
      quillmere_database_status_v1(database, &status, sizeof status, error.get()), error));
  return status.pending_commits;
}

struct Case {
  const char* name;
  std::uint32_t policy;
};

TEST(ApplicationSyncBesideWriters, WritersNeverWaitOutTheirBusyTimeoutWhileTheDatabaseSyncs) {
  const Case cases[] = {
      {"automatic", QUILLMERE_SYNC_POLICY_AUTOMATIC_V1},
      {"manual every 2 ms", QUILLMERE_SYNC_POLICY_MANUAL_V1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere::testing::TempDirectory work("sync-beside-writers");
    const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
    ASSERT_NE(remote, 0u);
    AutomaticSyncs automatic;
    const std::uint64_t database =
        open_client(work.path() / "writer", remote, c.policy, count_result, &automatic);
    ASSERT_NE(database, 0u);
    test::create_writer_tables(database);
    const std::vector<std::uint64_t> connections =
        test::connect_patient_writers(database, kWriters);

    Recorder recorder;
    std::atomic<int> running{kWriters};
    std::atomic<int> refused{0};
    int manual_syncs = 0;
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] {
        test::run_writer(connections[static_cast<std::size_t>(writer)], writer,
                         kTransactionsPerWriter, recorder);
        --running;
      });
    }
    while (c.policy == QUILLMERE_SYNC_POLICY_MANUAL_V1 && running.load() > 0) {
      sync_once(database, recorder, refused);
      ++manual_syncs;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
    if (c.policy == QUILLMERE_SYNC_POLICY_MANUAL_V1) {
      EXPECT_GT(manual_syncs, 0);
    }
    test::end_connections(connections);
    // With every connection closed nothing can refuse the last sync.
    refused = 0;
    sync_once(database, recorder, refused);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
    EXPECT_EQ(automatic.failed.load(), 0);
    test::end_database(database);

    // A second client pulls everything once.
    const std::uint64_t reader =
        open_client(work.path() / "reader", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
    ASSERT_NE(reader, 0u);
    sync_once(reader, recorder, refused);
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
    constexpr std::int64_t kTransactions = kWriters * kTransactionsPerWriter;
    EXPECT_EQ(test::first_column_integers(
                  reader, "SELECT count(*) FROM items UNION ALL "
                          "SELECT count(DISTINCT writer * 1000 + seq) FROM items UNION ALL "
                          "SELECT n FROM counters WHERE id = 1"),
              (std::vector<std::int64_t>{kTransactions, kTransactions, kTransactions}));
    test::end_database(reader);
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  }
}

// Writers that commit back to back leave hardly a moment with no transaction open. A due sync, the
// automatic one or one called again as soon as it answers, takes its turn between their
// transactions rather than waiting for a moment none is open: it publishes while they write, and
// every writer goes on committing after that publication. No writer call is refused and every
// commit reaches the bucket.
TEST(ApplicationSyncBesideWriters, ADueSyncPublishesBetweenBackToBackTransactions) {
  const Case cases[] = {
      {"automatic", QUILLMERE_SYNC_POLICY_AUTOMATIC_V1},
      {"manual, called again at once", QUILLMERE_SYNC_POLICY_MANUAL_V1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere::testing::TempDirectory work("sync-between-transactions");
    const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
    ASSERT_NE(remote, 0u);
    AutomaticSyncs syncs;
    const std::uint64_t database =
        open_client(work.path() / "writer", remote, c.policy, count_result, &syncs);
    ASSERT_NE(database, 0u);
    test::create_writer_tables(database);
    // The tables are published before the writers start, so that every later publication
    // carries their commits.
    if (c.policy == QUILLMERE_SYNC_POLICY_MANUAL_V1) {
      EXPECT_EQ(test::sync_kind(database), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
    } else {
      ASSERT_TRUE(eventually([&] { return pending_commits(database) == 0; }));
    }
    syncs.published = 0;
    const std::vector<std::uint64_t> connections =
        test::connect_patient_writers(database, kWriters);

    Recorder recorder;
    std::atomic<int> refused{0};
    std::vector<std::int64_t> at_first_publication;
    bool each_went_on = false;
    std::int64_t committed = 0;
    {
      test::Watchdog watchdog(std::string("back-to-back writers beside a sync, ") + c.name, kHang);
      test::BackToBackWriters writers(connections, recorder);
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (!each_went_on && std::chrono::steady_clock::now() < deadline) {
        if (c.policy == QUILLMERE_SYNC_POLICY_MANUAL_V1) {
          if (sync_once(database, recorder, refused) == QUILLMERE_SYNC_RESULT_PUBLISHED_V1) {
            ++syncs.published;
          }
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (at_first_publication.empty() && syncs.published.load() > 0) {
          at_first_publication = writers.commits();
        }
        each_went_on =
            !at_first_publication.empty() && writers.each_committed_since(at_first_publication);
      }
      writers.stop();
      committed = writers.total();
    }
    EXPECT_FALSE(at_first_publication.empty()) << "nothing was published while the writers wrote";
    EXPECT_TRUE(each_went_on) << "a writer committed nothing after the first publication";
    EXPECT_EQ(recorder.failures(), std::vector<std::string>{});
    EXPECT_EQ(syncs.failed.load(), 0);

    test::end_connections(connections);
    refused = 0;
    sync_once(database, recorder, refused);
    EXPECT_EQ(refused.load(), 0);
    test::end_database(database);
    EXPECT_EQ(pulled_items(work.path() / "reader", remote),
              (std::vector<std::int64_t>{committed, committed, committed}));
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
  }
}

// A connection stays inside a transaction, opened on another thread, for longer than a sync waits
// for its turn. The sync gives up with the refusal that says to wait; a read on a third connection
// that started meanwhile goes on before that transaction ends, and a write started meanwhile
// commits once it ended. Then a sync publishes both transactions and loses nothing.
TEST(ApplicationSyncBesideWriters, ASyncGivesUpOnATransactionThatOutlastsItsTurn) {
  quillmere::testing::TempDirectory work("sync-beside-long-transaction");
  const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
  ASSERT_NE(remote, 0u);
  const std::uint64_t database =
      open_client(work.path() / "writer", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  ASSERT_NE(database, 0u);
  test::create_writer_tables(database);
  const std::uint64_t holder = test::connect_patient(database);
  const std::uint64_t reader = test::connect_patient(database);
  const std::uint64_t writer = test::connect_patient(database);
  {
    test::Watchdog watchdog("a sync beside a long transaction", kHang);
    std::promise<void> opened;
    std::promise<void> end;
    std::thread holding([&] {
      const std::uint64_t tx =
          begin_writing(holder, "INSERT INTO items(writer, seq) VALUES (0, 0)");
      opened.set_value();
      end.get_future().wait();
      if (tx != 0) {
        EXPECT_TRUE(test::ok(commit_and_release(tx)));
      }
    });
    opened.get_future().wait();

    Failure refusal;
    std::uint32_t kind = 0;
    std::thread syncing([&] { refusal = sync_outcome(database, kind); });
    // Let the sync start waiting for its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> wrote{false};
    Failure write;
    std::thread writing([&] {
      write = test::connection_execute(writer, "INSERT INTO items(writer, seq) VALUES (1, 0)");
      wrote = true;
    });
    EXPECT_EQ(test::connection_count_rows(reader, "SELECT writer FROM items"), 0u)
        << "nothing was committed yet";
    syncing.join();
    EXPECT_TRUE(is_wait_for_transactions(refusal))
        << "kind " << kind << ": " << refusal.code << ": " << refusal.message << " ("
        << refusal.remedy << ")";
    EXPECT_FALSE(wrote.load()) << "the write waits for the open transaction's lock";

    end.set_value();
    holding.join();
    writing.join();
    EXPECT_TRUE(test::ok(write)) << write.code << ": " << write.message;
  }
  EXPECT_EQ(test::sync_kind(database), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(pending_commits(database), 0u);
  test::end_connections({holder, reader, writer});
  test::end_database(database);
  EXPECT_EQ(pulled_items(work.path() / "reader", remote), (std::vector<std::int64_t>{2, 2, 0}));
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
}

// A thread that holds a transaction on one connection calls on another while a sync waits for its
// turn. Held back, that call could never end, and neither could the transaction the turn waits
// for: it goes through (or, on the database's own connection, which the sync holds, runs once the
// sync gave up), the transaction commits, and the sync answers either way.
TEST(ApplicationSyncBesideWriters, AThreadInsideATransactionCallsElsewhereWhileASyncWaits) {
  // A read of items, which holds nothing committed yet.
  using Read = std::function<std::uint32_t(std::uint64_t database, std::uint64_t other,
                                           std::string_view sql, std::uint64_t* rows,
                                           QuillmereErrorV1* error)>;
  struct Elsewhere {
    const char* name;
    Read read;
  };
  const Elsewhere cases[] = {
      {"another connection",
       [](std::uint64_t, std::uint64_t other, std::string_view sql, std::uint64_t* rows,
          QuillmereErrorV1* error) {
         return quillmere_connection_query_v1(other, bytes(sql), sql.size(), nullptr, rows, error);
       }},
      {"the database's own connection",
       [](std::uint64_t database, std::uint64_t, std::string_view sql, std::uint64_t* rows,
          QuillmereErrorV1* error) {
         return quillmere_database_query_v1(database, bytes(sql), sql.size(), nullptr, rows,
                                            error);
       }},
  };
  for (const Elsewhere& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere::testing::TempDirectory work("sync-beside-own-transaction");
    const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
    ASSERT_NE(remote, 0u);
    const std::uint64_t database =
        open_client(work.path() / "writer", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
    ASSERT_NE(database, 0u);
    test::create_writer_tables(database);
    const std::uint64_t holder = test::connect_patient(database);
    const std::uint64_t other = test::connect_patient(database);
    Failure elsewhere;
    Failure committed;
    Failure synced;
    std::uint32_t kind = 0;
    {
      test::Watchdog watchdog(std::string("a call beside its own transaction on ") + c.name, kHang);
      std::promise<void> opened;
      std::promise<void> go;
      std::thread holding([&] {
        const std::uint64_t tx =
            begin_writing(holder, "INSERT INTO items(writer, seq) VALUES (0, 0)");
        opened.set_value();
        go.get_future().wait();
        std::uint64_t rows = 0;
        ErrorRecord error;
        elsewhere = outcome(c.read(database, other, "SELECT writer FROM items", &rows, error.get()),
                            error);
        if (test::ok(elsewhere)) {
          EXPECT_EQ(test::take_row_count(rows), 0u);
        }
        if (tx != 0) committed = commit_and_release(tx);
      });
      opened.get_future().wait();
      std::thread syncing([&] { synced = sync_outcome(database, kind); });
      // Let the sync start waiting for its turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      go.set_value();
      holding.join();
      syncing.join();
    }
    EXPECT_TRUE(test::ok(elsewhere)) << elsewhere.code << ": " << elsewhere.message;
    EXPECT_TRUE(test::ok(committed)) << committed.code << ": " << committed.message;
    if (!test::ok(synced)) {
      EXPECT_TRUE(is_wait_for_transactions(synced)) << synced.code << ": " << synced.message;
    }
    if (!test::ok(synced) || kind != QUILLMERE_SYNC_RESULT_PUBLISHED_V1) {
      EXPECT_EQ(test::sync_kind(database), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
    }
    test::end_connections({holder, other});
    test::end_database(database);
    EXPECT_EQ(pulled_items(work.path() / "reader", remote), (std::vector<std::int64_t>{1, 1, 0}));
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
  }
}

// Writers on database a commit back to back while its conflict with b is resolved, the resolution
// retried while it meets a transaction for longer than its turn. A resolution's steps take their
// turns between the writers' transactions: no writer call is refused, the resolution goes
// through, the writers go on, and every commit reaches b once a publishes.
TEST(ApplicationSyncBesideWriters, WritersCommitWhileAConflictIsResolved) {
  quillmere::testing::TempDirectory work("resolution-beside-writers");
  const std::uint64_t remote = test::open_directory_remote(work.file("bucket"));
  ASSERT_NE(remote, 0u);
  const std::uint64_t a = open_client(work.path() / "a", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  const std::uint64_t b = open_client(work.path() / "b", remote, QUILLMERE_SYNC_POLICY_MANUAL_V1);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  test::make_conflict(a, b);
  const std::vector<std::uint64_t> connections = test::connect_patient_writers(a, kWriters);

  Recorder recorder;
  bool resolved = false;
  int waits = 0;
  bool each_went_on = false;
  std::int64_t committed = 0;
  {
    test::Watchdog watchdog("writers beside a conflict resolution", kHang);
    test::BackToBackWriters writers(connections, recorder);
    EXPECT_TRUE(eventually([&] { return writers.total() > 0; }));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!resolved && std::chrono::steady_clock::now() < deadline) {
      QuillmereConflictResolutionV1 resolution;
      ErrorRecord error;
      const Failure failure = outcome(
          quillmere_database_resolve_conflict_v1(a, &resolution, sizeof resolution, error.get()),
          error);
      if (test::ok(failure)) {
        EXPECT_EQ(quillmere_conflict_resolution_release_v1(&resolution), 0u);
        resolved = true;
      } else if (is_wait_for_transactions(failure)) {
        ++waits;
      } else {
        recorder.unexpected("resolution", failure);
        break;
      }
    }
    const std::vector<std::int64_t> at_resolution = writers.commits();
    each_went_on = eventually([&] { return writers.each_committed_since(at_resolution); });
    writers.stop();
    committed = writers.total();
  }
  EXPECT_TRUE(resolved) << waits << " resolutions gave up waiting for their turn";
  EXPECT_TRUE(each_went_on) << "a writer committed nothing after the resolution";
  EXPECT_EQ(recorder.failures(), std::vector<std::string>{});

  test::end_connections(connections);
  EXPECT_EQ(test::sync_kind(a), QUILLMERE_SYNC_RESULT_PUBLISHED_V1);
  EXPECT_EQ(test::sync_kind(b), QUILLMERE_SYNC_RESULT_PULLED_V1);
  // b's row and a's own before the conflict, then every writer's.
  EXPECT_EQ(test::first_column_integers(
                b, "SELECT count(*) FROM items UNION ALL "
                   "SELECT count(DISTINCT writer || ':' || seq) FROM items UNION ALL "
                   "SELECT n FROM counters WHERE id = 1"),
            (std::vector<std::int64_t>{committed + 2, committed + 2, committed}));
  test::end_database(a);
  test::end_database(b);
  ErrorRecord error;
  EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote, error.get()), error));
  EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote, error.get()), error));
}

}  // namespace
}  // namespace quillmere::application_abi::application_sync_beside_writers_test
