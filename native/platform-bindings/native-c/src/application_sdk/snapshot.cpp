#include "application_sdk/snapshot.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "adapters/filesystem_local_storage.hpp"
#include "application_sdk/client_identity.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "platform.hpp"

namespace quillmere::application_sdk {

namespace {

// The runtime cannot tell a retired revision from one never published, and a snapshot has no
// statement to retry after a sync.
constexpr std::string_view kOpenRetainedRevision =
    "Pass a revision this remote retains: it retains none with this digest, whether that one was "
    "retired or never published.";

QuillmereError snapshot_open_failure(integrator::Error error,
                                     const std::filesystem::path& directory) {
  QuillmereError failure = session_open_failure(std::move(error), directory);
  if (failure.code == code::kRevisionRetired) failure.remedy = kOpenRetainedRevision;
  return failure;
}

}  // namespace

QuillmereError snapshot_closed() {
  return sdk_error("snapshot is closed", code::kSnapshotClosed, remedy::kOpenRevisionAgain,
                   ErrorCategory::ChangeRequired);
}

void remove_unless_held(const Materialization& claim) noexcept {
  if (!claim.identity) return;
  try {
    const std::filesystem::path name = claim.path.filename();
    if (name.empty()) return;
    auto parent = platform::open_directory(claim.path.parent_path(), false);
    if (!parent) return;
    auto directory = platform::open_directory_at(*parent, name, true);
    if (!directory) return;
    auto status = directory->status();
    if (!status || !S_ISDIR(status->st_mode) || status->st_dev != claim.identity->device ||
        status->st_ino != claim.identity->inode) {
      return;
    }
    // The lock local storage takes on the directory: while it is held here, no database or
    // snapshot can be opening it, and one that holds it already keeps its files.
    auto lock = platform::FileLock::acquire_at(
        *directory, std::string(FilesystemLocalStorage::kLockFileName), false);
    if (!lock) return;
    claim.remove();
  } catch (...) {
    // Removal is best effort; an allocation failure leaves the directory in place.
  }
}

SdkResult<std::unique_ptr<Snapshot>> open_revision_with_options(std::string_view path,
                                                                const RevisionDigest& revision,
                                                                const std::shared_ptr<Remote>& remote,
                                                                OpenOptions options) {
  if (auto checked = check_open_arguments(path, options); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) absolute = std::filesystem::path(path);
  if (remote == nullptr || remote->is_closed()) return std::unexpected(remote_closed_error());
  // A close racing this open is refused here rather than above.
  auto exchange = remote->share_exchange();
  if (!exchange) return std::unexpected(std::move(exchange).error());

  std::optional<Materialization> claim = claim_directory(absolute);
  auto snapshot = materialize_revision(absolute, revision, std::move(*exchange), options, claim);
  if (!snapshot && claim && !is_directory_held(snapshot.error())) {
    // Even with its own session gone, the directory may meanwhile have been opened by another
    // database; it is removed only under the lock that keeps such an open out.
    remove_unless_held(*claim);
  }
  return snapshot;
}

SdkResult<std::unique_ptr<Snapshot>> materialize_revision(
    const std::filesystem::path& path, const RevisionDigest& revision,
    std::shared_ptr<integrator::Exchange> exchange, const OpenOptions& options,
    std::optional<Materialization> claim) {
  auto identity = client_id(path, options.client_id);
  if (!identity) return std::unexpected(std::move(identity).error());
  const integrator::SessionOptions session_options = runtime_options(options, true);
  auto session = integrator::Session::open_sparse_selected(path.string(), *identity, revision,
                                                           session_options, exchange);
  if (!session) return std::unexpected(snapshot_open_failure(std::move(session).error(), path));
  if (auto applied = (*session)->initialize_busy_timeout(options.connection_options.timeout_ms);
      !applied) {
    QuillmereError failure = translate(std::move(applied).error());
    if (auto closed = (*session)->close(); !closed) {
      failure = attach_cleanup_failure(std::move(failure), translate(std::move(closed).error()),
                                       "snapshot initialization close");
    }
    return std::unexpected(std::move(failure));
  }
  std::optional<AnalyticalEnginePath> engine;
  if (options.analytical_engine) engine.emplace(*options.analytical_engine);
  return std::make_unique<Snapshot>(Snapshot::Private{}, std::move(claim), std::move(engine),
                                    std::move(exchange), std::move(*session), revision,
                                    options.connection_options.maximum_rows);
}

Snapshot::Snapshot(Private, std::optional<Materialization> materialization,
                   std::optional<AnalyticalEnginePath> analytical_engine,
                   std::shared_ptr<integrator::Exchange> exchange,
                   std::shared_ptr<integrator::Session> session, const RevisionDigest& revision,
                   std::uint64_t maximum_rows)
    : analytical_engine_(std::move(analytical_engine)),
      revision_(revision),
      maximum_rows_(maximum_rows),
      session_(std::move(session)),
      exchange_(std::move(exchange)),
      materialization_(std::move(materialization)) {}

Snapshot::~Snapshot() {
  // The session goes first: it reads from the exchange until it is closed.
  if (session_) (void)session_->close();
  session_.reset();
  exchange_.reset();
}

SdkResult<Rows> Snapshot::query_with_engine(std::string_view sql,
                                            const integrator::Bindings& bindings,
                                            QueryEngine engine) {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  // Only the close replaces the session, and it holds the operation lock.
  if (!session_) return std::unexpected(snapshot_closed());
  return query(*session_, *session_, sql,
               QueryRequest{bindings, maximum_rows_, engine,
                            analytical_engine_ ? &*analytical_engine_ : nullptr});
}

SdkResult<void> Snapshot::close() {
  auto guard = lock_operation(operation_lock_);
  if (!guard) return std::unexpected(std::move(guard).error());
  if (!session_) return {};
  auto last = status();
  std::unique_lock state(state_mutex_);
  if (auto closed = session_->close(); !closed) return translated(std::move(closed));
  if (last) final_resident_bytes_ = last->resident_bytes;
  session_.reset();
  exchange_.reset();
  state.unlock();
  // Once the session is closed another open may take the directory; it keeps it.
  if (auto claim = std::exchange(materialization_, std::nullopt)) remove_unless_held(*claim);
  return {};
}

SdkResult<SnapshotStatus> Snapshot::status() const {
  std::lock_guard state(state_mutex_);
  if (!session_) return SnapshotStatus{true, revision_, final_resident_bytes_};
  auto report = session_->status();
  if (!report) return translated(std::move(report));
  return SnapshotStatus{false, revision_, report->branch.resident_bytes};
}

}  // namespace quillmere::application_sdk
