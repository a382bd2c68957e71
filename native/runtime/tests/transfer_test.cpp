/*
 * Checks batched reads of immutable objects through an adapter that records what it is asked. A
 * request is first folded to its distinct keys, then worker threads read those keys, and the
 * answers are laid out again in request order. The tests pin the concurrency bounds, the number of
 * workers, which answers are copies, which failure is reported and that workers are joined before
 * an exception leaves. Hooks in the adapter hold or fail chosen reads, so the order of events is
 * forced rather than hoped for.
 */
#include "transfer.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"

namespace quillmere::transfer_test {
namespace {

using testing::Bytes;
using testing::bytes;
using testing::outcome;

// Linux keeps at most 15 characters of a thread name plus the closing zero, hence 16 bytes. The
// zeroed buffer gives an empty string should the call fail.
std::string current_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Answers every key with its own text, through a hook that may fail, wait or throw; records
// which keys were read, how often, and on which threads.
class RecordingAdapter final : public ImmutableReadAdapter {
 public:
  using Hook = std::function<std::optional<QuillmereRuntimeError>(std::string_view key)>;
  explicit RecordingAdapter(Hook hook = {}) : hook_(std::move(hook)) {}

  // Called by several workers at once, so all records are kept under the mutex. The read is
  // counted before the hook runs, which is why failed reads show up in `reads()` too.
  Result<Bytes> get(std::string_view key) override {
    {
      std::lock_guard guard(mutex_);
      ++reads_[std::string(key)];
      threads_.insert(std::this_thread::get_id());
      names_.insert(current_thread_name());
    }
    // The hook runs with the mutex released. Hooks wait for one another in these tests, and
    // holding the lock here would keep the other reads from ever arriving.
    if (hook_) {
      if (auto failure = hook_(key)) return std::unexpected(*failure);
    }
    Bytes answer = bytes(std::string("bytes of ") + std::string(key));
    std::lock_guard guard(mutex_);
    // Notes the address before the return moves the answer out. Moving keeps the buffer where it
    // is, so a caller seeing this address holds the very bytes that were read.
    buffers_[std::string(key)] = answer.data();
    return answer;
  }

  // Returns a copy made under the lock, as do the other two snapshots, so the caller can go
  // through it without holding anything.
  std::map<std::string, int> reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard guard(mutex_);
    return threads_;
  }
  std::set<std::string> names() const {
    std::lock_guard guard(mutex_);
    return names_;
  }
  // Where the bytes last answered for `key` live, to tell a handed-over answer from a copy.
  const std::uint8_t* buffer(const std::string& key) const {
    // `at` throws for a key that was not answered, including one whose hook failed. The pointer
    // serves for comparison; nothing here reads through it.
    std::lock_guard guard(mutex_);
    return buffers_.at(key);
  }

 private:
  Hook hook_;
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_;
  std::set<std::thread::id> threads_;
  std::set<std::string> names_;
  std::map<std::string, const std::uint8_t*> buffers_;
};

// Turns either side of a batch result into one line, so that values, worker count and failure are
// compared together, for example "workers 2: [bytes of a] [bytes of b]".
std::string describe(const std::expected<ReadBatchValues, TransferBatchError>& result) {
  if (result) {
    std::string out = "workers " + std::to_string(result->workers) + ":";
    for (const Bytes& value : result->values) out += " [" + testing::text(value) + "]";
    return out;
  }
  // The failure kinds have different fields, so `if constexpr` compiles just the matching branch
  // for each. The last branch takes what remains: a failed read with its key, index, worker count
  // and error.
  return std::visit(
      [](const auto& failure) -> std::string {
        using T = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<T, TransferBatchError::InvalidConcurrency>) {
          return "invalid concurrency " + std::to_string(failure.limit);
        } else if constexpr (std::is_same_v<T, TransferBatchError::WorkerStart>) {
          return "worker start: " + failure.text;
        } else {
          return "key " + failure.key + " at " + std::to_string(failure.index) + " of " +
                 std::to_string(failure.workers) + " workers: " + outcome(failure.error);
        }
      },
      result.error().failure);
}

std::expected<ReadBatchValues, TransferBatchError> read(ImmutableReadAdapter& adapter,
                                                        std::vector<std::string> keys,
                                                        std::size_t concurrency) {
  return execute_native_read_batch(adapter, PreparedReadBatch::create(keys), concurrency);
}

// Answer i is found at `keys[positions[i]]`. Here "b" gets slot 0, "a" slot 1 and "B" slot 2,
// because case matters; the fifth key, "a", therefore has position 1.
TEST(PreparedReadBatchTest, FoldsRepeatedKeysInOrderOfFirstAppearance) {
  const PreparedReadBatch batch = PreparedReadBatch::create(
      std::vector<std::string>{"b", "a", "b", "B", "a", "b"});
  EXPECT_EQ(batch.keys, (std::vector<std::string>{"b", "a", "B"}));
  EXPECT_EQ(batch.positions, (std::vector<std::size_t>{0, 1, 0, 2, 1, 0}));
  EXPECT_TRUE(PreparedReadBatch::create({}).keys.empty());
}

// The bounds are checked even when there is nothing to read. Within them, the worker count is the
// smaller of the limit and the number of distinct keys: one key at 256 gives 1 worker, three keys
// at 2 give 2, none gives 0.
TEST(NativeReadBatchTest, ConcurrencyMustBeBetweenOneAnd256WhetherOrNotThereAreKeys) {
  RecordingAdapter adapter;
  const struct {
    std::vector<std::string> keys;
    std::size_t concurrency;
    std::string result;
  } cases[] = {
      {{}, 0, "invalid concurrency 0"},
      {{"a"}, 0, "invalid concurrency 0"},
      {{}, 257, "invalid concurrency 257"},
      {{"a"}, 257, "invalid concurrency 257"},
      {{}, 1, "workers 0:"},
      {{}, 256, "workers 0:"},
      {{"a"}, 256, "workers 1: [bytes of a]"},
      {{"a", "b", "c"}, 2, "workers 2: [bytes of a] [bytes of b] [bytes of c]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency);
    EXPECT_EQ(describe(read(adapter, c.keys, c.concurrency)), c.result);
  }
}

TEST(NativeReadBatchTest, ARepeatedKeyIsReadOnceAndAnsweredWithSeparateCopies) {
  RecordingAdapter adapter;
  // Three requested keys are two distinct ones, so even a limit of 8 starts just two workers.
  auto result = read(adapter, {"a", "b", "a"}, 8);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(describe(result), "workers 2: [bytes of a] [bytes of b] [bytes of a]");
  EXPECT_EQ(adapter.reads(), (std::map<std::string, int>{{"a", 1}, {"b", 1}}));
  EXPECT_NE(result->values[0].data(), result->values[2].data());
  // Only the extra answers are copies: the read bytes themselves are handed over once, so a large
  // object is never held twice.
  EXPECT_NE(result->values[0].data(), adapter.buffer("a"));
  EXPECT_EQ(result->values[1].data(), adapter.buffer("b"));
  // The read buffer goes to the last position that asked for the key, index 2, and the earlier
  // position 0 gets the copy. "b" was asked for once, so it is not copied.
  EXPECT_EQ(result->values[2].data(), adapter.buffer("a"));
}

TEST(NativeReadBatchTest, WorkersRunAtOnceOnNamedThreadsOtherThanTheCaller) {
  // Each read waits until all three are in flight: only three concurrent workers get through.
  std::mutex mutex;
  std::condition_variable arrived;
  int waiting = 0;
  RecordingAdapter adapter([&](std::string_view) -> std::optional<QuillmereRuntimeError> {
    std::unique_lock guard(mutex);
    ++waiting;
    arrived.notify_all();
    // The predicate covers spurious wake-ups and reads that arrive after the notification.
    // `waiting` only grows, so once it reaches 3 every waiting read gets through.
    arrived.wait(guard, [&] { return waiting >= 3; });
    return std::nullopt;
  });
  auto result = read(adapter, {"a", "b", "c"}, 3);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->workers, 3u);
  // Three different thread identifiers mean that no worker took two keys, as each was held until
  // the others had arrived.
  EXPECT_EQ(adapter.threads().size(), 3u);
  EXPECT_FALSE(adapter.threads().contains(std::this_thread::get_id()));
  // "quillmere_runtime-transfer-{n}" as far as the system keeps it.
  EXPECT_EQ(adapter.names(), std::set<std::string>{"quillmere_runti"});
}

TEST(NativeReadBatchTest, TheFirstFailingKeyInRequestOrderWinsEvenWhenALaterOneFailedFirst) {
  std::mutex mutex;
  std::condition_variable changed;
  bool later_failed = false;
  RecordingAdapter adapter([&](std::string_view key) -> std::optional<QuillmereRuntimeError> {
    if (key == "k2") {
      std::unique_lock guard(mutex);
      // Holds k2 until k5 has failed, so the later key is certain to fail first in time. The three
      // other workers stay free to reach k5.
      changed.wait(guard, [&] { return later_failed; });
      return QuillmereRuntimeError(ErrorKind::Unavailable, "k2 unreachable");
    }
    if (key == "k5") {
      std::lock_guard guard(mutex);
      later_failed = true;
      changed.notify_all();
      return QuillmereRuntimeError(ErrorKind::Missing, "k5");
    }
    return std::nullopt;
  });
  // k2 is asked for at index 2 and again at 4, k5 at index 6. The report names k2 at 2, its first
  // appearance, although k5's failure came earlier.
  auto result = read(adapter, {"k0", "k1", "k2", "k3", "k2", "k4", "k5"}, 4);
  EXPECT_EQ(describe(result), "key k2 at 2 of 4 workers: Unavailable: k2 unreachable");
  // A failed read stops no worker: every distinct key was read exactly once.
  const std::map<std::string, int> once = {{"k0", 1}, {"k1", 1}, {"k2", 1},
                                           {"k3", 1}, {"k4", 1}, {"k5", 1}};
  EXPECT_EQ(adapter.reads(), once);

  // With one worker the order in time is the request order, and the answer is the same.
  RecordingAdapter serial([](std::string_view key) -> std::optional<QuillmereRuntimeError> {
    if (key == "k2" || key == "k5") {
      return QuillmereRuntimeError(ErrorKind::Missing, std::string(key));
    }
    return std::nullopt;
  });
  // Here k5 stands first in the request, so it wins at index 0 even though k2 fails as well.
  EXPECT_EQ(describe(read(serial, {"k5", "k2"}, 1)), "key k5 at 0 of 1 workers: Missing: k5");
}

TEST(NativeReadBatchTest, AnExceptionInAReadEndsTheCallOnceEveryWorkerIsJoined) {
  std::atomic<int> finished{0};
  RecordingAdapter adapter([&](std::string_view key) -> std::optional<QuillmereRuntimeError> {
    if (key == "boom") throw std::runtime_error("adapter exploded");
    // The delay makes it likely that other reads are still running when "boom" throws, so
    // returning too early would show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++finished;
    return std::nullopt;
  });
  EXPECT_THROW((void)read(adapter, {"a", "boom", "b", "c", "d"}, 3), std::runtime_error);
  // Joined before the exception reached us: nothing is still running.
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace quillmere::transfer_test
