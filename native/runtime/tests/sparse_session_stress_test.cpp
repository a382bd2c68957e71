// A prefetching connection of a sparse session under load: threads standing in for prefetch
// workers submit installs, other threads scan, the connection's own workers fetch and install
// background waves, and the connection closes in the middle of it all. Nothing may hang, and no
// install's completion may run twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database_owner.hpp"
#include "owner_session.hpp"
#include "session_fixtures.hpp"
#include "session_prefetch.hpp"
#include "sparse_binding.hpp"
#include "sparse_fixtures.hpp"

namespace quillmere::sparse_session_stress_test {
namespace {

const std::vector<std::string>& statements() {
  static const std::vector<std::string> sql = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 48) "
      "INSERT INTO t SELECT i, hex(zeroblob(20000)) FROM n",
  };
  return sql;
}

// `index` picks both the piece and its page, so it must lie below the number of published pages.
// The generation is given nothing but its base revision.
PrefetchInstallBatch batch_of(const testing::PublishedDatabase& published, std::uint64_t index) {
  std::vector<FetchedPrefetchPiece> pieces;
  pieces.push_back({PrefetchPiece{published.revision(), index, published.pieces()[index]},
                    published.pages()[index]});
  return PrefetchInstallBatch::seal(PrefetchInstallGeneration{.base = published.revision()},
                                    std::move(pieces))
      .value();
}

TEST(SparseSessionStress, InstallsStatementsAndACloseRaceWithoutHangOrSecondCompletion) {
  const SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1;
  testing::PublishedDatabase published(profile, testing::captured_image(profile, statements()));
  for (int round = 0; round < 3; ++round) {
    // A fresh directory gives the round a new branch, so pages installed in one round are not
    // local in the next. The published bucket is shared by the rounds.
    testing::SessionDirectory directory(profile);
    LocalBranchOptions options{.client_id = ClientId::parse("sparse-stress").value()};
    options.engine_profile = profile;
    DatabaseOwnerOpener opener{
        DirectoryStorageOpener{directory.directory.path() / "store", 1u << 26},
        std::move(options)};
    opener.sparse.emplace(
        SparseBinding{SparseBucketStorageSource(published.reader().storage()), std::nullopt});
    auto session = QuillmereSessionRuntime::spawn_captured(
        std::move(opener), SqliteConfig{directory.directory.file("s.db"), std::nullopt}, profile);
    ASSERT_TRUE(session) << session.error().debug_string();
    auto connection = (*session)->connect_with_prefetch_options(
        true, std::nullopt, nullptr,
        testing::prefetch_options({.background_target_bytes = 1u << 22}));
    ASSERT_TRUE(connection) << connection.error().debug_string();

    constexpr int kSubmitters = 3;
    constexpr int kPerSubmitter = 40;
    // One counter for each submission, 3 * 40 = 120, so that a second completion shows in its own
    // slot and cannot be offset by a missing one elsewhere.
    std::vector<std::atomic<int>> completions(kSubmitters * kPerSubmitter);
    std::atomic<int> accepted{0};
    std::atomic<bool> closed{false};
    SessionPrefetchInstallSubmitter submitter(connection->inner()->client());

    std::vector<std::thread> threads;
    for (int s = 0; s < kSubmitters; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          // Submitter 2 at i = 5 owns slot 2 * 40 + 5 = 85. The remainder below keeps the page
          // index in range when there are fewer pages than slots, in which case a piece is
          // submitted more than once.
          const int slot = s * kPerSubmitter + i;
          Status submitted = submitter.submit(
              batch_of(published, static_cast<std::uint64_t>(slot) % published.pages().size()),
              [&completions, slot](Result<PrefetchInstallReport>) { ++completions[slot]; });
          if (submitted) ++accepted;
        }
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&] {
        // The statement's result is dropped because it may fail once the close has begun. `closed`
        // is set after close() returns, so the scans keep arriving throughout the close.
        while (!closed.load()) {
          (void)connection->execute_observed("SELECT count(*), sum(length(body)) FROM t",
                                             SqliteBindings::positional());
        }
      });
    }
    // The close comes 20, 40 and 60 ms after the threads start in the three rounds, so it can meet
    // them at different stages.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round + 1)));
    // EXPECT and not ASSERT: a return from here would destroy joinable threads, which ends the
    // process through std::terminate.
    EXPECT_TRUE(connection->close());
    closed = true;
    for (std::thread& thread : threads) thread.join();

    // Zero is allowed, since a submission refused after the close has no completion to run.
    for (const std::atomic<int>& count : completions) EXPECT_LE(count.load(), 1);
    EXPECT_TRUE((*session)->close());
  }
}

}  // namespace
}  // namespace quillmere::sparse_session_stress_test
