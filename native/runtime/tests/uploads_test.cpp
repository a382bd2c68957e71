#include "uploads.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quillmere {
namespace {

struct TrackedPolicy final : ConcurrencyPolicy {
  explicit TrackedPolicy(bool* released) : released(released) {}
  ~TrackedPolicy() override { *released = true; }
  Result<std::uint64_t> start() override { return 5; }
  Result<std::uint64_t> observe(const TransferObservation&) override { return 5; }
  Result<std::uint64_t> reset() override { return 5; }
  bool* released;
};

struct FrozenClock final : MonotonicClock {
  std::uint64_t now_ns() const override { return 77; }
};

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
    auto options = UploadOptions::with_clock(std::make_unique<TrackedPolicy>(&released),
                                             c.concurrency, c.pending,
                                             std::make_shared<FrozenClock>());
    if (c.error == nullptr) {
      ASSERT_TRUE(options.has_value()) << options.error().debug_string();
      EXPECT_EQ(options->concurrency_maximum(), c.concurrency);
      EXPECT_EQ(options->pending_object_maximum(), c.pending);
      EXPECT_EQ(options->policy().start(), 5u);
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
  bool released = false;
  auto options = UploadOptions::create(std::make_unique<TrackedPolicy>(&released), 16, 16);
  ASSERT_TRUE(options.has_value());
  EXPECT_NE(dynamic_cast<const PlatformMonotonicClock*>(&options->clock()), nullptr);
}

}  // namespace
}  // namespace quillmere
