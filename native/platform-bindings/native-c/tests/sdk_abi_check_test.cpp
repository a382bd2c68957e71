/*
 * Tests the one-time comparison of the record sizes the SDK expects with those the runtime library
 * reports. Each test may replace size functions in a copy of the export table, install it for its
 * own scope and call ensure_abi, whose first result, pass or failure, is kept and returned to
 * later callers. A shared call counter shows how often the runtime was really asked.
 */
#include "application_sdk/integrator/abi_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "application_sdk/integrator/runtime_exports.hpp"

namespace quillmere::application_sdk::integrator::sdk_abi_check_test {
namespace {

std::atomic<int> open_options_calls{0};
std::uint32_t open_options_size_128() {
  open_options_calls.fetch_add(1);
  return 128;
}
std::uint32_t open_options_size_129() {
  open_options_calls.fetch_add(1);
  return 129;
}
std::uint32_t query_metrics_size_64() { return 64; }
std::uint32_t query_metrics_size_65() { return 65; }

// Each test starts from an empty once-cell and leaves one behind.
class AbiCheck : public ::testing::Test {
 protected:
  // The counter is cleared together with the stored result, so the call counts expected below
  // belong to one test alone.
  void SetUp() override {
    reset_abi_check_for_testing();
    open_options_calls = 0;
  }
  void TearDown() override { reset_abi_check_for_testing(); }
};

TEST_F(AbiCheck, PassesAgainstTheLibraryAndAsksOnlyOnce) {
  RuntimeExports exports = library_exports();
  exports.open_options_size = &open_options_size_128;
  exports.duckdb_query_metrics_size = &query_metrics_size_64;
  ScopedRuntimeExports scope(exports);
  EXPECT_TRUE(ensure_abi().has_value());
  EXPECT_TRUE(ensure_abi().has_value());
  EXPECT_EQ(open_options_calls.load(), 1);
}

TEST_F(AbiCheck, PassesWithTheLibraryTableAsItStands) {
  // Nothing is replaced here, so the library's own sizes have to match.
  EXPECT_TRUE(ensure_abi().has_value());
}

TEST_F(AbiCheck, AMismatchIsStoredAndAnsweredWithoutAnotherRuntimeCall) {
  RuntimeExports exports = library_exports();
  exports.open_options_size = &open_options_size_129;
  ScopedRuntimeExports scope(exports);
  // The message names the record and both sizes, with 128 expected and 129 reported; 18 is the
  // status.
  const Error expected{"quillmere Runtime OpenOptionsV1 layout mismatch: sdk 128, native 129", 18,
                       {0, 0}};
  const Checked first = ensure_abi();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), expected);
  const Checked second = ensure_abi();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), expected);
  EXPECT_EQ(open_options_calls.load(), 1);
}

TEST_F(AbiCheck, EveryEarlierRecordIsComparedBeforeTheLast) {
  RuntimeExports exports = library_exports();
  // Only this size differs, so its message can appear only if the check goes on past the open
  // options record.
  exports.duckdb_query_metrics_size = &query_metrics_size_65;
  ScopedRuntimeExports scope(exports);
  const Checked result = ensure_abi();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "quillmere Runtime DuckDbQueryMetricsV1 layout mismatch: sdk 64, native 65");
}

TEST_F(AbiCheck, ConcurrentFirstCallsRunTheCheckOnce) {
  RuntimeExports exports = library_exports();
  exports.open_options_size = &open_options_size_129;
  ScopedRuntimeExports scope(exports);
  constexpr int kThreads = 8;
  // Holds the threads until eight have arrived, making their first calls overlap as closely as
  // possible.
  std::barrier start(kThreads);
  std::vector<Checked> outcomes(kThreads);
  {
    // The inner scope ends by joining each jthread, so outcomes is complete before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Each thread writes its own element of a vector already at full size, so no lock is
        // needed.
        outcomes[i] = ensure_abi();
      });
    }
  }
  EXPECT_EQ(open_options_calls.load(), 1);
  for (const Checked& outcome : outcomes) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message,
              "quillmere Runtime OpenOptionsV1 layout mismatch: sdk 128, native 129");
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_abi_check_test
