// Background prefetch end to end on one thread: a coordinator bound to a revision published on a
// directory bucket, whose transfers the test fetches from the bucket in a shuffled order and whose
// sealed waves it installs into a real branch on directory storage, as the runtime's workers and
// install jobs would. The branch must end up holding exactly the budget's distinct pieces, each
// read once from the bucket and each reading back as published.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bucket_fixtures.hpp"
#include "prefetch_install.hpp"
#include "prefetch_runtime.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "sqlite_test_db.hpp"
#include "support/prefetch_branch_fixtures.hpp"

namespace quillmere::prefetch_runtime_waves_test {
namespace {

using testing::BucketCosts;
using testing::RemoteBucketWriter;
using testing::TempDirectory;

constexpr std::uint64_t kPage = 65'536;
constexpr std::uint64_t kRuntimeIdentity = 9;

// 24 pages; pages 20 and 21 repeat pages 3 and 4, so the revision has 22 distinct pieces.
std::vector<std::vector<std::uint8_t>> published_pages() {
  std::vector<std::vector<std::uint8_t>> pages;
  for (std::uint32_t i = 0; i < 24; ++i)
    pages.push_back(testing::random_page(i == 20 ? 3 : i == 21 ? 4 : i));
  return pages;
}

PrefetchCoordinator make_coordinator(std::uint64_t target_bytes) {
  auto concurrency = FixedConcurrencyPolicy::create(2);
  auto options =
      PrefetchOptions::create(nullptr, std::make_unique<SequentialBackgroundFetchPolicy>(),
                              std::make_unique<FixedConcurrencyPolicy>(std::move(*concurrency)),
                              target_bytes, 3 * kPage, 2, 4);
  if (!options) throw std::runtime_error(options.error().debug_string());
  auto coordinator = PrefetchCoordinator::create(std::move(*options));
  if (!coordinator) throw std::runtime_error(coordinator.error().debug_string());
  return std::move(*coordinator);
}

// What the driver saw, for the checks after the waves.
struct WaveRecord {
  std::vector<Digest> fetched;  // every piece read from the bucket, in order
  std::uint64_t sealed_pages = 0;
  std::uint64_t batches = 0;
};

// Runs transfers in a shuffled order, seals after every completion, and installs each sealed
// batch once no transfer is left to run, until nothing moves.
void run_waves(PrefetchCoordinator& coordinator, LocalBranch& branch, BucketStorage& bucket,
               PrefetchTransfers initial, WaveRecord& record) {
  std::mt19937_64 random(20240611);
  std::deque<PreparedPrefetchTransfer> running(initial.begin(), initial.end());
  std::deque<PrefetchInstallBatch> installs;
  for (int step = 0; step < 10'000; ++step) {
    if (!running.empty()) {
      const std::size_t pick =
          std::uniform_int_distribution<std::size_t>(0, running.size() - 1)(random);
      PreparedPrefetchTransfer transfer = std::move(running[pick]);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(pick));
      record.fetched.push_back(transfer.read.digest);
      auto page = fetch_prepared_piece(bucket, std::nullopt, transfer.read);
      ASSERT_TRUE(page.has_value()) << page.error().debug_string();
      auto completion = coordinator.complete(transfer, std::move(page), 1);
      ASSERT_TRUE(completion.has_value()) << completion.error().debug_string();
      running.insert(running.end(), completion->transfers.begin(), completion->transfers.end());
      auto sealed = coordinator.seal_background_wave(kRuntimeIdentity);
      ASSERT_TRUE(sealed.has_value()) << sealed.error().debug_string();
      if (*sealed) {
        record.sealed_pages += (*sealed)->page_count();
        ++record.batches;
        installs.push_back(std::move(**sealed));
      }
      continue;
    }
    if (installs.empty()) return;
    const PrefetchInstallGeneration expected{
        .base = coordinator.pinned_read()->revision(),
        .runtime_identity = kRuntimeIdentity,
        .generation = coordinator.scheduler().generation()->generation,
        .install_sequence = coordinator.install_sequence()};
    auto report = install_prefetch_batch(branch, expected, std::move(installs.front()));
    installs.pop_front();
    ASSERT_TRUE(report.has_value()) << report.error().debug_string();
    auto applied = coordinator.apply_background_install(std::move(*report));
    ASSERT_TRUE(applied.has_value()) << applied.error().debug_string();
    EXPECT_TRUE(applied->matched);
    running.insert(running.end(), applied->transfers.begin(), applied->transfers.end());
  }
  FAIL() << "the waves did not settle";
}

TEST(PrefetchWaves, BackgroundWavesFillTheBranchWithTheBudgetsDistinctPiecesReadOnce) {
  struct Case {
    const char* name;
    std::uint64_t local_budget_pages;
    std::uint64_t target_bytes;
    std::vector<std::uint64_t> held_before;  // base pages the branch holds at binding
    std::uint64_t resident_after;
  };
  const Case cases[] = {
      {"every distinct piece", 64, 0, {}, 22},
      {"a background target of ten pages", 64, 10 * kPage, {}, 10},
      {"the branch's local budget", 7, 0, {}, 7},
      {"pieces already held count against the budget", 7, 0, {0, 1, 20}, 7},
  };
  const std::vector<std::vector<std::uint8_t>> pages = published_pages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory directory;
    std::shared_ptr<FilesystemBucketStorage> bucket =
        testing::open_bucket(directory.path() / "bucket");
    RemoteBucketWriter writer(bucket);
    const Digest revision = writer.publish(pages);
    RemoteReader reader = RemoteReader::with_platform_reader(
                              bucket, SqliteEngineProfile::WalExclusiveV1, std::nullopt, 2)
                              .value();
    PinnedRevisionRead pinned = reader.pin_revision_read(revision).value();
    const std::vector<Digest> pieces = *pinned.piece_digests();
    const std::set<Digest> distinct(pieces.begin(), pieces.end());
    ASSERT_EQ(distinct.size(), 22u);

    const auto root = directory.path() / "branch";
    prefetch_branch::place_base(root, revision, pieces);
    auto branch = prefetch_branch::open_branch(root, c.local_budget_pages);
    ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
    std::map<std::uint64_t, PageBytes> held;
    for (std::uint64_t index : c.held_before) held.emplace(index, pages[index]);
    ASSERT_TRUE(branch->cache_base_pieces(held, false));
    const std::set<Digest> resident_before = branch->resident_piece_digests().value();

    PrefetchCoordinator coordinator = make_coordinator(c.target_bytes);
    BucketCosts costs(*bucket);
    auto initial = coordinator.bind_generation(std::move(pinned), resident_before,
                                               c.local_budget_pages * kPage);
    ASSERT_TRUE(initial.has_value()) << initial.error().debug_string();
    WaveRecord record;
    run_waves(coordinator, *branch, *bucket, std::move(*initial), record);
    if (::testing::Test::HasFatalFailure()) return;

    const std::set<Digest> resident = branch->resident_piece_digests().value();
    EXPECT_EQ(resident.size(), c.resident_after);
    EXPECT_EQ(coordinator.background_state(), BackgroundState::Exhausted);
    EXPECT_GT(record.batches, 1u);  // the memory budget of three pages forces several waves
    // No piece was read twice, nor one the branch already held.
    const std::set<Digest> fetched(record.fetched.begin(), record.fetched.end());
    EXPECT_EQ(fetched.size(), record.fetched.size());
    EXPECT_EQ(record.fetched.size(), c.resident_after - resident_before.size());
    for (const Digest& digest : resident_before) EXPECT_FALSE(fetched.contains(digest));
    EXPECT_EQ(costs.take().objects, record.fetched.size());
    // Every sealed page was installed or refused, and nothing was refused.
    const SchedulerCounters& counters = coordinator.snapshot().counters;
    EXPECT_EQ(counters.background_pages_installed + counters.background_pages_refused,
              record.sealed_pages);
    EXPECT_EQ(counters.background_pages_refused, 0u);
    EXPECT_EQ(counters.background_installs_submitted, record.batches);
    // Every resident piece reads back as published, checked against its digest by the branch.
    for (std::uint64_t index = 0; index < pieces.size(); ++index) {
      if (!resident.contains(pieces[index])) continue;
      SCOPED_TRACE(index);
      auto bytes = branch->read_piece(index);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().debug_string();
      EXPECT_EQ(*bytes, pages[index]);
    }
  }
}

}  // namespace
}  // namespace quillmere::prefetch_runtime_waves_test
