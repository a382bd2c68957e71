// Publishers and collectors race on one directory bucket in threads of one process, each through
// an exchange of its own: one collector collects again and again, and one publisher's exchange
// runs its own retention maintenance between publications. Every retained revision must stay
// whole, and every revision reported published must be in the head's chain or below the floor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "collection_fixtures.hpp"
#include "exchange_context.hpp"
#include "retention.hpp"

namespace quillmere {
namespace {

using testing::outcome;

constexpr int kPublishers = 3;
constexpr int kPublicationsEach = 3;

struct Findings {
  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }
  void published(const testing::ChainPublisher::Published& publication) {
    std::lock_guard lock(mutex);
    revisions.emplace(publication.revision, publication.base);
  }

  std::mutex mutex;
  std::vector<std::string> faults;
  std::map<Digest, std::optional<Digest>> revisions;
};

TEST(CollectionRace, PublishersAndCollectorsKeepEveryRetainedRevisionWhole) {
  testing::TempDirectory root;
  const auto bucket_root = root.path() / "bucket";
  Findings findings;
  std::atomic<int> publishing{kPublishers};
  std::atomic<int> collections{0};

  std::vector<std::thread> threads;
  for (int number = 0; number < kPublishers; ++number) {
    threads.emplace_back([&, number] {
      std::unique_ptr<RetentionPolicy> retention;
      if (number == 0) {
        retention = std::make_unique<BoundedRetentionPolicy>(
            BoundedRetentionPolicy::create(2, 3).value());
      }
      testing::ChainPublisher publisher(testing::open_bucket(bucket_root),
                                        "racer-" + std::to_string(number), std::move(retention));
      // Lost races cost time, not correctness; only a publisher stuck for a minute is a fault.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      for (int done = 0; done < kPublicationsEach;) {
        if (std::chrono::steady_clock::now() > deadline) {
          findings.fault("publisher made no progress");
          break;
        }
        auto step = publisher.step();
        if (!step) {
          findings.fault("publisher: " + step.error().debug_string());
          break;
        }
        if (*step) {
          findings.published(**step);
          ++done;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      --publishing;
    });
  }
  threads.emplace_back([&] {
    auto exchange = ExchangeContext::with_platform_transfers(testing::open_bucket(bucket_root),
                                                             nullptr, 2, 2);
    if (!exchange) return findings.fault("collector: " + exchange.error().debug_string());
    while (publishing > 0) {
      auto report = exchange->collect(2, false);
      if (!report) return findings.fault("collector: " + report.error().debug_string());
      if (!report->deferred) ++collections;
      // Publishers find the head open between collections.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(findings.faults.empty()) << findings.faults.front();
  EXPECT_EQ(findings.revisions.size(), static_cast<std::size_t>(kPublishers * kPublicationsEach));
  EXPECT_GT(collections, 0);
  auto bucket = testing::open_bucket(bucket_root);
  const auto head = wire_records::decode_head(bucket->head_get().value()).value();
  EXPECT_EQ(head.state, HeadState::Open);
  testing::expect_published_kept_or_retired(testing::expect_retained_complete(bucket),
                                            findings.revisions);
}

}  // namespace
}  // namespace quillmere
