#include "prefetch.hpp"

#include <utility>

namespace quillmere {

Result<TraceStatementPrefetchPolicy> TraceStatementPrefetchPolicy::create(
    std::uint64_t window, std::uint64_t max_statements, std::uint64_t max_pages_per_trace) {
  if (max_statements == 0 || max_pages_per_trace == 0) {
    return fail(ErrorKind::ContractViolation, "statement trace bounds must be positive");
  }
  return TraceStatementPrefetchPolicy(window, max_statements, max_pages_per_trace);
}

Result<PrefetchOptions> PrefetchOptions::create(
    std::unique_ptr<StatementPrefetchPolicy> statement_policy,
    std::unique_ptr<BackgroundFetchPolicy> background_policy,
    std::unique_ptr<ConcurrencyPolicy> concurrency_policy, std::uint64_t background_target_bytes,
    std::uint64_t memory_budget_bytes, std::uint64_t concurrency,
    std::uint64_t pending_page_maximum) {
  if (memory_budget_bytes < kPrefetchPageBytes) {
    return fail(ErrorKind::ContractViolation,
                "prefetch memory budget must contain at least one page");
  }
  if (concurrency == 0 || concurrency > kMaximumConcurrency) {
    return fail(ErrorKind::ContractViolation,
                "absolute prefetch concurrency is outside safe bounds");
  }
  if (pending_page_maximum == 0 || pending_page_maximum > kMaximumPendingPages) {
    return fail(ErrorKind::ContractViolation, "pending-page maximum is outside safe bounds");
  }
  return PrefetchOptions(std::move(statement_policy), std::move(background_policy),
                         std::move(concurrency_policy), background_target_bytes,
                         memory_budget_bytes, concurrency, pending_page_maximum);
}

PrefetchOptions::PrefetchOptions(std::unique_ptr<StatementPrefetchPolicy> statement_policy,
                                 std::unique_ptr<BackgroundFetchPolicy> background_policy,
                                 std::unique_ptr<ConcurrencyPolicy> concurrency_policy,
                                 std::uint64_t background_target_bytes,
                                 std::uint64_t memory_budget_bytes, std::uint64_t concurrency,
                                 std::uint64_t pending_page_maximum)
    : statement_policy_(std::move(statement_policy)),
      background_policy_(std::move(background_policy)),
      concurrency_policy_(std::move(concurrency_policy)),
      background_target_bytes_(background_target_bytes),
      memory_budget_bytes_(memory_budget_bytes),
      concurrency_(concurrency),
      pending_page_maximum_(pending_page_maximum) {}

}  // namespace quillmere
