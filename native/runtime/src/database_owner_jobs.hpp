// The jobs that run on a session's database owner, one per thing other threads ask of the branch:
// captures (through a `DatabaseOwnerBranchAccess`), connections, replay, sparse reads, sync and
// rebase. Each job owns its arguments, runs one branch operation exactly once when the owner gets
// to it, and answers with that operation's result unchanged: kind, text and detail. No job retries,
// catches an error, or touches anything but the branch and what it captured.
//
// A job that reads the branch's state itself refuses a closed branch with StorageUnavailable
// "local branch is closed" before reading anything; one that calls a branch operation leaves that
// to the operation. Setting the WAL view works on a closed branch, as the branch allows.
//
// Jobs are built on any thread and run only on the database-owner thread, one after another, so
// each sees the branch as the previous one left it. They hand back values (copies, counts, shared
// immutable page snapshots), never a reference into the branch. A read job takes the branch as
// const; `DatabaseOwnerBranchAccess::read` accepts only those.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"

namespace quillmere {

// A job that may change the branch.
template <typename T>
using BranchJob = std::move_only_function<Result<T>(LocalBranch&)>;
// A job that only reads it.
template <typename T>
using BranchReadJob = std::move_only_function<Result<T>(const LocalBranch&)>;

// What applying a rebase takes from the branch: the revision its local commits stand on, and the
// transaction identifiers of those commits, oldest first.
struct RebaseInputs {
  Digest revision;
  std::vector<std::string> transaction_ids;

  bool operator==(const RebaseInputs&) const = default;
};

// A sparse branch's base revision with the pieces held locally, as a statement's prefetch weighs
// them.
struct ResidentBase {
  Digest revision;
  PieceSet resident_pieces;

  bool operator==(const ResidentBase&) const = default;
};

namespace database_owner_jobs {

// ---- Capture traffic ----------------------------------------------------------------------------

BranchReadJob<SqliteEngineProfile> engine_profile();
// The live manifest's pages as a shared immutable snapshot.
BranchJob<PageSnapshot> page_snapshot();
BranchReadJob<std::uint64_t> page_count();
BranchJob<PageBytes> read_manifest_piece(std::uint64_t index, Digest digest);
BranchJob<PageBytes> read_piece(std::uint64_t index);
// None clears the view.
BranchJob<void> set_wal_view(std::optional<WalView> view);
BranchJob<bool> append_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                              Recipe recipe, PageImages after_images, std::uint64_t page_count);
// A preparation of the rollback profile.
BranchJob<bool> prepare_commit(TransactionId transaction_id, Recipe recipe, PageImages after_images,
                               std::uint64_t page_count);
// The promotion and abort of a capture delete no auxiliary records.
BranchJob<LocalCommit> promote_prepared(TransactionId transaction_id);
BranchJob<bool> abort_prepared(TransactionId transaction_id);
BranchJob<bool> delete_auxiliary(std::vector<LocalName> names);
// Deletes `name` only when it exists, in one job; the first failure is the answer.
BranchJob<void> delete_auxiliary_if_present(LocalName name);

// ---- Connection attach and statements -----------------------------------------------------------

// Whether the live manifest has no pages: a branch a first connection must set up.
BranchReadJob<bool> manifest_is_empty();
// The number of local commits not yet published (the outbox's length).
BranchReadJob<std::uint64_t> outbox_length();

// ---- Replay port --------------------------------------------------------------------------------

// Whether a local commit not yet published carries `transaction_id`.
BranchReadJob<bool> has_pending_transaction(TransactionId transaction_id);

// ---- Sparse reads -------------------------------------------------------------------------------

// Caches one page fetched from the remote base; true when its piece is resident afterwards.
BranchJob<bool> cache_base_piece(std::uint64_t index, PageBytes bytes);
// InternalFailure "bound prefetch statement has no local base" when the branch stands on no
// remote revision.
BranchReadJob<ResidentBase> resident_base();

// ---- Session, sync and publication --------------------------------------------------------------

BranchReadJob<BranchStatus> status();
// A resident piece for an upload; none when it is not held.
BranchJob<std::optional<PageBytes>> read_resident_digest(Digest digest);

// ---- Rebase -------------------------------------------------------------------------------------

// The base revision when the branch has one, else `submitted_revision` (a branch that never had a
// base rebases onto the revision the caller names), and the outbox's transaction identifiers.
BranchReadJob<RebaseInputs> rebase_inputs(Digest submitted_revision);

}  // namespace database_owner_jobs
}  // namespace quillmere
