#include "retention.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere {
namespace {

TEST(BoundedRetentionPolicy, RefusesZeroBoundsThenAWatermarkNotAboveTheTarget) {
  struct Case {
    std::uint64_t target, high_watermark;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, 2, nullptr},
      {10, 20, nullptr},
      {0, 5, "retention bounds must be positive"},
      {5, 0, "retention bounds must be positive"},
      {0, 0, "retention bounds must be positive"},
      {10, 10, "retention high watermark must exceed its target"},
      {11, 10, "retention high watermark must exceed its target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " / " << c.high_watermark);
    auto policy = BoundedRetentionPolicy::create(c.target, c.high_watermark);
    if (c.error == nullptr) {
      ASSERT_TRUE(policy.has_value());
      EXPECT_EQ(policy->target(), c.target);
      EXPECT_EQ(policy->high_watermark(), c.high_watermark);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(policy.error().message(), c.error);
    }
  }
}

TEST(BoundedRetentionPolicy, CollectsDownToTheTargetFromTheWatermarkOn) {
  struct Case {
    std::uint64_t target, high_watermark, retained;
    std::optional<std::uint64_t> keep;
  };
  const Case cases[] = {
      {10, 20, 0, std::nullopt},
      {10, 20, 19, std::nullopt},
      {10, 20, 20, 10},
      {10, 20, std::numeric_limits<std::uint64_t>::max(), 10},
      {1, 2, 1, std::nullopt},
      {1, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " / " << c.high_watermark << ": "
                                      << c.retained);
    auto policy = BoundedRetentionPolicy::create(c.target, c.high_watermark);
    ASSERT_TRUE(policy.has_value());
    const RetentionPolicy& retention = *policy;
    auto decision = retention.decide(c.retained);
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(*decision, c.keep);
  }
}

}  // namespace
}  // namespace quillmere
