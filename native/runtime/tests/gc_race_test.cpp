// Publishers and collectors race on one directory bucket in threads of one process, each through
// an exchange of its own: one collector collects again and again, and one publisher's exchange
// runs its own retention maintenance between publications. Every retained revision must stay
// whole, and every revision reported published must be in the head's chain or below the floor.
// The collector enters a tenure at most once per publication that lands, so the publishers make
// progress however slow the machine is.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "collection_fixtures.hpp"
#include "exchange_context.hpp"
#include "retention.hpp"

namespace quillmere::gc_race_test {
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
    {
      std::lock_guard lock(mutex);
      revisions.emplace(publication.revision, publication.base);
    }
    changed.notify_all();
  }
  void publisher_done() {
    {
      std::lock_guard lock(mutex);
      --publishing;
    }
    changed.notify_all();
  }
  bool publishers_left() {
    std::lock_guard lock(mutex);
    return publishing > 0;
  }
  std::size_t published_count() {
    std::lock_guard lock(mutex);
    return revisions.size();
  }
  // Waits until more than `seen` revisions were published; false once every publisher is done.
  bool await_publication_beyond(std::size_t seen) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return revisions.size() > seen || publishing == 0; });
    return publishing > 0;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int publishing = kPublishers;
  std::vector<std::string> faults;
  std::map<Digest, std::optional<Digest>> revisions;
};

TEST(CollectionRace, PublishersAndCollectorsKeepEveryRetainedRevisionWhole) {
  testing::TempDirectory root;
  const auto bucket_root = root.path() / "bucket";
  Findings findings;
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
      // Lost races and a head in a cleaning tenure cost attempts, not correctness.
      for (int done = 0; done < kPublicationsEach;) {
        auto step = publisher.step();
        if (!step) {
          findings.fault("publisher: " + step.error().debug_string());
          break;
        }
        if (*step) {
          findings.published(**step);
          ++done;
        } else {
          std::this_thread::yield();
        }
      }
      findings.publisher_done();
    });
  }
  threads.emplace_back([&] {
    auto exchange = ExchangeContext::with_platform_transfers(testing::open_bucket(bucket_root),
                                                             nullptr, 2, 2);
    if (!exchange) return findings.fault("collector: " + exchange.error().debug_string());
    // A deferred collection (cells moving, another tenure) is tried again at once; one that ran
    // waits for the next publication.
    for (bool publishers_left = true; publishers_left;) {
      const std::size_t published_before = findings.published_count();
      auto report = exchange->collect(2, false);
      if (!report) return findings.fault("collector: " + report.error().debug_string());
      if (report->deferred) {
        std::this_thread::yield();
        publishers_left = findings.publishers_left();
        continue;
      }
      ++collections;
      publishers_left = findings.await_publication_beyond(published_before);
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
}  // namespace quillmere::gc_race_test
