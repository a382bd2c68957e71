// The native prefetch runtime under contention: its owner thread demands pages and flips the
// foreground while the workers complete fetches and an installer thread completes background
// installs on a real database owner; then close. Every demand must answer with its page, every
// worker must be joined, nothing may hang.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "prefetch_native.hpp"
#include "remote.hpp"
#include "support/prefetch_coordinator_fixtures.hpp"
#include "support/sparse_fixtures.hpp"

namespace quillmere::prefetch_native_stress_test {
namespace {

using testing::OwnerInstaller;
using testing::PublishedDatabase;
using testing::RecordingStarter;
using testing::ScriptedBucketStorage;
using testing::SparseBranch;

// Runs three rounds over one published database, each with a new sparse branch, installer and
// runtime. A round makes 60 random demands, each inside its own foreground phase and statement,
// while background batches land on the same branch. It ends by closing the runtime and checking
// threads, state and counters.
constexpr std::uint64_t kPages = 48;

TEST(NativePrefetchStress, DemandsForegroundFlipsAndInstallsRaceToACleanClose) {
  std::vector<PageBytes> pages;
  for (std::uint32_t i = 0; i < kPages; ++i) pages.push_back(testing::random_page(i + 100));
  PublishedDatabase published(SqliteEngineProfile::WalExclusiveV1, pages);
  for (const Digest& digest : published.pieces()) {
    // The delay keeps fetches running long enough to overlap later demands and foreground flips.
    published.scripted().on_key(ScriptedBucketStorage::Operation::Get,
                                remote::piece_key(digest).text(),
                                ScriptedBucketStorage::Delay{std::chrono::milliseconds(1)});
  }
  RemoteReader reader = published.reader();
  auto pinned = reader.pin_revision_read(published.revision());
  ASSERT_TRUE(pinned.has_value());

  for (std::uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    SparseBranch branch(published);
    auto installer = std::make_shared<OwnerInstaller>(branch);
    RecordingStarter recorder;
    auto runtime = NativePrefetchRuntime::with_installer(
        reader, testing::prefetch_options({.limit = 6, .pending_pages = 16, .memory_pages = 16}),
        round, installer, recorder.starter());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().debug_string();
    installer->set_generation([&] { return runtime->install_generation(); });
    // The empty resident set matches a branch that is new in this round, so background work starts
    // over each time.
    ASSERT_TRUE(runtime->bind_generation(*pinned, {}, 1u << 30));

    // Seeding with the round repeats the same page order on every run, though thread timing still
    // varies. Sixty draws from 48 pages must repeat at least 12.
    std::mt19937_64 random(round);
    for (int step = 0; step < 60; ++step) {
      const std::uint64_t index = random() % kPages;
      ASSERT_TRUE(runtime->enter_foreground());
      ASSERT_TRUE(runtime->begin_statement(coordinator_fixtures::hint()));
      auto page = runtime->demand(index, published.pieces()[index], reader);
      ASSERT_TRUE(page.has_value()) << page.error().debug_string();
      ASSERT_EQ(*page, pages[index]);
      ASSERT_TRUE(runtime->end_statement(
          ResidencyUpdate{.base = published.revision(), .resident = branch.resident()}));
      ASSERT_TRUE(runtime->leave_foreground());
    }

    // Taken before the close, while the workers can still be identified.
    const std::vector<int> threads = recorder.thread_ids(recorder.names().size());
    EXPECT_TRUE(runtime->close());
    // The callback refers to this round's local `runtime`, so it is cleared, and queued installs
    // drained, before that object goes out of scope.
    installer->set_generation({});
    installer->drain();
    for (int tid : threads) EXPECT_FALSE(testing::thread_still_listed(tid)) << tid;
    const PrefetchStatus status = runtime->status().value();
    EXPECT_EQ(status.state, 8);
    // Timing decides how a demand is met, but each counts once: 45 queued, 5 joined and 10 ready
    // hits would make 60.
    EXPECT_EQ(status.counters.demand_queued + status.counters.demand_joined +
                  status.counters.demand_ready_hits,
              60u);
  }
}

}  // namespace
}  // namespace quillmere::prefetch_native_stress_test
