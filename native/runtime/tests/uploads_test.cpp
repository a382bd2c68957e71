// Parallel uploads: pacing by the policy, the worker count, the first failure in source order,
// the options' checks and their lock.
#include "uploads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "memory_bucket_storage.hpp"
#include "owner_fixtures.hpp"

namespace quillmere::uploads_test {
namespace {

using testing::Gate;
using testing::outcome;

// Built in one place so that hooks and assertions name exactly the keys the source produces.
std::string object_key(std::size_t i) { return "objects/" + std::to_string(i); }

// Objects "objects/0", "objects/1", ... in order; fails at `failing_at` when given, and counts
// every call.
class CountingSource final : public ImmutableObjectSource {
 public:
  // `failing_at` is an index counted from 0. Without it the source gives `count` objects and then
  // reports its end.
  explicit CountingSource(std::size_t count, std::optional<std::size_t> failing_at = std::nullopt)
      : count_(count), failing_at_(failing_at) {}

  Result<std::optional<ImmutableObject>> next_object() override {
    // Counted before anything is decided, so `calls()` includes the call that failed and the one
    // that found the end. The counter has no lock and relies on being used by one thread at a
    // time.
    const std::size_t i = calls_++;
    // Tested before the end, so a failing index at or past `count` still fails. An empty optional
    // equals no index.
    if (failing_at_ == i) return fail(ErrorKind::Integrity, "source failed at {}", i);
    // Success holding an empty optional marks the end; an error would mean that the source broke.
    if (i >= count_) return std::optional<ImmutableObject>();
    const std::string text = "bytes of " + std::to_string(i);
    return std::optional(ImmutableObject{testing::key(object_key(i)), testing::bytes(text)});
  }
  // Keeps what the uploader announces, so tests can check that it is the pending-object maximum
  // and not the concurrency.
  void expect_lookahead(std::uint32_t lookahead) override { lookahead_ = lookahead; }

  std::size_t calls() const { return calls_; }
  std::optional<std::uint32_t> lookahead() const { return lookahead_; }

 private:
  std::size_t count_;
  std::optional<std::size_t> failing_at_;
  std::size_t calls_ = 0;
  std::optional<std::uint32_t> lookahead_;
};

// A memory bucket that measures how many puts overlap, remembers which threads put, and lets a
// test hook each put by key (before it lands).
class ProbeBucket final : public testing::MemoryBucketStorage {
 public:
  using Hook = std::function<Status(const std::string& key)>;

  // Registers the put, waits briefly, runs the hook, stores the object and signs off. The count
  // covers the whole span, so overlapping calls are seen even when storing itself is quick.
  Status put(const BucketKey& key, std::span<const std::uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
      most_in_flight_ = std::max(most_in_flight_, in_flight_);
      threads_.insert(std::this_thread::get_id());
    }
    // Long enough for the puts the limit allows to meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Status result;
    // Called without the mutex, because hooks block until other puts arrive, and those need the
    // mutex to register.
    if (hook_) result = hook_(key.text());
    // A refused put stores nothing, so the number of stored objects tells which puts succeeded.
    if (result) result = MemoryBucketStorage::put(key, bytes);
    std::lock_guard lock(mutex_);
    --in_flight_;
    return result;
  }

  // Has to be set before the uploads start: `put` reads the hook without a lock.
  void hook(Hook hook) { hook_ = std::move(hook); }
  std::size_t most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }
  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  Hook hook_;
  mutable std::mutex mutex_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
  std::set<std::thread::id> threads_;
};

// Answers `start` and every `observe` from a script, remembers what it was shown, and can throw.
class ScriptedPolicy final : public ConcurrencyPolicy {
 public:
  // Answers 4 unless a test replaces it, and so does `on_observe`, which keeps the limit steady
  // through an attempt.
  std::function<Result<std::uint64_t>()> on_start = [] { return 4; };
  std::function<Result<std::uint64_t>(const TransferObservation&)> on_observe =
      [](const TransferObservation&) { return 4; };

  Result<std::uint64_t> start() override {
    // Counted before the script runs, so a start that throws is still recorded.
    ++starts;
    return on_start();
  }
  Result<std::uint64_t> observe(const TransferObservation& observation) override {
    // Stored before the script answers, for the same reason: an observation whose answer throws
    // still appears in the list. Neither the list nor the counters are locked.
    observations.push_back(observation);
    return on_observe(observation);
  }
  Result<std::uint64_t> reset() override {
    ++resets;
    return 1;
  }

  int starts = 0;
  int resets = 0;
  std::vector<TransferObservation> observations;
};

// A fixed reading that no real clock would be expected to give, which lets a test recognise that
// the options kept the clock they were handed.
struct FrozenClock final : MonotonicClock {
  std::uint64_t now_ns() const override { return 77; }
};

// One upload attempt with the real clock. The defaults of 128 are the largest values the options
// accept, so a test using them leaves the limit to the policy and the number of objects.
Status attempt(testing::MemoryBucketStorage& bucket, ImmutableObjectSource& source,
               ConcurrencyPolicy& policy, std::uint32_t concurrency = 128,
               std::uint32_t pending = 128) {
  const PlatformMonotonicClock clock;
  return execute_policy_attempt(bucket, source, policy, clock, concurrency, pending);
}

// The answer is raised to at least 1 and held under the smaller maximum. 500 with maximums 8 and
// 16 gives 8, in either order. A limit of 0 would let no upload start, so 0 and a failed answer
// both become 1.
TEST(SafePolicyLimit, FallsBackToOneAndStaysUnderBothMaximums) {
  struct Case {
    Result<std::uint64_t> answer;
    std::uint32_t concurrency, pending, limit;
  };
  const Case cases[] = {
      {0, 8, 8, 1},
      {std::unexpected(QuillmereRuntimeError(ErrorKind::Unavailable, "no answer")), 8, 8, 1},
      {3, 8, 8, 3},
      {500, 8, 16, 8},
      {500, 16, 8, 8},
      {UINT64_MAX, 128, 128, 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_policy_limit(c.answer, c.concurrency, c.pending), c.limit);
  }
}

// The policy is started and reset even when there is nothing to upload, so it sees a complete
// attempt. It gets no observation, because no put finished.
TEST(PolicyAttempt, AnEmptySourceStartsNoThreadAndStartsAndResetsThePolicyOnce) {
  ProbeBucket bucket;
  CountingSource source(0);
  ScriptedPolicy policy;
  EXPECT_EQ(outcome(attempt(bucket, source, policy)), "ok");
  EXPECT_EQ(policy.starts, 1);
  EXPECT_EQ(policy.resets, 1);
  EXPECT_TRUE(policy.observations.empty());
  // The bucket counts threads that put something, and here none did.
  EXPECT_EQ(bucket.threads(), 0u);
  EXPECT_EQ(source.lookahead(), 128u);
}

TEST(PolicyAttempt, TheLimitFollowsThePolicyWithinTheMaximums) {
  struct Case {
    const char* name;
    std::function<Result<std::uint64_t>()> start;
    std::uint32_t concurrency, pending;
    std::size_t most_in_flight, workers;
  };
  // Used for the start and for every observation, so this case runs the whole attempt on the
  // fallback limit of 1.
  const auto refused = [] {
    return Result<std::uint64_t>(
        std::unexpected(QuillmereRuntimeError(ErrorKind::Unavailable, "no limit")));
  };
  const Case cases[] = {
      {"start answers 0", [] { return 0; }, 128, 128, 1, 1},
      {"start fails", refused, 128, 128, 1, 1},
      {"limit 4 with 10 objects", [] { return 4; }, 128, 128, 4, 4},
      {"500 held to the concurrency maximum", [] { return 500; }, 3, 128, 3, 3},
      {"500 held to the pending-object maximum", [] { return 500; }, 128, 2, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBucket bucket;
    CountingSource source(10);
    ScriptedPolicy policy;
    policy.on_start = c.start;
    // Repeats the start's answer on every observation. Otherwise the default 4 would replace the
    // limit under test after the first put.
    policy.on_observe = [&](const TransferObservation&) { return c.start(); };
    EXPECT_EQ(outcome(attempt(bucket, source, policy, c.concurrency, c.pending)), "ok");
    EXPECT_EQ(bucket.objects().size(), 10u);
    // Upper bounds only, because the scheduler decides how many puts really meet. The next test
    // forces them to meet and checks the exact number.
    EXPECT_LE(bucket.most_in_flight(), c.most_in_flight);
    EXPECT_LE(bucket.threads(), c.workers);
    // One observation for each of the ten puts, whatever the limit was.
    EXPECT_EQ(policy.observations.size(), 10u);
    EXPECT_EQ(policy.resets, 1);
  }
}

TEST(PolicyAttempt, FourInFlightOnFourWorkersWhenTheLimitIsFour) {
  // The puts meet: each waits until three others are under way, so a limit of 4 must let four
  // overlap, on four workers.
  ProbeBucket bucket;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bucket.hook([&](const std::string& key) -> Status {
    // Only the first four objects wait. With a limit below 4 they could not all be under way, and
    // the wait would not end.
    if (key == object_key(0) || key == object_key(1) || key == object_key(2) ||
        key == object_key(3)) {
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return waiting >= 4; });
    }
    return {};
  });
  CountingSource source(10);
  ScriptedPolicy policy;
  EXPECT_EQ(outcome(attempt(bucket, source, policy)), "ok");
  // At least four is forced by the hook and at most four by the limit, so both numbers are exact
  // here, unlike in the table above.
  EXPECT_EQ(bucket.most_in_flight(), 4u);
  EXPECT_EQ(bucket.threads(), 4u);
  EXPECT_EQ(bucket.objects().size(), 10u);
}

TEST(PolicyAttempt, TheFirstFailureInSourceOrderWinsAndNothingIsSentAfterTheFirstRecorded) {
  // Objects 0 to 7 are in flight together; 7 fails at once, and the others are held until the
  // policy has seen that failure, so object 3's failure arrives second.
  ProbeBucket bucket;
  Gate released;
  // Object 7 answers before the gate and the other seven stop at it. Once it opens, object 3 fails
  // while 0, 1, 2, 4, 5 and 6 are stored.
  bucket.hook([&](const std::string& key) -> Status {
    if (key == object_key(7)) return fail(ErrorKind::Conflict, "object 7 refused");
    released.wait();
    if (key == object_key(3)) return fail(ErrorKind::Unavailable, "object 3 refused");
    return {};
  });
  CountingSource source(10);
  ScriptedPolicy policy;
  policy.on_start = [] { return 8; };
  policy.on_observe = [&](const TransferObservation&) {
    // Opening the gate from the observation, not from the hook, makes certain that object 7's
    // failure was recorded before any other put could finish.
    released.open();
    return 8;
  };
  // Object 3 is reported although object 7 failed first: the attempt waits for the uploads in
  // flight and then picks the failure earliest in source order.
  EXPECT_EQ(outcome(attempt(bucket, source, policy, 8, 8)), "Unavailable: object 3 refused");
  // Seven more puts finish after the first failure, but the policy is not asked about them, since
  // no new upload will need a limit.
  ASSERT_EQ(policy.observations.size(), 1u);
  EXPECT_EQ(policy.observations[0].outcome, TransferOutcome::Failed);
  EXPECT_EQ(policy.resets, 1);
  const auto stored = bucket.objects();
  EXPECT_FALSE(stored.contains(object_key(8)));
  EXPECT_FALSE(stored.contains(object_key(9)));
  // Eight were sent and two refused, which leaves six. The uploads already in flight are allowed
  // to land, not taken back.
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_EQ(source.calls(), 8u);  // never refilled after the failure
}

// Object 0 gets the outcome under test and the rest succeed. With one upload at a time the
// observations come in source order, so index 0 belongs to object 0.
TEST(PolicyAttempt, ThePolicySeesEachOutcomeAndWhetherWorkRemains) {
  struct Case {
    const char* name;
    Status put;
    TransferOutcome outcome;
  };
  const Case cases[] = {
      {"success", {}, TransferOutcome::Completed},
      {"unavailable", fail(ErrorKind::Unavailable, "busy"), TransferOutcome::Unavailable},
      {"other", fail(ErrorKind::Integrity, "bad"), TransferOutcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBucket bucket;
    bucket.hook([&](const std::string& key) -> Status {
      return key == object_key(0) ? c.put : Status{};
    });
    CountingSource source(3);
    ScriptedPolicy policy;
    policy.on_start = [] { return 1; };
    policy.on_observe = [](const TransferObservation&) { return 1; };
    // One in flight, two prepared: the source's end is found while object 1 is uploaded.
    EXPECT_EQ(outcome(attempt(bucket, source, policy, 1, 2)), outcome(c.put));
    ASSERT_FALSE(policy.observations.empty());
    EXPECT_EQ(policy.observations[0].outcome, c.outcome);
    // The put sleeps for two milliseconds under a real clock, so a measured time of zero would
    // mean that it was not taken around the put.
    EXPECT_GE(policy.observations[0].elapsed_ns, 1u);
    EXPECT_EQ(policy.observations[0].backlogged, 1);
    if (c.put) {
      ASSERT_EQ(policy.observations.size(), 3u);
      // After object 2 nothing is prepared and the source has ended, so no work remains. After
      // object 0, object 1 was still waiting.
      EXPECT_EQ(policy.observations[2].backlogged, 0);
    } else {
      // A failure ends the sending, so objects 1 and 2 bring no observations.
      EXPECT_EQ(policy.observations.size(), 1u);
    }
  }
}

// Shows where an error comes out and how much may have landed by then. Exceptions from the policy
// or the put become InternalFailure results instead of leaving the call.
TEST(PolicyAttempt, FailuresOfTheSourceThePolicyAndThePut) {
  struct Case {
    const char* name;
    std::optional<std::size_t> source_fails_at;
    bool start_throws = false;
    bool observe_throws = false;
    bool put_throws = false;
    const char* result;
    std::size_t stored;
  };
  // The last number is an upper bound. With four prepared, a source failing at 2 fails before
  // anything is sent, so 0. Failing at 5 happens on a refill, after objects 0 to 3 were prepared,
  // so up to 4 may be stored.
  const Case cases[] = {
      {"source fails in the first fill", 2, false, false, false,
       "Integrity: source failed at 2", 0},
      {"source fails on a refill", 5, false, false, false, "Integrity: source failed at 5", 4},
      {"start throws", std::nullopt, true, false, false,
       "InternalFailure: upload concurrency policy panicked", 0},
      {"observe throws", std::nullopt, false, true, false,
       "InternalFailure: upload concurrency policy panicked", 4},
      {"put throws", std::nullopt, false, false, true,
       "InternalFailure: bucket immutable put panicked", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeBucket bucket;
    bucket.hook([&](const std::string& key) -> Status {
      // Only object 0 throws, so the table's result must come from the very first upload.
      if (c.put_throws && key == object_key(0)) throw std::runtime_error("put exploded");
      return {};
    });
    CountingSource source(6, c.source_fails_at);
    ScriptedPolicy policy;
    policy.on_start = [&]() -> Result<std::uint64_t> {
      if (c.start_throws) throw std::runtime_error("start exploded");
      return 1;
    };
    policy.on_observe = [&](const TransferObservation&) -> Result<std::uint64_t> {
      if (c.observe_throws) throw std::runtime_error("observe exploded");
      return 1;
    };
    // One in flight, four prepared: object n is sent only after object n - 1 completed.
    EXPECT_EQ(outcome(attempt(bucket, source, policy, 1, 4)), c.result);
    EXPECT_LE(bucket.objects().size(), c.stored);
    // Holds in every row, even where `start` itself threw: the policy is reset once however the
    // attempt ends.
    EXPECT_EQ(policy.resets, 1);
    if (c.start_throws) {
      // The policy is started before the source is asked, so a failing start takes no object from
      // it.
      EXPECT_EQ(source.calls(), 0u);
    }
  }
}

// Both ends of the range are accepted. With 0 and 0 both caps are wrong and the concurrency
// message is returned, which fixes the order of the checks.
TEST(UploadOptions, BothCapsLieWithinOneToOneHundredTwentyEightConcurrencyFirst) {
  struct Case {
    std::uint32_t concurrency, pending;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 1, nullptr},
      {128, 128, nullptr},
      {0, 0, "upload concurrency maximum must be between 1 and 128"},
      {129, 1, "upload concurrency maximum must be between 1 and 128"},
      {1, 0, "upload pending-object maximum must be between 1 and 128"},
      {128, 129, "upload pending-object maximum must be between 1 and 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.concurrency << " / " << c.pending);
    bool released = false;
    // Its destructor reports through the pointer, which shows who owns the policy: accepted
    // options keep it alive, and a refused creation destroys it.
    struct TrackedPolicy final : ConcurrencyPolicy {
      explicit TrackedPolicy(bool* released) : released(released) {}
      ~TrackedPolicy() override { *released = true; }
      Result<std::uint64_t> start() override { return 5; }
      Result<std::uint64_t> observe(const TransferObservation&) override { return 5; }
      Result<std::uint64_t> reset() override { return 5; }
      bool* released;
    };
    // The policy is given away here in either case, so after a refusal the caller has no policy
    // left to reuse.
    auto options = UploadOptions::with_clock(std::make_unique<TrackedPolicy>(&released),
                                             c.concurrency, c.pending,
                                             std::make_shared<FrozenClock>());
    if (c.error == nullptr) {
      ASSERT_TRUE(options.has_value()) << options.error().debug_string();
      EXPECT_EQ(options->concurrency_maximum(), c.concurrency);
      EXPECT_EQ(options->pending_object_maximum(), c.pending);
      EXPECT_EQ(options->clock().now_ns(), 77u);
      EXPECT_FALSE(released);
    } else {
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(options.error().message(), c.error);
      EXPECT_TRUE(released);
    }
  }
}

TEST(UploadOptions, CreateUsesThePlatformClock) {
  auto options = UploadOptions::create(std::make_unique<ScriptedPolicy>(), 16, 16);
  ASSERT_TRUE(options.has_value());
  // The pointer form of the cast gives null for another type instead of throwing, so a different
  // clock fails the check.
  EXPECT_NE(dynamic_cast<const PlatformMonotonicClock*>(&options->clock()), nullptr);
}

// Flags an attempt that starts while another one through the same policy is still running.
class OverlapPolicy final : public ConcurrencyPolicy {
 public:
  Result<std::uint64_t> start() override {
    // `exchange` sets the flag and returns its old value in one step. An old value of true means
    // that another attempt has started and not yet been reset.
    if (active_.exchange(true)) overlapped_ = true;
    ++starts_;
    return 2;
  }
  Result<std::uint64_t> observe(const TransferObservation&) override { return 2; }
  Result<std::uint64_t> reset() override {
    // Ends the span that `start` opened. This works because an attempt resets the policy once, at
    // its end.
    active_ = false;
    return 2;
  }
  bool overlapped() const { return overlapped_; }
  int starts() const { return starts_; }

 private:
  // Atomic so that the detector itself stays correct if attempts do overlap, which is the case it
  // exists to notice.
  std::atomic<bool> active_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<int> starts_{0};
};

TEST(UploadOptions, WritesThroughOneOptionsValueAndItsCopiesNeverOverlap) {
  auto policy = std::make_unique<OverlapPolicy>();
  // Kept to read the counters later. The options own the policy from the next line on, and they
  // live until the end of the test, so the pointer stays valid.
  OverlapPolicy* seen = policy.get();
  auto options = UploadOptions::create(std::move(policy), 4, 4);
  ASSERT_TRUE(options.has_value());
  ProbeBucket bucket;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    // Each thread gets a copy of the options, made before the thread starts. The copies share one
    // policy, so the lock has to be shared between them as well.
    writers.emplace_back([&, copy = *options]() mutable {
      for (int round = 0; round < 3; ++round) {
        CountingSource source(5);
        if (!copy.write(bucket, source)) ++failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 writers times 3 rounds: writes wait for their turn, and none is refused or dropped.
  EXPECT_EQ(seen->starts(), 12);
  EXPECT_FALSE(seen->overlapped());
}

// Throws from `next_object` once, as a defective source would.
class ThrowingSource final : public ImmutableObjectSource {
 public:
  Result<std::optional<ImmutableObject>> next_object() override {
    // Unlike exceptions from the policy or a put, this one is not turned into a result; it leaves
    // the write.
    throw std::runtime_error("source exploded");
  }
};

// The exception leaves the policy in an unknown state, so later writes through the same options
// are refused instead of continuing with it.
TEST(UploadOptions, AWriteThatEndedAbnormallyPoisonsTheLock) {
  auto options = UploadOptions::create(std::make_unique<ScriptedPolicy>(), 4, 4);
  ASSERT_TRUE(options.has_value());
  ProbeBucket bucket;
  ThrowingSource throwing;
  EXPECT_THROW((void)options->write(bucket, throwing), std::runtime_error);
  CountingSource source(1);
  EXPECT_EQ(outcome(options->write(bucket, source)), "Unavailable: upload policy lock is poisoned");
  // The refusal comes before the source is asked, so no object is lost and the caller can still
  // write this source through other options.
  EXPECT_EQ(source.calls(), 0u);
}

TEST(PlatformImmutableBatchWriter, ConcurrencyBetweenOneAndOneHundredTwentyEight) {
  // The two nearest values outside the range, one on each side.
  for (std::uint32_t bad : {0u, 129u}) {
    EXPECT_EQ(outcome(PlatformImmutableBatchWriter::create(bad)),
              "ContractViolation: immutable write concurrency must be between 1 and 128");
  }
  auto writer = PlatformImmutableBatchWriter::create(3);
  ASSERT_TRUE(writer.has_value());
  ProbeBucket bucket;
  CountingSource source(20);
  EXPECT_EQ(outcome((*writer)->write(bucket, source)), "ok");
  EXPECT_EQ(bucket.objects().size(), 20u);
  // The writer has no policy from the test; the number given at creation is the ceiling on
  // overlapping puts.
  EXPECT_LE(bucket.most_in_flight(), 3u);
  // The lookahead is the writer's own fixed pending maximum and does not follow the concurrency of
  // 3.
  EXPECT_EQ(source.lookahead(), PlatformImmutableBatchWriter::kPendingObjectMaximum);
}

}  // namespace
}  // namespace quillmere::uploads_test
