// The native prefetch runtime over a real directory bucket (behind the scripted wrapper, which
// delays, blocks or fails chosen reads), its worker threads, and background installs queued on an
// owner thread of their own that installs them on a real database owner: starting workers,
// demands, terminal failures, close, and what happens to workers when the lock is poisoned or
// thousands of transfers are queued behind a slow bucket.
#include "prefetch_native.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote.hpp"
#include "support/bucket_fixtures.hpp"
#include "support/owner_fixtures.hpp"
#include "support/prefetch_coordinator_fixtures.hpp"
#include "support/sparse_fixtures.hpp"

namespace quillmere::prefetch_native_test {
namespace {

using testing::OwnerInstaller;
using testing::PrefetchSetup;
using testing::PublishedDatabase;
using testing::RecordingStarter;
using testing::ScriptedBucketStorage;
using testing::SparseBranch;
using Op = ScriptedBucketStorage::Operation;

constexpr std::uint64_t kPages = 24;

std::vector<PageBytes> synthetic_pages(std::uint64_t count) {
  std::vector<PageBytes> pages;
  for (std::uint64_t i = 0; i < count; ++i)
    pages.push_back(testing::random_page(static_cast<std::uint32_t>(i + 1)));
  return pages;
}

std::string outcome(const Status& status) { return testing::outcome(status); }
template <typename T>
std::string outcome(const Result<T>& result) {
  return testing::outcome(result);
}

// Polls `done` until it holds, however slow the machine; what never comes leaves the test to its
// time limit.
bool eventually(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return true;
}

// Blocks every read of one bucket key until opened, and tells when a read arrived.
struct BlockedKey {
  testing::Gate entered;
  testing::Gate release;

  void install(ScriptedBucketStorage& bucket, const BucketKey& key) {
    bucket.on_key(Op::Get, key.text(), ScriptedBucketStorage::Before{[this] {
                    entered.open();
                    release.wait();
                  }});
  }
};

// A published revision of synthetic pages, a sparse branch standing on it, and a runtime over it
// whose background batches go through an installer on an owner thread of its own.
class NativeRuntimeTest : public ::testing::Test {
 protected:
  NativeRuntimeTest()
      : published_(SqliteEngineProfile::WalExclusiveV1, synthetic_pages(kPages)),
        branch_(published_),
        reader_(published_.reader()),
        installer_(std::make_shared<OwnerInstaller>(branch_)) {}

  // An install still queued when the runtime goes completes on the installer's thread, holding
  // the worker pool, and with it the installer, while it runs. Drained here, the last reference to
  // the installer is this fixture's, and the installer is not left to stop its own thread.
  ~NativeRuntimeTest() override {
    installer_->set_generation({});
    runtime_.reset();
    installer_->drain();
  }

  Result<NativePrefetchRuntime> build(PrefetchOptions options, PrefetchThreadStarter starter = {}) {
    return NativePrefetchRuntime::with_installer(reader_, std::move(options), 7, installer_,
                                                 std::move(starter));
  }

  // Builds the runtime into `runtime_` and points the installer at it.
  NativePrefetchRuntime& start(const PrefetchSetup& setup, PrefetchThreadStarter starter = {}) {
    auto built = build(testing::prefetch_options(setup), std::move(starter));
    if (!built) throw std::runtime_error(built.error().debug_string());
    runtime_.emplace(std::move(*built));
    installer_->set_generation([runtime = &*runtime_] { return runtime->install_generation(); });
    return *runtime_;
  }

  Status bind(NativePrefetchRuntime& runtime) {
    auto pinned = reader_.pin_revision_read(published_.revision());
    if (!pinned) return fail(pinned.error());
    return runtime.bind_generation(*pinned, branch_.resident(), 1u << 30);
  }

  const Digest& digest(std::uint64_t index) const { return published_.pieces()[index]; }
  BucketKey piece_key(std::uint64_t index) const { return remote::piece_key(digest(index)); }

  std::uint64_t piece_reads() {
    const auto gets = published_.scripted().gets();
    return static_cast<std::uint64_t>(
        std::count_if(gets.begin(), gets.end(),
                      [](const std::string& key) { return key.starts_with("pieces/"); }));
  }

  // A pool over the published bucket whose fetched pages go nowhere but `shared`.
  std::shared_ptr<NativePrefetchPool> pool_without_installer(
      std::shared_ptr<NativePrefetchShared> shared) {
    return NativePrefetchPool::create({.storage = reader_.storage(),
                                       .key = reader_.encryption_key(),
                                       .shared = std::move(shared),
                                       .clock = std::make_shared<PlatformMonotonicClock>(),
                                       .installer = nullptr,
                                       .runtime_identity = 7,
                                       .starter = {}});
  }

  PublishedDatabase published_;
  SparseBranch branch_;
  RemoteReader reader_;
  std::shared_ptr<OwnerInstaller> installer_;
  std::optional<NativePrefetchRuntime> runtime_;
};

TEST_F(NativeRuntimeTest, DemandsAreAnsweredByNamedWorkersThatCloseJoins) {
  RecordingStarter recorder;
  NativePrefetchRuntime& runtime = start(
      {.statement_policy = false, .background_policy = false, .limit = 2}, recorder.starter());
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"quillmere_runtime-prefetch-0",
                                                        "quillmere_runtime-prefetch-1"}));
  ASSERT_TRUE(bind(runtime));
  for (std::uint64_t index : {3u, 0u, 17u}) {
    auto page = runtime.demand(index, digest(index), reader_);
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
    EXPECT_EQ(*page, published_.pages()[index]);
  }
  EXPECT_EQ(piece_reads(), 3u);
  auto status = runtime.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->counters.demand_queued, 3u);
  EXPECT_EQ(status->in_flight, 0u);

  const std::vector<int> threads = recorder.thread_ids(2);
  ASSERT_TRUE(runtime.close());
  for (int tid : threads) EXPECT_FALSE(testing::thread_still_listed(tid)) << tid;
}

TEST_F(NativeRuntimeTest, WithoutAFirstWorkerTheRuntimeIsRefusedAndItsCoordinatorClosed) {
  RecordingStarter refusing(0);
  coordinator_fixtures::Rig scripts;
  auto options = PrefetchOptions::create(
      std::make_unique<coordinator_fixtures::ScriptedStatementPolicy>(scripts.statement), nullptr,
      std::make_unique<FixedConcurrencyPolicy>(FixedConcurrencyPolicy::create(2).value()), 0,
      64 * kPrefetchPageBytes, 2, 64);
  ASSERT_TRUE(options.has_value());
  auto built = build(std::move(*options), refusing.starter());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), ErrorKind::Unavailable);
  EXPECT_TRUE(built.error().message().starts_with("native prefetch worker could not start: "))
      << built.error().message();
  // Closing the coordinator resets its policies; nothing else did.
  EXPECT_EQ(scripts.statement->resets, 1u);
  EXPECT_EQ(refusing.refused(), 1u);
}

TEST_F(NativeRuntimeTest, ALaterRefusedWorkerLeavesTheRuntimeWithTheWorkersItHas) {
  RecordingStarter one_only(1);
  NativePrefetchRuntime& runtime = start(
      {.statement_policy = false, .background_policy = false, .limit = 4}, one_only.starter());
  EXPECT_EQ(one_only.names(), std::vector<std::string>{"quillmere_runtime-prefetch-0"});
  EXPECT_GE(one_only.refused(), 1u);
  ASSERT_TRUE(bind(runtime));
  for (std::uint64_t index = 0; index < 6; ++index) {
    auto page = runtime.demand(index, digest(index), reader_);
    ASSERT_TRUE(page.has_value()) << page.error().debug_string();
    EXPECT_EQ(*page, published_.pages()[index]);
  }
}

TEST_F(NativeRuntimeTest, OneFailedSubmissionIsReturnedByEveryGuardedOperation) {
  NativePrefetchRuntime& runtime = start({.background_policy = false});
  ASSERT_TRUE(bind(runtime));
  const PrefetchInstallGeneration generation = runtime.install_generation().value().value();
  runtime.disconnect_workers_for_testing();
  const std::string refused = "ContractViolation: native prefetch executor is closed";
  EXPECT_EQ(outcome(runtime.demand(1, digest(1), reader_)), refused);

  auto pinned = reader_.pin_revision_read(published_.revision());
  ASSERT_TRUE(pinned.has_value());
  const PrefetchInstallReport report{.generation = generation,
                                     .outcome = PrefetchInstallOutcome::Stale};
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"begin statement", [&] { return runtime.begin_statement(coordinator_fixtures::hint()); }},
      {"bind", [&] { return runtime.bind_generation(*pinned, {}, 1u << 30); }},
      {"fail resolution", [&] { return runtime.fail_resolution(); }},
      {"observe", [&] { return runtime.observe_success(2); }},
      {"enter foreground", [&] { return runtime.enter_foreground(); }},
      {"leave foreground", [&] { return runtime.leave_foreground(); }},
      {"end statement", [&] { return runtime.end_statement(std::nullopt); }},
      {"demand",
       [&]() -> Status {
         auto page = runtime.demand(2, digest(2), reader_);
         if (!page) return fail(page.error());
         return {};
       }},
      {"apply demand install", [&] { return runtime.apply_demand_install(report, false); }},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call()), refused) << c.name;

  // The unguarded reads still answer.
  auto status = runtime.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->counters.demand_queued, 1u);
  EXPECT_TRUE(runtime.install_generation().has_value());
  EXPECT_TRUE(runtime.pinned_holds(1, digest(1)).value());
  EXPECT_TRUE(runtime.close());
}

TEST_F(NativeRuntimeTest, ADemandWithoutRoomWaitsUntilCloseReleasesIt) {
  NativePrefetchRuntime& runtime = start({.statement_policy = false,
                                          .background_policy = false,
                                          .limit = 1,
                                          .pending_pages = 1,
                                          .memory_pages = 1});
  ASSERT_TRUE(bind(runtime));
  BlockedKey blocked;
  blocked.install(published_.scripted(), piece_key(4));

  auto first =
      std::async(std::launch::async, [&] { return runtime.demand(4, digest(4), reader_); });
  blocked.entered.wait();
  auto second =
      std::async(std::launch::async, [&] { return runtime.demand(5, digest(5), reader_); });
  ASSERT_TRUE(eventually([&] { return runtime.waiting_demands().value_or(0) == 2; }));

  // The close waits for the blocked fetch; the demands are released before it.
  auto closed = std::async(std::launch::async, [&] { return runtime.close(); });
  const std::string released = "ContractViolation: native prefetch runtime is closed";
  EXPECT_EQ(outcome(first.get()), released);
  EXPECT_EQ(outcome(second.get()), released);
  blocked.release.open();
  EXPECT_TRUE(closed.get());
}

TEST_F(NativeRuntimeTest, ADeletedPieceIsClassifiedAgainstTheRetainedHistory) {
  NativePrefetchRuntime& runtime = start({.statement_policy = false, .background_policy = false});
  ASSERT_TRUE(bind(runtime));
  published_.writer().remove(piece_key(6));
  EXPECT_EQ(outcome(runtime.demand(6, digest(6), reader_)),
            "Integrity: retained revision piece is missing");
  // A fetch failure is the demand's, not the runtime's.
  EXPECT_TRUE(runtime.demand(7, digest(7), reader_).has_value());
}

TEST_F(NativeRuntimeTest, AClosedRuntimeRefusesOperationsAndReportsStateEight) {
  NativePrefetchRuntime& runtime = start({});
  ASSERT_TRUE(bind(runtime));
  ASSERT_TRUE(runtime.install_generation().value().has_value());
  ASSERT_TRUE(runtime.close());
  EXPECT_TRUE(runtime.close());
  const std::string closed = "ContractViolation: native prefetch runtime is closed";
  EXPECT_EQ(outcome(runtime.demand(1, digest(1), reader_)), closed);
  EXPECT_EQ(outcome(runtime.begin_statement(coordinator_fixtures::hint())), closed);
  EXPECT_EQ(outcome(runtime.enter_foreground()), closed);
  EXPECT_EQ(outcome(runtime.leave_foreground()), closed);
  EXPECT_EQ(outcome(runtime.end_statement(std::nullopt)), closed);
  EXPECT_EQ(runtime.install_generation().value(), std::nullopt);
  EXPECT_FALSE(runtime.pinned_holds(1, digest(1)).value());
  EXPECT_TRUE(runtime.fail_demand_install());
  EXPECT_EQ(runtime.status().value().state, 8);
}

TEST_F(NativeRuntimeTest, BackgroundWavesInstallEveryPieceOnceInFewBatches) {
  NativePrefetchRuntime& runtime =
      start({.statement_policy = false, .limit = 4, .pending_pages = 8, .memory_pages = 8});
  ASSERT_TRUE(bind(runtime));
  ASSERT_TRUE(eventually([&] { return branch_.resident().size() == kPages; }));
  ASSERT_TRUE(eventually([&] {
    return runtime.status().value().state == static_cast<std::uint8_t>(BackgroundState::Exhausted);
  }));
  installer_->drain();
  EXPECT_EQ(piece_reads(), kPages);
  EXPECT_EQ(installer_->pages_installed(), kPages);
  EXPECT_EQ(installer_->installs(), kPages / 8);
  const PrefetchStatus status = runtime.status().value();
  EXPECT_EQ(status.counters.background_installs_submitted, kPages / 8);
  EXPECT_EQ(status.counters.background_pages_installed, kPages);
  EXPECT_EQ(status.counters.background_failures, 0u);
}

// A foreground phase that ends while a fetch of the abandoned wave is still running must not
// leave background prefetch idle for good.
TEST_F(NativeRuntimeTest, BackgroundWorkResumesAfterAForegroundPhaseThatAbandonedAFetch) {
  BlockedKey blocked;
  blocked.install(published_.scripted(), piece_key(0));
  NativePrefetchRuntime& runtime =
      start({.statement_policy = false, .limit = 2, .pending_pages = 8, .memory_pages = 8});
  ASSERT_TRUE(bind(runtime));
  blocked.entered.wait();
  ASSERT_TRUE(runtime.enter_foreground());
  ASSERT_TRUE(runtime.leave_foreground());
  blocked.release.open();
  EXPECT_TRUE(eventually([&] { return branch_.resident().size() == kPages; }))
      << branch_.resident().size() << " of " << kPages << " pieces installed";
  // No worker may reach the blocked key's hook once `blocked` is gone.
  EXPECT_TRUE(runtime.close());
}

// The abandoned fetch outlives the waves that follow the foreground phase (a limit of 3 leaves a
// second background slot for them): once everything else is installed the last wave finds nothing
// to take, the only piece left being still in flight. The abandoned fetch's result is discarded,
// so its end must start the wave that fetches the piece again.
TEST_F(NativeRuntimeTest, AnAbandonedFetchThatOutlivesEveryLaterWaveIsFetchedAgain) {
  BlockedKey blocked;
  blocked.install(published_.scripted(), piece_key(0));
  NativePrefetchRuntime& runtime =
      start({.statement_policy = false, .limit = 3, .pending_pages = 8, .memory_pages = 8});
  ASSERT_TRUE(bind(runtime));
  blocked.entered.wait();
  ASSERT_TRUE(runtime.enter_foreground());
  ASSERT_TRUE(runtime.leave_foreground());
  // Every other piece is installed and the background rests with only the blocked read running.
  ASSERT_TRUE(eventually([&] {
    const PrefetchStatus status = runtime.status().value();
    return branch_.resident().size() == kPages - 1 && status.in_flight == 1 &&
           status.state == static_cast<std::uint8_t>(BackgroundState::Idle);
  })) << branch_.resident().size() << " of " << kPages - 1 << " pieces installed";
  EXPECT_FALSE(branch_.resident().contains(digest(0)));
  blocked.release.open();
  EXPECT_TRUE(eventually([&] { return branch_.resident().size() == kPages; }))
      << branch_.resident().size() << " of " << kPages << " pieces installed";
  installer_->drain();
  EXPECT_EQ(runtime.status().value().counters.background_failures, 0u);
  EXPECT_TRUE(runtime.close());
}

TEST_F(NativeRuntimeTest, AFailedInstallSubmissionFailsTheBackgroundButNotTheRuntime) {
  installer_->refuse_next(
      QuillmereRuntimeError(ErrorKind::StorageUnavailable, "local owner is closed"));
  NativePrefetchRuntime& runtime =
      start({.statement_policy = false, .limit = 2, .pending_pages = 4, .memory_pages = 4});
  ASSERT_TRUE(bind(runtime));
  ASSERT_TRUE(eventually([&] {
    return runtime.status().value().state == static_cast<std::uint8_t>(BackgroundState::Failed);
  }));
  const PrefetchStatus status = runtime.status().value();
  EXPECT_EQ(status.counters.background_failures, 1u);
  EXPECT_EQ(status.counters.background_installs_submitted, 0u);
  EXPECT_EQ(status.counters.ready_discarded, 4u);
  EXPECT_TRUE(runtime.demand(9, digest(9), reader_).has_value());
  EXPECT_TRUE(branch_.resident().empty());
}

// A demand whose result comes back after a terminal failure sent it home would never be taken.
TEST_F(NativeRuntimeTest, ADemandedResultIsHeldOnlyWhileNoTerminalFailureIsKept) {
  auto pinned = reader_.pin_revision_read(published_.revision());
  ASSERT_TRUE(pinned.has_value());
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    auto coordinator = PrefetchCoordinator::create(
        testing::prefetch_options({.statement_policy = false, .background_policy = false}));
    ASSERT_TRUE(coordinator.has_value());
    ASSERT_TRUE(coordinator->bind_generation(*pinned, {}, 1u << 30));
    auto step = coordinator->demand(3, digest(3));
    ASSERT_TRUE(step.has_value());
    PrefetchTransfers transfers = std::get<DemandStep::Waiting>(step->value).transfers;
    ASSERT_EQ(transfers.size(), 1u);

    auto shared = std::make_shared<NativePrefetchShared>(std::move(*coordinator));
    if (terminal) {
      shared->record_terminal(QuillmereRuntimeError(ErrorKind::InternalFailure, "gone"));
    }
    auto pool = pool_without_installer(shared);
    ASSERT_TRUE(pool->submit(std::move(transfers), 1));
    ASSERT_TRUE(
        eventually([&] { return (*shared->lock())->coordinator.scheduler().in_flight() == 0; }));
    EXPECT_EQ((*shared->lock())->demand_results.size(), terminal ? 0u : 1u);
    EXPECT_TRUE(pool->shutdown());
  }
}

// A worker that ends by an exception (here a bucket adapter that throws) leaves a terminal
// failure, so that the demand it was fetching for learns of it.
TEST_F(NativeRuntimeTest, AWorkerEndedByAnExceptionFailsTheWaitingDemand) {
  NativePrefetchRuntime& runtime =
      start({.statement_policy = false, .background_policy = false, .limit = 1});
  ASSERT_TRUE(bind(runtime));
  published_.scripted().on_key(Op::Get, piece_key(5).text(), ScriptedBucketStorage::Before{[] {
                                 throw std::runtime_error("bucket adapter threw");
                               }});
  const std::string panicked = "InternalFailure: native prefetch worker panicked";
  EXPECT_EQ(outcome(runtime.demand(5, digest(5), reader_)), panicked);
  EXPECT_EQ(outcome(runtime.enter_foreground()), panicked);
  EXPECT_EQ(outcome(runtime.close()),
            "InternalFailure: native prefetch worker panicked during shutdown");
}

// ---- Shutdown ---------------------------------------------------------------------------------

TEST_F(NativeRuntimeTest, APoisonedLockStillLetsCloseJoinEveryWorker) {
  RecordingStarter recorder;
  NativePrefetchRuntime& runtime = start({.limit = 3}, recorder.starter());
  ASSERT_TRUE(bind(runtime));
  const std::vector<int> threads = recorder.thread_ids(3);
  runtime.poison_coordination_lock_for_testing();
  EXPECT_EQ(outcome(runtime.close()),
            "InternalFailure: native prefetch coordination lock is poisoned");
  for (int tid : threads) EXPECT_FALSE(testing::thread_still_listed(tid)) << tid;
  EXPECT_EQ(outcome(runtime.status()),
            "InternalFailure: native prefetch coordination lock is poisoned");
}

TEST_F(NativeRuntimeTest, ADemandFailsWhenItsWorkerEndsOnThePoisonedLock) {
  NativePrefetchRuntime& runtime =
      start({.statement_policy = false, .background_policy = false, .limit = 1});
  ASSERT_TRUE(bind(runtime));
  BlockedKey blocked;
  blocked.install(published_.scripted(), piece_key(2));
  auto waiting =
      std::async(std::launch::async, [&] { return runtime.demand(2, digest(2), reader_); });
  blocked.entered.wait();
  ASSERT_TRUE(eventually([&] { return runtime.waiting_demands().value_or(0) == 1; }));
  runtime.poison_coordination_lock_for_testing();
  blocked.release.open();
  EXPECT_EQ(outcome(waiting.get()),
            "InternalFailure: native prefetch coordination lock is poisoned");
  EXPECT_FALSE(runtime.close().has_value());
}

// Thousands of transfers queued behind a slow bucket: once shutdown begins the workers fetch
// nothing more than what is already running.
TEST_F(NativeRuntimeTest, ShutdownDropsQueuedTransfersUnfetched) {
  for (std::uint64_t index = 0; index < kPages; ++index) {
    published_.scripted().on_key(Op::Get, piece_key(index).text(),
                                 ScriptedBucketStorage::Delay{std::chrono::milliseconds(5)});
  }
  auto coordinator = PrefetchCoordinator::create(testing::prefetch_options({}));
  ASSERT_TRUE(coordinator.has_value());
  auto shared = std::make_shared<NativePrefetchShared>(std::move(*coordinator));
  constexpr std::uint64_t kWorkers = 2;
  auto pool = pool_without_installer(shared);
  auto pinned = reader_.pin_revision_read(published_.revision());
  ASSERT_TRUE(pinned.has_value());
  PrefetchTransfers transfers;
  for (std::uint64_t n = 0; n < 3000; ++n) {
    const std::uint64_t index = n % kPages;
    transfers.push_back(PreparedPrefetchTransfer{
        .read = pinned->prepare_piece_read(index, digest(index)).value(),
        .transfer = ScheduledTransfer{.piece = {published_.revision(), index, digest(index)},
                                      .token = n,
                                      .origin = 0,
                                      .fetch_class = FetchPriority::Background}});
  }
  ASSERT_TRUE(pool->submit(std::move(transfers), kWorkers));
  ASSERT_TRUE(eventually([&] { return piece_reads() >= 4; }));

  const std::uint64_t before = piece_reads();
  ASSERT_TRUE(pool->shutdown());
  EXPECT_LE(piece_reads(), before + kWorkers);
  EXPECT_LT(piece_reads(), 100u);
  EXPECT_EQ(pool->worker_count(), kWorkers);
}

// Every idle worker waits on the channel itself: transfers submitted together, or while other
// workers are still fetching, are all in flight at once, each piece fetched once. A worker that
// kept the receiving end, or any pool lock, while it waited or fetched would leave the others
// short of the gets counted here, and the test to its time limit.
TEST_F(NativeRuntimeTest, TransfersSubmittedTogetherAreFetchedByAsManyWorkersAtOnce) {
  constexpr std::uint64_t kWorkers = 6;
  std::mutex entered_mutex;
  std::uint64_t entered = 0;
  testing::Gate release;
  for (std::uint64_t index = 0; index < kPages; ++index) {
    published_.scripted().on_key(Op::Get, piece_key(index).text(),
                                 ScriptedBucketStorage::Before{[&] {
                                   {
                                     std::lock_guard lock(entered_mutex);
                                     ++entered;
                                   }
                                   release.wait();
                                 }});
  }
  const auto in_flight = [&] {
    std::lock_guard lock(entered_mutex);
    return entered;
  };
  auto coordinator = PrefetchCoordinator::create(testing::prefetch_options({}));
  ASSERT_TRUE(coordinator.has_value());
  auto shared = std::make_shared<NativePrefetchShared>(std::move(*coordinator));
  auto pool = pool_without_installer(shared);
  // Workers blocked on the gate would keep the pool's shutdown from returning.
  struct OpenOnExit {
    testing::Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{release};
  auto pinned = reader_.pin_revision_read(published_.revision());
  ASSERT_TRUE(pinned.has_value());
  const auto transfers_for = [&](std::uint64_t first, std::uint64_t count) {
    PrefetchTransfers transfers;
    for (std::uint64_t index = first; index < first + count; ++index) {
      transfers.push_back(PreparedPrefetchTransfer{
          .read = pinned->prepare_piece_read(index, digest(index)).value(),
          .transfer = ScheduledTransfer{.piece = {published_.revision(), index, digest(index)},
                                        .token = index,
                                        .origin = 0,
                                        .fetch_class = FetchPriority::Background}});
    }
    return transfers;
  };

  // One fetch that blocks, then a burst for the other workers while it still runs.
  ASSERT_TRUE(pool->submit(transfers_for(0, 1), kWorkers));
  ASSERT_TRUE(eventually([&] { return in_flight() == 1; }));
  ASSERT_TRUE(pool->submit(transfers_for(1, kWorkers - 1), kWorkers));
  ASSERT_TRUE(eventually([&] { return in_flight() == kWorkers; }));
  EXPECT_EQ(pool->worker_count(), kWorkers);

  release.open();
  ASSERT_TRUE(pool->shutdown());
  EXPECT_EQ(piece_reads(), kWorkers);
}

}  // namespace
}  // namespace quillmere::prefetch_native_test
