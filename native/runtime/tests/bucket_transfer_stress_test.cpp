// One directory bucket shared by many threads at once: writers putting shared and own objects and
// incrementing a counter in the head cell by compare-and-swap, batch readers and read services
// reading objects on their worker threads, and a lister. Afterwards every increment is in the
// head exactly once and every object holds the bytes derived from its key.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bucket_fixtures.hpp"
#include "downloads.hpp"
#include "transfer.hpp"

namespace quillmere::bucket_transfer_stress_test {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::key;
using testing::TempDirectory;

// The expected totals at the end of the test are computed from these constants, so they may be
// changed without touching the checks, except that kPreloaded must stay at least 8 for the keys
// that read_batches repeats.
constexpr int kWriters = 4;
constexpr int kPutsPerWriter = 48;
constexpr int kPreloaded = 32;
constexpr int kReaderRounds = 24;

// The content depends on the key alone, so a reader can check an object without knowing which
// writer put it, and writers racing on one shared key put equal bytes.
Bytes derived(const std::string& key_text) { return bytes("bytes of " + key_text); }

// Failures seen on worker threads, reported on the test's thread.
class Failures {
 public:
  void add(std::string failure) {
    std::lock_guard guard(mutex_);
    failures_.push_back(std::move(failure));
  }
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> all() {
    std::lock_guard guard(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

// Holds only a reference: the bucket must outlive the adapter.
class BucketAdapter final : public ImmutableReadAdapter {
 public:
  explicit BucketAdapter(BucketStorage& bucket) : bucket_(bucket) {}
  Result<Bytes> get(std::string_view text) override { return bucket_.get(key(text)); }

 private:
  BucketStorage& bucket_;
};

void write(FilesystemBucketStorage& bucket, int writer, Failures& failures) {
  for (int i = 0; i < kPutsPerWriter; ++i) {
    // Every writer puts the shared keys with the same bytes, and keys of its own.
    const std::string shared = "shared/" + std::to_string(i);
    const std::string own = "own/" + std::to_string(writer) + "/" + std::to_string(i);
    for (const std::string& text : {shared, own}) {
      if (auto put = bucket.put(key(text), derived(text)); !put) {
        failures.add(text + ": " + put.error().message());
      }
    }
    // Only even rounds increment the head: i = 0, 2, ..., 46 gives 24 increments per writer.
    if (i % 2 != 0) continue;
    // Each turn reads the head afresh, because a swap that lost to another writer leaves a stale
    // value: adding one to it again would lose that writer's increment. Only a successful swap or
    // an error ends the loop.
    for (;;) {
      auto head = bucket.head_get();
      // With no head to read, counting starts at 0 and the swap below expects an empty cell.
      const int value = head ? std::stoi(testing::text(*head)) : 0;
      const Bytes next = bytes(std::to_string(value + 1));
      auto swapped = head ? bucket.head_swap(std::span<const std::uint8_t>(*head), next)
                          : bucket.head_swap(std::nullopt, next);
      // Two outcomes are kept apart: an error is recorded and gives up this increment, while a
      // false value inside a good result means that the swap lost and is tried again.
      if (!swapped) {
        failures.add("swap: " + swapped.error().message());
        break;
      }
      if (*swapped) break;
    }
  }
}

std::vector<std::string> preloaded_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kPreloaded; ++i) keys.push_back("pre/" + std::to_string(i));
  return keys;
}

void read_batches(FilesystemBucketStorage& bucket, Failures& failures) {
  BucketAdapter adapter(bucket);
  // Every preloaded key, the first eight of them twice.
  std::vector<std::string> keys = preloaded_keys();
  // Copied out first, since inserting a vector's own range into itself is undefined behaviour.
  const std::vector<std::string> repeated(keys.begin(), keys.begin() + 8);
  keys.insert(keys.end(), repeated.begin(), repeated.end());
  for (int round = 0; round < kReaderRounds; ++round) {
    auto read = execute_native_read_batch(adapter, PreparedReadBatch::create(keys), 4);
    if (!read) {
      failures.add("batch read failed");
      continue;
    }
    // Values are matched to keys by position, so a key asked for twice must have its bytes in both
    // places.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (read->values[i] != derived(keys[i])) failures.add("batch read wrong bytes: " + keys[i]);
    }
  }
}

void read_services(FilesystemBucketStorage& bucket, Failures& failures) {
  std::vector<BucketKey> keys;
  for (const std::string& text : preloaded_keys()) keys.push_back(key(text));
  PlatformImmutableReadServiceRunner runner(4);
  auto ran = runner.run(bucket, keys.size(), [&](ImmutableReadService& service) -> Status {
    for (int round = 0; round < kReaderRounds; ++round) {
      auto read = service.read(keys);
      // A read error ends the remaining rounds, while wrong bytes are recorded and reading goes
      // on.
      if (!read) return fail(std::move(read).error());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if ((*read)[i] != derived(keys[i].text())) {
          failures.add("service read wrong bytes: " + keys[i].text());
        }
      }
    }
    return {};
  });
  if (!ran) failures.add("service: " + ran.error().message());
}

void look_around(FilesystemBucketStorage& bucket, Failures& failures) {
  for (int round = 0; round < kReaderRounds; ++round) {
    auto listed = bucket.list(BucketPrefix::parse("shared/").value());
    if (!listed) {
      failures.add("list: " + listed.error().message());
      continue;
    }
    // How many keys are listed is not checked, as the writers are still adding them; but a key
    // that is listed must already be readable with its whole content.
    for (const BucketKey& listed_key : *listed) {
      auto bytes = bucket.get(listed_key);
      if (!bytes || *bytes != derived(listed_key.text())) {
        failures.add("listed object unreadable: " + listed_key.text());
      }
    }
    (void)bucket.counters();
  }
}

TEST(BucketTransferStressTest, ManyThreadsReadAndWriteOneBucketAtOnce) {
  TempDirectory directory;
  auto bucket = testing::open_bucket(directory.path() / "bucket");
  // Stored before any thread starts, because the readers expect every one of these keys from their
  // first round.
  for (const std::string& text : preloaded_keys()) {
    ASSERT_TRUE(bucket->put(key(text), derived(text)));
  }

  Failures failures;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    // The writer number is captured by value because the loop changes it while threads run; the
    // rest outlives the threads, which are joined below.
    threads.emplace_back([&, writer] { write(*bucket, writer, failures); });
  }
  threads.emplace_back([&] { read_batches(*bucket, failures); });
  threads.emplace_back([&] { read_batches(*bucket, failures); });
  threads.emplace_back([&] { read_services(*bucket, failures); });
  threads.emplace_back([&] { read_services(*bucket, failures); });
  threads.emplace_back([&] { look_around(*bucket, failures); });
  // The exact totals below hold only once every writer has finished.
  for (std::thread& thread : threads) thread.join();

  // Comparing with an empty list makes a failing test print the recorded messages.
  EXPECT_EQ(failures.all(), std::vector<std::string>{});
  // Rounding up counts the even rounds for an odd number of puts too; here 4 * (49 / 2) = 96.
  EXPECT_EQ(testing::text(bucket->head_get().value()),
            std::to_string(kWriters * ((kPutsPerWriter + 1) / 2)));
  auto all = bucket->list(BucketPrefix::parse("").value());
  ASSERT_TRUE(all);
  // Shared keys count once however many writers put them: 32 + 48 * (4 + 1) = 272.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kPreloaded + kPutsPerWriter * (kWriters + 1)));
  for (const BucketKey& stored : *all) {
    EXPECT_EQ(bucket->get(stored).value(), derived(stored.text()));
  }
  const auto counters = bucket->counters().values;
  // Every put counts, repeated ones included: 32 + 2 * 4 * 48 = 416.
  EXPECT_EQ(counters[FilesystemBucketStorage::kObjectWrites],
            static_cast<std::uint64_t>(kPreloaded + 2 * kWriters * kPutsPerWriter));
  // Of the four puts of each shared key one stores it and three find the same bytes: 3 * 48 = 144.
  EXPECT_EQ(counters[FilesystemBucketStorage::kIdenticalWrites],
            static_cast<std::uint64_t>((kWriters - 1) * kPutsPerWriter));
  // Equals the number of increments, 96, so lost swaps must not be counted, while the first swap
  // into the empty cell is.
  EXPECT_EQ(counters[FilesystemBucketStorage::kCellsReplaced],
            static_cast<std::uint64_t>(kWriters * ((kPutsPerWriter + 1) / 2)));
}

}  // namespace
}  // namespace quillmere::bucket_transfer_stress_test
