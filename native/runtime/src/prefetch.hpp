// The validated prefetch settings of one connection of a sparse session, and the two policies
// that choose which base pages to fetch ahead of need.
//
// `PrefetchOptions` owns its policies and is moved, never copied: the runtime interface builds
// one from the host's prefetch record and hands it to the connection when it attaches. The
// policies only propose page indices; the prefetch machinery calls them one at a time under its
// own lock and never lets them fetch anything themselves. Here they are the validated settings
// the machinery starts from. Every value is immutable once built; a failed constructor leaves
// nothing behind (the policies passed to it are released).
#pragma once

#include <cstdint>
#include <memory>

#include "concurrency.hpp"
#include "error.hpp"

namespace quillmere {

// Prefetch counts memory, budgets and pages in pieces of this size.
inline constexpr std::uint64_t kPrefetchPageBytes = 65'536;

// Proposes the pages the running statement will read next.
class StatementPrefetchPolicy {
 public:
  virtual ~StatementPrefetchPolicy() = default;
};

// Proposes pages to bring in while nothing else is wanted.
class BackgroundFetchPolicy {
 public:
  virtual ~BackgroundFetchPolicy() = default;
};

// Remembers the pages each statement touched, keyed by its text and plan, and replays them when
// the statement runs again; reads `window` pages ahead of every page a statement reads.
class TraceStatementPrefetchPolicy final : public StatementPrefetchPolicy {
 public:
  // A zero statement cap or page-per-trace cap: ContractViolation "statement trace bounds must
  // be positive". A zero window is accepted: traces are still recorded, nothing is read ahead.
  static Result<TraceStatementPrefetchPolicy> create(std::uint64_t window,
                                                     std::uint64_t max_statements,
                                                     std::uint64_t max_pages_per_trace);

  // Read-ahead distance in pages.
  std::uint64_t window() const { return window_; }
  // How many statement traces are remembered.
  std::uint64_t max_statements() const { return max_statements_; }
  // How many distinct pages one trace records.
  std::uint64_t max_pages_per_trace() const { return max_pages_per_trace_; }

 private:
  TraceStatementPrefetchPolicy(std::uint64_t window, std::uint64_t max_statements,
                               std::uint64_t max_pages_per_trace)
      : window_(window), max_statements_(max_statements),
        max_pages_per_trace_(max_pages_per_trace) {}

  std::uint64_t window_;
  std::uint64_t max_statements_;
  std::uint64_t max_pages_per_trace_;
};

// Sweeps the base pages in order, skipping resident and pending ones; the sweep carries on
// across calls from `cursor`.
class SequentialBackgroundFetchPolicy final : public BackgroundFetchPolicy {
 public:
  SequentialBackgroundFetchPolicy() = default;

  // The next page index of the sweep; 0 when created.
  std::uint64_t cursor() const { return cursor_; }

 private:
  std::uint64_t cursor_ = 0;
};

class PrefetchOptions {
 public:
  static constexpr std::uint64_t kMaximumConcurrency = 256;
  static constexpr std::uint64_t kMaximumPendingPages = 65'536;

  // Checks, in this order, each a ContractViolation: a memory budget below one page ("prefetch
  // memory budget must contain at least one page"), a concurrency outside 1..=256 ("absolute
  // prefetch concurrency is outside safe bounds"), a pending-page maximum outside 1..=65,536
  // ("pending-page maximum is outside safe bounds"). The background target has no bound.
  static Result<PrefetchOptions> create(std::unique_ptr<StatementPrefetchPolicy> statement_policy,
                                        std::unique_ptr<BackgroundFetchPolicy> background_policy,
                                        std::unique_ptr<ConcurrencyPolicy> concurrency_policy,
                                        std::uint64_t background_target_bytes,
                                        std::uint64_t memory_budget_bytes,
                                        std::uint64_t concurrency,
                                        std::uint64_t pending_page_maximum);

  PrefetchOptions(PrefetchOptions&&) = default;
  PrefetchOptions& operator=(PrefetchOptions&&) = default;

  // Null when statement prefetch is off.
  StatementPrefetchPolicy* statement_policy() const { return statement_policy_.get(); }
  // Null when background prefetch is off.
  BackgroundFetchPolicy* background_policy() const { return background_policy_.get(); }
  // Never null.
  ConcurrencyPolicy& concurrency_policy() const { return *concurrency_policy_; }
  // Bytes of base pages background prefetch may bring in per cache generation; 0: no target.
  std::uint64_t background_target_bytes() const { return background_target_bytes_; }
  // Memory for fetched pages, counted in whole pages.
  std::uint64_t memory_budget_bytes() const { return memory_budget_bytes_; }
  // The absolute cap of fetches in flight.
  std::uint64_t concurrency() const { return concurrency_; }
  // The cap of pages requested and not yet installed.
  std::uint64_t pending_page_maximum() const { return pending_page_maximum_; }

 private:
  PrefetchOptions(std::unique_ptr<StatementPrefetchPolicy> statement_policy,
                  std::unique_ptr<BackgroundFetchPolicy> background_policy,
                  std::unique_ptr<ConcurrencyPolicy> concurrency_policy,
                  std::uint64_t background_target_bytes, std::uint64_t memory_budget_bytes,
                  std::uint64_t concurrency, std::uint64_t pending_page_maximum);

  std::unique_ptr<StatementPrefetchPolicy> statement_policy_;
  std::unique_ptr<BackgroundFetchPolicy> background_policy_;
  std::unique_ptr<ConcurrencyPolicy> concurrency_policy_;
  std::uint64_t background_target_bytes_;
  std::uint64_t memory_budget_bytes_;
  std::uint64_t concurrency_;
  std::uint64_t pending_page_maximum_;
};

}  // namespace quillmere
