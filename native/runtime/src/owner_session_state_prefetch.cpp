// Prefetch installs on a connection owner, and the reattachment of a connection's remote reader
// after a rebase.
#include <utility>

#include "database_owner_jobs.hpp"
#include "local_branch_access.hpp"
#include "owner_session_state.hpp"
#include "sparse_remote.hpp"

namespace quillmere {

namespace {

// A report for a batch whose generation is gone: nothing installed.
PrefetchInstallReport stale_report(const PrefetchInstallGeneration& generation) {
  return PrefetchInstallReport{.generation = generation, .outcome = PrefetchInstallOutcome::Stale};
}

// The capture's bracket, for the sparse hooks it forwards; null without a capture.
CaptureBracket* capture_bracket(OwnedLocalStorage& storage) {
  if (RegisteredWalVfs* wal = storage.wal()) return &wal->capture();
  if (RegisteredRollbackVfs* rollback = storage.rollback()) return &rollback->capture();
  return nullptr;
}

}  // namespace

Result<PrefetchInstallReport> SqliteSessionState::install_prefetch_batch(
    PrefetchInstallBatch batch) {
  QM_TRY_STATUS(require_prefetch_healthy());
  Result<PrefetchInstallReport> report = [&]() -> Result<PrefetchInstallReport> {
    SparseRemote* remote = storage_.sparse_remote();
    NativePrefetchRuntime* runtime = remote != nullptr ? remote->prefetch() : nullptr;
    if (runtime == nullptr) return stale_report(batch.generation());
    auto generation = runtime->install_generation();
    if (!generation) return std::unexpected(std::move(generation).error());
    if (!*generation) return stale_report(batch.generation());
    return storage_.branch_call(
        database_owner_jobs::install_prefetch_batch(std::move(**generation), std::move(batch)));
  }();
  if (!report) prefetch_ambiguous_ = true;
  return report;
}

void SqliteSessionState::install_prefetch_demand() {
  SparseRemote* remote = storage_.sparse_remote();
  CaptureBracket* bracket = capture_bracket(storage_);
  if (remote == nullptr || bracket == nullptr || remote->prefetch() == nullptr ||
      remote->demand_buffer() == nullptr) {
    return;
  }
  if (prefetch_ambiguous_) {
    // Taking the batch clears the pending mark; its pages are dropped unseen.
    (void)remote->demand_buffer()->take_batch();
    (void)fail_sparse_demand_install(remote);
    return;
  }
  auto batch = remote->demand_buffer()->take_batch();
  if (!batch) {
    (void)fail_sparse_demand_install(remote);
    return;
  }
  if (!*batch) return;

  Result<PrefetchInstallReport> report = [&]() -> Result<PrefetchInstallReport> {
    auto generation = bracket->prefetch_install_generation();
    if (!generation) return std::unexpected(std::move(generation).error());
    if (!*generation) return stale_report((*batch)->generation());
    return storage_.branch_call(database_owner_jobs::install_prefetch_demand_batch(
        std::move(**generation), std::move(**batch)));
  }();
  if (!report) {
    prefetch_ambiguous_ = true;
    (void)fail_sparse_demand_install(remote);
    return;
  }
  if (!bracket->apply_prefetch_demand_install(std::move(*report))) {
    (void)fail_sparse_demand_install(remote);
  }
}

Status SqliteSessionState::reattach_remote(std::optional<RemoteReader> reader) {
  if (auto* pending = std::get_if<AttachmentPending>(&attachment_)) {
    if (reader && pending->options) pending->options->remote_reader = std::move(reader);
    return {};
  }
  if (reader) {
    // Replacing a sparse remote's reader rebinds it already; a second rebind would only repeat
    // the same branch read.
    auto kept = storage_.attach_remote_reader(std::move(*reader));
    if (!kept) return std::unexpected(std::move(kept).error());
    remote_reader_.emplace(std::move(*kept));
  } else if (SparseRemote* remote = storage_.sparse_remote()) {
    DatabaseOwnerBranchAccess access(storage_.branch_owner());
    QM_TRY_STATUS(remote->rebind_access(access));
  }
  return reopen_if_closed();
}

}  // namespace quillmere
