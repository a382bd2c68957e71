/*
 * Sets how many transfers may run at once from the times of the ones that finished. Each completed
 * duration enters a ring of recent samples and, after warm-up, a window. When the window fills,
 * its median and the ring's minimum go to `adjust`, which works out the next limit. Failed
 * transfers leave no timing sample, but an unavailable one cuts the limit at once.
 */
#include "concurrency.hpp"

#include <algorithm>

#include "saturating.hpp"

namespace quillmere {
namespace {

// `__extension__` keeps pedantic builds from warning about a type outside ISO C++.
__extension__ typedef unsigned __int128 U128;

}  // namespace

std::uint64_t transfer_elapsed_ns(std::uint64_t started_ns, std::uint64_t finished_ns) {
  // Equal or backward readings give 1 instead of wrapping: 500 then 480 yields 1, not a value near
  // 2^64.
  return finished_ns > started_ns ? finished_ns - started_ns : 1;
}

std::uint64_t integer_sqrt(std::uint64_t n) {
  if (n < 2) return n;
  // Starts at or above the root, so the iterates fall until they stop improving. For n = 10: 5,
  // then (5 + 2) / 2 = 3, then (3 + 3) / 2 = 3, which ends the loop with 3.
  std::uint64_t x = n - n / 2;
  for (;;) {
    const std::uint64_t next = (x + n / x) / 2;
    if (next >= x) return x;
    x = next;
  }
}

Result<FixedConcurrencyPolicy> FixedConcurrencyPolicy::create(std::uint64_t limit) {
  if (limit == 0) return fail(ErrorKind::ContractViolation, "concurrency limit must be positive");
  return FixedConcurrencyPolicy(limit);
}

Result<AdaptiveConcurrencyPolicy> AdaptiveConcurrencyPolicy::create(
    std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum, std::uint64_t window,
    std::optional<std::uint64_t> start) {
  if (minimum == 0 || initial == 0 || maximum == 0 || window == 0) {
    return fail(ErrorKind::ContractViolation, "adaptive concurrency settings must be positive");
  }
  if (minimum > initial || initial > maximum) {
    return fail(ErrorKind::ContractViolation, "adaptive concurrency bounds are not ordered");
  }
  if (start && (*start < minimum || *start > maximum)) {
    return fail(ErrorKind::ContractViolation,
                "adaptive concurrency starting limit is outside bounds");
  }
  if (window > kMaxWindow) {
    return fail(ErrorKind::ContractViolation, "adaptive sample window is too large");
  }
  return AdaptiveConcurrencyPolicy(minimum, initial, maximum, window, start);
}

AdaptiveConcurrencyPolicy::AdaptiveConcurrencyPolicy(std::uint64_t minimum, std::uint64_t initial,
                                                     std::uint64_t maximum, std::uint64_t window,
                                                     std::optional<std::uint64_t> start)
    : minimum_(minimum),
      initial_(initial),
      maximum_(maximum),
      window_(window),
      starting_limit_(start.value_or(minimum)),
      start_given_(start.has_value()),
      limit_(starting_limit_),
      warmed_up_(start_given_) {}

void AdaptiveConcurrencyPolicy::remember(std::uint64_t elapsed_ns) {
  // Cannot overflow, because `create` refuses a window above `kMaxWindow`.
  const std::uint64_t bound = window_ * 8;
  if (history_.size() < bound) {
    history_.push_back(elapsed_ns);
    return;
  }
  history_[history_next_] = elapsed_ns;
  history_next_ = (history_next_ + 1) % history_.size();
}

std::uint64_t AdaptiveConcurrencyPolicy::baseline() const {
  // Never empty here: the sample that completed the window entered the history first.
  return *std::min_element(history_.begin(), history_.end());
}

std::uint64_t AdaptiveConcurrencyPolicy::adjust(std::uint64_t median,
                                                std::uint64_t baseline) const {
  const std::uint64_t current = limit_;
  // A median up to an eighth above the baseline still counts as fast; the slack is at least 1 ns.
  const std::uint64_t tolerance = saturating_add(baseline, std::max<std::uint64_t>(baseline / 8, 1));
  const std::uint64_t q = std::max<std::uint64_t>(integer_sqrt(current), 1);
  // A zero median cannot come from the transfer code; read it as the shortest measurable time.
  const U128 divisor = std::max<std::uint64_t>(median, 1);
  // The product of two 64-bit values needs 128 bits. With limit 16, baseline 800 and median 1800:
  // tolerance 900, q 4, so 16 * 900 / 1800 + 4 = 12, inside the bounds 8 to 20.
  const U128 scaled = static_cast<U128>(current) * tolerance / divisor + q;
  const std::uint64_t proposed = scaled > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(scaled);
  const std::uint64_t lower = std::max(current / 2, minimum_);
  const std::uint64_t upper = std::min(saturating_add(current, q), maximum_);
  return std::min(std::max(proposed, lower), upper);
}

Result<std::uint64_t> AdaptiveConcurrencyPolicy::observe(const TransferObservation& observation) {
  switch (observation.outcome) {
    case TransferOutcome::Unavailable:
      // Drops the partial window but keeps the history, so the baseline outlives the outage.
      window_samples_.clear();
      backlogged_in_window_ = 0;
      limit_ = std::max(limit_ / 2, minimum_);
      return limit_;
    case TransferOutcome::Failed:
      return limit_;
    case TransferOutcome::Completed:
      break;
  }

  remember(observation.elapsed_ns);
  // Without a given start, the first completion only lifts the limit from the minimum to
  // `initial_`; its time enters the history but not the window.
  if (!warmed_up_) {
    warmed_up_ = true;
    limit_ = initial_;
    return limit_;
  }

  window_samples_.push_back(observation.elapsed_ns);
  if (observation.backlogged != 0) ++backlogged_in_window_;
  if (window_samples_.size() < window_) return limit_;

  const std::size_t n = window_samples_.size();
  std::sort(window_samples_.begin(), window_samples_.end());
  // An even window takes the upper middle sample: index 2 of 4.
  const std::uint64_t median = window_samples_[n / 2];
  const std::uint64_t base = baseline();
  const std::uint64_t backlogged = backlogged_in_window_;
  // Cleared before the backlog test, so a window that leaves the limit alone is not counted again.
  window_samples_.clear();
  backlogged_in_window_ = 0;

  // The limit moves only when at least half of the window's transfers found work waiting.
  if (backlogged * 2 < n) return limit_;
  limit_ = adjust(median, base);
  return limit_;
}

Result<std::uint64_t> AdaptiveConcurrencyPolicy::reset() {
  // Restores the constructed state; a given start again skips the warm-up.
  limit_ = starting_limit_;
  warmed_up_ = start_given_;
  window_samples_.clear();
  backlogged_in_window_ = 0;
  history_.clear();
  history_next_ = 0;
  return limit_;
}

std::uint64_t PlatformMonotonicClock::now_ns() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_)
          .count();
  if (elapsed <= 0) return 0;
  return static_cast<std::uint64_t>(elapsed);
}

}  // namespace quillmere
