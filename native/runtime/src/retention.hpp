// When an exchange collects retired revisions on its own, and how many it keeps.
//
// After each publication the exchange asks its retention policy, with the number of revisions
// its retained history holds, whether a collection is due. `BoundedRetentionPolicy` answers with
// hysteresis: nothing until the history reaches the high watermark, then a collection that
// brings it back to the target, so collections run every (watermark - target) publications, not
// after each one. Policies are immutable values; any thread may ask them.
#pragma once

#include <cstdint>
#include <optional>

#include "error.hpp"

namespace quillmere {

class RetentionPolicy {
 public:
  virtual ~RetentionPolicy() = default;

  // Given the number of retained revisions: nothing when no collection is due, else the count
  // of newest revisions the collection keeps. Has no side effects.
  virtual Result<std::optional<std::uint64_t>> decide(std::uint64_t retained) const = 0;
};

class BoundedRetentionPolicy final : public RetentionPolicy {
 public:
  // Checks, in this order, each a ContractViolation: a zero bound ("retention bounds must be
  // positive"), a watermark not above the target ("retention high watermark must exceed its
  // target").
  static Result<BoundedRetentionPolicy> create(std::uint64_t target, std::uint64_t high_watermark);

  // The revisions every collection of this policy keeps.
  std::uint64_t target() const { return target_; }
  // The retained-revision count from which a collection is due.
  std::uint64_t high_watermark() const { return high_watermark_; }

  Result<std::optional<std::uint64_t>> decide(std::uint64_t retained) const override;

 private:
  BoundedRetentionPolicy(std::uint64_t target, std::uint64_t high_watermark)
      : target_(target), high_watermark_(high_watermark) {}

  std::uint64_t target_;
  std::uint64_t high_watermark_;
};

}  // namespace quillmere
