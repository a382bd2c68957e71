// What a connection remembers per text under its schema stamp: an entry answers only under the
// stamp it was remembered with and only for its own text, whether or not it was the entry found
// last, and a full cache starts over.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "schema_stamped_cache.hpp"

namespace quillmere::schema_stamped_cache_test {
namespace {

constexpr SchemaStamp kFirst{1, 0};
constexpr SchemaStamp kSecond{2, 0};
constexpr SchemaStamp kThird{2, 1};

std::optional<bool> answer(ReadonlyFlagCache& cache, const std::string& sql, SchemaStamp now) {
  const bool* found = cache.find(sql, now);
  return found != nullptr ? std::optional<bool>(*found) : std::nullopt;
}

TEST(SchemaStampedCacheTest, AnEntryAnswersOnlyForItsTextUnderItsStamp) {
  enum class Step { Remember, Find };
  struct Case {
    Step step;
    std::string sql;
    SchemaStamp stamp;
    bool value;                    // remembered, for Remember
    std::optional<bool> expected;  // answered, for Find
  };
  const Case cases[] = {
      {Step::Find, "SELECT 1", kFirst, false, std::nullopt},
      {Step::Remember, "SELECT 1", kFirst, true, {}},
      {Step::Remember, "DELETE FROM t", kFirst, false, {}},
      {Step::Find, "SELECT 1", kFirst, false, true},
      {Step::Find, "SELECT 1", kFirst, false, true},
      // Another text of the same length after the entry found last.
      {Step::Find, "SELECT 2", kFirst, false, std::nullopt},
      {Step::Find, "DELETE FROM t", kFirst, false, false},
      // A new value for the entry found last replaces what it answers.
      {Step::Remember, "DELETE FROM t", kFirst, true, {}},
      {Step::Find, "DELETE FROM t", kFirst, false, true},
      // The stamp moves: nothing remembered before answers, the entry found last included.
      {Step::Find, "DELETE FROM t", kSecond, false, std::nullopt},
      {Step::Find, "SELECT 1", kSecond, false, std::nullopt},
      {Step::Remember, "SELECT 1", kSecond, false, {}},
      {Step::Find, "SELECT 1", kSecond, false, false},
      // Remembering under a moved stamp forgets the rest, the entry found last included.
      {Step::Remember, "DELETE FROM t", kThird, true, {}},
      {Step::Find, "SELECT 1", kThird, false, std::nullopt},
      {Step::Find, "DELETE FROM t", kThird, false, true},
  };
  ReadonlyFlagCache cache;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << index++ << ": " << c.sql);
    if (c.step == Step::Remember) {
      cache.remember(c.sql, c.value, c.stamp);
    } else {
      EXPECT_EQ(answer(cache, c.sql, c.stamp), c.expected);
    }
  }
}

TEST(SchemaStampedCacheTest, AFullCacheStartsOverWithoutTheEntryFoundLast) {
  ReadonlyFlagCache cache;
  cache.remember("SELECT 0", true, kFirst);
  ASSERT_EQ(answer(cache, "SELECT 0", kFirst), true);
  for (std::size_t i = 1; i < ReadonlyFlagCache::kCapacity; ++i) {
    cache.remember("SELECT " + std::to_string(i), false, kFirst);
  }
  ASSERT_EQ(answer(cache, "SELECT 0", kFirst), true);
  cache.remember("SELECT full", false, kFirst);
  EXPECT_EQ(answer(cache, "SELECT 0", kFirst), std::nullopt);
  EXPECT_EQ(answer(cache, "SELECT full", kFirst), false);
}

TEST(SchemaStampedCacheTest, AMovedCacheKeepsItsEntriesAndTheOneFoundLast) {
  QueryPlanCache cache;
  cache.remember("SELECT a FROM t", {"SCAN t"}, kFirst);
  ASSERT_NE(cache.find("SELECT a FROM t", kFirst), nullptr);
  QueryPlanCache moved(std::move(cache));
  const auto* plan = moved.find("SELECT a FROM t", kFirst);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(*plan, std::vector<std::string>{"SCAN t"});
  QueryPlanCache assigned;
  assigned = std::move(moved);
  plan = assigned.find("SELECT a FROM t", kFirst);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(*plan, std::vector<std::string>{"SCAN t"});
  EXPECT_EQ(assigned.find("SELECT a FROM t", kSecond), nullptr);
}

}  // namespace
}  // namespace quillmere::schema_stamped_cache_test
