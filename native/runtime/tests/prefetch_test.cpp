#include "prefetch.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillmere {
namespace {

// Policies that report when they are released.
struct TrackedStatementPolicy final : StatementPrefetchPolicy {
  explicit TrackedStatementPolicy(bool* released) : released(released) {}
  ~TrackedStatementPolicy() override { *released = true; }
  bool* released;
};
struct TrackedBackgroundPolicy final : BackgroundFetchPolicy {
  explicit TrackedBackgroundPolicy(bool* released) : released(released) {}
  ~TrackedBackgroundPolicy() override { *released = true; }
  bool* released;
};
struct TrackedConcurrencyPolicy final : ConcurrencyPolicy {
  explicit TrackedConcurrencyPolicy(bool* released) : released(released) {}
  ~TrackedConcurrencyPolicy() override { *released = true; }
  Result<std::uint64_t> start() override { return 3; }
  Result<std::uint64_t> observe(const TransferObservation&) override { return 3; }
  Result<std::uint64_t> reset() override { return 3; }
  bool* released;
};

struct Settings {
  std::uint64_t budget, concurrency, pending;
};

TEST(PrefetchOptions, BoundsAreCheckedInOrderAndAFailureReleasesEveryPolicy) {
  struct Case {
    Settings settings;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{65'536, 1, 1}, nullptr},
      {{65'536, 256, 65'536}, nullptr},
      {{~std::uint64_t{0}, 128, 4096}, nullptr},
      {{65'535, 1, 1}, "prefetch memory budget must contain at least one page"},
      {{0, 0, 0}, "prefetch memory budget must contain at least one page"},
      {{65'536, 0, 0}, "absolute prefetch concurrency is outside safe bounds"},
      {{65'536, 257, 1}, "absolute prefetch concurrency is outside safe bounds"},
      {{65'536, 1, 0}, "pending-page maximum is outside safe bounds"},
      {{65'536, 1, 65'537}, "pending-page maximum is outside safe bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error == nullptr ? "accepted" : c.error);
    bool statement_released = false, background_released = false, pacing_released = false;
    auto options = PrefetchOptions::create(
        std::make_unique<TrackedStatementPolicy>(&statement_released),
        std::make_unique<TrackedBackgroundPolicy>(&background_released),
        std::make_unique<TrackedConcurrencyPolicy>(&pacing_released), 12,
        c.settings.budget, c.settings.concurrency, c.settings.pending);
    if (c.error == nullptr) {
      ASSERT_TRUE(options.has_value()) << options.error().debug_string();
      EXPECT_NE(options->statement_policy(), nullptr);
      EXPECT_NE(options->background_policy(), nullptr);
      EXPECT_EQ(options->concurrency_policy().start(), 3u);
      EXPECT_EQ(options->background_target_bytes(), 12u);
      EXPECT_EQ(options->memory_budget_bytes(), c.settings.budget);
      EXPECT_EQ(options->concurrency(), c.settings.concurrency);
      EXPECT_EQ(options->pending_page_maximum(), c.settings.pending);
      EXPECT_FALSE(statement_released || background_released || pacing_released);
    } else {
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(options.error().message(), c.error);
      EXPECT_TRUE(statement_released && background_released && pacing_released);
    }
  }
}

TEST(PrefetchOptions, PoliciesAreOptionalAndMoveWithTheOptions) {
  bool released = false;
  auto options = PrefetchOptions::create(nullptr, nullptr,
                                         std::make_unique<TrackedConcurrencyPolicy>(&released), 0,
                                         65'536, 1, 1);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->statement_policy(), nullptr);
  EXPECT_EQ(options->background_policy(), nullptr);
  PrefetchOptions moved = std::move(*options);
  EXPECT_FALSE(released);
  EXPECT_EQ(moved.concurrency_policy().start(), 3u);
}

TEST(TraceStatementPrefetchPolicy, BothCapsMustBePositiveAndTheWindowMayBeZero) {
  struct Case {
    std::uint64_t window, statements, pages;
    bool accepted;
  };
  const Case cases[] = {
      {0, 1, 1, true},
      {8, 128, 2048, true},
      {8, 0, 2048, false},
      {8, 128, 0, false},
      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << " " << c.statements << " " << c.pages);
    auto policy = TraceStatementPrefetchPolicy::create(c.window, c.statements, c.pages);
    if (c.accepted) {
      ASSERT_TRUE(policy.has_value());
      EXPECT_EQ(policy->window(), c.window);
      EXPECT_EQ(policy->max_statements(), c.statements);
      EXPECT_EQ(policy->max_pages_per_trace(), c.pages);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(policy.error().message(), "statement trace bounds must be positive");
    }
  }
}

TEST(SequentialBackgroundFetchPolicy, StartsItsSweepAtPageZero) {
  EXPECT_EQ(SequentialBackgroundFetchPolicy().cursor(), 0u);
}

}  // namespace
}  // namespace quillmere
