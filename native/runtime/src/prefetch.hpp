// The validated prefetch settings of one connection of a sparse session, and the two policies
// that choose which base pages to fetch ahead of need.
//
// `PrefetchOptions` owns its policies and is moved, never copied: the runtime interface builds
// one from the host's prefetch record and hands it to the connection when it attaches. Its
// settings never change once built; a failed constructor leaves nothing behind (the policies
// passed to it are released).
//
// The policies only propose page indices; they fetch nothing, read no bucket and never block.
// They are plain single-threaded values: their owner calls them one at a time under its own lock,
// with a cache view borrowed for that call only. Their errors exist for other implementations;
// the built-in ones never fail once built.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "concurrency.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "statement_hint.hpp"

namespace quillmere {

// Prefetch counts memory, budgets and pages in pieces of this size.
inline constexpr std::uint64_t kPrefetchPageBytes = 65'536;

// What a policy may read of the bound cache generation; borrowed for one call.
struct CacheView {
  const Digest& base;
  std::span<const Digest> pieces;  // piece digest by page index; its size is the page count
  const std::set<Digest>& resident;
  const std::set<std::uint64_t>& pending;    // requested or fetched, not yet installed
  std::span<const std::uint64_t> hot_pages;  // ascending

  std::uint64_t page_count() const { return pieces.size(); }
};

// One page the connection touched.
struct PageObservation {
  const Digest& base;
  std::uint64_t index = 0;
  const StatementHint* statement = nullptr;  // the running statement; null between statements
  bool read_succeeded = false;
};

// The key a statement's trace is remembered under: two statements with the same text and plan
// share one trace. Ordered by text, then plan line by line.
struct StatementIdentity {
  std::string text;
  std::vector<std::string> plan;

  bool operator==(const StatementIdentity&) const = default;
  std::strong_ordering operator<=>(const StatementIdentity&) const = default;
};

// Proposes the pages the running statement will read next. Answers are page indices to fetch;
// errors are counted by the caller and never stop a statement.
class StatementPrefetchPolicy {
 public:
  virtual ~StatementPrefetchPolicy() = default;

  // A statement starts.
  virtual Result<std::vector<std::uint64_t>> begin(const StatementHint& hint,
                                                   const CacheView& view) = 0;
  // A page was touched.
  virtual Result<std::vector<std::uint64_t>> observe(const PageObservation& observation,
                                                     const CacheView& view) = 0;
  // The current statement ended.
  virtual Status end() = 0;
  // Forget everything learned.
  virtual Status reset() = 0;
};

// Proposes pages to bring in while nothing else is wanted.
class BackgroundFetchPolicy {
 public:
  virtual ~BackgroundFetchPolicy() = default;

  virtual Status observe(const PageObservation& observation) = 0;
  // At most `wanted` page indices.
  virtual Result<std::vector<std::uint64_t>> propose(const CacheView& view,
                                                     std::uint64_t wanted) = 0;
  virtual Status reset() = 0;
};

// Remembers the distinct pages each statement touched, keyed by its identity, and replays them
// when the statement begins again; reads `window` pages ahead of every page touched. Only a
// statement that ends stores its trace, and only when it touched a page; the oldest stored trace
// is evicted first. Never fails once built.
class TraceStatementPrefetchPolicy final : public StatementPrefetchPolicy {
 public:
  // A zero statement cap or page-per-trace cap: ContractViolation "statement trace bounds must
  // be positive". A zero window is accepted: traces are still recorded, nothing is read ahead.
  static Result<TraceStatementPrefetchPolicy> create(std::uint64_t window,
                                                     std::uint64_t max_statements,
                                                     std::uint64_t max_pages_per_trace);

  // The statement's remembered trace, or nothing. A statement that did not end is forgotten.
  Result<std::vector<std::uint64_t>> begin(const StatementHint& hint,
                                           const CacheView& view) override;
  // Records the page for the current statement (up to the per-trace cap) and answers the next
  // `window` pages below the page count.
  Result<std::vector<std::uint64_t>> observe(const PageObservation& observation,
                                             const CacheView& view) override;
  Status end() override;
  Status reset() override;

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

  void record(std::uint64_t index);
  void store_trace(StatementIdentity identity);

  std::uint64_t window_;
  std::uint64_t max_statements_;
  std::uint64_t max_pages_per_trace_;
  std::deque<StatementIdentity> order_;  // oldest stored first; one entry per trace
  std::map<StatementIdentity, std::vector<std::uint64_t>> traces_;
  std::optional<StatementIdentity> current_;
  std::vector<std::uint64_t> touched_;  // distinct, in first-touch order
  std::set<std::uint64_t> seen_;        // the pages in touched_
};

// Sweeps the base pages in order, skipping resident and pending ones, after first offering the
// generation's hot pages; the sweep carries on across calls from `cursor` and wraps at the page
// count. Never fails.
class SequentialBackgroundFetchPolicy final : public BackgroundFetchPolicy {
 public:
  SequentialBackgroundFetchPolicy() = default;

  // Does nothing.
  Status observe(const PageObservation& observation) override;
  // At most min(wanted, page count) distinct pages, none resident or pending: hot pages first,
  // then the sweep, which takes at most one pass over the pages per call.
  Result<std::vector<std::uint64_t>> propose(const CacheView& view,
                                             std::uint64_t wanted) override;
  // Restarts the sweep at page 0.
  Status reset() override;

  // The next page index of the sweep; 0 when created.
  std::uint64_t cursor() const { return cursor_; }

 private:
  std::uint64_t cursor_ = 0;
};

class PrefetchOptions {
 public:
  static constexpr std::uint64_t kMaximumConcurrency = 256;
  static constexpr std::uint64_t kMaximumPendingPages = 65'536;

  // Checks, in this order, each a ContractViolation: a missing concurrency policy ("prefetch
  // options require a concurrency policy"), a memory budget below one page ("prefetch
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

  // The three policies, handed over to the connection's prefetcher, which reads the settings
  // before it takes them; the options are spent afterwards.
  struct Policies {
    std::unique_ptr<StatementPrefetchPolicy> statement;
    std::unique_ptr<BackgroundFetchPolicy> background;
    std::unique_ptr<ConcurrencyPolicy> concurrency;
  };
  Policies take_policies() &&;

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
