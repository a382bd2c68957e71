#include "local_branch_access.hpp"

#include <utility>

namespace quillmere {

template <typename Operation>
auto LocalBranchAccess::call(Operation operation)
    -> decltype(operation(std::declval<LocalBranch&>())) {
  using Reply = decltype(operation(std::declval<LocalBranch&>()));
  std::optional<Reply> reply;
  Status ran = run([&](LocalBranch& branch) { reply.emplace(operation(branch)); });
  if (!ran) return std::unexpected(std::move(ran).error());
  return std::move(*reply);
}

Result<SqliteEngineProfile> LocalBranchAccess::engine_profile() {
  return call([](LocalBranch& branch) { return branch.engine_profile(); });
}

Result<std::uint64_t> LocalBranchAccess::page_count() {
  return call([](LocalBranch& branch) { return branch.page_count(); });
}

Result<PageBytes> LocalBranchAccess::read_piece(std::uint64_t index) {
  return call([&](LocalBranch& branch) { return branch.read_piece(index); });
}

Result<PageManifest> LocalBranchAccess::freeze_manifest() {
  return call([](LocalBranch& branch) { return branch.current_piece_digests(); });
}

Result<PageBytes> LocalBranchAccess::read_manifest_piece(std::uint64_t index, const Digest& digest) {
  return call([&](LocalBranch& branch) { return branch.read_manifest_piece(index, digest); });
}

Status LocalBranchAccess::set_wal_view(std::optional<WalView> view) {
  return call([&](LocalBranch& branch) -> Status {
    branch.set_wal_view(std::move(view));
    return {};
  });
}

Result<bool> LocalBranchAccess::append_commit(const TransactionId& transaction_id,
                                              SqliteEngineProfile profile, Recipe recipe,
                                              PageImages after_images, std::uint64_t page_count) {
  return call([&](LocalBranch& branch) {
    return branch.append_commit(transaction_id, profile, std::move(recipe),
                                std::move(after_images), page_count);
  });
}

Result<bool> LocalBranchAccess::prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                                               PageImages after_images, std::uint64_t page_count) {
  return call([&](LocalBranch& branch) {
    return branch.prepare_commit(transaction_id, SqliteEngineProfile::RollbackV1,
                                 std::move(recipe), std::move(after_images), page_count);
  });
}

Result<LocalCommit> LocalBranchAccess::promote_prepared(const TransactionId& transaction_id) {
  return call([&](LocalBranch& branch) { return branch.promote_prepared(transaction_id, {}); });
}

Result<bool> LocalBranchAccess::abort_prepared(const TransactionId& transaction_id) {
  return call([&](LocalBranch& branch) { return branch.abort_prepared(transaction_id, {}); });
}

Result<bool> LocalBranchAccess::auxiliary_exists(const LocalName& name) {
  return call([&](LocalBranch& branch) { return branch.auxiliary_exists(name); });
}

Status LocalBranchAccess::delete_auxiliary(std::vector<LocalName> names) {
  return call([&](LocalBranch& branch) -> Status {
    auto deleted = branch.delete_auxiliary(names);
    if (!deleted) return std::unexpected(std::move(deleted).error());
    return {};
  });
}

Status HeldBranchAccess::run(const std::function<void(LocalBranch&)>& operation) {
  if (!branch_) return fail(ErrorKind::InternalFailure, "capture has released its local branch");
  operation(*branch_);
  return {};
}

Status HeldBranchAccess::close_held_branch() {
  if (!branch_ || branch_->closed()) return {};
  return branch_->close();
}

}  // namespace quillmere
