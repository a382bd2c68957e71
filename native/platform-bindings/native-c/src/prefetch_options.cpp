/*
 * Turns the host's prefetch record into PrefetchOptions built from three policies: statement
 * prefetch, background fetching and concurrency. The parser checks flags and reserved fields
 * first, then builds the policies one after another and passes them on with the remaining numbers.
 * A feature that is switched off travels as a null policy. Values that belong to a choice the host
 * did not make are refused instead of being ignored.
 */
#include "prefetch_options.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "export_arguments.hpp"
#include "record_steps.hpp"

namespace quillmere::prefetch_options {
namespace {

constexpr RecordSubject kPrefetchOptions{"prefetch options"};

constexpr std::uint32_t kStatementPrefetch = 1;      // flags bit 0
constexpr std::uint32_t kBackgroundPrefetch = 2;     // flags bit 1
constexpr std::uint32_t kAdaptiveStartingLimit = 4;  // flags bit 2
// The mask is 1 | 2 | 4 = 7, so a record with bit 3 (value 8) set carries an unknown flag. A new
// flag has to be added here as well.
constexpr std::uint32_t kDefinedFlags =
    kStatementPrefetch | kBackgroundPrefetch | kAdaptiveStartingLimit;

constexpr std::uint32_t kFixedPolicy = 1;
constexpr std::uint32_t kAdaptivePolicy = 2;

// Null is a successful result here and means disabled. With the flag set, zeros are not refused at
// this point but left for create to judge.
Result<std::unique_ptr<StatementPrefetchPolicy>> statement_policy(const PrefetchOptionsV1& o) {
  if ((o.flags & kStatementPrefetch) == 0) {
    if (o.statement_window != 0 || o.statement_history != 0 || o.trace_page_limit != 0) {
      return fail(contract("disabled statement prefetch contains statement-policy values"));
    }
    return nullptr;
  }
  auto policy = TraceStatementPrefetchPolicy::create(o.statement_window, o.statement_history,
                                                     o.trace_page_limit);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_unique<TraceStatementPrefetchPolicy>(std::move(*policy));
}

Result<std::unique_ptr<BackgroundFetchPolicy>> background_policy(const PrefetchOptionsV1& o) {
  if ((o.flags & kBackgroundPrefetch) == 0) {
    if (o.background_target != 0) {
      return fail(contract("disabled background prefetch has a nonzero target"));
    }
    return nullptr;
  }
  // The policy takes no number from the record; the target is handed to PrefetchOptions::create at
  // the end of the parse.
  return std::make_unique<SequentialBackgroundFetchPolicy>();
}

Result<std::unique_ptr<ConcurrencyPolicy>> fixed_policy(const PrefetchOptionsV1& o) {
  // The starting-limit flag counts as an adaptive value too, so a fixed policy with that bit set
  // is refused even when every adaptive number is 0.
  if ((o.flags & kAdaptiveStartingLimit) != 0 || o.adaptive_minimum != 0 ||
      o.adaptive_initial != 0 || o.adaptive_maximum != 0 || o.adaptive_window != 0 ||
      o.adaptive_starting_limit != 0) {
    return fail(contract("fixed prefetch options contain adaptive values"));
  }
  auto policy = FixedConcurrencyPolicy::create(o.fixed_limit);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_unique<FixedConcurrencyPolicy>(std::move(*policy));
}

Result<std::unique_ptr<ConcurrencyPolicy>> adaptive_policy(const PrefetchOptionsV1& o) {
  if (o.fixed_limit != 0) return fail(contract("adaptive prefetch options contain a fixed limit"));
  // The optional keeps a given 0 apart from no limit. Flag set with 0 passes 0 to create, flag
  // clear with 0 passes nothing, and flag clear with 12 is refused.
  std::optional<std::uint64_t> starting_limit;
  if ((o.flags & kAdaptiveStartingLimit) != 0) {
    starting_limit = o.adaptive_starting_limit;
  } else if (o.adaptive_starting_limit != 0) {
    return fail(contract("adaptive prefetch starting limit is present without its flag"));
  }
  auto policy = AdaptiveConcurrencyPolicy::create(o.adaptive_minimum, o.adaptive_initial,
                                                  o.adaptive_maximum, o.adaptive_window,
                                                  starting_limit);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_unique<AdaptiveConcurrencyPolicy>(std::move(*policy));
}

// The kind is mandatory: a record left at zero has kind 0 and ends in the default branch.
Result<std::unique_ptr<ConcurrencyPolicy>> concurrency_policy(const PrefetchOptionsV1& o) {
  switch (o.policy_kind) {
    case kFixedPolicy: return fixed_policy(o);
    case kAdaptivePolicy: return adaptive_policy(o);
    default: return fail(contract("prefetch policy kind is invalid"));
  }
}

}  // namespace

Result<PrefetchOptions> parse_prefetch_options(const PrefetchOptionsV1* host) {
  auto options = read_option_record(host, kPrefetchOptions);
  if (!options) return std::unexpected(std::move(options.error()));
  if (auto flags = check_flags(options->flags, kDefinedFlags, kPrefetchOptions); !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  if (auto reserved = check_reserved(options->reserved, kPrefetchOptions); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  auto statement = statement_policy(*options);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto background = background_policy(*options);
  if (!background) return std::unexpected(std::move(background.error()));
  auto concurrency = concurrency_policy(*options);
  if (!concurrency) return std::unexpected(std::move(concurrency.error()));
  // Null policies are moved in like real ones. The memory budget, concurrency and page maximum
  // have not been checked by this parser, so create's verdict on them is returned as the result of
  // the parse.
  return PrefetchOptions::create(std::move(*statement), std::move(*background),
                                 std::move(*concurrency), options->background_target,
                                 options->memory_budget_bytes, options->concurrency,
                                 options->pending_page_maximum);
}

}  // namespace quillmere::prefetch_options
