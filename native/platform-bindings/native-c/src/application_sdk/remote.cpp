/*
 * Opens a runtime exchange, lends it out by counted shares and closes it once no share is left.
 * Both factories check the limits, open the exchange and pass the outcome to `made`, which builds
 * the remote or translates the failure. Status, collect and recovery borrow through
 * `share_exchange` like outside holders do, then call the runtime without holding the remote's
 * lock.
 */
#include "application_sdk/remote.hpp"

#include <atomic>
#include <utility>

namespace quillmere::application_sdk {

namespace {

constexpr std::uint32_t kMaxRemoteReadConcurrency = 256;
constexpr std::uint32_t kMaxRemoteWriteConcurrency = 128;
// Recovery on a remote without a policy of its own keeps this many revisions.
constexpr std::uint64_t kDefaultRecoveryKeepLast = 10;

// Returns nullopt when both limits pass. The bounds are inclusive: 256 reads with 128 writes is
// accepted, while 0 or 257 reads is refused.
std::optional<QuillmereError> check_concurrency(const RemoteOptions& options) {
  if (options.read_concurrency < 1 || options.read_concurrency > kMaxRemoteReadConcurrency ||
      options.write_concurrency < 1 || options.write_concurrency > kMaxRemoteWriteConcurrency) {
    return sdk_error("remote concurrency is outside the supported bounds", code::kInvalidArgument,
                     "Set QuillmereRemoteOptionsV1.read_concurrency to 1 to 256 and "
                     "write_concurrency to 1 to 128.",
                     ErrorCategory::ChangeRequired);
  }
  return std::nullopt;
}

integrator::ExchangeOptions exchange_options(const RemoteOptions& options) {
  integrator::ExchangeOptions exchange;
  exchange.read_concurrency = options.read_concurrency;
  exchange.write_concurrency = options.write_concurrency;
  // The pair's order is keep_last, then collect_at, so the default options give {10, 20}. Without
  // bounds the field keeps the value it was constructed with.
  if (options.retention) {
    exchange.retention = std::pair{options.retention->keep_last, options.retention->collect_at};
  }
  return exchange;
}

}  // namespace

// Allocated apart from the remote so that a share's deleter can still reach the count after the
// remote itself is gone.
struct Remote::Shared {
  explicit Shared(integrator::Exchange opened) : exchange(std::move(opened)) {}
  integrator::Exchange exchange;
  // Live shares handed out. Released when a share's last copy goes, after that holder's last use
  // of the exchange; close acquires it before it closes the exchange.
  std::atomic<std::uint64_t> shares{0};
};

QuillmereError remote_closed_error() {
  return sdk_error("remote is closed", code::kRemoteClosed, remedy::kOpenNewRemote,
                   ErrorCategory::ChangeRequired);
}

Remote::Remote(RemoteOptions options, std::shared_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {}

Remote::~Remote() = default;

SdkResult<std::shared_ptr<Remote>> Remote::made(RemoteOptions options,
                                                integrator::Expected<integrator::Exchange> opened) {
  if (!opened) return std::unexpected(translate(std::move(opened.error())));
  auto shared = std::make_shared<Shared>(std::move(*opened));
  // The constructor is private, so `std::make_shared` cannot call it.
  return std::shared_ptr<Remote>(new Remote(options, std::move(shared)));
}

SdkResult<std::shared_ptr<Remote>> Remote::from_directory_with_options(std::string_view path,
                                                                       RemoteOptions options) {
  if (path.empty()) {
    return std::unexpected(sdk_error("remote directory path is empty", code::kInvalidArgument,
                                     "Pass a nonempty directory path and retry.",
                                     ErrorCategory::ChangeRequired));
  }
  if (auto refused = check_concurrency(options)) return std::unexpected(std::move(*refused));
  return made(options, integrator::Exchange::open_filesystem(path, exchange_options(options)));
}

SdkResult<std::shared_ptr<Remote>> Remote::from_runtime_storage_with_options(
    const QuillmereRuntimeBucketAdapterV1& adapter, RemoteOptions options) {
  if (auto refused = check_concurrency(options)) return std::unexpected(std::move(*refused));
  return made(options, integrator::Exchange::open_with_bucket(&adapter, exchange_options(options)));
}

// Counts calls, not copies: copies of a returned pointer have one deleter between them, so two
// calls count as 2 however often each result is copied.
SdkResult<std::shared_ptr<integrator::Exchange>> Remote::share_exchange() const {
  const std::lock_guard lock(lifecycle_);
  if (closed_) return std::unexpected(remote_closed_error());
  // Relaxed is enough because close tests the count under the same lock, which already orders the
  // two.
  shared_->shares.fetch_add(1, std::memory_order_relaxed);
  // The share keeps the exchange alive; its last copy gives the count back. Should making it
  // fail, the deleter has already run on the pointer.
  return std::shared_ptr<integrator::Exchange>(
      &shared_->exchange, [keep = shared_](integrator::Exchange*) {
        // Runs without the lifecycle lock, so a holder can drop its share at any time, even while
        // a close is under way.
        keep->shares.fetch_sub(1, std::memory_order_release);
      });
}

bool Remote::is_closed() const {
  const std::lock_guard lock(lifecycle_);
  return closed_;
}

SdkResult<RemoteStatus> Remote::status() const {
  auto exchange = share_exchange();
  // `share_exchange` returns an error only for a closed remote, so that error becomes a successful
  // status with `closed` set and no retained count.
  if (!exchange) return RemoteStatus{std::nullopt, false, 0, true};
  auto status = (*exchange)->status();
  if (!status) return std::unexpected(translate(std::move(status.error())));
  return RemoteStatus{status->retained_count, status->maintenance_pending,
                      status->deferred_maintenance, false};
}

SdkResult<CollectionReport> Remote::collect(const RetentionPolicy& policy) const {
  if (!policy.bounds()) {
    return std::unexpected(sdk_error("collect needs a bounded retention policy",
                                     code::kInvalidArgument,
                                     "Pass a QuillmereRetentionPolicyV1 with keep_last above 0 "
                                     "and collect_at above keep_last.",
                                     ErrorCategory::ChangeRequired));
  }
  auto exchange = share_exchange();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  // Only keep_last is used here: a policy of bounded(5, 8) collects down to 5 whatever the
  // retained count is.
  auto report = (*exchange)->collect(policy.bounds()->keep_last, false);
  if (!report) return std::unexpected(translate(std::move(report.error())));
  return std::move(*report);
}

SdkResult<CollectionReport> Remote::recover_abandoned_collection() const {
  auto exchange = share_exchange();
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  // Options with retention {5, 8} give 5; options without retention give 10.
  const std::uint64_t keep_last =
      options_.retention ? options_.retention->keep_last : kDefaultRecoveryKeepLast;
  auto report = (*exchange)->collect(keep_last, true);
  if (!report) return std::unexpected(translate(std::move(report.error())));
  return std::move(*report);
}

SdkResult<void> Remote::close() {
  const std::lock_guard lock(lifecycle_);
  if (closed_) return {};
  // Acquire: every holder's last use of the exchange happened before its share was given back.
  if (shared_->shares.load(std::memory_order_acquire) != 0) {
    return std::unexpected(sdk_error("remote still has open databases or snapshots",
                                     code::kInvalidState,
                                     remedy::kCloseRemoteBorrowers,
                                     ErrorCategory::ChangeRequired));
  }
  // The lock stays held during the runtime close, so `share_exchange` and `is_closed` wait for its
  // outcome.
  if (auto closed = shared_->exchange.close(); !closed) {
    return std::unexpected(translate(std::move(closed.error())));
  }
  // Set only after the runtime close succeeded, so a failed close can be tried again. `shared_` is
  // kept; from here on this flag is what stops new shares of the closed exchange.
  closed_ = true;
  return {};
}

}  // namespace quillmere::application_sdk
