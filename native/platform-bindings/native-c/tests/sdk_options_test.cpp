// The application's open and connection options: the order of their checks, and how an open's
// options become the runtime session's (and a connection's) settings.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application_sdk/options.hpp"
#include "application_sdk/rows.hpp"

namespace quillmere::application_sdk::sdk_options_test {
namespace {

// One day in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000. It is the inclusive upper bound both
// for the sync timers and for the connection timeout, so `kDay` passes and `kDay + 1` is refused.
constexpr std::uint64_t kDay = 86'400'000;

// `timers` holds the arguments of `automatic_with` in their order. Indexes 1 and 2 are the active
// and idle pull intervals, and 3 and 4 the initial and maximum retry delays.
struct PolicyCase {
  std::array<std::uint64_t, 5> timers;
  const char* refusal;  // nullptr: accepted
};

TEST(SyncPolicyAutomaticWith, ChecksTheBoundsBeforeTheOrderOfTheTimers) {
  const char* bounds = "sync timers must be from 1 through 86400000 milliseconds";
  const char* idle = "idle_pull_interval_ms must be at least active_pull_interval_ms";
  const char* retry = "retry_max_ms must be at least retry_initial_ms";
  // Rows with a single fault show that each check exists; rows with two show which comes first. In
  // {30, 201, 200, 250, 10}, idle 200 is below active 201 and the maximum 10 is below the initial
  // 250, yet only the idle error is reported. Equal pairs such as 200 and 200 pass.
  const PolicyCase cases[] = {
      {{30, 200, 1000, 250, 30000}, nullptr},
      {{1, 200, 200, 250, 250}, nullptr},  // idle equal to active, max equal to initial
      {{kDay, kDay, kDay, kDay, kDay}, nullptr},
      {{0, 200, 1000, 250, 30000}, bounds},
      {{30, 200, 1000, 250, kDay + 1}, bounds},
      // Out of bounds and out of order at once: the bounds speak first.
      {{30, 500, 100, 250, kDay + 1}, bounds},
      {{30, 0, 1000, 250, 30000}, bounds},
      {{30, 201, 200, 250, 30000}, idle},
      {{30, 201, 200, 250, 10}, idle},  // both orders wrong: idle first
      {{30, 200, 200, 251, 250}, retry},
  };
  for (const auto& c : cases) {
    // Adds the five timers to any failure message, since the rows have no names.
    SCOPED_TRACE(::testing::PrintToString(c.timers));
    const auto& t = c.timers;
    const auto policy = SyncPolicy::automatic_with(t[0], t[1], t[2], t[3], t[4]);
    if (c.refusal == nullptr) {
      // An ASSERT leaves the whole test on failure, so the lines below do not read a policy that
      // is not there.
      ASSERT_TRUE(policy.has_value()) << policy.error().message;
      EXPECT_EQ(policy->mode, SyncMode::Automatic);
      EXPECT_EQ(policy->retry_max_ms, t[4]);
      EXPECT_FALSE(policy->runtime().manual);
      // An accepted row has no error to inspect, so it must not reach the checks below.
      continue;
    }
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error(), (QuillmereError{c.refusal, code::kInvalidArgument,
                                              "Correct the timer values and retry.",
                                              ErrorCategory::ChangeRequired}));
  }
}

TEST(SyncPolicyManual, CarriesTheDefaultTimersToTheRuntime) {
  const auto runtime = SyncPolicy::manual().runtime();
  EXPECT_TRUE(runtime.manual);
  // The timers match the first accepted row of the table above. Manual mode only sets the last
  // field; it does not blank the timers, and the runtime's own validation accepts the result.
  EXPECT_EQ(runtime, (integrator::SyncPolicy{30, 200, 1000, 250, 30000, true}));
  EXPECT_TRUE(runtime.validate().has_value());
}

// A case is one edit to otherwise default options, together with the error it should cause. The
// lambdas capture nothing, so they convert to the plain function pointer in `edit`.
struct OpenCase {
  const char* name;
  void (*edit)(OpenOptions&);
  const char* message;  // nullptr: valid
  const char* remedy;
};

TEST(OpenOptionsValidate, RefusesInTheOrderLimitsBudgetsCompaction) {
  const char* limits = "connection timeout or result limit is outside the supported bounds";
  const char* limits_remedy = "Use a timeout up to one day and a positive maximum_rows.";
  const char* budget = "local_budget_bytes must be at least minimum_local_budget_bytes";
  const char* budget_remedy = "Raise the local budget or lower the minimum and retry.";
  const char* compaction = "local_compaction_bytes must be positive";
  const char* compaction_remedy = "Raise the compaction threshold and retry.";
  // The boundary rows pin the inclusive ends: a timeout of 0 or exactly one day passes, and so
  // does a budget equal to its minimum. Rows with several faults fix the order, because only the
  // first failing check may be reported.
  const OpenCase cases[] = {
      {"defaults", [](OpenOptions&) {}, nullptr, nullptr},
      {"timeout 0", [](OpenOptions& o) { o.connection_options.timeout_ms = 0; }, nullptr, nullptr},
      {"timeout one day", [](OpenOptions& o) { o.connection_options.timeout_ms = kDay; }, nullptr,
       nullptr},
      {"budget equal to minimum",
       [](OpenOptions& o) { o.local_budget_bytes = o.minimum_local_budget_bytes; }, nullptr,
       nullptr},
      {"timeout over a day", [](OpenOptions& o) { o.connection_options.timeout_ms = kDay + 1; },
       limits, limits_remedy},
      {"no rows", [](OpenOptions& o) { o.connection_options.maximum_rows = 0; }, limits,
       limits_remedy},
      {"every fault at once",
       [](OpenOptions& o) {
         // All three groups are broken here, and the limits error must hide the other two.
         o.connection_options.maximum_rows = 0;
         o.local_budget_bytes = 0;
         o.local_compaction_bytes = 0;
       },
       limits, limits_remedy},
      {"budget below minimum and no compaction",
       [](OpenOptions& o) {
         // One byte under the minimum is the largest budget that is refused. The compaction fault
         // beside it must stay unreported until the budget is right.
         o.local_budget_bytes = o.minimum_local_budget_bytes - 1;
         o.local_compaction_bytes = 0;
       },
       budget, budget_remedy},
      {"no compaction", [](OpenOptions& o) { o.local_compaction_bytes = 0; }, compaction,
       compaction_remedy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh defaults for each case, so one edit cannot leak into the next.
    OpenOptions options;
    c.edit(options);
    const auto checked = options.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // Comparing the whole error also ties each message to its own remedy, so a remedy borrowed
    // from another check would fail.
    EXPECT_EQ(checked.error(), (QuillmereError{c.message, code::kInvalidArgument, c.remedy,
                                               ErrorCategory::ChangeRequired}));
  }
}

TEST(RuntimeOptions, CarriesBudgetsKeyPolicyAndCheckpointLimits) {
  OpenOptions options;
  // The three sizes are 5, 4 and 3 MiB (5 << 20 is 5,242,880). They differ so that a value copied
  // into the wrong field shows, and they keep the budget above its minimum.
  options.local_budget_bytes = 5 << 20;
  options.minimum_local_budget_bytes = 4 << 20;
  options.local_compaction_bytes = 3 << 20;
  options.encryption_key = std::array<std::uint8_t, 32>{7};
  options.sync_policy = SyncPolicy::manual();
  options.connection_options.checkpoint_soft_bytes = 11;
  options.connection_options.checkpoint_forced_bytes = 12;

  // The second argument says whether the database has a remote; false stands for a purely local
  // one.
  const auto session = runtime_options(options, false);
  EXPECT_EQ(session.local_budget_bytes, 5U << 20);
  EXPECT_EQ(session.minimum_local_budget_bytes, 4U << 20);
  EXPECT_EQ(session.local_compaction_bytes, 3U << 20);
  EXPECT_EQ(session.encryption_key, options.encryption_key);
  EXPECT_EQ(session.engine_profile, 1);  // write-ahead log
  EXPECT_TRUE(session.sync_policy.manual);
  EXPECT_TRUE(session.checkpoint.automatic);
  EXPECT_EQ(session.checkpoint.soft_bytes, 11U);
  EXPECT_EQ(session.checkpoint.forced_bytes, 12U);
  EXPECT_FALSE(session.observer);

  // Only the mode changes here, so the flag flipping from true to false can come from nothing
  // else.
  options.connection_options.checkpoint_mode = CheckpointMode::Disabled;
  EXPECT_FALSE(runtime_options(options, false).checkpoint.automatic);
}

TEST(RuntimeOptions, PrefetchesOnlyWithARemoteAndAutomaticMode) {
  // The mode keeps its default, which must be automatic, since the call with a remote below does
  // yield prefetch settings.
  OpenOptions options;
  options.connection_options.prefetch_target = 77;
  options.connection_options.prefetch_memory_budget_bytes = 99;
  // A local database never prefetches, whatever its mode says.
  EXPECT_FALSE(runtime_options(options, false).prefetch.has_value());

  // Same options as in the refused call; only the remote flag differs.
  const auto prefetch = runtime_options(options, true).prefetch;
  ASSERT_TRUE(prefetch.has_value());
  // `get_if` gives null when the variant holds another policy, so the ASSERT must come before the
  // reads through the pointer.
  const auto* adaptive = std::get_if<integrator::AdaptiveConcurrencyPolicy>(&prefetch->concurrency);
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->start, std::optional<std::uint32_t>(16));
  // The limits nest as 1 ≤ 16 ≤ 128, and the upper one equals `max_concurrency` below, so the
  // adaptive policy cannot ask for more than the prefetcher allows.
  EXPECT_EQ(adaptive->minimum, 1U);
  EXPECT_EQ(adaptive->initial, 16U);
  EXPECT_EQ(adaptive->maximum, 128U);
  EXPECT_EQ(adaptive->sample_window, 8U);
  EXPECT_TRUE(adaptive->validate().has_value());
  // 77 and 99 come from the connection options set above; the other values in this block were not
  // set by this test.
  EXPECT_EQ(prefetch->background_target, 77U);
  EXPECT_EQ(prefetch->memory_budget_bytes, 99U);
  EXPECT_EQ(prefetch->max_concurrency, 128U);
  EXPECT_EQ(prefetch->max_pending_pages, 4096U);
  EXPECT_EQ(prefetch->trace_window, 8U);
  EXPECT_EQ(prefetch->trace_statements, 128U);
  EXPECT_EQ(prefetch->trace_pages, 2048U);
  EXPECT_TRUE(prefetch->statement_prefetch);
  EXPECT_TRUE(prefetch->background_prefetch);
  // The record the runtime receives is one it accepts.
  EXPECT_TRUE(integrator::raw_prefetch_options(*prefetch).has_value());

  options.connection_options.prefetch_mode = PrefetchMode::Disabled;
  // Disabling wins even with a remote. A connection's settings are built by a separate function,
  // so the next line checks that it follows the same rule.
  EXPECT_FALSE(runtime_options(options, true).prefetch.has_value());
  EXPECT_FALSE(runtime_connection_options(options.connection_options, true).prefetch);
}

TEST(Rows, ShareOneColumnListAndKeepItWithoutRows) {
  using integrator::SqlValue;
  // The null in the second row still takes a slot, so each row has as many values as there are
  // columns.
  const Rows rows({"id", "name"}, {{SqlValue::integer(1), SqlValue::text("a")},
                                   {SqlValue::integer(2), SqlValue::null()}});
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(*rows.columns(), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(rows.values(0), (std::vector<SqlValue>{SqlValue::integer(1), SqlValue::text("a")}));
  EXPECT_EQ(rows.values(1), (std::vector<SqlValue>{SqlValue::integer(2), SqlValue::null()}));
  // Copies share the list rather than the names being copied.
  const Rows copy = rows;
  // Compares the pointers, not the names: equal contents would also pass if the list had been
  // copied.
  EXPECT_EQ(copy.columns().get(), rows.columns().get());

  // An empty result still has to tell its caller which columns the query had.
  const Rows none({"x"}, {});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(*none.columns(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_options_test
