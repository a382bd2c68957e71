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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "branch.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "prefetch_install.hpp"
#include "publication.hpp"
#include "rebase.hpp"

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

// A sparse branch's base revision with those of its pieces held locally, as a statement's
// prefetch weighs them.
struct ResidentBase {
  Digest revision;
  // Names the answer (`LocalBranch::resident_base_generation`).
  std::uint64_t generation = 0;
  // None when the caller said it holds this generation already.
  std::optional<PieceSet> resident_pieces;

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
// The two reads above with `sparse_base` answered in the same job when the page needs the remote.
BranchJob<BranchPageRead> read_piece_with_base(std::uint64_t index);
BranchJob<BranchPageRead> read_manifest_piece_with_base(std::uint64_t index, Digest digest);
// `read_manifest_piece_with_base`, then, when it served the page, `read_manifest_piece` of each of
// `ahead` until the first the branch cannot serve.
BranchJob<BranchPageRunRead> read_manifest_piece_run(std::uint64_t index, Digest digest,
                                                     std::vector<PieceAddress> ahead);
// None clears the view.
BranchJob<void> set_wal_view(std::optional<WalView> view);
BranchJob<bool> append_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                              Recipe recipe, PageImages after_images, std::uint64_t page_count);
BranchJob<bool> append_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                              std::shared_ptr<const Recipe> recipe, PageImages after_images,
                              std::uint64_t page_count);
// The same with the digests the caller took of the after-images.
BranchJob<bool> append_hashed_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                                     std::shared_ptr<const Recipe> recipe, PageImages after_images,
                                     PageDigests digests, std::uint64_t page_count);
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
// Whether a rebase is stored and its queue is replaying.
BranchReadJob<bool> replay_in_progress();
// Whether a rebase is stored, in either phase.
BranchReadJob<bool> rebase_present();
// Whether the branch never stood on a base and holds nothing unpublished (see
// `LocalBranch::is_pristine`).
BranchReadJob<bool> is_pristine();

// ---- Replay port --------------------------------------------------------------------------------

// Whether a local commit not yet published carries `transaction_id`.
BranchReadJob<bool> has_pending_transaction(TransactionId transaction_id);
BranchReadJob<std::optional<RebaseState>> rebase_state();
// The head of the replay queue.
BranchReadJob<std::optional<ReplayItem>> next_replay();
// Takes the head off the replay queue after its replay committed; the head's transaction.
BranchJob<TransactionId> complete_replay_commit();
// Takes the head off the replay queue when the replay needed no commit of its own.
BranchJob<TransactionId> satisfy_replay_without_commit();
BranchJob<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> error_code,
                                              std::string error_name, std::string error_message);

// ---- Sparse reads -------------------------------------------------------------------------------

// Caches pages fetched from the remote base in one durable group, evicting older pieces where the
// budget needs it; the indexes whose pieces are resident afterwards.
BranchJob<std::vector<std::uint64_t>> cache_base_pieces(std::map<std::uint64_t, PageBytes> pages);
// Integrity "missing local page has no pinned remote base" when the branch stands on no remote
// revision.
BranchReadJob<SparseBase> sparse_base();
// `SparseBranchState::read`.
BranchReadJob<SparseBranchState> sparse_branch_state();
// The base and `LocalBranch::resident_base_pieces` with their generation; the pieces are left out
// when `held` names that generation, so an unchanged answer costs no copy. It may index the base
// (hence not a read job). InternalFailure "bound prefetch statement has no local base" when the
// branch stands on no remote revision.
BranchJob<ResidentBase> resident_base(std::optional<std::uint64_t> held = std::nullopt);
// Installs a sealed prefetch batch still current under `expected`.
BranchJob<PrefetchInstallReport> install_prefetch_batch(PrefetchInstallGeneration expected,
                                                        PrefetchInstallBatch batch);
BranchJob<PrefetchInstallReport> install_prefetch_demand_batch(PrefetchInstallGeneration expected,
                                                               PrefetchInstallBatch batch);

// ---- Session, sync and publication --------------------------------------------------------------

BranchReadJob<BranchStatus> status();
// A resident piece for an upload; none when it is not held.
BranchJob<std::optional<PageBytes>> read_resident_digest(Digest digest);
// Each of several resident pieces, in order, as `read_resident_digest` reads it: one job for all.
BranchJob<std::vector<Result<std::optional<PageBytes>>>> read_resident_digests(
    std::vector<Digest> digests);
// The number of quarantine records discarded.
BranchJob<std::uint64_t> clear_quarantines();
// The quarantines no acknowledged report has named yet, by ascending sequence.
BranchReadJob<std::vector<QuarantineRecord>> unreported_quarantines();
// Whether a report of its own is due: a quarantine is unreported and no rebase is stored.
BranchReadJob<bool> quarantine_report_due();
// A report that moves nothing: the base, the local commits not yet published and every unreported
// quarantine. ContractViolation "quarantine report requires a base revision" on a branch that never
// rebased, so never quarantined.
BranchReadJob<RebaseResult> quarantine_report();
// The number of unreported quarantines now acknowledged.
BranchJob<std::uint64_t> acknowledge_quarantine_reports(std::vector<std::uint64_t> sequences);
// Freezes (or reuses) the first `count` outbox commits, all when absent, and prepares their sync,
// reading pieces through `piece_source`.
BranchJob<std::optional<PreparedSync>> prepare_sync_with_piece_source(
    std::optional<std::uint64_t> count, std::shared_ptr<PreparedPieceSource> piece_source);
// Acknowledges a publication of the frozen prefix (publication::apply); true when acknowledged
// now, false when recorded before.
BranchJob<bool> apply_publication(PublishedSync published);

// ---- Rebase -------------------------------------------------------------------------------------

// The base revision when the branch has one, else `submitted_revision` (a branch that never had a
// base rebases onto the revision the caller names), and the outbox's transaction identifiers.
BranchReadJob<RebaseInputs> rebase_inputs(Digest submitted_revision);
BranchReadJob<ResyncInspection> inspect_resync();
BranchReadJob<std::optional<RebaseState>> inspect_conflict(Digest sync_identifier,
                                                           std::optional<Digest> base_revision);
// The candidates still to fetch for rebase `rebase_identifier`.
BranchJob<std::vector<Digest>> claim_rebase_piece_batch(Digest rebase_identifier,
                                                        std::vector<Digest> candidates);
BranchJob<bool> stage_rebase_piece_batch(Digest rebase_identifier, std::uint64_t ordinal,
                                         rebase::PageBatch pages);
BranchJob<bool> finish_rebase_stage(RebaseState state);
BranchJob<bool> abandon_rebase_stage(Digest rebase_identifier);
// The number of tombstones deleted: those whose horizon is not among `retained_revisions`.
BranchJob<std::uint64_t> retire_quarantine_tombstones(std::set<Digest> retained_revisions);
BranchJob<BegunRebase> begin_rebase(RebaseState state);

}  // namespace database_owner_jobs
}  // namespace quillmere
