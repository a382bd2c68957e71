/*
 * Builds the callables that run against a `LocalBranch` handed to them later; calling a factory
 * here touches no branch. Each callable owns its arguments, because it outlives the call that made
 * it, and answers with a `Result` that carries the branch's own refusal unchanged. Accessors that
 * cannot report an error are read behind a check that the branch is open or after an operation
 * that can fail. Where an answer combines several branch reads, they happen inside one job, so the
 * parts describe the same state of the branch. Closures that move their captures into the branch
 * are spent after one run.
 */
#include "database_owner_jobs.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "sparse_remote.hpp"

namespace quillmere::database_owner_jobs {
namespace {

// The job's answer when only whether the operation succeeded matters.
template <typename T>
Status outcome(Result<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// The check of a job that reads branch fields itself: nothing is read from a closed branch.
Status require_open(const LocalBranch& branch) {
  if (branch.closed()) return fail(ErrorKind::StorageUnavailable, "local branch is closed");
  return {};
}

// A field of an open branch, copied out.
template <typename Read>
auto read_open(Read read) {
  using T = std::decay_t<std::invoke_result_t<Read, const LocalBranch&>>;
  // The readers passed in return plain values and have no way to report a closed branch, so the
  // check must come first. Their deduced return types are values, so what a reference accessor
  // gives is copied before the job ends.
  return [read = std::move(read)](const LocalBranch& branch) -> Result<T> {
    if (auto open = require_open(branch); !open) return std::unexpected(std::move(open).error());
    return read(branch);
  };
}

Result<SparseBase> sparse_base_of_branch(const LocalBranch& branch) {
  if (auto open = require_open(branch); !open) return std::unexpected(std::move(open).error());
  const auto& revision = branch.base_revision();
  // A missing page can be fetched only against a pinned revision, so having none is reported as
  // damage to the branch and not as an ordinary miss.
  if (!revision) return fail(ErrorKind::Integrity, "missing local page has no pinned remote base");
  return SparseBase{*revision, branch.shared_base_piece_digests()};
}

BranchPageRead page_read_with_sparse_base(const LocalBranch& branch, Result<PageBytes> page) {
  // Decided before `page` is moved into `read` on the next line; asking afterwards would inspect a
  // moved-from error.
  const bool remote = !page && page.error().kind() == ErrorKind::RemoteReadRequired;
  BranchPageRead read{.page = std::move(page), .base = std::nullopt};
  // The base is a result of its own: if it cannot be produced, that failure sits here while
  // `read.page` keeps the RemoteReadRequired error. For a page that was read, or that failed in
  // another way, the base stays empty.
  if (remote) read.base = sparse_base_of_branch(branch);
  return read;
}

// Takes the head off the replay queue; `committed` says whether its replay left a commit.
BranchJob<TransactionId> complete_first_replay(bool committed) {
  return [committed](LocalBranch& branch) -> Result<TransactionId> {
    if (auto open = require_open(branch); !open) return std::unexpected(std::move(open).error());
    return branch.complete_first_replay(committed);
  };
}

}  // namespace

// ---- Capture traffic ----------------------------------------------------------------------------

BranchReadJob<SqliteEngineProfile> engine_profile() {
  // Needs no `require_open`: the branch's call already returns a `Result` with its own refusal.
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

BranchJob<BranchPageRead> read_piece_with_base(std::uint64_t index) {
  return [index](LocalBranch& branch) -> Result<BranchPageRead> {
    // Read and base share one job; as two jobs, another could change the base between them and the
    // caller would fetch against the wrong revision.
    return page_read_with_sparse_base(branch, branch.read_piece(index));
  };
}

BranchJob<BranchPageRead> read_manifest_piece_with_base(std::uint64_t index, Digest digest) {
  return [index, digest = std::move(digest)](LocalBranch& branch) -> Result<BranchPageRead> {
    return page_read_with_sparse_base(branch, branch.read_manifest_piece(index, digest));
  };
}

BranchJob<BranchPageRunRead> read_manifest_piece_run(std::uint64_t index, Digest digest,
                                                     std::vector<PieceAddress> ahead) {
  return [index, digest = std::move(digest),
          ahead = std::move(ahead)](LocalBranch& branch) -> Result<BranchPageRunRead> {
    BranchPageRunRead run{
        .page = page_read_with_sparse_base(branch, branch.read_manifest_piece(index, digest)),
        .ahead = {}};
    // The requested page decides the outcome. If it failed, nothing is read ahead and the caller
    // gets its error, with the sparse base where that applies.
    if (!run.page.page) return run;
    run.ahead.reserve(ahead.size());
    for (const PieceAddress& next : ahead) {
      auto bytes = branch.read_manifest_piece(next.index, next.digest);
      // Reading ahead is optional, so a failure ends the run and its error is dropped. With 11, 12
      // and 13 ahead and 12 unreadable, the answer holds 11 alone and 13 is not tried. Each entry
      // carries its digest, so a short run stays unambiguous.
      if (!bytes) break;
      run.ahead.emplace_back(next.digest, std::move(*bytes));
    }
    return run;
  };
}

BranchJob<void> set_wal_view(std::optional<WalView> view) {
  return [view = std::move(view)](LocalBranch& branch) mutable -> Status {
    branch.set_wal_view(std::move(view));
    return {};
  };
}

BranchJob<bool> append_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                              Recipe recipe, PageImages after_images, std::uint64_t page_count) {
  // Wraps the recipe and delegates to the overload below, so both forms append along the same
  // path.
  return append_commit(std::move(transaction_id), profile,
                       std::make_shared<const Recipe>(std::move(recipe)), std::move(after_images),
                       page_count);
}

BranchJob<bool> append_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                              std::shared_ptr<const Recipe> recipe, PageImages after_images,
                              std::uint64_t page_count) {
  // Mutable because the recipe and the page images are moved into the branch. The closure holds
  // neither after a run, so a retry needs a newly built job.
  return [transaction_id = std::move(transaction_id), profile, recipe = std::move(recipe),
          after_images = std::move(after_images), page_count](LocalBranch& branch) mutable {
    return branch.append_commit(transaction_id, profile, std::move(recipe), std::move(after_images),
                                page_count);
  };
}

BranchJob<bool> append_hashed_commit(TransactionId transaction_id, SqliteEngineProfile profile,
                                     std::shared_ptr<const Recipe> recipe, PageImages after_images,
                                     PageDigests digests, std::uint64_t page_count) {
  return [transaction_id = std::move(transaction_id), profile, recipe = std::move(recipe),
          after_images = std::move(after_images), digests = std::move(digests),
          page_count](LocalBranch& branch) mutable {
    // Differs from `append_commit` only in the last argument: the caller's digests go in with the
    // images they belong to.
    return branch.append_commit(transaction_id, profile, std::move(recipe), std::move(after_images),
                                page_count, digests);
  };
}

BranchJob<bool> prepare_commit(TransactionId transaction_id, Recipe recipe, PageImages after_images,
                               std::uint64_t page_count) {
  return [transaction_id = std::move(transaction_id), recipe = std::move(recipe),
          after_images = std::move(after_images), page_count](LocalBranch& branch) mutable {
    // The profile is fixed, so unlike the append jobs this one takes none from its caller.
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
    // Looking first lets an absent name succeed without a delete being attempted. Both steps run
    // in one job, so no other job can remove or create the name in between. A failed lookup is
    // returned and not taken for absence.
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

BranchReadJob<bool> replay_in_progress() {
  return read_open([](const LocalBranch& branch) {
    const auto& rebase = branch.rebase_state();
    // True in the replaying phase alone; a rebase in another phase answers false here but true in
    // `rebase_present`.
    return rebase.has_value() && rebase->phase == RebasePhase::Replaying;
  });
}

BranchReadJob<bool> rebase_present() {
  return read_open([](const LocalBranch& branch) { return branch.rebase_state().has_value(); });
}

BranchReadJob<bool> is_pristine() {
  return read_open([](const LocalBranch& branch) { return branch.is_pristine(); });
}

// ---- Replay port --------------------------------------------------------------------------------

BranchReadJob<bool> has_pending_transaction(TransactionId transaction_id) {
  return [transaction_id = std::move(transaction_id)](const LocalBranch& branch) -> Result<bool> {
    auto outbox = branch.pending_commits();
    // A failed read of the outbox must stay an error: answered as false, it would tell the caller
    // that the transaction is not pending.
    if (!outbox) return std::unexpected(std::move(outbox).error());
    return std::any_of(outbox->begin(), outbox->end(), [&](const LocalCommit& commit) {
      return commit.transaction_id() == transaction_id.text();
    });
  };
}

BranchReadJob<std::optional<RebaseState>> rebase_state() {
  return read_open([](const LocalBranch& branch) { return branch.rebase_state(); });
}

BranchReadJob<std::optional<ReplayItem>> next_replay() {
  return read_open([](const LocalBranch& branch) -> std::optional<ReplayItem> {
    const auto queue = branch.replay_queue();
    // An empty queue is a normal answer, not a failure. The head is copied and stays queued, so
    // the caller has to settle it with a separate job before the next item comes up.
    if (queue.empty()) return std::nullopt;
    return queue.front();
  });
}

// This job and the next differ only in the flag they pass. Neither names a transaction: they act
// on whatever is at the head, so they must follow the replay of the item `next_replay` gave. The
// returned id lets the caller confirm which one was completed.
BranchJob<TransactionId> complete_replay_commit() { return complete_first_replay(true); }

BranchJob<TransactionId> satisfy_replay_without_commit() { return complete_first_replay(false); }

BranchJob<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> error_code,
                                              std::string error_name, std::string error_message) {
  return [error_code, error_name = std::move(error_name),
          error_message = std::move(error_message)](LocalBranch& branch) mutable {
    return branch.quarantine_replay(error_code, std::move(error_name), std::move(error_message));
  };
}

// ---- Sparse reads -------------------------------------------------------------------------------

BranchJob<std::vector<std::uint64_t>> cache_base_pieces(std::map<std::uint64_t, PageBytes> pages) {
  return [pages = std::move(pages)](LocalBranch& branch) {
    return branch.cache_base_pieces(pages, true);
  };
}

BranchReadJob<SparseBase> sparse_base() {
  // Gives the same answer as the base attached to a missing page, Integrity failure included.
  return [](const LocalBranch& branch) { return sparse_base_of_branch(branch); };
}

BranchReadJob<SparseBranchState> sparse_branch_state() {
  return [](const LocalBranch& branch) { return SparseBranchState::read(branch); };
}

BranchJob<ResidentBase> resident_base(std::optional<std::uint64_t> held) {
  return [held](LocalBranch& branch) -> Result<ResidentBase> {
    if (auto open = require_open(branch); !open) return std::unexpected(std::move(open).error());
    const auto& revision = branch.base_revision();
    if (!revision) {
      // An internal failure here, where a page read reports Integrity: the caller is a statement
      // already bound to a base, so finding none breaks that assumption.
      return fail(ErrorKind::InternalFailure, "bound prefetch statement has no local base");
    }
    auto generation = branch.resident_base_generation();
    if (!generation) return std::unexpected(std::move(generation).error());
    ResidentBase answer{.revision = *revision, .generation = *generation, .resident_pieces = {}};
    // An empty list means "unchanged" here, not "nothing resident", so the caller must compare
    // generations before using it. With the branch at 7, a caller holding 7 gets the revision, 7
    // and no pieces; one holding 6, or nothing, gets the full list.
    if (held == *generation) return answer;
    auto resident = branch.resident_base_pieces();
    if (!resident) return std::unexpected(std::move(resident).error());
    answer.resident_pieces = std::move(*resident);
    return answer;
  };
}

BranchJob<PrefetchInstallReport> install_prefetch_batch(PrefetchInstallGeneration expected,
                                                        PrefetchInstallBatch batch) {
  return [expected = std::move(expected), batch = std::move(batch)](LocalBranch& branch) mutable {
    // The qualification selects the function outside this namespace, not the job factory of the
    // same name. `expected` was fixed when the job was built, so the branch is given the
    // generation the caller planned against even if it has moved on by the time the job runs.
    return quillmere::install_prefetch_batch(branch, expected, std::move(batch));
  };
}

BranchJob<PrefetchInstallReport> install_prefetch_demand_batch(PrefetchInstallGeneration expected,
                                                               PrefetchInstallBatch batch) {
  return [expected = std::move(expected), batch = std::move(batch)](LocalBranch& branch) mutable {
    return quillmere::install_prefetch_demand_batch(branch, expected, std::move(batch));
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

BranchJob<std::vector<Result<std::optional<PageBytes>>>> read_resident_digests(
    std::vector<Digest> digests) {
  return [digests = std::move(digests)](LocalBranch& branch) {
    std::vector<Result<std::optional<PageBytes>>> pieces;
    pieces.reserve(digests.size());
    // Each digest gets its own result in request order, so one failed read neither stops the
    // others nor fails the job. Callers must check every element: the outer result is a success
    // even if all of them failed. A repeated digest is read again.
    for (const Digest& digest : digests) pieces.push_back(branch.read_resident_digest(digest));
    return Result<std::vector<Result<std::optional<PageBytes>>>>(std::move(pieces));
  };
}

BranchJob<std::uint64_t> clear_quarantines() {
  return [](LocalBranch& branch) { return branch.clear_quarantines(); };
}

BranchReadJob<std::vector<QuarantineRecord>> unreported_quarantines() {
  return read_open([](const LocalBranch& branch) { return branch.unreported_quarantines(); });
}

BranchReadJob<bool> quarantine_report_due() {
  return read_open([](const LocalBranch& branch) {
    // Records alone are not enough: while a rebase is present the report is held back, and it
    // falls due once the rebase state is gone.
    return !branch.unreported_quarantines().empty() && !branch.rebase_state().has_value();
  });
}

BranchReadJob<RebaseResult> quarantine_report() {
  return [](const LocalBranch& branch) -> Result<RebaseResult> {
    auto outbox = branch.pending_commits();
    if (!outbox) return std::unexpected(std::move(outbox).error());
    // The report has to name a remote revision, so a branch without a base cannot produce one.
    // This also guards the dereference below.
    if (!branch.base_revision()) {
      return fail(ErrorKind::ContractViolation, "quarantine report requires a base revision");
    }
    // Uses the shape of a finished rebase, with the current base as its revision and the outbox's
    // ids in order. Building it changes nothing, as the branch is const; acknowledging is a
    // separate job, so a report that got lost can be built again.
    RebaseResult report{.quarantined = branch.unreported_quarantines(),
                        .remote_revision = *branch.base_revision()};
    for (const LocalCommit& commit : *outbox) {
      report.pending_transaction_ids.push_back(commit.transaction_id());
    }
    return report;
  };
}

BranchJob<std::uint64_t> acknowledge_quarantine_reports(std::vector<std::uint64_t> sequences) {
  return [sequences = std::move(sequences)](LocalBranch& branch) {
    return branch.acknowledge_quarantine_reports(sequences);
  };
}

BranchJob<std::optional<PreparedSync>> prepare_sync_with_piece_source(
    std::optional<std::uint64_t> count, std::shared_ptr<PreparedPieceSource> piece_source) {
  return [count, piece_source = std::move(piece_source)](LocalBranch& branch) mutable {
    // The closure gives up its share of the source here and does not keep it alive after the call.
    return branch.prepare_sync_with_piece_source(count, std::move(piece_source));
  };
}

BranchJob<bool> apply_publication(PublishedSync published) {
  return [published = std::move(published)](LocalBranch& branch) {
    return publication::apply(branch, published);
  };
}

// ---- Rebase -------------------------------------------------------------------------------------

BranchReadJob<RebaseInputs> rebase_inputs(Digest submitted_revision) {
  return [submitted_revision =
              std::move(submitted_revision)](const LocalBranch& branch) -> Result<RebaseInputs> {
    auto outbox = branch.pending_commits();
    if (!outbox) return std::unexpected(std::move(outbox).error());
    // A branch without a base of its own falls back to the revision the caller submitted, so the
    // inputs always name one. The ids follow in outbox order.
    RebaseInputs inputs{branch.base_revision().value_or(submitted_revision), {}};
    inputs.transaction_ids.reserve(outbox->size());
    for (const LocalCommit& commit : *outbox)
      inputs.transaction_ids.push_back(commit.transaction_id());
    return inputs;
  };
}

BranchReadJob<ResyncInspection> inspect_resync() {
  return [](const LocalBranch& branch) { return branch.inspect_resync(); };
}

BranchReadJob<std::optional<RebaseState>> inspect_conflict(Digest sync_identifier,
                                                           std::optional<Digest> base_revision) {
  return [sync_identifier = std::move(sync_identifier),
          base_revision = std::move(base_revision)](const LocalBranch& branch) {
    return branch.inspect_conflict(sync_identifier, base_revision);
  };
}

BranchJob<std::vector<Digest>> claim_rebase_piece_batch(Digest rebase_identifier,
                                                        std::vector<Digest> candidates) {
  // Closures keep nothing between jobs, so claiming, staging and abandoning each carry the rebase
  // identifier again.
  return [rebase_identifier = std::move(rebase_identifier),
          candidates = std::move(candidates)](LocalBranch& branch) {
    return branch.claim_rebase_piece_batch(rebase_identifier, candidates);
  };
}

BranchJob<bool> stage_rebase_piece_batch(Digest rebase_identifier, std::uint64_t ordinal,
                                         rebase::PageBatch pages) {
  return [rebase_identifier = std::move(rebase_identifier), ordinal,
          pages = std::move(pages)](LocalBranch& branch) mutable {
    return branch.stage_rebase_piece_batch(rebase_identifier, ordinal, std::move(pages));
  };
}

BranchJob<bool> finish_rebase_stage(RebaseState state) {
  return [state = std::move(state)](LocalBranch& branch) mutable {
    return branch.finish_rebase_stage(std::move(state));
  };
}

BranchJob<bool> abandon_rebase_stage(Digest rebase_identifier) {
  return [rebase_identifier = std::move(rebase_identifier)](LocalBranch& branch) {
    return branch.abandon_rebase_stage(rebase_identifier);
  };
}

BranchJob<std::uint64_t> retire_quarantine_tombstones(std::set<Digest> retained_revisions) {
  return [retained_revisions = std::move(retained_revisions)](LocalBranch& branch) {
    return branch.retire_quarantine_tombstones(retained_revisions);
  };
}

BranchJob<BegunRebase> begin_rebase(RebaseState state) {
  // The state is passed without being moved, unlike in `finish_rebase_stage`, which hands its
  // state over to the branch.
  return [state = std::move(state)](LocalBranch& branch) { return branch.begin_rebase(state); };
}

}  // namespace quillmere::database_owner_jobs
