/*
 * Checks a policy's two bounds once at creation, then decides by one comparison whether a
 * collection is due.
 */
#include "retention.hpp"

namespace quillmere {

Result<BoundedRetentionPolicy> BoundedRetentionPolicy::create(std::uint64_t target,
                                                              std::uint64_t high_watermark) {
  if (target == 0 || high_watermark == 0) {
    return fail(ErrorKind::ContractViolation, "retention bounds must be positive");
  }
  // Equal bounds are refused as well, since a collection down to the target would leave the count
  // at the watermark and be due again at once.
  if (high_watermark <= target) {
    return fail(ErrorKind::ContractViolation, "retention high watermark must exceed its target");
  }
  return BoundedRetentionPolicy(target, high_watermark);
}

Result<std::optional<std::uint64_t>> BoundedRetentionPolicy::decide(std::uint64_t retained) const {
  // With target 10 and watermark 15, 14 retained revisions give nothing and 15 give 10.
  if (retained < high_watermark_) return std::nullopt;
  // Unreachable through `create`, which refuses a zero target.
  if (target_ == 0) {
    return fail(ErrorKind::ContractViolation, "collection keep_last must be positive");
  }
  return target_;
}

}  // namespace quillmere
