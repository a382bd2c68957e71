/*
 * Tests how `parse_upload_options` turns a C options record into either a working concurrency
 * policy with its two maxima or a refusal with a fixed message. Small builders produce a valid
 * record for each policy kind, and the tests parse it as it stands or after a change. Accepted
 * records are checked through the concrete policy type, the limit its `start` returns and the
 * maxima. Refused ones go through a table in which some records carry two faults at once, so the
 * expected message also pins the order of the checks.
 */
#include "upload_options.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quillmere_runtime.h"
#include "refusals.hpp"
#include "upload_policy.hpp"

namespace quillmere::upload_options_test {
namespace {

using testing_support::accepted;
using testing_support::refused_with;

UploadOptionsV1 defaults() {
  UploadOptionsV1 options;
  // The init call supplies the values the cases build on: fixed kind, limit 16 and both maxima at
  // 128. A change to those defaults therefore shifts the starting point of the other builders too.
  quillmere_runtime_upload_options_init_v1(&options);
  return options;
}

// Adaptive 2..16 starting at 2 (no flag), window 8.
UploadOptionsV1 adaptive() {
  UploadOptionsV1 options = defaults();
  options.policy_kind = 2;
  // The init record carries a nonzero fixed limit, and kind 2 refuses a record that still has one,
  // so it must be cleared here.
  options.fixed_limit = 0;
  options.adaptive_minimum = 2;
  // Differs from the minimum on purpose: with no flag the policy must start at 2, and a parser
  // that started from this field would give 4 instead.
  options.adaptive_initial = 4;
  options.adaptive_maximum = 16;
  options.adaptive_window = 8;
  return options;
}

// A host policy answering 7 from start and nothing else.
QuillmereRuntimeConcurrencyPolicyV1 host_policy_of_seven() {
  QuillmereRuntimeConcurrencyPolicyV1 policy;
  quillmere_runtime_concurrency_policy_init_v1(&policy);
  // The table holds plain C function pointers, so these lambdas can't capture anything; state
  // would have to travel through the `void*` argument. Returning 0 reports success, and the limit
  // goes out through the pointer.
  policy.start = [](void*, std::uint64_t* limit, QuillmereRuntimeHostErrorV1*) -> std::uint32_t {
    *limit = 7;
    return 0;
  };
  // Reports success without writing a limit, unlike `start`.
  policy.observe = [](void*, std::uint64_t*, QuillmereRuntimeHostErrorV1*,
                      QuillmereRuntimeTransferObservationV1) -> std::uint32_t { return 0; };
  policy.reset = [](void*, std::uint64_t*, QuillmereRuntimeHostErrorV1*) -> std::uint32_t {
    return 0;
  };
  return policy;
}

// The host policy kind with nothing but the policy set.
UploadOptionsV1 hosted(const QuillmereRuntimeConcurrencyPolicyV1* policy) {
  UploadOptionsV1 options = defaults();
  options.policy_kind = 3;
  options.fixed_limit = 0;
  // Only the address is stored, so the caller must keep the table alive while the record is in
  // use.
  options.policy = policy;
  return options;
}

// Uses `EXPECT_TRUE` because gtest's fatal assertions can't be used in a function that returns a
// value. After a failed start the 0 fallback avoids reading a missing limit, and it also differs
// from the limits the callers expect.
std::uint64_t start_of(const UploadOptions& options) {
  auto limit = options.policy().start();
  EXPECT_TRUE(limit.has_value());
  return limit.value_or(0);
}

TEST(UploadOptionsRecord, NullMeansTheExchangesOwnUploads) {
  auto none = parse_upload_options(nullptr);
  ASSERT_TRUE(accepted(none));
  // There are two layers: the outer result says the parse succeeded, the inner optional is empty
  // because no options were given.
  EXPECT_FALSE(none->has_value());
}

TEST(UploadOptionsRecord, TheInitRecordIsAFixedLimitOfSixteen) {
  const UploadOptionsV1 record = defaults();
  auto options = parse_upload_options(&record);
  ASSERT_TRUE(accepted(options));
  ASSERT_TRUE(options->has_value());
  // A pointer cast yields null on a type mismatch instead of throwing, so a wrong policy class
  // shows up as an ordinary test failure.
  EXPECT_NE(dynamic_cast<FixedConcurrencyPolicy*>(&(*options)->policy()), nullptr);
  EXPECT_EQ(start_of(**options), 16u);
  EXPECT_EQ((*options)->concurrency_maximum(), 128u);
  EXPECT_EQ((*options)->pending_object_maximum(), 128u);
}

TEST(UploadOptionsRecord, BuildsTheAdaptivePolicyWithOrWithoutAStartingLimit) {
  const UploadOptionsV1 unflagged = adaptive();
  auto from_minimum = parse_upload_options(&unflagged);
  ASSERT_TRUE(accepted(from_minimum));
  EXPECT_NE(dynamic_cast<AdaptiveConcurrencyPolicy*>(&(*from_minimum)->policy()), nullptr);
  EXPECT_EQ(start_of(**from_minimum), 2u);

  UploadOptionsV1 flagged = adaptive();
  // Flag 1 makes the starting limit count, so the policy starts at 8, inside 2..16, rather than at
  // the minimum of 2.
  flagged.flags = 1;
  flagged.adaptive_starting_limit = 8;
  // The lowest accepted value for both maxima. The adaptive range reaching 16 doesn't conflict
  // with a concurrency maximum of 1: the record is accepted and the policy itself still starts at
  // 8.
  flagged.upload_concurrency_maximum = 1;
  flagged.pending_object_maximum = 1;
  auto from_eight = parse_upload_options(&flagged);
  ASSERT_TRUE(accepted(from_eight));
  EXPECT_EQ(start_of(**from_eight), 8u);
  EXPECT_EQ((*from_eight)->concurrency_maximum(), 1u);
  EXPECT_EQ((*from_eight)->pending_object_maximum(), 1u);
}

TEST(UploadOptionsRecord, TheHostPolicyKindTakesTheHostsTable) {
  const QuillmereRuntimeConcurrencyPolicyV1 policy = host_policy_of_seven();
  const UploadOptionsV1 record = hosted(&policy);
  auto options = parse_upload_options(&record);
  ASSERT_TRUE(accepted(options));
  ASSERT_TRUE(options->has_value());
  EXPECT_NE(dynamic_cast<CallbackConcurrencyPolicy*>(&(*options)->policy()), nullptr);
  EXPECT_EQ(start_of(**options), 7u);
}

TEST(UploadOptionsRecord, ChecksComeInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    // Type erasure lets closures from the three different helpers share one array. The record is
    // built only when the loop reaches its case.
    std::function<UploadOptionsV1()> record;
    const char* error;
  };
  auto fixed_with = [](std::function<void(UploadOptionsV1&)> change) {
    // `change` is captured by copy because the returned closure runs after this helper's parameter
    // is gone.
    return [change] {
      UploadOptionsV1 options = defaults();
      change(options);
      return options;
    };
  };
  auto adaptive_with = [](std::function<void(UploadOptionsV1&)> change) {
    return [change] {
      UploadOptionsV1 options = adaptive();
      change(options);
      return options;
    };
  };
  // A zeroed table. For kinds 1 and 2 it serves merely as a non-null pointer, which is already
  // refused; for kind 3 it gets as far as the table's own size check. It is static so that the
  // captureless lambdas below can take its address.
  static const QuillmereRuntimeConcurrencyPolicyV1 host_policy{};
  static const QuillmereRuntimeConcurrencyPolicyV1 valid_policy = host_policy_of_seven();
  auto hosted_with = [](std::function<void(UploadOptionsV1&)> change) {
    return [change] {
      UploadOptionsV1 options = hosted(&valid_policy);
      change(options);
      return options;
    };
  };
  // Where a record has two faults, the message belongs to the check that must run first. For
  // example, size 48 with version 0 reports the size, and a zero fixed limit with a zero
  // concurrency maximum reports the limit, since the policy is checked before the maxima. A new
  // case with two faults needs the message of the earlier check.
  const Case cases[] = {
      {"size 48", fixed_with([](auto& o) { o.size = 48; o.version = 0; }),
       "upload options have the wrong structure size"},
      {"version 0", fixed_with([](auto& o) { o.version = 0; o.policy_kind = 9; }),
       "upload options have an unsupported ABI version"},
      {"kind 1 with a zero limit", fixed_with([](auto& o) { o.fixed_limit = 0; }),
       "concurrency limit must be positive"},
      {"kind 1 with an adaptive minimum", fixed_with([](auto& o) { o.adaptive_minimum = 4; }),
       "fixed upload options contain non-fixed values"},
      {"kind 1 with flags", fixed_with([](auto& o) { o.flags = 1; }),
       "fixed upload options contain non-fixed values"},
      {"kind 1 with a policy", fixed_with([](auto& o) { o.policy = &host_policy; }),
       "fixed upload options contain non-fixed values"},
      {"kind 2 keeping the init's fixed limit", fixed_with([](auto& o) { o.policy_kind = 2; }),
       "adaptive upload options contain non-adaptive values"},
      {"kind 2 with a policy", adaptive_with([](auto& o) { o.policy = &host_policy; }),
       "adaptive upload options contain non-adaptive values"},
      {"kind 2 flags 2 before other values",
       adaptive_with([](auto& o) { o.flags = 2; o.fixed_limit = 1; }),
       "adaptive upload options contain unknown flags"},
      {"kind 2 starting limit 8 without its flag",
       adaptive_with([](auto& o) { o.adaptive_starting_limit = 8; o.adaptive_window = 0; }),
       "adaptive starting limit is present without its flag"},
      {"kind 2 initial below minimum", adaptive_with([](auto& o) { o.adaptive_initial = 1; }),
       "adaptive concurrency bounds are not ordered"},
      {"kind 2 starting limit 32", adaptive_with([](auto& o) { o.flags = 1; o.adaptive_starting_limit = 32; }),
       "adaptive concurrency starting limit is outside bounds"},
      {"kind 2 zero window", adaptive_with([](auto& o) { o.adaptive_window = 0; }),
       "adaptive concurrency settings must be positive"},
      {"kind 3 keeping the init's fixed limit", fixed_with([](auto& o) { o.policy_kind = 3; }),
       "custom upload options contain built-in policy values"},
      {"kind 3 with flags", hosted_with([](auto& o) { o.flags = 1; }),
       "custom upload options contain built-in policy values"},
      {"kind 3 with an adaptive window", hosted_with([](auto& o) { o.adaptive_window = 8; }),
       "custom upload options contain built-in policy values"},
      {"kind 3 without a policy", hosted_with([](auto& o) { o.policy = nullptr; }),
       "concurrency policy is null"},
      {"kind 3 with an empty policy table", hosted_with([](auto& o) { o.policy = &host_policy; }),
       "concurrency policy has the wrong structure size"},
      {"kind 3 policy before the maxima",
       hosted_with([](auto& o) { o.policy = nullptr; o.pending_object_maximum = 0; }),
       "concurrency policy is null"},
      {"kind 0", fixed_with([](auto& o) { o.policy_kind = 0; }), "upload policy kind is invalid"},
      {"kind 4", fixed_with([](auto& o) { o.policy_kind = 4; }), "upload policy kind is invalid"},
      {"the policy before the maxima",
       fixed_with([](auto& o) { o.fixed_limit = 0; o.upload_concurrency_maximum = 0; }),
       "concurrency limit must be positive"},
      {"concurrency maximum 0 before pending",
       fixed_with([](auto& o) { o.upload_concurrency_maximum = 0; o.pending_object_maximum = 0; }),
       "upload concurrency maximum must be between 1 and 128"},
      {"concurrency maximum 129", adaptive_with([](auto& o) { o.upload_concurrency_maximum = 129; }),
       "upload concurrency maximum must be between 1 and 128"},
      {"pending maximum 0", fixed_with([](auto& o) { o.pending_object_maximum = 0; }),
       "upload pending-object maximum must be between 1 and 128"},
      {"pending maximum 129", fixed_with([](auto& o) { o.pending_object_maximum = 129; }),
       "upload pending-object maximum must be between 1 and 128"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, which would otherwise point at the same line for
    // each case.
    SCOPED_TRACE(c.name);
    const UploadOptionsV1 record = c.record();
    // Non-fatal, so one wrong message doesn't hide the results of the remaining cases.
    EXPECT_TRUE(refused_with(parse_upload_options(&record), c.error));
  }
}

}  // namespace
}  // namespace quillmere::upload_options_test
