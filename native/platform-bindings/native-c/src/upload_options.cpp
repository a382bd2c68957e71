/*
 * Builds UploadOptions in two stages: upload_policy picks a builder by policy_kind, then the
 * policy it returns is moved into UploadOptions::create with the two caps. A builder first refuses
 * nonzero values that belong to another kind, so a mixed record fails instead of being partly
 * ignored. Errors pass up unchanged.
 */
#include "upload_options.hpp"

#include <memory>
#include <utility>

#include "export_arguments.hpp"
#include "record_steps.hpp"
#include "upload_policy.hpp"

namespace quillmere {
namespace {

constexpr RecordSubject kUploadOptions{"upload options"};
constexpr RecordSubject kAdaptiveUploadOptions{"adaptive upload options"};

constexpr std::uint32_t kFixedUploadPolicy = 1;
constexpr std::uint32_t kAdaptiveUploadPolicy = 2;
constexpr std::uint32_t kHostPolicy = 3;
constexpr std::uint32_t kAdaptiveUploadStartingLimit = 1;  // flags bit 0, adaptive only

// Zero counts as unset, so a host that writes an explicit 0 here is not refused by the fixed and
// host builders that call this.
bool has_adaptive_values(const UploadOptionsV1& o) {
  return o.adaptive_minimum != 0 || o.adaptive_initial != 0 || o.adaptive_maximum != 0 ||
         o.adaptive_window != 0 || o.adaptive_starting_limit != 0;
}

Result<std::unique_ptr<ConcurrencyPolicy>> fixed_upload_policy(const UploadOptionsV1& o) {
  if (o.flags != 0 || has_adaptive_values(o) || o.policy != nullptr) {
    return fail(contract("fixed upload options contain non-fixed values"));
  }
  auto policy = FixedConcurrencyPolicy::create(o.fixed_limit);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // create returns the policy by value; it moves to the heap so that the three kinds can share one
  // owning base pointer.
  return std::make_unique<FixedConcurrencyPolicy>(std::move(*policy));
}

Result<std::unique_ptr<ConcurrencyPolicy>> adaptive_upload_policy(const UploadOptionsV1& o) {
  if (auto flags = check_flags(o.flags, kAdaptiveUploadStartingLimit, kAdaptiveUploadOptions);
      !flags) {
    return std::unexpected(std::move(flags.error()));
  }
  if (o.fixed_limit != 0 || o.policy != nullptr) {
    return fail(contract("adaptive upload options contain non-adaptive values"));
  }
  std::optional<std::uint64_t> starting_limit;
  // The flag tells a given 0 from no value. Flag set and word 0 passes an optional holding 0, left
  // to create to judge; flag clear and word 0 passes an empty optional; flag clear and word 5 is
  // refused.
  if ((o.flags & kAdaptiveUploadStartingLimit) != 0) {
    starting_limit = o.adaptive_starting_limit;
  } else if (o.adaptive_starting_limit != 0) {
    return fail(contract("adaptive starting limit is present without its flag"));
  }
  auto policy = AdaptiveConcurrencyPolicy::create(o.adaptive_minimum, o.adaptive_initial,
                                                  o.adaptive_maximum, o.adaptive_window,
                                                  starting_limit);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_unique<AdaptiveConcurrencyPolicy>(std::move(*policy));
}

Result<std::unique_ptr<ConcurrencyPolicy>> host_policy(const UploadOptionsV1& o) {
  if (o.flags != 0 || o.fixed_limit != 0 || has_adaptive_values(o)) {
    return fail(contract("custom upload options contain built-in policy values"));
  }
  auto policy = CallbackConcurrencyPolicy::from_adapter(o.policy);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return std::make_unique<CallbackConcurrencyPolicy>(std::move(*policy));
}

Result<std::unique_ptr<ConcurrencyPolicy>> upload_policy(const UploadOptionsV1& o) {
  switch (o.policy_kind) {
    case kFixedUploadPolicy:
      return fixed_upload_policy(o);
    case kAdaptiveUploadPolicy:
      return adaptive_upload_policy(o);
    case kHostPolicy: return host_policy(o);
    default: return fail(contract("upload policy kind is invalid"));
  }
}

}  // namespace

Result<std::optional<UploadOptions>> parse_upload_options(const UploadOptionsV1* host) {
  // Null is a success holding an empty optional, not an error, so callers must test both the
  // Result and the optional inside it.
  if (host == nullptr) return std::nullopt;
  auto options = read_option_record(host, kUploadOptions);
  if (!options) return std::unexpected(std::move(options.error()));
  auto policy = upload_policy(*options);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // Ownership of the policy passes to create here; the local pointer must not be used afterwards.
  auto upload = UploadOptions::create(std::move(*policy), options->upload_concurrency_maximum,
                                      options->pending_object_maximum);
  if (!upload) return std::unexpected(std::move(upload.error()));
  return std::optional<UploadOptions>(std::move(*upload));
}

}  // namespace quillmere
