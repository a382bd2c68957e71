// Several connections of one session attach at the same moment while the branch holds a replay:
// their attachments take turns under the materialization lock, the first to get it replays the
// whole queue, and every queued transaction is replayed exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "replay_fixtures.hpp"
#include "session_state_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_replay_stress_test {
namespace {

using testing::integers;
using testing::StateOwner;
using testing::StateSession;

TEST(ReplayStress, ConnectionsAttachingAtOnceReplayEachQueuedTransactionOnce) {
  constexpr int kRows = 40;
  constexpr int kConnections = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StateSession session(SqliteEngineProfile::WalExclusiveV1);
    const OwnerClient<LocalBranch> branch = session.options().branch_owner;
    std::vector<std::uint8_t> image;
    std::uint64_t shared = 0;
    {
      auto writer = StateOwner::must_start(session.options());
      ASSERT_TRUE(writer);
      writer->must("CREATE TABLE t(x)");
      shared = session.pending_commits();
      image = testing::branch_image(branch).value();
      for (int row = 1; row <= kRows; ++row) {
        writer->must("INSERT INTO t VALUES (" + std::to_string(row) + ")");
      }
    }
    const auto remote =
        testing::remote_revision(session.directory, image, "INSERT INTO t VALUES (1000)");
    auto queued = testing::begin_replay(branch, remote, shared);
    ASSERT_TRUE(queued.has_value()) << queued.error().debug_string();
    ASSERT_EQ(queued->size(), static_cast<std::size_t>(kRows));

    std::vector<std::optional<StateOwner>> owners(kConnections);
    std::vector<std::vector<std::int64_t>> counts(kConnections);
    std::latch start(kConnections);
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto owner = StateOwner::start(session.options());
        if (!owner) {
          ADD_FAILURE() << owner.error().debug_string();
          return;
        }
        counts[i] = integers(owner->must("SELECT count(*) FROM t"));
        owners[i].emplace(std::move(*owner));
      });
    }
    for (std::thread& thread : threads) thread.join();

    // Whoever attached, the queue was replayed before its first statement.
    for (const auto& count : counts) {
      EXPECT_EQ(count, std::vector<std::int64_t>{kRows + 1});
    }
    EXPECT_FALSE(testing::replaying(branch));
    std::vector<std::string> expected;
    for (const TransactionId& id : *queued) expected.push_back(id.text());
    EXPECT_EQ(testing::pending_transaction_ids(branch), expected);
    EXPECT_TRUE(testing::quarantines(branch).empty());
    owners.clear();
  }
}

}  // namespace
}  // namespace quillmere::owner_session_state_replay_stress_test
