#include "concurrency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manual_clock.hpp"

namespace quillmere::concurrency_test {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TransferObservation completed(std::uint64_t elapsed_ns, bool backlogged = true) {
  return {elapsed_ns, TransferOutcome::Completed, static_cast<std::uint8_t>(backlogged ? 1 : 0)};
}
TransferObservation unavailable() { return {1000, TransferOutcome::Unavailable, 1}; }
TransferObservation failed() { return {1000, TransferOutcome::Failed, 1}; }

TEST(FixedConcurrencyPolicy, AnswersItsLimitWhateverHappens) {
  auto created = FixedConcurrencyPolicy::create(4);
  ASSERT_TRUE(created.has_value());
  std::unique_ptr<ConcurrencyPolicy> policy =
      std::make_unique<FixedConcurrencyPolicy>(std::move(*created));
  EXPECT_EQ(policy->start(), 4u);
  for (const TransferObservation& observation :
       {completed(1), completed(kMax, false), unavailable(), failed()}) {
    EXPECT_EQ(policy->observe(observation), 4u);
  }
  EXPECT_EQ(policy->reset(), 4u);
  EXPECT_EQ(policy->start(), 4u);
}

TEST(FixedConcurrencyPolicy, RefusesZero) {
  auto created = FixedConcurrencyPolicy::create(0);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(created.error().message(), "concurrency limit must be positive");
}

TEST(AdaptiveConcurrencyPolicy, CreationChecksComeInOrder) {
  struct Case {
    const char* name;
    std::uint64_t minimum, initial, maximum, window;
    std::optional<std::uint64_t> start;
    const char* error;  // nullptr: accepted
  };
  constexpr std::uint64_t kLargestWindow = (std::uint64_t{1} << 61) - 1;
  const Case cases[] = {
      {"plain", 2, 8, 64, 4, std::nullopt, nullptr},
      {"all equal", 5, 5, 5, 1, 5, nullptr},
      {"start at both bounds", 2, 8, 64, 4, 2, nullptr},
      {"start at maximum", 2, 8, 64, 4, 64, nullptr},
      {"largest window", 1, 1, 1, kLargestWindow, std::nullopt, nullptr},
      {"zero minimum", 0, 8, 64, 4, std::nullopt, "adaptive concurrency settings must be positive"},
      {"zero initial", 2, 0, 64, 4, std::nullopt, "adaptive concurrency settings must be positive"},
      {"zero maximum", 2, 8, 0, 4, std::nullopt, "adaptive concurrency settings must be positive"},
      {"zero window", 2, 8, 64, 0, std::nullopt, "adaptive concurrency settings must be positive"},
      {"zero wins over disorder", 3, 2, 0, 4, std::nullopt,
       "adaptive concurrency settings must be positive"},
      {"minimum above initial", 3, 2, 64, 4, std::nullopt,
       "adaptive concurrency bounds are not ordered"},
      {"initial above maximum", 2, 65, 64, 4, std::nullopt,
       "adaptive concurrency bounds are not ordered"},
      {"disorder wins over a bad start", 3, 2, 64, 4, 99,
       "adaptive concurrency bounds are not ordered"},
      {"start above maximum", 2, 8, 64, 4, 65,
       "adaptive concurrency starting limit is outside bounds"},
      {"start below minimum", 2, 8, 64, 4, 1,
       "adaptive concurrency starting limit is outside bounds"},
      {"bad start wins over a huge window", 2, 8, 64, kLargestWindow + 1, 65,
       "adaptive concurrency starting limit is outside bounds"},
      {"window past 2^61 - 1", 2, 8, 64, kLargestWindow + 1, std::nullopt,
       "adaptive sample window is too large"},
      {"largest u64 window", 2, 8, 64, kMax, std::nullopt, "adaptive sample window is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = AdaptiveConcurrencyPolicy::create(c.minimum, c.initial, c.maximum, c.window, c.start);
    if (c.error == nullptr) {
      ASSERT_TRUE(created.has_value()) << created.error().message();
      EXPECT_EQ(created->start(), c.start.value_or(c.minimum));
    } else {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(created.error().message(), c.error);
    }
  }
}

TEST(IntegerSqrt, IsTheFloorOfTheSquareRoot) {
  struct Case {
    std::uint64_t n;
    std::uint64_t root;
  };
  const Case cases[] = {
      {0, 0},   {1, 1},   {2, 1},   {3, 1},    {4, 2},       {8, 2},
      {9, 3},   {15, 3},  {16, 4},  {17, 4},   {99, 9},      {100, 10},
      {std::uint64_t{1} << 62, std::uint64_t{1} << 31},
      {std::uint64_t{1} << 63, 3'037'000'499},
      {kMax, 4'294'967'295},
  };
  for (const Case& c : cases) EXPECT_EQ(integer_sqrt(c.n), c.root) << c.n;
  for (std::uint64_t n = 0; n < 20'000; ++n) {
    const std::uint64_t r = integer_sqrt(n);
    ASSERT_LE(r * r, n) << n;
    ASSERT_GT((r + 1) * (r + 1), n) << n;
  }
}

// One observation fed to a policy and the limit it must answer.
struct Step {
  TransferObservation observation;
  std::uint64_t limit;
};

struct Scenario {
  const char* name;
  std::uint64_t minimum, initial, maximum, window;
  std::optional<std::uint64_t> start;
  std::vector<Step> steps;
};

void run(AdaptiveConcurrencyPolicy& policy, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto limit = policy.observe(steps[i].observation);
    ASSERT_TRUE(limit.has_value()) << "step " << i;
    ASSERT_EQ(*limit, steps[i].limit) << "step " << i;
  }
}

TEST(AdaptiveConcurrencyPolicy, ArithmeticFollowsTheWindowsItSees) {
  const Scenario scenarios[] = {
      // Without a start the first completion only warms up: it answers `initial` and is kept
      // out of the window, so the window of 4 fills on the fourth sample after it. Baseline
      // 2000 (the 5000 warm-up sample is slower): tolerance 2250, q 2, 8*2250/2000 + 2 = 11,
      // cut to 8 + 2.
      {"warm-up stays out of the window", 2, 8, 64, 4, std::nullopt,
       {{completed(5000), 8}, {completed(2000), 8}, {completed(2000), 8}, {completed(2000), 8},
        {completed(2000), 10}}},
      // An explicit start is warm from the outset: `initial` is never used. Limit 10, baseline
      // and median 1000: 10*1125/1000 + 3 = 14, cut to 10 + 3.
      {"explicit start skips the warm-up", 2, 8, 64, 4, 10,
       {{completed(1000), 10}, {completed(1000), 10}, {completed(1000), 10},
        {completed(1000), 13}}},
      // Limit 16, baseline 1000, median 2000: tolerance 1125, q 4, 16*1125/2000 + 4 = 13 within
      // [8, 20].
      {"slower median lowers the limit", 2, 8, 64, 4, 16,
       {{completed(1000), 16}, {completed(2000), 16}, {completed(2000), 16},
        {completed(2000), 13}}},
      // Same with median 1000: 18 + 4 = 22, cut to 16 + 4.
      {"rise is capped at limit + sqrt(limit)", 2, 8, 64, 4, 16,
       {{completed(1000), 16}, {completed(1000), 16}, {completed(1000), 16},
        {completed(1000), 20}}},
      // Capped by the maximum instead: 16 + 4 > 18.
      {"rise is capped at the maximum", 2, 8, 18, 4, 16,
       {{completed(1000), 16}, {completed(1000), 16}, {completed(1000), 16},
        {completed(1000), 18}}},
      // Very slow window: 16*1125/100000 + 4 = 4, raised to 16 / 2.
      {"fall is limited to half", 2, 8, 64, 2, 16,
       {{completed(1000), 16}, {completed(100'000), 8}}},
      // Halving stops at the minimum: 8/2 = 4 < 6.
      {"fall is limited by the minimum", 6, 8, 64, 2, 8,
       {{completed(1000), 8}, {completed(100'000), 6}}},
      // Even window: the median is the upper middle sample (3000, not 1000):
      // 16*1125/3000 + 4 = 10.
      {"even window takes the upper middle", 1, 1, 64, 2, 16,
       {{completed(3000), 16}, {completed(1000), 10}}},
      // Odd window, unsorted arrivals: median 2000 -> 13.
      {"odd window is sorted", 1, 1, 64, 3, 16,
       {{completed(3000), 16}, {completed(1000), 16}, {completed(2000), 13}}},
      // One backlogged transfer of four: no move, but the window still empties, so the next
      // adjustment comes exactly four samples later.
      {"quiet window keeps the limit and empties", 2, 8, 64, 4, 16,
       {{completed(1000, true), 16}, {completed(2000, false), 16}, {completed(2000, false), 16},
        {completed(2000, false), 16}, {completed(2000), 16}, {completed(2000), 16},
        {completed(2000), 16}, {completed(2000), 13}}},
      // Exactly half backlogged is enough to move.
      {"half backlogged moves", 2, 8, 64, 4, 16,
       {{completed(1000, true), 16}, {completed(2000, true), 16}, {completed(2000, false), 16},
        {completed(2000, false), 13}}},
      // Unavailable halves at once: 9 -> 4, and 3 -> max(1, 2) = 2.
      {"unavailable halves", 2, 8, 64, 4, 9, {{unavailable(), 4}, {unavailable(), 2}}},
      {"unavailable stops at the minimum", 2, 8, 64, 4, 3, {{unavailable(), 2}, {unavailable(), 2}}},
      // Unavailable empties the window but keeps the history: after it the window refills from
      // scratch (four more samples), and the baseline is still the 1000 seen before. Limit 8,
      // median 2000: 8*1125/2000 + 2 = 6. With a forgotten history the baseline would be 2000
      // and the answer 10.
      {"unavailable empties the window, keeps the history", 2, 8, 64, 4, 16,
       {{completed(1000), 16}, {completed(1000), 16}, {unavailable(), 8}, {completed(2000), 8},
        {completed(2000), 8}, {completed(2000), 8}, {completed(2000), 6}}},
      // Other failures change nothing and do not count toward the window.
      {"failures are ignored", 2, 8, 64, 4, 16,
       {{completed(1000), 16}, {failed(), 16}, {completed(2000), 16}, {failed(), 16},
        {completed(2000), 16}, {completed(2000), 13}}},
      // Window 1 keeps 8 samples of history. The fast 100 ns sample holds the baseline down
      // (each slow window halves the limit) until the ninth sample pushes it out; then the
      // baseline is 1000 and the limit rises again.
      {"history holds window x 8 samples", 1, 1, 1000, 1, 64,
       {{completed(100), 72}, {completed(1000), 36}, {completed(1000), 18}, {completed(1000), 9},
        {completed(1000), 4}, {completed(1000), 2}, {completed(1000), 1}, {completed(1000), 1},
        {completed(1000), 2}}},
      // Products and sums past 64 bits saturate instead of wrapping: 2^63 * 2 / 1 overflows,
      // so the proposal saturates and the cap 2^63 + sqrt(2^63) decides.
      {"wide products saturate", 1, 1, kMax, 1, std::uint64_t{1} << 63,
       {{completed(1), (std::uint64_t{1} << 63) + 3'037'000'499}}},
      // The largest samples: tolerance saturates, L * tolerance / median = L, plus q saturates.
      {"largest samples at the largest limit", 1, 1, kMax, 1, kMax,
       {{completed(kMax), kMax}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    auto policy = AdaptiveConcurrencyPolicy::create(s.minimum, s.initial, s.maximum, s.window, s.start);
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    run(*policy, s.steps);
    EXPECT_EQ(policy->start(), s.steps.back().limit) << "start answers the current limit";
  }
}

TEST(AdaptiveConcurrencyPolicy, StartBeforeAnyTransferIsTheStartingLimit) {
  auto without_start = AdaptiveConcurrencyPolicy::create(2, 8, 64, 4, std::nullopt);
  ASSERT_TRUE(without_start.has_value());
  EXPECT_EQ(without_start->start(), 2u);
  EXPECT_EQ(without_start->start(), 2u);
  EXPECT_EQ(without_start->observe(completed(1000)), 8u);
  EXPECT_EQ(without_start->start(), 8u);
}

TEST(AdaptiveConcurrencyPolicy, ResetForgetsEverything) {
  // Without a start: after reset the next completion warms up again, and the 100 ns sample
  // from before the reset no longer sets the baseline (with it the answer would be 4, not 10).
  auto policy = AdaptiveConcurrencyPolicy::create(2, 8, 64, 4, std::nullopt);
  ASSERT_TRUE(policy.has_value());
  run(*policy, {{completed(100), 8}, {completed(1000), 8}, {completed(1000), 8}, {unavailable(), 4}});
  EXPECT_EQ(policy->reset(), 2u);
  EXPECT_EQ(policy->start(), 2u);
  run(*policy, {{completed(1000), 8}, {completed(1000), 8}, {completed(1000), 8},
                {completed(1000), 8}, {completed(1000), 10}});

  // With a start: reset returns to it and the next completion enters the window at once.
  auto started = AdaptiveConcurrencyPolicy::create(2, 8, 64, 4, 16);
  ASSERT_TRUE(started.has_value());
  run(*started, {{completed(1000), 16}, {completed(1000), 16}, {unavailable(), 8}});
  EXPECT_EQ(started->reset(), 16u);
  run(*started, {{completed(1000), 16}, {completed(2000), 16}, {completed(2000), 16},
                 {completed(2000), 13}});
}

TEST(AdaptiveConcurrencyPolicy, ZeroDurationStaysWithinBounds) {
  // The transfer code never reports 0 ns, but a policy fed one must still answer a limit
  // within [limit / 2, limit + sqrt(limit)].
  auto policy = AdaptiveConcurrencyPolicy::create(1, 1, 64, 1, 16);
  ASSERT_TRUE(policy.has_value());
  auto limit = policy->observe(completed(0));
  ASSERT_TRUE(limit.has_value());
  EXPECT_GE(*limit, 8u);
  EXPECT_LE(*limit, 20u);
}

TEST(TransferElapsed, IsNeverZero) {
  testing::ManualMonotonicClock clock(500);
  const std::uint64_t started = clock.now_ns();
  EXPECT_EQ(transfer_elapsed_ns(started, clock.now_ns()), 1u);
  clock.advance(250);
  EXPECT_EQ(transfer_elapsed_ns(started, clock.now_ns()), 250u);
  EXPECT_EQ(transfer_elapsed_ns(clock.now_ns(), started), 1u);
  clock.advance(kMax);
  EXPECT_EQ(clock.now_ns(), kMax);
}

TEST(PlatformMonotonicClock, CountsFromItsCreationAndNeverGoesBack) {
  const PlatformMonotonicClock older;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const PlatformMonotonicClock newer;
  const std::uint64_t newer_reading = newer.now_ns();
  const std::uint64_t older_reading = older.now_ns();
  EXPECT_GE(older_reading, 2'000'000u);
  EXPECT_LT(newer_reading, older_reading);

  // Shared by transfer workers: each thread's readings never decrease.
  std::vector<std::thread> readers;
  std::vector<int> regressions(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&older, &regressions, t] {
      std::uint64_t previous = older.now_ns();
      for (int i = 0; i < 10'000; ++i) {
        const std::uint64_t now = older.now_ns();
        if (now < previous) ++regressions[t];
        previous = now;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(regressions, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quillmere::concurrency_test
