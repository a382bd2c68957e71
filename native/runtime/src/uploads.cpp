#include "uploads.hpp"

#include <utility>

namespace quillmere {

Result<UploadOptions> UploadOptions::create(std::unique_ptr<ConcurrencyPolicy> policy,
                                            std::uint32_t concurrency_maximum,
                                            std::uint32_t pending_object_maximum) {
  return with_clock(std::move(policy), concurrency_maximum, pending_object_maximum,
                    std::make_shared<PlatformMonotonicClock>());
}

Result<UploadOptions> UploadOptions::with_clock(std::unique_ptr<ConcurrencyPolicy> policy,
                                                std::uint32_t concurrency_maximum,
                                                std::uint32_t pending_object_maximum,
                                                std::shared_ptr<const MonotonicClock> clock) {
  if (concurrency_maximum == 0 || concurrency_maximum > kMaximum) {
    return fail(ErrorKind::ContractViolation, "upload concurrency maximum must be between 1 and {}",
                kMaximum);
  }
  if (pending_object_maximum == 0 || pending_object_maximum > kMaximum) {
    return fail(ErrorKind::ContractViolation,
                "upload pending-object maximum must be between 1 and {}", kMaximum);
  }
  return UploadOptions(std::move(policy), concurrency_maximum, pending_object_maximum,
                       std::move(clock));
}

}  // namespace quillmere
