/*
 * Checks how parse_sync_policy turns a C SyncPolicyV1 record into a SyncPolicy or refuses it with
 * a message. Records start from the runtime's own init call and a test then changes only the
 * fields it is about, so whatever it leaves alone stays acceptable to the parser. One test covers
 * the untouched record, one the manual mode with boundary timings, and one the refusals and their
 * order.
 */
#include "sync_policy_options.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quillmere_runtime.h"
#include "refusals.hpp"

namespace quillmere::sync_policy_options_test {
namespace {

using testing_support::accepted;
using testing_support::refused_with;

SyncPolicyV1 defaults() {
  SyncPolicyV1 policy;
  quillmere_runtime_sync_policy_init_v1(&policy);
  return policy;
}

TEST(SyncPolicyRecord, TheInitRecordIsTheAutomaticDefaultPolicy) {
  const SyncPolicyV1 record = defaults();
  auto policy = parse_sync_policy(&record);
  ASSERT_TRUE(accepted(policy));
  // Ties the C initialiser to the C++ default constructor. The literal checks below pin the
  // numbers as well, so changing both defaults together still fails here.
  EXPECT_EQ(*policy, SyncPolicy{});
  EXPECT_FALSE(policy->paused());
  EXPECT_EQ(policy->outbound_debounce_ms(), 30u);
  EXPECT_EQ(policy->active_pull_interval_ms(), 200u);
  EXPECT_EQ(policy->idle_pull_interval_ms(), 1000u);
  EXPECT_EQ(policy->initial_retry_interval_ms(), 250u);
  EXPECT_EQ(policy->maximum_retry_interval_ms(), 30'000u);
}

TEST(SyncPolicyRecord, ManualModePausesWithTheGivenTimings) {
  SyncPolicyV1 record = defaults();
  // Mode 2 is what makes paused() true; the timings are still parsed and kept. They sit on the
  // edges of what is accepted: 1 and 86'400'000 are both inside the range, and the equal pairs
  // (idle and active, maximum and initial retry) show that the ordering rules allow equality.
  record.mode = 2;
  record.outbound_debounce_ms = 1;
  record.active_pull_interval_ms = 86'400'000;
  record.idle_pull_interval_ms = 86'400'000;
  record.initial_retry_interval_ms = 7;
  record.maximum_retry_interval_ms = 7;
  auto policy = parse_sync_policy(&record);
  ASSERT_TRUE(accepted(policy));
  EXPECT_TRUE(policy->paused());
  EXPECT_EQ(policy->outbound_debounce_ms(), 1u);
  EXPECT_EQ(policy->active_pull_interval_ms(), 86'400'000u);
  EXPECT_EQ(policy->idle_pull_interval_ms(), 86'400'000u);
  EXPECT_EQ(policy->initial_retry_interval_ms(), 7u);
  EXPECT_EQ(policy->maximum_retry_interval_ms(), 7u);
}

TEST(SyncPolicyRecord, ChecksComeInOrderWithTheirMessages) {
  EXPECT_TRUE(refused_with(parse_sync_policy(nullptr), "sync policy is null"));
  struct Case {
    const char* name;
    std::function<void(SyncPolicyV1&)> change;
    const char* error;
  };
  // Several cases break two rules at once, and the expected message shows which check runs first.
  // For example, a maximum retry of 86'400'001 together with idle 199 must report the range error,
  // so ranges are checked before the idle 199 against active 200 comparison. Reordering checks in
  // the parser changes which message callers get.
  const Case cases[] = {
      {"size 48", [](auto& o) { o.size = 48; o.version = 2; },
       "sync policy has the wrong structure size"},
      {"version 2", [](auto& o) { o.version = 2; o.reserved = 1; },
       "sync policy has an unsupported ABI version"},
      {"reserved before mode", [](auto& o) { o.reserved = 1; o.mode = 0; },
       "sync policy reserved field must be zero"},
      {"mode 0", [](auto& o) { o.mode = 0; }, "sync policy mode is unknown"},
      {"mode 3 before the intervals", [](auto& o) { o.mode = 3; o.outbound_debounce_ms = 0; },
       "sync policy mode is unknown"},
      {"debounce 0 before the active interval",
       [](auto& o) { o.outbound_debounce_ms = 0; o.active_pull_interval_ms = 0; },
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {"active pull interval 86400001", [](auto& o) { o.active_pull_interval_ms = 86'400'001; },
       "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {"idle pull interval 0", [](auto& o) { o.idle_pull_interval_ms = 0; },
       "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {"initial retry interval 0", [](auto& o) { o.initial_retry_interval_ms = 0; },
       "sync initial retry interval must be between 1 and 86400000 milliseconds"},
      {"maximum retry interval 86400001 before ordering",
       [](auto& o) { o.maximum_retry_interval_ms = 86'400'001; o.idle_pull_interval_ms = 199; },
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      {"idle 199 below active 200", [](auto& o) { o.idle_pull_interval_ms = 199; },
       "sync idle pull interval must be at least the active pull interval"},
      {"maximum retry below initial", [](auto& o) { o.maximum_retry_interval_ms = 249; },
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one case's damage from leaking into the next.
    SyncPolicyV1 record = defaults();
    c.change(record);
    EXPECT_TRUE(refused_with(parse_sync_policy(&record), c.error));
  }
}

}  // namespace
}  // namespace quillmere::sync_policy_options_test
