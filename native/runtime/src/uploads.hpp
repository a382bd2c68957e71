// The host's choice of how an exchange paces the uploads of one publication: a concurrency
// policy, the clock that times each upload for it, and two caps that bound whatever the policy
// answers.
//
// `UploadOptions` owns its policy and is moved, never copied; the runtime interface builds one
// per exchange call from the host's upload record and drops it when the call ends, so an
// adaptive policy starts afresh on every call. A failed constructor releases the policy.
#pragma once

#include <cstdint>
#include <memory>

#include "concurrency.hpp"
#include "error.hpp"

namespace quillmere {

class UploadOptions {
 public:
  // The largest value of either cap.
  static constexpr std::uint32_t kMaximum = 128;

  // With the platform's monotonic clock, started now.
  static Result<UploadOptions> create(std::unique_ptr<ConcurrencyPolicy> policy,
                                      std::uint32_t concurrency_maximum,
                                      std::uint32_t pending_object_maximum);

  // Checks, in this order, each a ContractViolation: a concurrency maximum outside 1..=128
  // ("upload concurrency maximum must be between 1 and 128"), then a pending-object maximum
  // outside 1..=128 ("upload pending-object maximum must be between 1 and 128").
  static Result<UploadOptions> with_clock(std::unique_ptr<ConcurrencyPolicy> policy,
                                          std::uint32_t concurrency_maximum,
                                          std::uint32_t pending_object_maximum,
                                          std::shared_ptr<const MonotonicClock> clock);

  UploadOptions(UploadOptions&&) = default;
  UploadOptions& operator=(UploadOptions&&) = default;

  ConcurrencyPolicy& policy() const { return *policy_; }
  const MonotonicClock& clock() const { return *clock_; }
  // Most uploads in flight at once, whatever the policy answers.
  std::uint32_t concurrency_maximum() const { return concurrency_maximum_; }
  // Most objects prepared and waiting for an upload.
  std::uint32_t pending_object_maximum() const { return pending_object_maximum_; }

 private:
  UploadOptions(std::unique_ptr<ConcurrencyPolicy> policy, std::uint32_t concurrency_maximum,
                std::uint32_t pending_object_maximum, std::shared_ptr<const MonotonicClock> clock)
      : policy_(std::move(policy)), clock_(std::move(clock)),
        concurrency_maximum_(concurrency_maximum),
        pending_object_maximum_(pending_object_maximum) {}

  std::unique_ptr<ConcurrencyPolicy> policy_;
  std::shared_ptr<const MonotonicClock> clock_;
  std::uint32_t concurrency_maximum_;
  std::uint32_t pending_object_maximum_;
};

}  // namespace quillmere
