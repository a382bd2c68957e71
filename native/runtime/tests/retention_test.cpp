/*
 * Drives the bounded retention policy through a table of bounds and retained counts. Each row
 * either fails at creation with an exact error text or yields a policy whose bounds are read back
 * before its decision is compared with the expected words.
 */
#include "retention.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quillmere::retention_test {
namespace {

// Each row builds a policy and, when it is accepted, asks it with one retained count.
TEST(BoundedRetentionPolicy, BoundsAndDecisions) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t target, high_watermark, retained;
    // "ContractViolation: ..." when building fails; else "keep N" or "nothing".
    std::string result;
  };
  // The count has to reach the high watermark before anything is decided: with 10 and 20, 19 gives
  // nothing and 20 gives keep 10. The number kept is the target, however large the count.
  const Case cases[] = {
      {10, 20, 0, "nothing"},
      {10, 20, 19, "nothing"},
      {10, 20, 20, "keep 10"},
      {10, 20, kMax, "keep 10"},
      {1, 2, 1, "nothing"},
      {1, 2, 2, "keep 1"},
      {1, kMax, kMax - 1, "nothing"},
      {kMax - 1, kMax, kMax, "keep 18446744073709551614"},
      {0, 5, 5, "ContractViolation: retention bounds must be positive"},
      {5, 0, 5, "ContractViolation: retention bounds must be positive"},
      {0, 0, 0, "ContractViolation: retention bounds must be positive"},
      {10, 10, 10, "ContractViolation: retention high watermark must exceed its target"},
      {11, 10, 10, "ContractViolation: retention high watermark must exceed its target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " / " << c.high_watermark << ": "
                                      << c.retained);
    auto policy = BoundedRetentionPolicy::create(c.target, c.high_watermark);
    if (!policy) {
      EXPECT_EQ(std::string(error_kind_name(policy.error().kind())) + ": " +
                    policy.error().message(),
                c.result);
      // A refused row has no policy to ask, so its retained count plays no part.
      continue;
    }
    EXPECT_EQ(policy->target(), c.target);
    EXPECT_EQ(policy->high_watermark(), c.high_watermark);
    const RetentionPolicy& retention = *policy;
    auto decision = retention.decide(c.retained);
    ASSERT_TRUE(decision.has_value());
    // The first dereference opens the result, the second the optional inside it; an empty optional
    // means nothing.
    EXPECT_EQ(*decision ? "keep " + std::to_string(**decision) : std::string("nothing"), c.result);
  }
}

}  // namespace
}  // namespace quillmere::retention_test
