/*
 * Turns each capture operation into a job on a `LocalBranch` and hands back the job's reply. The
 * public methods build the job and pass it to `call`, which wraps it in a closure that fills a
 * reply slot and gives that closure to the virtual `run`. `HeldBranchAccess` runs it at once on
 * the branch it owns; `DatabaseOwnerBranchAccess` sends it to the owner's foreground lane and
 * waits. Two kinds of failure stay apart on the way: `run` reports only that the job could not
 * run, while the operation's own failure travels inside the reply. Both reach the caller as one
 * result.
 */
#include "local_branch_access.hpp"

#include <utility>

#include "database_owner_jobs.hpp"
#include "sparse_remote.hpp"

namespace quillmere {

namespace jobs = database_owner_jobs;

// The reply slot stays on the caller's stack: `run` returns only once the operation has run or
// will never run.
template <typename Operation>
auto LocalBranchAccess::call(Operation operation)
    -> decltype(operation(std::declval<LocalBranch&>())) {
  using Reply = decltype(operation(std::declval<LocalBranch&>()));
  std::optional<Reply> reply;
  Status ran = run([&reply, operation = std::move(operation)](LocalBranch& branch) mutable {
    reply.emplace(operation(branch));
  });
  // The job never ran and the slot is empty, so the refusal itself becomes the reply's error.
  if (!ran) return std::unexpected(std::move(ran).error());
  // Reading the slot unchecked rests on the contract of `run`: success means that the operation
  // has run. A new form that answered success without running it would dereference an empty
  // optional here.
  return std::move(*reply);
}

Result<SqliteEngineProfile> LocalBranchAccess::engine_profile() {
  return call(jobs::engine_profile());
}

Result<std::uint64_t> LocalBranchAccess::page_count() { return call(jobs::page_count()); }

Result<PageBytes> LocalBranchAccess::read_piece(std::uint64_t index) {
  return call(jobs::read_piece(index));
}

Result<PageManifest> LocalBranchAccess::freeze_manifest() { return call(jobs::page_snapshot()); }

Result<PageBytes> LocalBranchAccess::read_manifest_piece(std::uint64_t index,
                                                       const Digest& digest) {
  return call(jobs::read_manifest_piece(index, digest));
}

namespace {

// A job that could not run answers as the page read would have: with the refusal, and no base.
BranchPageRead flatten_page_read(Result<BranchPageRead> read) {
  if (!read) return BranchPageRead{.page = std::unexpected(std::move(read).error()), .base = {}};
  return std::move(*read);
}

}  // namespace

BranchPageRead LocalBranchAccess::read_piece_with_base(std::uint64_t index) {
  return flatten_page_read(call(jobs::read_piece_with_base(index)));
}

BranchPageRead LocalBranchAccess::read_manifest_piece_with_base(std::uint64_t index,
                                                                const Digest& digest) {
  return flatten_page_read(call(jobs::read_manifest_piece_with_base(index, digest)));
}

BranchPageRunRead LocalBranchAccess::read_manifest_piece_run(std::uint64_t index,
                                                             const Digest& digest,
                                                             std::vector<PieceAddress> ahead) {
  auto run = call(jobs::read_manifest_piece_run(index, digest, std::move(ahead)));
  if (!run) {
    // A run that could not start has no page, so the refusal goes into the page's error and the
    // list of pieces read ahead stays empty.
    return {.page = flatten_page_read(std::unexpected(std::move(run).error())), .ahead = {}};
  }
  return std::move(*run);
}

Status LocalBranchAccess::set_wal_view(std::optional<WalView> view) {
  return call(jobs::set_wal_view(std::move(view)));
}

Result<bool> LocalBranchAccess::append_commit(const TransactionId& transaction_id,
                                              SqliteEngineProfile profile,
                                              std::shared_ptr<const Recipe> recipe,
                                              PageImages after_images, std::uint64_t page_count) {
  return call(jobs::append_commit(transaction_id, profile, std::move(recipe),
                                  std::move(after_images), page_count));
}

Result<bool> LocalBranchAccess::append_hashed_commit(const TransactionId& transaction_id,
                                                     SqliteEngineProfile profile,
                                                     std::shared_ptr<const Recipe> recipe,
                                                     PageImages after_images, PageDigests digests,
                                                     std::uint64_t page_count) {
  return call(jobs::append_hashed_commit(transaction_id, profile, std::move(recipe),
                                         std::move(after_images), std::move(digests),
                                         page_count));
}

Result<bool> LocalBranchAccess::prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                                               PageImages after_images, std::uint64_t page_count) {
  return call(
      jobs::prepare_commit(transaction_id, std::move(recipe), std::move(after_images), page_count));
}

Result<LocalCommit> LocalBranchAccess::promote_prepared(const TransactionId& transaction_id) {
  return call(jobs::promote_prepared(transaction_id));
}

Result<bool> LocalBranchAccess::abort_prepared(const TransactionId& transaction_id) {
  return call(jobs::abort_prepared(transaction_id));
}

Result<bool> LocalBranchAccess::auxiliary_exists(const LocalName& name) {
  // The job borrows `name` instead of owning it, which works because `call` does not return while
  // the job could still run.
  return call([&name](LocalBranch& branch) { return branch.auxiliary_exists(name); });
}

Status LocalBranchAccess::delete_auxiliary(std::vector<LocalName> names) {
  // Only success or the error goes on to the caller; the value of the job's reply is dropped, as
  // `Status` has no place for it.
  auto deleted = call(jobs::delete_auxiliary(std::move(names)));
  if (!deleted) return std::unexpected(std::move(deleted).error());
  return {};
}

Result<SparseBase> LocalBranchAccess::sparse_base() { return call(jobs::sparse_base()); }

Result<ResidentBase> LocalBranchAccess::resident_base(std::optional<std::uint64_t> held) {
  return call(jobs::resident_base(held));
}

Result<std::vector<std::uint64_t>> LocalBranchAccess::cache_base_pieces(
    std::map<std::uint64_t, PageBytes> pages) {
  return call(jobs::cache_base_pieces(std::move(pages)));
}

Result<SparseBranchState> LocalBranchAccess::sparse_branch_state() {
  return call(jobs::sparse_branch_state());
}

// Answers success even when the operation failed on the branch: that failure is already in the
// reply slot of `call`. Only a released branch counts as not having run.
Status HeldBranchAccess::run(std::move_only_function<void(LocalBranch&)> operation) {
  if (!branch_) return fail(ErrorKind::InternalFailure, "capture has released its local branch");
  operation(*branch_);
  return {};
}

Status HeldBranchAccess::close_held_branch() {
  // A released branch belongs to whoever took it and a closed one needs nothing more, so both
  // count as success and the call may be repeated.
  if (!branch_ || branch_->closed()) return {};
  return branch_->close();
}

// The operation moves into the job, so what it captured is dropped on the owner thread.
Status DatabaseOwnerBranchAccess::run(std::move_only_function<void(LocalBranch&)> operation) {
  // The inner success says only that the operation ran; an error out of `client_.call` is the
  // owner's refusal, and the reply slot was then not filled.
  return client_.call(OwnerLane::Foreground,
                      [operation = std::move(operation)](LocalBranch& branch) mutable -> Status {
                        operation(branch);
                        return {};
                      });
}

}  // namespace quillmere
