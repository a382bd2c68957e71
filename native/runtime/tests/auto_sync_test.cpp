#include "auto_sync.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace quillmere {
namespace {

using Intervals = std::array<std::uint64_t, 5>;

Result<SyncPolicy> configured(bool paused, const Intervals& ms) {
  return SyncPolicy::configured(paused, ms[0], ms[1], ms[2], ms[3], ms[4]);
}

TEST(SyncPolicy, TheDefaultIsAutomaticWithTheSessionTimings) {
  const SyncPolicy policy;
  EXPECT_FALSE(policy.paused());
  EXPECT_EQ(policy.outbound_debounce_ms(), 30u);
  EXPECT_EQ(policy.active_pull_interval_ms(), 200u);
  EXPECT_EQ(policy.idle_pull_interval_ms(), 1000u);
  EXPECT_EQ(policy.initial_retry_interval_ms(), 250u);
  EXPECT_EQ(policy.maximum_retry_interval_ms(), 30'000u);
  auto same = configured(false, {30, 200, 1000, 250, 30'000});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, policy);
}

TEST(SyncPolicy, ChecksEachIntervalInOrderThenTheirOrdering) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    Intervals ms;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1}, nullptr},
      {{kDay, kDay, kDay, kDay, kDay}, nullptr},
      {{0, 0, 0, 0, 0}, "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {{30, kDay + 1, 0, 250, 30}, "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 0, 250, 0}, "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 1, 0, 1}, "sync initial retry interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 1, 250, kDay + 1}, "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 199, 250, 1}, "sync idle pull interval must be at least the active pull interval"},
      {{30, 200, 200, 250, 249}, "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error == nullptr ? "accepted" : c.error);
    auto policy = configured(true, c.ms);
    if (c.error == nullptr) {
      ASSERT_TRUE(policy.has_value()) << policy.error().debug_string();
      EXPECT_TRUE(policy->paused());
      EXPECT_EQ(policy->outbound_debounce_ms(), c.ms[0]);
      EXPECT_EQ(policy->active_pull_interval_ms(), c.ms[1]);
      EXPECT_EQ(policy->idle_pull_interval_ms(), c.ms[2]);
      EXPECT_EQ(policy->initial_retry_interval_ms(), c.ms[3]);
      EXPECT_EQ(policy->maximum_retry_interval_ms(), c.ms[4]);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(policy.error().message(), c.error);
    }
  }
}

TEST(AutoSyncScheduler, StartsScheduledWhenEnabledAndDisabledOtherwise) {
  const AutoSyncScheduler enabled(true);
  EXPECT_EQ(enabled.state(), AutoSyncScheduler::State::Scheduled);
  EXPECT_EQ(enabled.due_ms(), std::optional<std::uint64_t>(0));
  const AutoSyncScheduler disabled(false);
  EXPECT_EQ(disabled.state(), AutoSyncScheduler::State::Disabled);
  EXPECT_EQ(disabled.due_ms(), std::nullopt);
  for (const AutoSyncScheduler* scheduler : {&enabled, &disabled}) {
    EXPECT_EQ(scheduler->policy(), SyncPolicy());
    EXPECT_EQ(scheduler->local_commits(), 0u);
    EXPECT_FALSE(scheduler->closed());
  }
}

TEST(AutoSyncScheduler, CountsLocalCommitsAndClosesForGood) {
  AutoSyncScheduler scheduler(true);
  scheduler.notify_local_commit();
  scheduler.notify_local_commit();
  EXPECT_EQ(scheduler.local_commits(), 2u);
  scheduler.close();
  EXPECT_TRUE(scheduler.closed());
  EXPECT_EQ(scheduler.due_ms(), std::nullopt);
  EXPECT_EQ(scheduler.state(), AutoSyncScheduler::State::Closed);
  EXPECT_EQ(scheduler.policy(), SyncPolicy());  // close sets exactly three fields
  EXPECT_EQ(scheduler.local_commits(), 2u);
}

}  // namespace
}  // namespace quillmere
