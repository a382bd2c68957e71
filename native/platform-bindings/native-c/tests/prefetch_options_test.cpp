/*
 * Checks how a C options record becomes the prefetch options used in C++, and which records are
 * refused. Most tests start from the record filled by the init call, or from a fixed-policy
 * variant of it, change a few fields and parse the result. Refused records are matched by their
 * message, and records with two faults pin down which check runs first. Accepted ones are judged
 * by the policies they hold and by the limit their concurrency policy starts with.
 */
#include "prefetch_options.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quillmere_runtime.h"
#include "refusals.hpp"

namespace quillmere::prefetch_options_test {
namespace {

using prefetch_options::parse_prefetch_options;
using testing_support::accepted;
using testing_support::refused_with;

// The init call fills the whole record, so the tests name only the fields they change.
PrefetchOptionsV1 defaults() {
  PrefetchOptionsV1 options;
  quillmere_runtime_prefetch_options_init_v1(&options);
  return options;
}

// A fixed policy of 4 with both kinds of prefetch on.
PrefetchOptionsV1 fixed() {
  // Starting from the init record keeps its size, version and budget valid. The adaptive fields
  // must then all be zeroed and the starting-limit flag dropped (7 becomes 3), because a fixed
  // policy is refused with any of them present.
  PrefetchOptionsV1 options = defaults();
  options.policy_kind = 1;
  options.flags = 3;
  options.fixed_limit = 4;
  options.adaptive_minimum = 0;
  options.adaptive_initial = 0;
  options.adaptive_maximum = 0;
  options.adaptive_window = 0;
  options.adaptive_starting_limit = 0;
  return options;
}

std::uint64_t starting_limit(const PrefetchOptions& options) {
  // The limit is observed by starting the policy, so this checks its behaviour and not just a
  // stored field.
  auto limit = options.concurrency_policy().start();
  EXPECT_TRUE(limit.has_value());
  // Zero stands for a failed start; it matches none of the limits expected by the callers, so they
  // fail as well.
  return limit.value_or(0);
}

TEST(PrefetchOptionsRecord, TheInitRecordGivesBothPoliciesAndAnAdaptiveStartAtSixteen) {
  const PrefetchOptionsV1 record = defaults();
  auto options = parse_prefetch_options(&record);
  ASSERT_TRUE(accepted(options));
  // The cast yields null for a missing policy as well as for one of another type, so the assertion
  // below covers both before the pointer is used.
  auto* statement = dynamic_cast<TraceStatementPrefetchPolicy*>(options->statement_policy());
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(statement->window(), 8u);
  EXPECT_EQ(statement->max_statements(), 128u);
  EXPECT_EQ(statement->max_pages_per_trace(), 2048u);
  auto* background = dynamic_cast<SequentialBackgroundFetchPolicy*>(options->background_policy());
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(background->cursor(), 0u);
  EXPECT_NE(dynamic_cast<AdaptiveConcurrencyPolicy*>(&options->concurrency_policy()), nullptr);
  // The init record carries flag 4 and a starting limit of 16, so the policy starts there and not
  // at its minimum of 1.
  EXPECT_EQ(starting_limit(*options), 16u);
  EXPECT_EQ(options->background_target_bytes(), 0u);
  EXPECT_EQ(options->memory_budget_bytes(), 67'108'864u);
  EXPECT_EQ(options->concurrency(), 128u);
  EXPECT_EQ(options->pending_page_maximum(), 4096u);
}

TEST(PrefetchOptionsRecord, ChecksComeInOrderWithTheirMessages) {
  // Each case builds its own record, so a change made for one can't leak into the next.
  struct Case {
    const char* name;
    std::function<PrefetchOptionsV1()> record;
    const char* error;
  };
  auto from_defaults = [](std::function<void(PrefetchOptionsV1&)> change) {
    // The change is captured by copy, since the parameter is gone by the time the returned
    // function runs.
    return [change] {
      PrefetchOptionsV1 options = defaults();
      change(options);
      return options;
    };
  };
  auto from_fixed = [](std::function<void(PrefetchOptionsV1&)> change) {
    return [change] {
      PrefetchOptionsV1 options = fixed();
      change(options);
      return options;
    };
  };
  // Cases with two faults fix the order of the checks: size 79 with version 2 must report the
  // size, and version 2 with flags 8 the version. The flags are bits: 1 for statement prefetch, 2
  // for background prefetch, 4 for the starting limit, so 6 lacks the first, 5 the second and 3
  // the third, while 8 is unknown. A switched-off part must have its values zeroed: with flags 6
  // the init record's statement values are enough for a refusal. A minimum of 17 fails because the
  // initial value stays at 16.
  const Case cases[] = {
      {"size 79", from_defaults([](auto& o) { o.size = 79; o.version = 2; }),
       "prefetch options have the wrong structure size"},
      {"version 2", from_defaults([](auto& o) { o.version = 2; o.flags = 8; }),
       "prefetch options have an unsupported ABI version"},
      {"flags 8 before the reserved word", from_defaults([](auto& o) { o.flags = 8; o.reserved = 1; }),
       "prefetch options contain unknown flags"},
      {"reserved word before the policies",
       from_defaults([](auto& o) { o.reserved = 1; o.statement_history = 0; }),
       "prefetch options reserved field must be zero"},
      {"zero statement history", from_defaults([](auto& o) { o.statement_history = 0; }),
       "statement trace bounds must be positive"},
      {"zero trace page limit", from_defaults([](auto& o) { o.trace_page_limit = 0; }),
       "statement trace bounds must be positive"},
      {"statement values without statement prefetch",
       from_defaults([](auto& o) { o.flags = 6; o.background_target = 0; }),
       "disabled statement prefetch contains statement-policy values"},
      {"statement before background",
       from_defaults([](auto& o) { o.flags = 4; o.background_target = 1; }),
       "disabled statement prefetch contains statement-policy values"},
      {"a target without background prefetch",
       from_defaults([](auto& o) { o.flags = 5; o.background_target = 1; }),
       "disabled background prefetch has a nonzero target"},
      {"background before the policy kind",
       from_defaults([](auto& o) { o.flags = 5; o.background_target = 1; o.policy_kind = 0; }),
       "disabled background prefetch has a nonzero target"},
      {"kind 1 from init", from_defaults([](auto& o) { o.policy_kind = 1; }),
       "fixed prefetch options contain adaptive values"},
      {"kind 1 with the starting-limit flag", from_fixed([](auto& o) { o.flags = 7; }),
       "fixed prefetch options contain adaptive values"},
      {"kind 1 with an adaptive window", from_fixed([](auto& o) { o.adaptive_window = 1; }),
       "fixed prefetch options contain adaptive values"},
      {"kind 1 with a zero limit", from_fixed([](auto& o) { o.fixed_limit = 0; }),
       "concurrency limit must be positive"},
      {"kind 2 with a fixed limit", from_defaults([](auto& o) { o.fixed_limit = 4; }),
       "adaptive prefetch options contain a fixed limit"},
      {"starting limit without its flag", from_defaults([](auto& o) { o.flags = 3; }),
       "adaptive prefetch starting limit is present without its flag"},
      {"zero adaptive window", from_defaults([](auto& o) { o.adaptive_window = 0; }),
       "adaptive concurrency settings must be positive"},
      {"initial below minimum", from_defaults([](auto& o) { o.adaptive_minimum = 17; }),
       "adaptive concurrency bounds are not ordered"},
      {"starting limit above maximum", from_defaults([](auto& o) { o.adaptive_starting_limit = 129; }),
       "adaptive concurrency starting limit is outside bounds"},
      {"kind 0", from_defaults([](auto& o) { o.policy_kind = 0; }),
       "prefetch policy kind is invalid"},
      {"kind 3", from_defaults([](auto& o) { o.policy_kind = 3; }),
       "prefetch policy kind is invalid"},
      {"the policy before the budget",
       from_defaults([](auto& o) { o.policy_kind = 9; o.memory_budget_bytes = 0; }),
       "prefetch policy kind is invalid"},
      {"budget 65535 before concurrency",
       from_defaults([](auto& o) { o.memory_budget_bytes = 65'535; o.concurrency = 0; }),
       "prefetch memory budget must contain at least one page"},
      {"concurrency 0", from_defaults([](auto& o) { o.concurrency = 0; }),
       "absolute prefetch concurrency is outside safe bounds"},
      {"concurrency 257 before pending pages",
       from_defaults([](auto& o) { o.concurrency = 257; o.pending_page_maximum = 0; }),
       "absolute prefetch concurrency is outside safe bounds"},
      {"pending pages 0", from_defaults([](auto& o) { o.pending_page_maximum = 0; }),
       "pending-page maximum is outside safe bounds"},
      {"pending pages 65537", from_defaults([](auto& o) { o.pending_page_maximum = 65'537; }),
       "pending-page maximum is outside safe bounds"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since all cases share the same check.
    SCOPED_TRACE(c.name);
    const PrefetchOptionsV1 record = c.record();
    // The message is compared as well, because a refusal for another reason would mean that the
    // checks changed order.
    EXPECT_TRUE(refused_with(parse_prefetch_options(&record), c.error));
  }
}

// These are the accepted neighbours of the refused values above: 65536 bytes against 65535,
// concurrency 256 against 257, pending pages 65536 against 65537.
TEST(PrefetchOptionsRecord, AcceptsTheEdgesOfEveryBound) {
  struct Case {
    const char* name;
    std::function<void(PrefetchOptionsV1&)> change;
  };
  // Every bound is inclusive, so the starting limit may equal the minimum of 1 or the maximum of
  // 128. The statement window may be zero although the history and the page limit may not, and the
  // background target has no upper bound.
  const Case cases[] = {
      {"budget of one page", [](auto& o) { o.memory_budget_bytes = 65'536; }},
      {"concurrency 1", [](auto& o) { o.concurrency = 1; }},
      {"concurrency 256", [](auto& o) { o.concurrency = 256; }},
      {"pending pages 1", [](auto& o) { o.pending_page_maximum = 1; }},
      {"pending pages 65536", [](auto& o) { o.pending_page_maximum = 65'536; }},
      {"a zero statement window", [](auto& o) { o.statement_window = 0; }},
      {"a background target", [](auto& o) { o.background_target = ~std::uint64_t{0}; }},
      {"starting limit at the minimum", [](auto& o) { o.adaptive_starting_limit = 1; }},
      {"starting limit at the maximum", [](auto& o) { o.adaptive_starting_limit = 128; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh init record for each case, so only the named field differs from the defaults.
    PrefetchOptionsV1 record = defaults();
    c.change(record);
    EXPECT_TRUE(accepted(parse_prefetch_options(&record)));
  }
}

TEST(PrefetchOptionsRecord, PolicyChoicesFollowTheFlags) {
  // Neither statement nor background prefetch; adaptive from the given starting limit.
  PrefetchOptionsV1 only_adaptive = defaults();
  // Bit 4 alone leaves both kinds of prefetch off. The three statement values must then be zero or
  // the record is refused; the background target is already zero from init.
  only_adaptive.flags = 4;
  only_adaptive.statement_window = 0;
  only_adaptive.statement_history = 0;
  only_adaptive.trace_page_limit = 0;
  // 40 differs from the minimum 1 and the initial 16, so a start at 40 can only come from this
  // field.
  only_adaptive.adaptive_starting_limit = 40;
  auto adaptive = parse_prefetch_options(&only_adaptive);
  ASSERT_TRUE(accepted(adaptive));
  EXPECT_EQ(adaptive->statement_policy(), nullptr);
  EXPECT_EQ(adaptive->background_policy(), nullptr);
  EXPECT_EQ(starting_limit(*adaptive), 40u);

  // Without the starting-limit flag the adaptive policy starts at its minimum.
  PrefetchOptionsV1 from_minimum = defaults();
  // Both prefetch bits stay set and only the starting-limit bit is dropped.
  from_minimum.flags = 3;
  from_minimum.adaptive_minimum = 2;
  // The init value of 16 has to be cleared, because a starting limit without its flag is refused.
  from_minimum.adaptive_starting_limit = 0;
  auto minimum = parse_prefetch_options(&from_minimum);
  ASSERT_TRUE(accepted(minimum));
  // The initial value is still 16 here, so 2 shows that the start comes from the minimum and not
  // from it.
  EXPECT_EQ(starting_limit(*minimum), 2u);

  const PrefetchOptionsV1 fixed_record = fixed();
  auto fixed_options = parse_prefetch_options(&fixed_record);
  ASSERT_TRUE(accepted(fixed_options));
  // The policy's type is checked too, since an adaptive policy could also start at 4.
  EXPECT_NE(dynamic_cast<FixedConcurrencyPolicy*>(&fixed_options->concurrency_policy()), nullptr);
  EXPECT_EQ(starting_limit(*fixed_options), 4u);
}

}  // namespace
}  // namespace quillmere::prefetch_options_test
