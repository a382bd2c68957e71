// How many bucket transfers run at once, and the clock that times them.
//
// A `ConcurrencyPolicy` is asked for a limit when a batch starts, told the result of every
// finished transfer, and answers the limit to use from then on. Policies take no locks: the
// batch machinery serialises every call to one policy and bounds whatever it answers. A host
// may supply its own policy through its callback table; the two here are built in.
//
// `MonotonicClock` is shared by all transfer workers of a batch and may be read from any thread.
// Tests inject their own clock through the same interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error.hpp"

namespace quillmere {

// Stored in one byte; the values are those of the host's "TransferObservationV1" record.
enum class TransferOutcome : std::uint8_t {
  Completed = 0,    // the transfer succeeded
  Unavailable = 1,  // it failed with ErrorKind::Unavailable
  Failed = 2,       // it failed with any other kind
};

struct TransferObservation {
  // Duration by the MonotonicClock; the transfer code reports at least 1.
  std::uint64_t elapsed_ns = 1;
  TransferOutcome outcome = TransferOutcome::Completed;
  // 1 when more work was waiting as this transfer finished, else 0.
  std::uint8_t backlogged = 0;
};

// The elapsed time a transfer reports between two readings of a MonotonicClock: never 0, so a
// policy never divides by a zero duration.
std::uint64_t transfer_elapsed_ns(std::uint64_t started_ns, std::uint64_t finished_ns);

class ConcurrencyPolicy {
 public:
  virtual ~ConcurrencyPolicy() = default;

  // Each returns the limit to use from now on.
  virtual Result<std::uint64_t> start() = 0;
  virtual Result<std::uint64_t> observe(const TransferObservation& observation) = 0;
  virtual Result<std::uint64_t> reset() = 0;
};

class FixedConcurrencyPolicy final : public ConcurrencyPolicy {
 public:
  // A limit of 0: ContractViolation "concurrency limit must be positive".
  static Result<FixedConcurrencyPolicy> create(std::uint64_t limit);

  Result<std::uint64_t> start() override { return limit_; }
  Result<std::uint64_t> observe(const TransferObservation&) override { return limit_; }
  Result<std::uint64_t> reset() override { return limit_; }

 private:
  explicit FixedConcurrencyPolicy(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit_;
};

// Moves the limit from the latency of completed transfers: while at least half of a window's
// transfers found work waiting, the limit follows how far the window's median strays from the
// fastest transfer seen recently, within [limit / 2, limit + sqrt(limit)] and the bounds.
// An `Unavailable` failure halves the limit at once.
class AdaptiveConcurrencyPolicy final : public ConcurrencyPolicy {
 public:
  // Checks, in this order, each a ContractViolation: a zero setting; unordered bounds; a given
  // start outside [minimum, maximum]; a window whose eightfold does not fit in 64 bits.
  static Result<AdaptiveConcurrencyPolicy> create(std::uint64_t minimum, std::uint64_t initial,
                                                  std::uint64_t maximum, std::uint64_t window,
                                                  std::optional<std::uint64_t> start);

  Result<std::uint64_t> start() override { return limit_; }
  Result<std::uint64_t> observe(const TransferObservation& observation) override;
  Result<std::uint64_t> reset() override;

  std::uint64_t limit() const { return limit_; }

  // 2^61 - 1: the largest window whose history bound (window x 8) fits in 64 bits.
  static constexpr std::uint64_t kMaxWindow = (std::uint64_t{1} << 61) - 1;

 private:
  AdaptiveConcurrencyPolicy(std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum,
                            std::uint64_t window, std::optional<std::uint64_t> start);

  void remember(std::uint64_t elapsed_ns);
  std::uint64_t baseline() const;
  std::uint64_t adjust(std::uint64_t median, std::uint64_t baseline) const;

  std::uint64_t minimum_;
  std::uint64_t initial_;
  std::uint64_t maximum_;
  std::uint64_t window_;
  std::uint64_t starting_limit_;
  bool start_given_;

  std::uint64_t limit_;
  bool warmed_up_;
  std::vector<std::uint64_t> window_samples_;  // bounded at window_, sorted in place
  std::uint64_t backlogged_in_window_ = 0;
  // Ring buffer bounded at window_ x 8; grows only as samples arrive, so a huge window costs
  // nothing up front. Once full, history_next_ is the oldest slot.
  std::vector<std::uint64_t> history_;
  std::size_t history_next_ = 0;
};

// Integer square root (floor), by Newton's iteration from n - n / 2 for n >= 2.
std::uint64_t integer_sqrt(std::uint64_t n);

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // Nanoseconds since the clock's origin; never decreases.
  virtual std::uint64_t now_ns() const = 0;
};

// Origin: the moment the clock object was made.
class PlatformMonotonicClock final : public MonotonicClock {
 public:
  PlatformMonotonicClock() : origin_(std::chrono::steady_clock::now()) {}
  std::uint64_t now_ns() const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace quillmere
