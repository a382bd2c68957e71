/*
 * Pins down how checkpoint limits are accepted and how the runtime keeps its counters, its command
 * generation and its two flags, wanted and soft-scheduled. The tests build a runtime, mostly with
 * limits of 500 and 1000 bytes, drive it through its operations and compare the whole state with
 * values worked out by hand. Starting a manual or forced checkpoint, or retiring commands, moves
 * the generation on, and a soft job queued under the older generation is then refused. Errors come
 * back as values, so the overflow tests check both the message and the state left behind.
 */
#include "checkpoint.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace quillmere::checkpoint_test {
namespace {

// Serves as an extreme input and as a seed from which a single further step overflows.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The status of a forced start, for tables of status-returning operations.
Status forced_start(CheckpointRuntime& runtime) {
  // 1000 is the forced threshold of the runtime in the overflow test, and true permits the start,
  // so the attempt gets as far as moving the generation and the counter. The bool is dropped: a
  // start that was merely declined would come out as success and trip the caller's check for an
  // error.
  auto forced = runtime.begin_forced_checkpoint(1000, true);
  if (!forced) return std::unexpected(forced.error());
  return {};
}

// Goes through the checked factory. A refused pair marks the test as failed but does not stop it;
// the test then goes on with the default limits.
CheckpointOptions options(std::uint64_t soft, std::uint64_t forced) {
  auto created = CheckpointOptions::create(soft, forced);
  EXPECT_TRUE(created.has_value());
  return created.value_or(CheckpointOptions{});
}

TEST(CheckpointOptions, DefaultsAreSixtyFourAndOneHundredTwentyEightMebibytes) {
  const CheckpointOptions defaults;
  // 64 * 1,048,576 bytes; the forced threshold is exactly twice that.
  EXPECT_EQ(defaults.soft_limit(), 67'108'864u);
  EXPECT_EQ(defaults.forced_threshold(), 134'217'728u);
  // A runtime built without options must report the same limits, and starts at generation 0 with
  // both flags down.
  const CheckpointRuntime runtime;
  EXPECT_EQ(runtime.soft_limit(), 67'108'864u);
  EXPECT_EQ(runtime.forced_threshold(), 134'217'728u);
  EXPECT_EQ(runtime.counters(), CheckpointCounters{});
  EXPECT_EQ(runtime.command_generation(), 0u);
  EXPECT_FALSE(runtime.checkpoint_wanted());
  EXPECT_FALSE(runtime.soft_scheduled());
}

TEST(CheckpointOptions, ChecksComeInOrder) {
  struct Case {
    std::uint64_t soft, forced;
    const char* error;  // nullptr: accepted
  };
  // The soft limit is tested for zero first, then the threshold, then how they compare. {0, 0}
  // breaks both zero rules and names the soft limit; {100, 0} is also below the soft limit, yet
  // gets the zero message. Equal limits are accepted, so 100 / 100 passes and 100 / 99 does not.
  const Case cases[] = {
      {1, 1, nullptr},
      {100, 100, nullptr},
      {100, kMax, nullptr},
      {0, 0, "checkpoint soft limit must be a positive integer"},
      {0, 100, "checkpoint soft limit must be a positive integer"},
      {100, 0, "forced checkpoint threshold must be a positive integer"},
      {100, 99, "forced checkpoint threshold must not be below the soft limit"},
      {kMax, 1, "forced checkpoint threshold must not be below the soft limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.soft << " / " << c.forced);
    auto created = CheckpointOptions::create(c.soft, c.forced);
    if (c.error == nullptr) {
      ASSERT_TRUE(created.has_value());
      EXPECT_EQ(created->soft_limit(), c.soft);
      EXPECT_EQ(created->forced_threshold(), c.forced);
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(created.error().message(), c.error);
    }
  }
}

TEST(CheckpointRuntime, ForcedCheckpointStartsAtTheThreshold) {
  struct Case {
    const char* name;
    std::uint64_t wal_bytes;
    bool allowed;
    bool forced;
  };
  // A forced start needs both permission and a WAL of at least the threshold: 1000 starts one, 999
  // does not. Declining is a success that carries false, not an error.
  const Case cases[] = {
      {"exactly the threshold", 1000, true, true},
      {"above the threshold", kMax, true, true},
      {"one byte short", 999, true, false},
      {"empty WAL", 0, true, false},
      {"not allowed", kMax, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointRuntime runtime(options(500, 1000));
    // Raised beforehand so that a forced start can be seen to lower it, and a declined one to
    // leave it alone.
    runtime.set_soft_scheduled(true);
    auto result = runtime.begin_forced_checkpoint(c.wal_bytes, c.allowed);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.forced);
    CheckpointCounters expected;
    // A declined start must leave no trace: no attempt counted, the generation still 0 and the
    // flags as they were.
    expected.forced_attempts = c.forced ? 1 : 0;
    EXPECT_EQ(runtime.counters(), expected);
    EXPECT_EQ(runtime.command_generation(), c.forced ? 1u : 0u);
    EXPECT_EQ(runtime.checkpoint_wanted(), c.forced);
    EXPECT_EQ(runtime.soft_scheduled(), !c.forced);
  }
}

TEST(CheckpointRuntime, SoftSubmissionMustMatchTheQueuedGeneration) {
  CheckpointRuntime runtime(options(500, 1000));
  runtime.set_soft_scheduled(true);
  // Taken when the job is queued, so it can be compared with the runtime's generation when the job
  // is submitted.
  const std::uint64_t queued = runtime.command_generation();
  ASSERT_TRUE(runtime.soft_submitted(queued).has_value());
  EXPECT_EQ(runtime.counters().soft_scheduled, 1u);

  // A manual checkpoint makes the queued soft job stale.
  ASSERT_TRUE(runtime.begin_manual().has_value());
  EXPECT_EQ(runtime.command_generation(), queued + 1);
  EXPECT_TRUE(runtime.checkpoint_wanted());
  EXPECT_FALSE(runtime.soft_scheduled());
  EXPECT_EQ(runtime.counters().manual, 1u);

  struct Case {
    const char* name;
    bool scheduled;
    std::uint64_t generation;
  };
  // The generation is now 1, and the rows pass 0, 1 and 2. The first and last have the flag
  // raised, so the generation alone refuses them; the middle one has the right generation, so the
  // missing schedule refuses it. A newer number is no better than an older one, because the match
  // must be exact.
  const Case refusals[] = {
      {"generation from before the manual checkpoint", true, queued},
      {"current generation but nothing scheduled", false, queued + 1},
      {"generation from the future", true, queued + 2},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    runtime.set_soft_scheduled(c.scheduled);
    auto refused = runtime.soft_submitted(c.generation);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(refused.error().message(), "checkpoint soft submission state disagrees");
    // Still the one submission accepted above; a refusal is not counted.
    EXPECT_EQ(runtime.counters().soft_scheduled, 1u);
  }
}

TEST(CheckpointRuntime, CompleteCountsReclaimedBytesAndRecomputesWanted) {
  struct Case {
    const char* name;
    std::uint64_t verified, before, after;
    std::uint64_t reclaimed;
    bool wanted;
  };
  // Reclaimed bytes are before minus after, and wanted becomes true when the remaining WAL is at
  // or above the soft limit of 500. So 4000 to 600 reclaims 3400 and is still wanted, while 499
  // left over is not. Growth from 100 to 900 counts as 0 instead of wrapping below zero.
  const Case cases[] = {
      {"truncated to empty", 7, 4000, 0, 4000, false},
      {"still above the soft limit", 3, 4000, 600, 3400, true},
      {"exactly at the soft limit", 3, 4000, 500, 3500, true},
      {"one byte under the soft limit", 3, 4000, 499, 3501, false},
      {"WAL grew meanwhile", 0, 100, 900, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointRuntime runtime(options(500, 1000));
    // Starts from the opposite of the expected answer, so the test passes only if complete()
    // writes the flag itself.
    runtime.set_checkpoint_wanted(!c.wanted);
    // Completing twice shows that the totals add up instead of being replaced: 7 verified pages
    // become 14.
    ASSERT_TRUE(runtime.complete(c.verified, c.before, c.after).has_value());
    ASSERT_TRUE(runtime.complete(c.verified, c.before, c.after).has_value());
    CheckpointCounters expected;
    expected.completed = 2;
    expected.verified_pages = 2 * c.verified;
    expected.reclaimed_bytes = 2 * c.reclaimed;
    EXPECT_EQ(runtime.counters(), expected);
    EXPECT_EQ(runtime.checkpoint_wanted(), c.wanted);
  }
}

TEST(CheckpointRuntime, ConnectionStateBookkeeping) {
  CheckpointRuntime runtime(options(500, 1000));
  // A failure asks for another checkpoint by raising the wanted flag.
  ASSERT_TRUE(runtime.record_failure().has_value());
  EXPECT_TRUE(runtime.checkpoint_wanted());
  ASSERT_TRUE(runtime.record_stale_command().has_value());
  runtime.set_soft_scheduled(true);
  // Retiring moves the generation from 0 to 1 and lowers both flags, including the request left by
  // the failure. It touches no counter, so the failure and the stale command are still counted
  // below.
  ASSERT_TRUE(runtime.retire_commands().has_value());
  EXPECT_EQ(runtime.command_generation(), 1u);
  EXPECT_FALSE(runtime.checkpoint_wanted());
  EXPECT_FALSE(runtime.soft_scheduled());
  CheckpointCounters expected;
  expected.failures = 1;
  expected.stale_commands = 1;
  EXPECT_EQ(runtime.counters(), expected);
}

// Every counter and the generation fail at 2^64 - 1 instead of wrapping, naming themselves,
// and leave exactly what their operation promises.
TEST(CheckpointRuntime, OverflowNamesTheCounterAndKeepsWhatItPromises) {
  struct After {
    CheckpointCounters counters;
    std::uint64_t generation;
    bool wanted;
    bool scheduled;
  };
  struct Case {
    const char* name;
    CheckpointCounters seed;
    std::uint64_t generation;
    // Held as std::function so that the lambdas and the plain function forced_start fit in one
    // table.
    std::function<Status(CheckpointRuntime&)> operation;
    const char* error;
    // What the runtime holds afterwards, relative to the seed (flags start wanted = false,
    // scheduled = true).
    std::function<void(After&)> change;
  };
  // Lets a table row build its seed in place: the counters start from their defaults and the given
  // lambda sets the one under test.
  const auto seeded = [](auto set) {
    CheckpointCounters counters;
    set(counters);
    return counters;
  };
  // Manual and forced starts move the generation and flags before they count, so a full counter
  // still leaves generation 6, while a full generation stops them before anything changes.
  // complete() stores nothing if one of its sums fails: with verified pages at 2^64 - 3, adding 3
  // goes one too far, and the completed counter must stay at its seed as well. The soft row passes
  // generation 5 to match its seed, otherwise the mismatch would be reported instead.
  const Case cases[] = {
      {"manual counter: generation and flags already moved",
       seeded([](CheckpointCounters& c) { c.manual = kMax; }), 5,
       [](CheckpointRuntime& r) { return r.begin_manual(); }, "checkpoint manual counter overflowed",
       [](After& a) {
         a.generation = 6;
         a.wanted = true;
         a.scheduled = false;
       }},
      {"manual start at the largest generation changes nothing", {}, kMax,
       [](CheckpointRuntime& r) { return r.begin_manual(); },
       "checkpoint command generation overflowed", [](After&) {}},
      {"forced attempt counter: generation and flags already moved",
       seeded([](CheckpointCounters& c) { c.forced_attempts = kMax; }), 5,
       forced_start,
       "forced checkpoint attempt counter overflowed",
       [](After& a) {
         a.generation = 6;
         a.wanted = true;
         a.scheduled = false;
       }},
      {"forced start at the largest generation changes nothing", {}, kMax,
       forced_start,
       "checkpoint command generation overflowed", [](After&) {}},
      {"soft-scheduled counter", seeded([](CheckpointCounters& c) { c.soft_scheduled = kMax; }), 5,
       [](CheckpointRuntime& r) { return r.soft_submitted(5); },
       "checkpoint soft-scheduled counter overflowed", [](After&) {}},
      {"completed counter", seeded([](CheckpointCounters& c) { c.completed = kMax; }), 5,
       [](CheckpointRuntime& r) { return r.complete(1, 2000, 0); },
       "checkpoint completed counter overflowed", [](After&) {}},
      {"verified-page counter", seeded([](CheckpointCounters& c) { c.verified_pages = kMax - 2; }), 5,
       [](CheckpointRuntime& r) { return r.complete(3, 2000, 0); },
       "checkpoint verified-page counter overflowed", [](After&) {}},
      {"reclaimed-byte counter", seeded([](CheckpointCounters& c) { c.reclaimed_bytes = kMax - 10; }),
       5, [](CheckpointRuntime& r) { return r.complete(1, 2000, 0); },
       "checkpoint reclaimed-byte counter overflowed", [](After&) {}},
      {"failure counter leaves the flag too", seeded([](CheckpointCounters& c) { c.failures = kMax; }),
       5, [](CheckpointRuntime& r) { return r.record_failure(); },
       "checkpoint failure counter overflowed", [](After&) {}},
      {"stale-command counter",
       seeded([](CheckpointCounters& c) { c.stale_commands = kMax; }), 5,
       [](CheckpointRuntime& r) { return r.record_stale_command(); },
       "checkpoint stale-command counter overflowed", [](After&) {}},
      {"close at the largest generation keeps the flags", {}, kMax,
       [](CheckpointRuntime& r) { return r.retire_commands(); },
       "checkpoint command generation overflowed", [](After&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointRuntime runtime(options(500, 1000), c.seed, c.generation);
    runtime.set_checkpoint_wanted(false);
    // The raised flag also lets the soft submission row get past the state check and reach its
    // counter.
    runtime.set_soft_scheduled(true);
    const Status result = c.operation(runtime);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(result.error().message(), c.error);

    // Begins as an exact copy of the seeded state, so a row with an empty change demands that
    // nothing moved.
    After expected{c.seed, c.generation, false, true};
    c.change(expected);
    EXPECT_EQ(runtime.counters(), expected.counters);
    EXPECT_EQ(runtime.command_generation(), expected.generation);
    EXPECT_EQ(runtime.checkpoint_wanted(), expected.wanted);
    EXPECT_EQ(runtime.soft_scheduled(), expected.scheduled);
  }
}

TEST(CheckpointRuntime, CountersUpToTheLargestValueStillWork) {
  // These seeds land exactly on the largest value: one completion from 2^64 - 2, three pages from
  // 2^64 - 4, and one generation step from 2^64 - 2. Reaching the limit is allowed; passing it is
  // the error.
  CheckpointCounters seed;
  seed.completed = kMax - 1;
  seed.verified_pages = kMax - 3;
  seed.reclaimed_bytes = kMax;
  CheckpointRuntime runtime(options(500, 1000), seed, kMax - 1);
  // A WAL that grew reclaims nothing, so a full reclaimed-byte counter does not overflow.
  ASSERT_TRUE(runtime.complete(3, 100, 200).has_value());
  EXPECT_EQ(runtime.counters().completed, kMax);
  EXPECT_EQ(runtime.counters().verified_pages, kMax);
  EXPECT_EQ(runtime.counters().reclaimed_bytes, kMax);
  ASSERT_TRUE(runtime.retire_commands().has_value());
  EXPECT_EQ(runtime.command_generation(), kMax);
}

}  // namespace
}  // namespace quillmere::checkpoint_test
