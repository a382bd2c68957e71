// The concurrency policy adapter over the C test host: its table checks, the limits it answers,
// the observation record the host receives, failures, and that it leaves the callback depth alone.
#include "upload_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "host_fixture.hpp"
#include "lib.hpp"

namespace quillmere {
namespace {

using testing::expect_error;

// Builds the adapter from the table the test host fills in, so each test starts with a policy that
// `from_adapter` has accepted. A refusal of the host's own table would throw from `value()` and
// fail the test before its body runs.
class PolicyAdapterTest : public ::testing::Test {
 protected:
  PolicyAdapterTest() {
    test_host_policy_table(&fixture.host, &table);
    policy.emplace(CallbackConcurrencyPolicy::from_adapter(&table).value());
  }

  // Destroyed in reverse order: the policy goes first, while the table and the host it was made
  // from still exist.
  testing::HostFixture fixture;
  ConcurrencyPolicyV1 table;
  std::optional<CallbackConcurrencyPolicy> policy;
};

// The first two cases break two things at once, and the message shows which check comes first:
// size before version, and version before the callbacks.
TEST_F(PolicyAdapterTest, TheTableIsCheckedInOrder) {
  const struct {
    const char* name;
    std::function<void(ConcurrencyPolicyV1&)> change;
    const char* message;
  } cases[] = {
      {"size 48 before version", [](auto& t) { t.size = 48; t.version = 9; },
       "concurrency policy has the wrong structure size"},
      {"version 9", [](auto& t) { t.version = 9; t.start = nullptr; },
       "concurrency policy has an unsupported ABI version"},
      {"no observe", [](auto& t) { t.observe = nullptr; },
       "concurrency policy is missing a required callback"},
      {"no reset", [](auto& t) { t.reset = nullptr; },
       "concurrency policy is missing a required callback"},
  };
  expect_error(CallbackConcurrencyPolicy::from_adapter(nullptr), ErrorKind::ContractViolation,
               "concurrency policy is null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy of the good table for each case, so that one change cannot leak into the next.
    ConcurrencyPolicyV1 changed = table;
    c.change(changed);
    expect_error(CallbackConcurrencyPolicy::from_adapter(&changed), ErrorKind::ContractViolation,
                 c.message);
  }
}

TEST_F(PolicyAdapterTest, AnswersTheStoredLimitOrZeroWhenNoneIsStored) {
  fixture.host.policy_limit = 12;
  EXPECT_EQ(policy->start(), 12u);
  EXPECT_EQ(policy->reset(), 12u);
  // A callback that reports code 0 without storing a limit is answered as 0, not as an error.
  fixture.fail_next(0);  // stores nothing
  EXPECT_EQ(policy->start(), 0u);
  fixture.fail_next(0).store_limit = 1;
  // The largest 64-bit value must come back unchanged.
  fixture.host.script.limit = ~std::uint64_t{0};  // not bounded here
  EXPECT_EQ(policy->observe(TransferObservation{}), ~std::uint64_t{0});
}

// Outcomes reach the host as the numbers 1 for Completed, 2 for Unavailable and 3 for Failed, next
// to the elapsed and backlog values as given.
TEST_F(PolicyAdapterTest, TheHostReceivesEachObservationAsItsRecord) {
  const struct {
    TransferObservation observation;
    std::uint64_t elapsed;
    std::uint32_t backlog;
    std::uint32_t outcome;
  } cases[] = {
      {{5, TransferOutcome::Completed, 1}, 5, 1, 1},
      {{9, TransferOutcome::Unavailable, 0}, 9, 0, 2},
      {{1, TransferOutcome::Failed, 1}, 1, 1, 3},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(policy->observe(c.observation).has_value());
    const auto& seen = fixture.host.last_observation;
    EXPECT_EQ(seen.size, 24u);
    EXPECT_EQ(seen.version, 1u);
    EXPECT_EQ(seen.elapsed, c.elapsed);
    EXPECT_EQ(seen.backlog, c.backlog);
    EXPECT_EQ(seen.outcome, c.outcome);
  }
}

TEST_F(PolicyAdapterTest, FailuresUseThePolicysTextsAndTheDepthStaysZero) {
  fixture.fail_next(7);
  expect_error(policy->start(), ErrorKind::Unavailable,
               "host concurrency policy returned unavailable");
  EXPECT_EQ(fixture.host.depth_seen, 0u);
  fixture.fail_next(99);
  expect_error(policy->reset(), ErrorKind::ContractViolation,
               "host policy returned an unknown error code");
  // The code is 0 here, yet the call must fail: the version of the error record counts even when
  // no error code is set.
  fixture.fail_next(0).error_version = 2;
  expect_error(policy->observe(TransferObservation{}), ErrorKind::ContractViolation,
               "host policy error has an unsupported ABI version");
  TestHostScript& sqlite = fixture.fail_next(20, "locked");
  sqlite.primary_code = 6;
  // SQLite keeps the primary code in the low byte of the extended one: 262 is 256 + 6.
  sqlite.extended_code = 262;
  auto failed = policy->start();
  expect_error(failed, ErrorKind::Sqlite, "locked");
  EXPECT_EQ(failed.error().detail(), ErrorDetail(SqliteDetail{6, 262}));
  EXPECT_EQ(fixture.host.depth_seen, 0u);
  EXPECT_EQ(CALLBACK_DEPTH, 0u);
}

}  // namespace
}  // namespace quillmere
