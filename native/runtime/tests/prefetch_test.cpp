/*
 * Exercises the construction of prefetch options and the two policies that decide which pages to
 * fetch ahead. The option tests pass in stub policies that set a flag on destruction, so ownership
 * can be followed through success, failure and move. The policy tests are mostly tables: a loop
 * builds a policy and a fake page set for each case, feeds it the listed calls and compares the
 * proposed pages. Both policies carry state from one call to the next, recorded traces in one and
 * a sweep cursor in the other, so the order of the steps within a case matters.
 */
#include "prefetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillmere::prefetch_test {
namespace {

// Policies that report when they are released.
struct TrackedStatementPolicy final : StatementPrefetchPolicy {
  // The flag is borrowed, and the destructor writes through it, so the bool must outlive the
  // policy. The parameter shadows the member: released(released) initialises the member from the
  // argument.
  explicit TrackedStatementPolicy(bool* released) : released(released) {}
  ~TrackedStatementPolicy() override { *released = true; }
  Result<std::vector<std::uint64_t>> begin(const StatementHint&, const CacheView&) override {
    return std::vector<std::uint64_t>{};
  }
  Result<std::vector<std::uint64_t>> observe(const PageObservation&, const CacheView&) override {
    return std::vector<std::uint64_t>{};
  }
  Status end() override { return {}; }
  Status reset() override { return {}; }
  bool* released;
};
struct TrackedBackgroundPolicy final : BackgroundFetchPolicy {
  explicit TrackedBackgroundPolicy(bool* released) : released(released) {}
  ~TrackedBackgroundPolicy() override { *released = true; }
  Status observe(const PageObservation&) override { return {}; }
  Result<std::vector<std::uint64_t>> propose(const CacheView&, std::uint64_t) override {
    return std::vector<std::uint64_t>{};
  }
  Status reset() override { return {}; }
  bool* released;
};
struct TrackedConcurrencyPolicy final : ConcurrencyPolicy {
  explicit TrackedConcurrencyPolicy(bool* released) : released(released) {}
  ~TrackedConcurrencyPolicy() override { *released = true; }
  // The 3 is a marker: when a test reads 3 through the options, it has reached this stub.
  Result<std::uint64_t> start() override { return 3; }
  Result<std::uint64_t> observe(const TransferObservation&) override { return 3; }
  Result<std::uint64_t> reset() override { return 3; }
  bool* released;
};

// The last three arguments of PrefetchOptions::create, in the order they are passed.
struct Settings {
  std::uint64_t budget, concurrency, pending;
};

TEST(PrefetchOptions, BoundsAreCheckedInOrderAndAFailureReleasesEveryPolicy) {
  struct Case {
    Settings settings;
    const char* error;  // nullptr: accepted
  };
  // The accepted rows sit on the limits: a budget of at least 65'536 bytes (one page) with no
  // upper limit, concurrency 1 to 256, and pending pages 1 to 65'536. Rows with several bad values
  // fix the order of the checks: {0, 0, 0} breaks all three limits and must report the budget,
  // while {65'536, 0, 0} must report concurrency before pending pages.
  const Case cases[] = {
      {{65'536, 1, 1}, nullptr},
      {{65'536, 256, 65'536}, nullptr},
      {{~std::uint64_t{0}, 128, 4096}, nullptr},
      {{65'535, 1, 1}, "prefetch memory budget must contain at least one page"},
      {{0, 0, 0}, "prefetch memory budget must contain at least one page"},
      {{65'536, 0, 0}, "absolute prefetch concurrency is outside safe bounds"},
      {{65'536, 257, 1}, "absolute prefetch concurrency is outside safe bounds"},
      {{65'536, 1, 0}, "pending-page maximum is outside safe bounds"},
      {{65'536, 1, 65'537}, "pending-page maximum is outside safe bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error == nullptr ? "accepted" : c.error);
    // Declared before options, so they are destroyed after it. In accepted cases the policies die
    // at the end of the loop body and still write to these flags.
    bool statement_released = false, background_released = false, pacing_released = false;
    auto options = PrefetchOptions::create(
        std::make_unique<TrackedStatementPolicy>(&statement_released),
        std::make_unique<TrackedBackgroundPolicy>(&background_released),
        std::make_unique<TrackedConcurrencyPolicy>(&pacing_released), 12,
        c.settings.budget, c.settings.concurrency, c.settings.pending);
    if (c.error == nullptr) {
      // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no
      // options when creation failed.
      ASSERT_TRUE(options.has_value()) << options.error().debug_string();
      EXPECT_NE(options->statement_policy(), nullptr);
      EXPECT_NE(options->background_policy(), nullptr);
      EXPECT_EQ(options->concurrency_policy().start(), 3u);
      EXPECT_EQ(options->background_target_bytes(), 12u);
      EXPECT_EQ(options->memory_budget_bytes(), c.settings.budget);
      EXPECT_EQ(options->concurrency(), c.settings.concurrency);
      EXPECT_EQ(options->pending_page_maximum(), c.settings.pending);
      EXPECT_FALSE(statement_released || background_released || pacing_released);
    } else {
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(options.error().message(), c.error);
      // The unique_ptrs were moved into create, so the caller has nothing left to free. A refusal
      // must therefore have destroyed all three policies by the time it returns, and the error
      // must not keep them alive.
      EXPECT_TRUE(statement_released && background_released && pacing_released);
    }
  }
}

TEST(PrefetchOptions, PoliciesAreOptionalAndMoveWithTheOptions) {
  bool released = false;
  auto options = PrefetchOptions::create(nullptr, nullptr,
                                         std::make_unique<TrackedConcurrencyPolicy>(&released), 0,
                                         65'536, 1, 1);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->statement_policy(), nullptr);
  EXPECT_EQ(options->background_policy(), nullptr);
  // The flag staying false shows that the move hands the policy over instead of destroying it. The
  // policy must then answer through the new owner.
  PrefetchOptions moved = std::move(*options);
  EXPECT_FALSE(released);
  EXPECT_EQ(moved.concurrency_policy().start(), 3u);
}

TEST(PrefetchOptions, AMissingConcurrencyPolicyIsRefused) {
  // The two outer policies may be null but the concurrency policy may not. The statement policy is
  // supplied so the test can also see that this refusal releases what it was given.
  bool released = false;
  auto options = PrefetchOptions::create(
      std::make_unique<TrackedStatementPolicy>(&released), nullptr, nullptr, 0, 65'536, 1, 1);
  ASSERT_FALSE(options.has_value());
  EXPECT_EQ(options.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(options.error().message(), "prefetch options require a concurrency policy");
  EXPECT_TRUE(released);
}

TEST(TraceStatementPrefetchPolicy, BothCapsMustBePositiveAndTheWindowMayBeZero) {
  struct Case {
    std::uint64_t window, statements, pages;
    bool accepted;
  };
  // A zero in either cap is enough for refusal, and both share one message. A window of 0 is
  // valid: it turns read-ahead off while traces are still recorded.
  const Case cases[] = {
      {0, 1, 1, true},
      {8, 128, 2048, true},
      {8, 0, 2048, false},
      {8, 128, 0, false},
      {0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << " " << c.statements << " " << c.pages);
    auto policy = TraceStatementPrefetchPolicy::create(c.window, c.statements, c.pages);
    if (c.accepted) {
      ASSERT_TRUE(policy.has_value());
      EXPECT_EQ(policy->window(), c.window);
      EXPECT_EQ(policy->max_statements(), c.statements);
      EXPECT_EQ(policy->max_pages_per_trace(), c.pages);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(policy.error().message(), "statement trace bounds must be positive");
    }
  }
}

TEST(SequentialBackgroundFetchPolicy, StartsItsSweepAtPageZero) {
  EXPECT_EQ(SequentialBackgroundFetchPolicy().cursor(), 0u);
}

using Pages = std::vector<std::uint64_t>;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// A bound generation of `page_count` pages as a policy sees it. Pages listed in `shared` take the
// digest of page 0, so residency by digest covers several pages at once.
struct ViewFixture {
  // With page_count 6 and shared {4}, pieces[4] equals pieces[0], so marking page 0 resident
  // covers page 4 too. The remaining pages get distinct digests, as the index is part of the
  // hashed text.
  explicit ViewFixture(std::uint64_t page_count, std::set<std::uint64_t> shared = {}) {
    for (std::uint64_t index = 0; index < page_count; ++index) {
      pieces.push_back(Digest::of(fmt::format("page {}", shared.contains(index) ? 0 : index)));
    }
  }
  // Called anew for each policy call, so that changes a test makes to resident or pending between
  // calls are seen.
  CacheView view() const { return CacheView{base, pieces, resident, pending, hot_pages}; }
  // A null statement stands for a page touched while no statement is running.
  PageObservation touch(std::uint64_t index, const StatementHint* statement) const {
    return PageObservation{base, index, statement, true};
  }

  Digest base = Digest::of("base revision");
  std::vector<Digest> pieces;
  // Residency is keyed by digest but pending by page index, so two pages with equal digests are
  // resident together yet can be pending separately.
  std::set<Digest> resident;
  std::set<std::uint64_t> pending;
  std::vector<std::uint64_t> hot_pages;
};

TEST(TraceStatementPrefetchPolicy, ReadsAheadTheWindowBelowThePageCount) {
  struct Case {
    std::uint64_t window, page_count, page;
    Pages expected;
  };
  // The expected pages run from page + 1 up to page + window, cut off at the last page: window 8,
  // 10 pages and page 3 give 4 to 9. The kMaxU64 rows guard against wrap-around. With window
  // kMaxU64 and page 1 the sum page + window wraps to 0, yet pages 2 to 4 are expected; with page
  // kMaxU64, page + 1 wraps to 0, yet nothing is.
  const Case cases[] = {
      {8, 20, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
      {8, 12, 3, {4, 5, 6, 7, 8, 9, 10, 11}},  // P = p + 9: the whole window fits
      {8, 10, 3, {4, 5, 6, 7, 8, 9}},
      {8, 10, 9, {}},  // the last page
      {8, 10, 12, {}},
      {0, 10, 3, {}},
      {kMaxU64, 5, 1, {2, 3, 4}},
      {8, 5, kMaxU64, {}},
      {1, 5, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("window {} pages {} page {}", c.window, c.page_count, c.page));
    ViewFixture fixture(c.page_count);
    auto policy = TraceStatementPrefetchPolicy::create(c.window, 4, 4);
    ASSERT_TRUE(policy.has_value());
    // Read-ahead does not depend on a running statement.
    EXPECT_EQ(policy->observe(fixture.touch(c.page, nullptr), fixture.view()), c.expected);
    const StatementHint hint("SELECT 1", true, {});
    ASSERT_TRUE(policy->begin(hint, fixture.view()).has_value());
    // Touching the same page a second time gives the same answer: read-ahead keeps offering pages
    // that are still not resident, whether or not they were offered before.
    EXPECT_EQ(policy->observe(fixture.touch(c.page, &hint), fixture.view()), c.expected);
  }
}

TEST(TraceStatementPrefetchPolicy, RemembersEachStatementsDistinctPagesUntilEvicted) {
  // The statements: A and its read-only twin share text and plan; A' has A's text with another
  // plan; B and C are other statements.
  const std::map<std::string, StatementHint> statements = {
      {"A", StatementHint("SELECT * FROM a", false, {"SCAN a"})},
      {"A ro", StatementHint("SELECT * FROM a", true, {"SCAN a"})},
      {"A'", StatementHint("SELECT * FROM a", false, {"SEARCH a USING INDEX i (x=?)"})},
      {"B", StatementHint("SELECT * FROM b", false, {"SCAN b"})},
      {"C", StatementHint("COMMIT", false, {})},
  };
  enum class Op { Begin, Touch, End, Reset };
  // One call on the policy. Begin uses statement and pages, Touch uses pages, and End and Reset
  // use neither.
  struct Step {
    Op op;
    std::string statement = {};  // Begin
    Pages pages = {};            // Begin: the expected replay; Touch: the pages touched in turn
  };
  auto begin = [](std::string name, Pages expected) { return Step{Op::Begin, name, expected}; };
  auto touch = [](Pages pages) { return Step{Op::Touch, {}, pages}; };
  const Step end{Op::End}, reset{Op::Reset};
  struct Case {
    const char* name;
    std::uint64_t window, max_statements, max_pages;
    std::vector<Step> steps;
  };
  // A trace is stored at end, and begin returns the stored one. Eviction drops the trace stored
  // longest ago. In the case with two statements, A {1} and B {2} fill the store, A is stored
  // again and becomes the newest, so storing C evicts B: B then replays nothing, while A still
  // gives {1} and C {3}. A run without touches stores nothing, so it evicts nothing either: with
  // room for one statement, the empty run of B leaves A's {3} in place.
  const std::vector<Case> cases = {
      {"a page touched twice is recorded once, in first-touch order", 8, 4, 8,
       {begin("A", {}), touch({7, 3, 7, 5, 3}), end, begin("A", {7, 3, 5})}},
      {"window 0 still records", 0, 4, 8, {begin("A", {}), touch({4, 2}), end, begin("A", {4, 2})}},
      {"past the per-trace cap pages are not recorded", 1, 4, 2,
       {begin("A", {}), touch({5, 6, 7, 5, 8}), end, begin("A", {5, 6})}},
      {"text and plan name a statement, read-only does not", 8, 4, 8,
       {begin("A", {}), touch({1}), end, begin("A'", {}), touch({2}), end, begin("A ro", {1}), end,
        begin("A'", {2})}},
      {"begin without end discards the unfinished statement", 8, 4, 8,
       {begin("A", {}), touch({1}), begin("B", {}), touch({2}), end, begin("A", {}), end,
        begin("B", {2})}},
      {"a run that touches nothing keeps the older trace", 8, 4, 8,
       {begin("A", {}), touch({1}), end, begin("A", {1}), end, begin("A", {1})}},
      {"a later run replaces the trace", 8, 4, 8,
       {begin("A", {}), touch({1, 2}), end, begin("A", {1, 2}), touch({9}), end, begin("A", {9})}},
      {"pages touched between statements are not recorded", 8, 4, 8,
       {touch({1}), end, begin("A", {}), end, begin("A", {}), touch({3}), end, touch({4}), end,
        begin("A", {3})}},
      {"one statement: the second evicts the first", 8, 1, 8,
       {begin("A", {}), touch({1}), end, begin("B", {}), touch({2}), end, begin("A", {}),
        touch({3}), end, begin("B", {}), end, begin("A", {3})}},
      {"storing a trace again makes it the newest", 8, 2, 8,
       {begin("A", {}), touch({1}), end, begin("B", {}), touch({2}), end, begin("A", {1}),
        touch({1}), end, begin("C", {}), touch({3}), end, begin("B", {}), end, begin("A", {1}),
        end, begin("C", {3})}},
      {"reset forgets the traces and the running statement", 8, 4, 8,
       {begin("A", {}), touch({1}), end, begin("B", {}), touch({2}), reset, end, begin("A", {}),
        end, begin("B", {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pages 0 to 99. The pages touched in the table are far below 99, so the subtraction 99 - page
    // further down cannot wrap.
    ViewFixture fixture(100);
    auto policy = TraceStatementPrefetchPolicy::create(c.window, c.max_statements, c.max_pages);
    ASSERT_TRUE(policy.has_value());
    // Mirrors the policy's running statement, so that touches carry the matching hint. It points
    // into the statements map, which outlives the loop.
    const StatementHint* running = nullptr;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}", i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::Begin:
          running = &statements.at(step.statement);
          EXPECT_EQ(policy->begin(*running, fixture.view()), step.pages);
          break;
        case Op::Touch:
          for (std::uint64_t page : step.pages) {
            // The result is the read-ahead alone; replayed pages come from begin. With window 8,
            // page 9 must give min(8, 90) = 8 pages.
            auto ahead = policy->observe(fixture.touch(page, running), fixture.view());
            ASSERT_TRUE(ahead.has_value());
            // The per-trace cap never stops read-ahead.
            EXPECT_EQ(ahead->size(), std::min<std::uint64_t>(c.window, 99 - page));
          }
          break;
        case Op::End:
          // End must also succeed with no statement running, as in the cases that call it after a
          // stray touch or right after a reset.
          EXPECT_TRUE(policy->end().has_value());
          running = nullptr;
          break;
        case Op::Reset:
          // running is left as it is here. In the table an End follows directly and clears it, so
          // no touch carries a hint from before the reset.
          EXPECT_TRUE(policy->reset().has_value());
          break;
      }
    }
  }
}

TEST(SequentialBackgroundFetchPolicy, OffersHotPagesThenSweepsOnceFromItsCursor) {
  struct Proposal {
    std::uint64_t wanted;
    std::set<std::uint64_t> resident, pending;  // resident by page index, applied by digest
    Pages expected;
    // May equal the page count: a sweep that ends on the last page of 6 leaves 6, and the wrap to
    // 0 comes with the next call.
    std::uint64_t cursor_after;
  };
  struct Case {
    const char* name;
    std::uint64_t page_count;
    std::set<std::uint64_t> shared_digest;  // pages with page 0's digest
    Pages hot_pages;
    std::vector<Proposal> proposals;
  };
  // Hot pages come first and do not move the cursor; the sweep then fills the rest, and pages it
  // skips still advance the cursor. With 10 pages and hot pages 3, 7 and 12, a request for 4 gives
  // 3, 7, 0, 1 and cursor 2. The next call wants 10 with 0, 1, 3 and 7 pending: it collects 2, 4,
  // 5, 6, 8, 9, wraps past 0 and 1, and stops after one full round with the cursor back at 2.
  const std::vector<Case> cases = {
      {"nothing is wanted, or there are no pages", 0, {}, {}, {{5, {}, {}, {}, 0}}},
      {"zero wanted moves nothing", 4, {}, {1}, {{0, {}, {}, {}, 0}}},
      {"the sweep carries on across calls and wraps", 5, {}, {},
       {{2, {}, {}, {0, 1}, 2}, {2, {}, {}, {2, 3}, 4}, {2, {}, {}, {4, 0}, 1}}},
      {"resident digests and pending pages are skipped", 6, {4}, {},
       {{3, {0}, {2}, {1, 3, 5}, 6}}},
      {"every page resident: nothing, and the cursor goes round once", 4, {}, {},
       {{1, {}, {}, {0}, 1}, {3, {0, 1, 2, 3}, {}, {}, 1}, {1, {}, {}, {1}, 2}}},
      {"at most the page count, each page once", 3, {}, {}, {{9, {}, {}, {0, 1, 2}, 3}}},
      {"hot pages first; beyond the page count ignored", 10, {}, {3, 7, 12},
       {{4, {}, {}, {3, 7, 0, 1}, 2}, {10, {}, {0, 1, 3, 7}, {2, 4, 5, 6, 8, 9}, 2}}},
      {"a hot page reached again by the sweep is proposed once", 4, {}, {2},
       {{4, {}, {}, {2, 0, 1, 3}, 4}}},
      {"hot pages alone can fill the wanted count", 10, {}, {5, 6}, {{2, {}, {}, {5, 6}, 0}}},
      {"resident or pending hot pages are skipped", 5, {}, {1, 2, 3},
       {{2, {1}, {2}, {3, 0}, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewFixture fixture(c.page_count, c.shared_digest);
    fixture.hot_pages = c.hot_pages;
    // One policy serves the whole case, because each proposal starts from the cursor the previous
    // one left. Nothing else is remembered: in the wrapping case page 0 is offered again, as it is
    // neither resident nor pending.
    SequentialBackgroundFetchPolicy policy;
    for (const Proposal& proposal : c.proposals) {
      // Residency and pending are replaced, not added to, so each proposal describes the complete
      // cache state for its call.
      fixture.resident.clear();
      for (std::uint64_t index : proposal.resident) fixture.resident.insert(fixture.pieces[index]);
      fixture.pending = proposal.pending;
      EXPECT_EQ(policy.propose(fixture.view(), proposal.wanted), proposal.expected);
      EXPECT_EQ(policy.cursor(), proposal.cursor_after);
    }
    // Observations must be accepted even where the page does not exist, as in the case with zero
    // pages.
    EXPECT_TRUE(policy.observe(fixture.touch(0, nullptr)).has_value());
    ASSERT_TRUE(policy.reset().has_value());
    // Reset must rewind from wherever the case stopped, for example from 6 after the sweep of six
    // pages.
    EXPECT_EQ(policy.cursor(), 0u);
  }
}

}  // namespace
}  // namespace quillmere::prefetch_test
