#include "database_owner_jobs.hpp"

#include <algorithm>
#include <utility>

namespace quillmere::database_owner_jobs {
namespace {

// The job's answer when only whether the operation succeeded matters.
template <typename T>
Status outcome(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// The branch's base revision, read through its status so that a closed branch is refused.
Result<std::optional<Digest>> base_revision(const LocalBranch& branch) {
  auto status = branch.status();
  if (!status) return std::unexpected(std::move(status).error());
  return std::move(status->base_revision);
}

}  // namespace

// ---- Capture traffic ----------------------------------------------------------------------------

BranchReadJob<SqliteEngineProfile> engine_profile() {
  return [](const LocalBranch& branch) { return branch.engine_profile(); };
}

BranchJob<PageSnapshot> page_snapshot() {
  return [](LocalBranch& branch) { return branch.current_piece_digests(); };
}

BranchReadJob<std::uint64_t> page_count() {
  return [](const LocalBranch& branch) { return branch.page_count(); };
}

BranchJob<PageBytes> read_manifest_piece(std::uint64_t index, Digest digest) {
  return [index, digest = std::move(digest)](LocalBranch& branch) {
    return branch.read_manifest_piece(index, digest);
  };
}

BranchJob<PageBytes> read_piece(std::uint64_t index) {
  return [index](LocalBranch& branch) { return branch.read_piece(index); };
}

BranchJob<void> set_wal_view(std::optional<WalView> view) {
  return [view = std::move(view)](LocalBranch& branch) mutable -> Status {
    branch.set_wal_view(std::move(view));
    return {};
  };
}

BranchJob<bool> append_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                              Recipe recipe, PageImages after_images, std::uint64_t page_count) {
  return [transaction_id = std::move(transaction_id), profile, recipe = std::move(recipe),
          after_images = std::move(after_images), page_count](LocalBranch& branch) mutable {
    return branch.append_commit(transaction_id, profile, std::move(recipe), std::move(after_images),
                                page_count);
  };
}

BranchJob<bool> prepare_commit(TransactionId transaction_id, Recipe recipe, PageImages after_images,
                               std::uint64_t page_count) {
  return [transaction_id = std::move(transaction_id), recipe = std::move(recipe),
          after_images = std::move(after_images), page_count](LocalBranch& branch) mutable {
    return branch.prepare_commit(transaction_id, SqliteEngineProfile::RollbackV1, std::move(recipe),
                                 std::move(after_images), page_count);
  };
}

BranchJob<LocalCommit> promote_prepared(TransactionId transaction_id) {
  return [transaction_id = std::move(transaction_id)](LocalBranch& branch) {
    return branch.promote_prepared(transaction_id, {});
  };
}

BranchJob<bool> abort_prepared(TransactionId transaction_id) {
  return [transaction_id = std::move(transaction_id)](LocalBranch& branch) {
    return branch.abort_prepared(transaction_id, {});
  };
}

BranchJob<bool> delete_auxiliary(std::vector<LocalName> names) {
  return [names = std::move(names)](LocalBranch& branch) { return branch.delete_auxiliary(names); };
}

BranchJob<void> delete_auxiliary_if_present(LocalName name) {
  return [name = std::move(name)](LocalBranch& branch) -> Status {
    auto exists = branch.auxiliary_exists(name);
    if (!exists) return std::unexpected(std::move(exists).error());
    if (!*exists) return {};
    return outcome(branch.delete_auxiliary({name}));
  };
}

// ---- Connection attach and statements -----------------------------------------------------------

BranchReadJob<bool> manifest_is_empty() {
  return [](const LocalBranch& branch) -> Result<bool> {
    auto pages = branch.page_count();
    if (!pages) return std::unexpected(std::move(pages).error());
    return *pages == 0;
  };
}

BranchReadJob<std::uint64_t> outbox_length() {
  return [](const LocalBranch& branch) -> Result<std::uint64_t> {
    auto outbox = branch.pending_commits();
    if (!outbox) return std::unexpected(std::move(outbox).error());
    return outbox->size();
  };
}

// ---- Replay port --------------------------------------------------------------------------------

BranchReadJob<bool> has_pending_transaction(TransactionId transaction_id) {
  return [transaction_id = std::move(transaction_id)](const LocalBranch& branch) -> Result<bool> {
    auto outbox = branch.pending_commits();
    if (!outbox) return std::unexpected(std::move(outbox).error());
    return std::any_of(outbox->begin(), outbox->end(), [&](const LocalCommit& commit) {
      return commit.transaction_id() == transaction_id.text();
    });
  };
}

// ---- Sparse reads -------------------------------------------------------------------------------

BranchJob<bool> cache_base_piece(std::uint64_t index, PageBytes bytes) {
  return [index, bytes = std::move(bytes)](LocalBranch& branch) {
    return branch.cache_base_piece(index, bytes);
  };
}

BranchReadJob<ResidentBase> resident_base() {
  return [](const LocalBranch& branch) -> Result<ResidentBase> {
    auto revision = base_revision(branch);
    if (!revision) return std::unexpected(std::move(revision).error());
    if (!*revision) {
      return fail(ErrorKind::InternalFailure, "bound prefetch statement has no local base");
    }
    auto resident = branch.resident_piece_digests();
    if (!resident) return std::unexpected(std::move(resident).error());
    return ResidentBase{std::move(**revision), std::move(*resident)};
  };
}

// ---- Session, sync and publication --------------------------------------------------------------

BranchReadJob<BranchStatus> status() {
  return [](const LocalBranch& branch) { return branch.status(); };
}

BranchJob<std::optional<PageBytes>> read_resident_digest(Digest digest) {
  return [digest = std::move(digest)](LocalBranch& branch) {
    return branch.read_resident_digest(digest);
  };
}

// ---- Rebase -------------------------------------------------------------------------------------

BranchReadJob<RebaseInputs> rebase_inputs(Digest submitted_revision) {
  return [submitted_revision =
              std::move(submitted_revision)](const LocalBranch& branch) -> Result<RebaseInputs> {
    auto revision = base_revision(branch);
    if (!revision) return std::unexpected(std::move(revision).error());
    auto outbox = branch.pending_commits();
    if (!outbox) return std::unexpected(std::move(outbox).error());
    RebaseInputs inputs{revision->value_or(submitted_revision), {}};
    inputs.transaction_ids.reserve(outbox->size());
    for (const LocalCommit& commit : *outbox)
      inputs.transaction_ids.push_back(commit.transaction_id());
    return inputs;
  };
}

}  // namespace quillmere::database_owner_jobs
