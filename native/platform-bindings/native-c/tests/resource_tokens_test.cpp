/*
 * Checks that buffers and registry entries take their tokens from one shared, increasing sequence,
 * and what happens when it runs out. Because the sequence is shared across the process, the tests
 * compare tokens with each other or override the next value instead of expecting fixed numbers.
 */
#include "resource_tokens.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "library_buffers.hpp"
#include "next_resource_override.hpp"
#include "token_registry.hpp"

namespace quillmere::resource_tokens_test {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

TEST(ResourceTokens, EveryKindDrawsFromOneSequence) {
  TokenRegistry<std::shared_ptr<int>> sessions(kSessionRegistryNames);
  TokenRegistry<int> outcomes(kOutcomeRegistryNames);

  auto buffer = allocate_buffer({1, 2, 3});
  auto session = sessions.insert(std::make_shared<int>(1));
  auto outcome = outcomes.insert(2);
  auto second_buffer = allocate_buffer({4});
  ASSERT_TRUE(buffer && session && outcome && second_buffer);

  EXPECT_NE(buffer->token, 0u);
  // Each step of exactly one depends on nothing else drawing a token between the four allocations
  // above.
  EXPECT_EQ(*session, buffer->token + 1);
  EXPECT_EQ(*outcome, *session + 1);
  EXPECT_EQ(second_buffer->token, *outcome + 1);
  EXPECT_TRUE(release_buffer(buffer->token));
  EXPECT_TRUE(release_buffer(second_buffer->token));
}

TEST(ResourceTokens, TheLastTokenIsOneBelowTheLargestValue) {
  TokenRegistry<std::shared_ptr<int>> sessions(kSessionRegistryNames);
  auto existing = sessions.insert(std::make_shared<int>(7));
  ASSERT_TRUE(existing);
  auto earlier_buffer = allocate_buffer({9});
  ASSERT_TRUE(earlier_buffer);

  // Made after the existing entry and buffer, so those hold ordinary tokens while the next draw
  // gets the largest value minus one.
  testing_support::NextResourceOverride near_the_end(kLargest - 1);
  auto last = allocate_buffer({1, 2});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->token, kLargest - 1);

  // The second round shows that a refused draw does not advance the sequence: it stays at kLargest
  // and cannot wrap round to 0 or to a token in use.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = allocate_buffer({3});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(refused.error().message(), "buffer token space is exhausted");
    auto session = sessions.insert(std::make_shared<int>(8));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().kind(), ErrorKind::InternalFailure);
    EXPECT_EQ(session.error().message(), "engine token space is exhausted");
    EXPECT_EQ(next_resource_for_testing(), kLargest);
  }

  // What exists keeps working.
  auto found = sessions.lookup(*existing);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(**found, 7);
  EXPECT_TRUE(release_buffer(last->token));
  EXPECT_TRUE(release_buffer(earlier_buffer->token));
  // An empty buffer is still granted with the sequence at its end, where the one-byte request
  // above was refused.
  EXPECT_TRUE(allocate_buffer({}).has_value());
}

}  // namespace
}  // namespace quillmere::resource_tokens_test
