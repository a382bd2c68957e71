/*
 * Turns page touches and cache views into lists of page indices to fetch, and builds the options
 * object that carries the policies. The trace policy works in a cycle: begin replays the trace
 * stored under the statement's identity, observe collects touched pages and reads ahead, and end
 * files the collection for the next run. The background policy keeps no state but its cursor and
 * filters each proposal against the view it is given.
 */
#include "prefetch.hpp"

#include <algorithm>
#include <utility>

#include "saturating.hpp"

namespace quillmere {

Result<TraceStatementPrefetchPolicy> TraceStatementPrefetchPolicy::create(
    std::uint64_t window, std::uint64_t max_statements, std::uint64_t max_pages_per_trace) {
  if (max_statements == 0 || max_pages_per_trace == 0) {
    return fail(ErrorKind::ContractViolation, "statement trace bounds must be positive");
  }
  return TraceStatementPrefetchPolicy(window, max_statements, max_pages_per_trace);
}

Result<std::vector<std::uint64_t>> TraceStatementPrefetchPolicy::begin(const StatementHint& hint,
                                                                        const CacheView&) {
  StatementIdentity identity{.text = hint.text, .plan = hint.plan};
  std::vector<std::uint64_t> remembered;
  // The lookup has to come before the identity is moved into current_. The trace is copied out, so
  // a later end can replace or evict the stored one without touching the answer.
  if (auto trace = traces_.find(identity); trace != traces_.end()) remembered = trace->second;
  // A statement that never ended is replaced without leaving a trace.
  current_ = std::move(identity);
  touched_.clear();
  seen_.clear();
  return remembered;
}

Result<std::vector<std::uint64_t>> TraceStatementPrefetchPolicy::observe(
    const PageObservation& observation, const CacheView& view) {
  record(observation.index);
  // With a window of 4 and 10 pages, touching page 7 gives first 8 and last min(10, 12) = 10, so
  // pages 8 and 9 are proposed. Touching page 9 gives 10 and 10, and nothing is proposed.
  const std::uint64_t first = saturating_add(observation.index, 1);
  const std::uint64_t last = std::min(view.page_count(), saturating_add(first, window_));
  std::vector<std::uint64_t> ahead;
  // This test also guards the unsigned subtraction below, which would wrap to a huge reservation
  // if the touched page lay past the end.
  if (first < last) {
    ahead.reserve(last - first);
    for (std::uint64_t index = first; index < last; ++index) ahead.push_back(index);
  }
  return ahead;
}

void TraceStatementPrefetchPolicy::record(std::uint64_t index) {
  // Once the cap is reached the trace keeps its earliest pages and ignores later ones. Touches
  // between statements are not recorded at all.
  if (!current_ || touched_.size() >= max_pages_per_trace_) return;
  if (seen_.insert(index).second) touched_.push_back(index);
}

Status TraceStatementPrefetchPolicy::end() {
  // Taking the identity out of current_ means a second end without a new begin stores nothing.
  std::optional<StatementIdentity> ended = std::exchange(current_, std::nullopt);
  // A run that touched nothing keeps any older trace of the statement as it was.
  if (ended && !touched_.empty()) store_trace(std::move(*ended));
  // Cleared only now, because store_trace copies the trace out of touched_.
  touched_.clear();
  seen_.clear();
  return {};
}

// Stores the finished run as the newest trace, then evicts the oldest beyond the cap.
void TraceStatementPrefetchPolicy::store_trace(StatementIdentity identity) {
  // A statement that ran again moves to the back of the queue. With a cap of 2 and order A, B,
  // finishing A gives B, A, and finishing C then evicts B.
  if (auto stored = std::find(order_.begin(), order_.end(), identity); stored != order_.end()) {
    order_.erase(stored);
  }
  // The map copies the key here, before the next line moves the identity away. An older trace of
  // the same statement is replaced, not merged.
  traces_.insert_or_assign(identity, touched_);
  order_.push_back(std::move(identity));
  while (order_.size() > max_statements_) {
    // The map entry goes first, since the front of the queue is the key needed to find it.
    traces_.erase(order_.front());
    order_.pop_front();
  }
}

Status TraceStatementPrefetchPolicy::reset() {
  traces_.clear();
  order_.clear();
  touched_.clear();
  seen_.clear();
  // A statement still running is forgotten too, so its further touches go unrecorded until the
  // next begin.
  current_.reset();
  return {};
}

Status SequentialBackgroundFetchPolicy::observe(const PageObservation&) { return {}; }

Result<std::vector<std::uint64_t>> SequentialBackgroundFetchPolicy::propose(const CacheView& view,
                                                                            std::uint64_t wanted) {
  const std::uint64_t page_count = view.page_count();
  std::vector<std::uint64_t> proposal;
  // Returning here keeps the sweep below from taking a remainder by zero, and leaves the cursor
  // where it was.
  if (wanted == 0 || page_count == 0) return proposal;
  const std::uint64_t limit = std::min(wanted, page_count);
  proposal.reserve(limit);
  std::set<std::uint64_t> taken;
  // Residency is looked up by digest, pending pages by index, so pages with equal content become
  // resident together. The index is not range-checked here: callers pass only values below
  // page_count. The taken set keeps a hot page from being offered again by the sweep.
  auto wanted_page = [&](std::uint64_t index) {
    return !view.resident.contains(view.pieces[index]) && !view.pending.contains(index) &&
           !taken.contains(index);
  };
  // Hot pass: the hints the revision supplies come before the sweep.
  for (std::uint64_t hot : view.hot_pages) {
    if (taken.size() >= limit) break;
    if (hot < page_count && wanted_page(hot)) {
      taken.insert(hot);
      proposal.push_back(hot);
    }
  }
  // Sweep: at most one pass; the cursor moves past skipped pages too.
  for (std::uint64_t step = 0; step < page_count && taken.size() < limit; ++step) {
    // The remainder wraps the cursor and also fits it to a smaller generation: a cursor of 7 over
    // 5 pages resumes at page 2.
    const std::uint64_t index = cursor_ % page_count;
    cursor_ = index + 1;
    if (wanted_page(index)) {
      taken.insert(index);
      proposal.push_back(index);
    }
  }
  return proposal;
}

Status SequentialBackgroundFetchPolicy::reset() {
  cursor_ = 0;
  return {};
}

Result<PrefetchOptions> PrefetchOptions::create(
    std::unique_ptr<StatementPrefetchPolicy> statement_policy,
    std::unique_ptr<BackgroundFetchPolicy> background_policy,
    std::unique_ptr<ConcurrencyPolicy> concurrency_policy, std::uint64_t background_target_bytes,
    std::uint64_t memory_budget_bytes, std::uint64_t concurrency,
    std::uint64_t pending_page_maximum) {
  // Everything that paces transfers reads the policy; a missing one would be dereferenced later.
  if (concurrency_policy == nullptr) {
    return fail(ErrorKind::ContractViolation, "prefetch options require a concurrency policy");
  }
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

// Callable only on an rvalue. Afterwards concurrency_policy_ is null, so concurrency_policy() must
// not be called on these options again.
PrefetchOptions::Policies PrefetchOptions::take_policies() && {
  return Policies{.statement = std::move(statement_policy_),
                  .background = std::move(background_policy_),
                  .concurrency = std::move(concurrency_policy_)};
}

}  // namespace quillmere
