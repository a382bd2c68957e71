// Writer threads on their own connections run immediate transactions while the database syncs,
// automatically or when asked, through the application interface. Their busy timeout (60 s) is far
// longer than the test: a sync that held a writer's call back while another writer's call waited
// for the first one's lock would show as a database_busy answer, or a test that never ends, not as
// a slow run. Every sync answers; a refused one is the wait for another connection's transaction,
// with a remedy that says so; and every transaction reaches the remote exactly once. Built for
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "application_calls.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"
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

// A sync answers with a result, or is refused as a wait for the other connections' transactions.
void sync_once(std::uint64_t database, Recorder& recorder, std::atomic<int>& refused) {
  QuillmereSyncResultV1 result;
  ErrorRecord error;
  const Failure failure =
      outcome(quillmere_database_sync_v1(database, &result, sizeof result, error.get()), error);
  if (test::ok(failure)) {
    if (result.kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1 ||
        result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1) {
      recorder.unexpected("sync result", Failure{0, std::to_string(result.kind), "", ""});
    }
    EXPECT_EQ(quillmere_sync_result_release_v1(&result), 0u);
    return;
  }
  ++refused;
  if (failure.message != "local synchronization requires SQLite autocommit mode" ||
      failure.category != kTransient || failure.code != "invalid_state" ||
      failure.remedy != "Retry after the other connections' open transactions end.") {
    recorder.unexpected("sync", failure);
  }
}

struct AutomaticSyncs {
  std::atomic<int> results{0};
  std::atomic<int> failed{0};
};

void count_result(void* data, QuillmereSyncResultV1 result) {
  auto* syncs = static_cast<AutomaticSyncs*>(data);
  ++syncs->results;
  if (result.kind == QUILLMERE_SYNC_RESULT_FAILED_V1 ||
      result.kind == QUILLMERE_SYNC_RESULT_CONFLICT_V1) {
    ++syncs->failed;
  }
  (void)quillmere_sync_result_release_v1(&result);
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

}  // namespace
}  // namespace quillmere::application_abi::application_sync_beside_writers_test
