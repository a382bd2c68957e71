#include "application_sdk/admin.hpp"

#include <string>
#include <utility>

namespace quillmere::application_sdk::admin {

namespace {

// The rotation writes the target's first history as this client, in the write-ahead-log profile
// that application databases use.
constexpr std::string_view kRotationClient = "key-rotation";
constexpr std::uint8_t kWalExclusiveProfile = 1;  // the runtime's profile code minus one

}  // namespace

SdkResult<KeyRotationReport> reencrypt(const Remote& source, const Remote& target,
                                       const ReencryptOptions& options) {
  if (&source == &target) {
    return std::unexpected(sdk_error("source and target must be distinct Remote values",
                                     code::kInvalidArgument,
                                     remedy::kPassDistinctTarget,
                                     ErrorCategory::ChangeRequired));
  }
  // The request's keys wipe themselves when it goes.
  integrator::KeyRotationOptions request;
  request.engine_profile = kWalExclusiveProfile;
  request.client_id = std::string(kRotationClient);
  request.read_concurrency = source.read_concurrency();
  request.write_concurrency = target.write_concurrency();
  request.new_key = options.new_key;
  request.source_key = options.source_key;
  request.revision = options.revision;

  // The shares also keep either remote from closing while the copy runs.
  auto source_exchange = source.share_exchange();
  if (!source_exchange) return std::unexpected(std::move(source_exchange.error()));
  auto target_exchange = target.share_exchange();
  if (!target_exchange) return std::unexpected(std::move(target_exchange.error()));

  auto report =
      integrator::Exchange::rotate_encryption_key(**source_exchange, **target_exchange, request);
  if (!report) return std::unexpected(translate(std::move(report.error())));
  return std::move(*report);
}

}  // namespace quillmere::application_sdk::admin
