#include "application_sdk/admin.hpp"

#include <string>
#include <utility>

#include "wire.hpp"

namespace quillmere::application_sdk::admin {

namespace {

// The rotation writes the target's first history as this client, in the write-ahead-log profile
// that application databases use.
constexpr std::string_view kRotationClient = "key-rotation";
constexpr std::uint8_t kWalExclusiveProfile = 1;  // the runtime's profile code minus one

void wipe(integrator::Digest& key) { wipe_secret(key); }

void wipe(std::optional<integrator::Digest>& key) {
  if (key) wipe(*key);
}

// The request sent to the runtime holds copies of both keys for the length of the call.
struct WipedRequest {
  integrator::KeyRotationOptions options;
  WipedRequest() = default;
  WipedRequest(const WipedRequest&) = delete;
  WipedRequest& operator=(const WipedRequest&) = delete;
  ~WipedRequest() {
    wipe(options.new_key);
    wipe(options.source_key);
  }
};

}  // namespace

SdkResult<KeyRotationReport> reencrypt(const Remote& source, const Remote& target,
                                       const ReencryptOptions& options) {
  if (&source == &target) {
    return std::unexpected(sdk_error("source and target must be distinct Remote values",
                                     code::kInvalidArgument,
                                     remedy::kPassDistinctTarget,
                                     ErrorCategory::ChangeRequired));
  }
  WipedRequest request;
  request.options.engine_profile = kWalExclusiveProfile;
  request.options.client_id = std::string(kRotationClient);
  request.options.read_concurrency = source.read_concurrency();
  request.options.write_concurrency = target.write_concurrency();
  if (options.new_key) request.options.new_key = *options.new_key;
  if (options.source_key) request.options.source_key = *options.source_key;
  request.options.revision = options.revision;

  // The shares also keep either remote from closing while the copy runs.
  auto source_exchange = source.share_exchange();
  if (!source_exchange) return std::unexpected(std::move(source_exchange.error()));
  auto target_exchange = target.share_exchange();
  if (!target_exchange) return std::unexpected(std::move(target_exchange.error()));

  auto report = integrator::Exchange::rotate_encryption_key(**source_exchange, **target_exchange,
                                                            request.options);
  if (!report) return std::unexpected(translate(std::move(report.error())));
  return std::move(*report);
}

}  // namespace quillmere::application_sdk::admin
