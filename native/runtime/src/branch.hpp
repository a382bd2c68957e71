// The local branch of one database: its identity, the base revision it stands on, the outbox of
// local commits waiting for publication, at most one prepared commit of the rollback profile, the
// pieces (65,536-byte page images named by their SHA-256 digest) it keeps within a byte budget,
// and the state of rebases and quarantines, all kept as named records in one `LocalStorage`.
//
// Every durable change is one identified atomic group written through `commit_group`: the storage
// answers true (applied now) or false (that group was already recorded, nothing written). A caller
// builds a group only when memory shows the transition has not happened, so a false answer is an
// Integrity failure, and memory changes only after a true one. A storage failure of unknown
// outcome leaves the branch ambiguous: every later group is refused with StorageUnavailable
// "ambiguous local commit requires close and reopen" until a new `open` rebuilds memory from
// storage. Reads, status and `set_wal_view` go on working.
//
// Ownership and threads: a branch exclusively owns its storage and has one owner at a time, the
// database-owner thread or a capture holding it directly; it takes no locks and no two of its
// operations may run at once. What it hands out (digests, page snapshots, copies) is immutable or
// copied, so other threads may keep it. Operations on a closed branch fail with StorageUnavailable
// "local branch is closed"; a refused operation changes nothing unless it says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "branch_access.hpp"
#include "branch_state.hpp"
#include "commit.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "manifest.hpp"
#include "piece_store.hpp"
#include "publication_plan.hpp"
#include "rebase.hpp"
#include "seams.hpp"
#include "verified_page.hpp"

namespace quillmere {

// The page SQLite never writes: it holds the lock bytes at file offset 1 GiB.
inline constexpr std::uint64_t kLockBytePageIndex = (std::uint64_t{1} << 30) / kDatabasePageBytes;

struct LocalBranchOptions {
  ClientId client_id;
  // Bytes of pieces the branch may keep locally.
  std::uint64_t local_budget_bytes = 1'073'741'824;
  // The smallest budget accepted at open; not kept.
  std::uint64_t minimum_local_budget_bytes = 10'485'760;
  // How many of the latest quarantine records keep their diagnostics.
  std::uint64_t quarantine_diagnostic_limit = 100;
  // The database encryption key, when the database is sealed.
  std::optional<EncryptionKey> encryption_key;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::WalExclusiveV1;
};

struct BranchStatus {
  std::vector<QuarantineRecord> quarantines;
  std::optional<RebasePhase> rebase_phase;
  std::optional<Digest> base_revision;
  std::uint64_t page_count = 0;
  std::uint64_t pending_commits = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t protected_bytes = 0;
  std::uint64_t local_budget_bytes = 0;
  std::optional<Digest> frozen_prefix_id;
  std::uint64_t replay_queue_length = 0;
  std::uint64_t quarantine_diagnostic_limit = 0;
  std::uint64_t quarantine_tombstone_count = 0;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::WalExclusiveV1;

  bool operator==(const BranchStatus&) const = default;
};

// What the branch tells a resync preparer about where it stands.
struct ResyncInspection {
  // A stored resync, still staged on the current base, to reuse.
  std::optional<RebaseState> staged;
  std::optional<Digest> base_revision;
  SqliteEngineProfile engine_profile = SqliteEngineProfile::WalExclusiveV1;
  std::optional<EncryptionKey> encryption_key;
  // A frozen prefix exists.
  bool frozen_pending = false;
};

// What beginning a rebase made of the outbox.
struct BegunRebase {
  // The replay queue, head first.
  std::vector<TransactionId> queued;
  // Commits dropped because the remote already holds them with the same recipe, in outbox order.
  std::vector<TransactionId> published;

  bool operator==(const BegunRebase&) const = default;
};

// The identifier and clock of one "branch-op-{}" group: `next_commit` unchanged,
// `next_operation` advanced by one. The caller puts the clock in the same group and takes it over
// only after a true answer.
struct MaintenanceClock {
  std::string group;
  branch_state::BranchClock clock;
};

class LocalBranch;

// The length of a branch's outbox as its owner last published it, for readers on other threads
// that must not wait for the owner. Published after every owner job; never older than the reply
// of the reader's own last job.
class PublishedOutboxLength {
 public:
  // The length; StorageUnavailable "local branch is closed" once the branch has closed.
  Result<std::uint64_t> read() const;
  void publish(const LocalBranch& branch);

 private:
  static constexpr std::uint64_t kClosed = ~std::uint64_t{0};
  std::atomic<std::uint64_t> length_{0};
};

class LocalBranch {
 public:
  // Initializes an empty storage or loads, checks and repairs the branch stored in it. A budget
  // below the minimum is refused with BudgetRefused "budget {} is below minimum {}" before
  // anything is read. Any later failure closes the storage and is returned; groups the open itself
  // completed (initialization, discarding a prepared commit, eviction) stay durable.
  static Result<LocalBranch> open(std::unique_ptr<LocalStorage> storage,
                                  LocalBranchOptions options);

  LocalBranch(LocalBranch&& other) noexcept = default;
  LocalBranch& operator=(LocalBranch&& other) = delete;
  LocalBranch(const LocalBranch&) = delete;
  LocalBranch& operator=(const LocalBranch&) = delete;
  // Closes a branch still open and ignores the storage's failure.
  ~LocalBranch();

  // Marks the branch closed and closes the storage, returning its result; a closed branch
  // succeeds without effect. A closed branch never reopens.
  Status close();
  bool closed() const { return closed_; }
  bool ambiguous() const { return ambiguous_; }

  // ---- State and status ------------------------------------------------------------------------

  Result<BranchStatus> status() const;
  Result<SqliteEngineProfile> engine_profile() const;
  // The outbox, oldest first. Its commits do not hold their recipes: `read_recipe` reads them back.
  Result<std::span<const LocalCommit>> pending_commits() const;
  // The recipe of an outbox commit (or of any commit that holds its own), read back from the
  // commit's stored record, whose digest must be the one the commit kept: Integrity "stored outbox
  // commit disagrees with the branch" for a record that is missing, altered or describes another
  // commit; a storage failure unchanged. Reads one record and holds nothing.
  Result<std::shared_ptr<const Recipe>> read_recipe(const LocalCommit& commit) const;
  // The canonical bytes of an outbox commit's recipe as its stored record holds them (written
  // afresh for a commit that holds its recipe), for a writer that copies them: the record's
  // digest must be the one the commit kept and its other fields the commit's, with the refusals
  // of `read_recipe`. The recipe is not decoded. Reads one record and holds nothing.
  Result<StoredRecipeBytes> read_recipe_bytes(const LocalCommit& commit) const;
  // `read_recipe` and `read_recipe_bytes` as readers for the steps that write or match the
  // outbox's recipes; they refer to this branch and are called only by its owner while the
  // branch lives.
  LocalRecipeReader recipe_reader() const;
  LocalRecipeBytesReader recipe_bytes_reader() const;
  // The outbox length as last published, shared with readers on other threads; the owner of the
  // branch publishes it after each of its jobs (`publish_after_job`).
  std::shared_ptr<const PublishedOutboxLength> published_outbox_length() const {
    return published_outbox_length_;
  }
  void publish_after_job() {
    if (published_outbox_length_) published_outbox_length_->publish(*this);
  }
  // The live manifest's page count: the database size in pages as SQLite sees it.
  Result<std::uint64_t> page_count() const;
  // The live manifest's pages as a shared immutable snapshot.
  Result<PageSnapshot> current_piece_digests();
  // The prepared commit of the rollback profile, if one stands.
  const std::optional<LocalCommit>& prepared() const { return prepared_; }
  const PieceSet& protected_pieces() const { return protected_pieces_; }
  // The frozen prefix a sync publishes; null when none is frozen.
  const std::shared_ptr<const FrozenPrefix>& frozen_prefix() const { return frozen_; }
  // The client identity its publications carry.
  const ClientId& client_id() const { return client_id_; }
  // The database encryption key, when the database is sealed.
  const std::optional<EncryptionKey>& encryption_key() const { return encryption_key_; }
  // The base revision the branch stands on; none before its first sync.
  const std::optional<Digest>& base_revision() const { return base_revision_; }
  const std::vector<Digest>& base_piece_digests() const { return *base_piece_digests_; }
  // The same digests, shared: every sparse miss hands them on without a copy. A new base gets a
  // new list, so what was handed out before never changes.
  const SharedPieceDigests& shared_base_piece_digests() const { return base_piece_digests_; }
  // The stored rebase, staged or replaying.
  const std::optional<RebaseState>& rebase_state() const { return rebase_; }
  // The transactions left to replay, head first.
  std::span<const ReplayItem> replay_queue() const { return replay_queue_; }
  // Tombstones of quarantined transactions, by transaction ID.
  const std::map<std::string, QuarantineTombstone>& quarantine_tombstones() const {
    return quarantine_tombstones_;
  }
  // The quarantines no acknowledged report has named yet, by ascending sequence, with their full
  // records whatever the diagnostic limit kept.
  const std::vector<QuarantineRecord>& unreported_quarantines() const {
    return unreported_quarantines_;
  }
  // No base, no outbox, nothing prepared or frozen, no rebase and no replay queue; quarantine
  // records and cached pieces do not count.
  bool is_pristine() const;

  // ---- Commit path -----------------------------------------------------------------------------

  // One-phase commit of the WAL profile: the new pieces, the outbox record and the advanced clock
  // in one group. False, writing nothing, when the outbox holds this transaction with the same
  // intent; IdentityCollision "identity collision: {}" when it holds it with another, or the
  // transaction was quarantined. Refused while a commit is prepared. A database grown past the
  // lock-byte page without an after-image for it gets a zero-filled one.
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images, std::uint64_t piece_count);
  // As above, the commit sharing `recipe` (not null) with the caller, who can repeat a failed
  // append with it. `known_digests` holds digests the caller already took of after-images, in
  // page order; the other pages are hashed here.
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             std::shared_ptr<const Recipe> recipe, PageImages after_images,
                             std::uint64_t piece_count, const PageDigests& known_digests = {});
  // First phase of the rollback profile: the new pieces and a prepared record, in one group that
  // advances the operation clock. False when this transaction stands prepared with the same
  // intent; with other content its prepared record is replaced in one group. ContractViolation
  // "another transaction is already prepared" for a different transaction. The lock-byte page is
  // added as for append.
  Result<bool> prepare_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                              Recipe recipe, PageImages after_images, std::uint64_t piece_count);
  // Second phase: the prepared record becomes an outbox commit, with the given auxiliary names
  // (all under "vfs/") deleted in the same group. ContractViolation "no matching prepared
  // transaction exists" when another or none is prepared.
  Result<LocalCommit> promote_prepared(const TransactionId& transaction_id,
                                       const std::vector<LocalName>& auxiliary_names);
  // Removes the prepared record (its pieces stay, unprotected); false when none stands.
  // ContractViolation "prepared transaction identity disagrees" for another transaction.
  Result<bool> abort_prepared(const TransactionId& transaction_id,
                              const std::vector<LocalName>& auxiliary_names);
  // The pages the in-memory WAL refers to, by page index; none clears it. Their pieces are kept
  // from eviction. Works on a closed or ambiguous branch and writes nothing.
  void set_wal_view(std::optional<WalView> view);

  // ---- Sync prefix and base -------------------------------------------------------------------

  // The first `count` outbox commits (all when absent), the pages after them and the base they
  // apply to. ContractViolation "prefix count is outside the pending outbox".
  Result<PrefixSnapshot> snapshot_prefix(std::optional<std::uint64_t> count) const;
  // Freezes the first `count` outbox commits (all when absent) for one sync, in one group; null
  // when there is nothing to publish. A prefix already frozen is returned again without writing,
  // unless a different count is asked: ContractViolation "another immutable sync prefix is already
  // frozen". Refused while a rebase is stored ("active replay blocks sync preparation", "a rebase
  // inbox blocks sync preparation") or a commit is prepared ("a prepared transaction blocks sync
  // preparation"). Commits made after the freeze stay pending behind it.
  Result<std::shared_ptr<const FrozenPrefix>> freeze_prefix(std::optional<std::uint64_t> count);
  // Freezes (or reuses) the prefix and makes the prepared sync that publishes it, reading pieces
  // through `piece_source`. Nothing when there is nothing to publish, or when a staged resync waits
  // and no count is given. While a staged conflict rebase holds the frozen prefix, the prefix is
  // reused and the prepared sync carries the rebase's remote revision and epoch as its
  // interrupted-resolution mark.
  Result<std::optional<PreparedSync>> prepare_sync_with_piece_source(
      std::optional<std::uint64_t> count, std::shared_ptr<PreparedPieceSource> piece_source);
  // After the remote head moved to `published_revision`: that revision with the prefix's pages
  // becomes the base and the acknowledged commits leave the outbox, in one group. True when
  // acknowledged now, false when it was acknowledged before. Every check runs before anything is
  // written; the live pages never change.
  Result<bool> acknowledge_frozen_prefix(const FrozenPrefix& acknowledged,
                                         const Digest& published_revision);
  // Installs the remote head as the base of a pristine branch; false when it is already the base
  // with these pages. Integrity "installed base manifest disagrees with revision" for other pages,
  // ContractViolation "remote base installation requires a pristine branch".
  Result<bool> install_base(const Digest& revision, std::vector<Digest> page_digests);
  // Moves a branch without unpublished state to an exact revision, deleting every auxiliary record
  // in the same group; false when it already stands there.
  Result<bool> select_read_only_base(const Digest& revision, std::vector<Digest> page_digests);

  // ---- Rebase and replay -----------------------------------------------------------------------

  // Moves the branch onto the staged rebase `state` in one group: the new base, the outbox turned
  // into the replay queue (commits the remote already holds are dropped), the frozen prefix and
  // every auxiliary record deleted. With nothing to replay the rebase is over at once.
  Result<BegunRebase> begin_rebase(const RebaseState& state);
  // Takes the head off the replay queue once replayed: `committed` says whether the replay left
  // its commit in the outbox (it must) or was satisfied without one (it must not). The last item
  // ends the rebase in the same group.
  Result<TransactionId> complete_first_replay(bool committed);

  // ---- Rebase inbox staging --------------------------------------------------------------------

  // A staged conflict rebase for the frozen sync job `sync_identifier` on `base_revision`, to
  // reuse; nothing when no rebase is stored.
  Result<std::optional<RebaseState>> inspect_conflict(
      const Digest& sync_identifier, const std::optional<Digest>& base_revision) const;
  Result<ResyncInspection> inspect_resync() const;
  // Records the candidates already held as staged for rebase `rebase_identifier` and returns, in
  // their order and without repeats, those still to fetch. WriteCapacityExceeded "rebase inbox
  // requires {} bytes, above budget {}" when the staged pieces would not fit. Writes nothing.
  Result<std::vector<Digest>> claim_rebase_piece_batch(const Digest& rebase_identifier,
                                                       const std::vector<Digest>& candidates);
  // Stores a verified batch of remote pages for the rebase in one group, evicting unprotected
  // pieces when needed; false, writing nothing, when every page is already held and nothing must
  // go.
  Result<bool> stage_rebase_piece_batch(const Digest& rebase_identifier, std::uint64_t ordinal,
                                        rebase::PageBatch pages);
  // Stores the completely staged rebase in phase staged; false when that very state is stored.
  Result<bool> finish_rebase_stage(RebaseState state);
  // Forgets the in-memory staging of that rebase; its pieces stay, unprotected. Writes nothing.
  Result<bool> abandon_rebase_stage(const Digest& rebase_identifier);

  // ---- Quarantine ------------------------------------------------------------------------------

  // Sets the head of the replay queue aside with the error that stopped its replay: its record,
  // its tombstone, its unreported copy and the queue deletion in one group, the oldest records
  // beyond the diagnostic limit dropped in the same group. IdentityCollision when the transaction
  // was quarantined before.
  Result<QuarantineRecord> quarantine_replay(std::optional<std::int32_t> error_code,
                                             std::string error_name, std::string error_message);
  // Discards every quarantine record (tombstones stay); the number discarded.
  Result<std::uint64_t> clear_quarantines();
  // Discards the given records in one group; the number given.
  Result<std::uint64_t> discard_quarantine_diagnostics(const std::vector<QuarantineRecord>& records);
  // Deletes the tombstones whose horizon revision is not among `retained_revisions`; the number
  // deleted.
  Result<std::uint64_t> retire_quarantine_tombstones(const std::set<Digest>& retained_revisions);
  // Forgets the unreported copies of the quarantines with these sequences, once a report that
  // named them has reached its reader, in one group; the number forgotten (0, writing nothing,
  // when none is unreported).
  Result<std::uint64_t> acknowledge_quarantine_reports(const std::vector<std::uint64_t>& sequences);

  // ---- Piece store -----------------------------------------------------------------------------

  // The page at `index` of the live manifest: Missing "piece index {}" past its end.
  Result<PageBytes> read_piece(std::uint64_t index);
  // The page `digest` at `index` of some manifest: RemoteReadRequired "remote piece required at
  // index {}: {}", with the remote-read detail, for a page not held locally.
  Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest);
  // A resident piece, checked against its digest once per open, and stamped as used. Missing (the
  // digest text) for an unprotected piece not held, Integrity "unpublished piece is missing: {}"
  // for a protected one, Integrity "local piece bytes disagree with name: {}" for damaged bytes.
  Result<PageBytes> read_digest(const Digest& digest);
  // The same without stamping; Integrity "immutable local piece is missing: {}" for a piece not
  // held.
  Result<PageBytes> read_immutable_digest(const Digest& digest);
  // Nothing for a piece not resident, else `read_immutable_digest`.
  Result<std::optional<PageBytes>> read_resident_digest(const Digest& digest);
  Result<PieceSet> resident_piece_digests() const;
  // The resident pieces that some page of the base names: what a statement's prefetch weighs. The
  // outbox's own pieces are left out, so the answer does not grow with unpublished work. The
  // first call after the base changed indexes the new base's digests.
  Result<PieceSet> resident_base_pieces();
  // Names the answer `resident_base_pieces` gives now (`PieceStore::residency_generation_of`): a
  // holder of the answer with this number holds it as it is.
  Result<std::uint64_t> resident_base_generation();

  // Caches pages fetched from the remote base (page index to bytes), each checked against the
  // base manifest first; returns the indexes, ascending, whose pieces are resident afterwards.
  // Without `may_evict` only pages that fit the free budget are taken.
  Result<std::vector<std::uint64_t>> cache_base_pieces(const std::map<std::uint64_t, PageBytes>& pages,
                                                       bool may_evict);
  // The same for pages hashed already: each is checked by the digest taken of its bytes. The last
  // holder of a page's bytes hands them to the store without a copy.
  Result<std::vector<std::uint64_t>> cache_verified_base_pieces(
      std::map<std::uint64_t, VerifiedPage> pages, bool may_evict);
  Result<bool> cache_base_piece(std::uint64_t index, const PageBytes& bytes);

  // The least recently used unprotected resident pieces to delete so that the resident pieces plus
  // `incoming` fit the budget; nothing when they cannot. Changes nothing.
  template <typename Protected>
  Result<std::optional<std::vector<Digest>>> plan_evictions(const PieceSet& incoming,
                                                            const Protected& protected_pieces) const {
    return pieces_.plan_evictions(incoming, protected_pieces, local_budget_bytes_);
  }
  // Forgets pieces whose records a group has just deleted.
  void apply_evictions(const std::vector<Digest>& evicted) { pieces_.forget(evicted); }
  // Recomputes the pieces that must stay: the after-images of the outbox and of the prepared
  // commit, the rebase state's pieces, the rebase staging set, and the WAL view's pages that differ
  // from the live manifest.
  void refresh_protected();
  // The protected set with `staging` in place of the rebase staging set and without the WAL view:
  // fit for weighing a batch against the budget, never for choosing what to evict.
  PieceSet protected_with_staging(const PieceSet& staging) const;
  // The protected set with `staging` in place of the rebase staging set, the WAL view's pages
  // included: what staging weighs, evicts against and keeps.
  PieceSet candidate_protection(const PieceSet& staging) const;

  // Auxiliary records of the capture file systems, all under "vfs/" (ContractViolation "auxiliary
  // access is restricted to the vfs namespace" for any other name).
  Result<bool> auxiliary_exists(const LocalName& name) const;
  // Deletes those present in one group; false, writing nothing, when none is.
  Result<bool> delete_auxiliary(const std::vector<LocalName>& names);

  // The next "branch-op-{}" group; InternalFailure "branch operation clock overflowed" at the
  // clock's maximum.
  Result<MaintenanceClock> next_maintenance_clock() const;

 private:
  // What a commit request becomes before it is planned: one piece per distinct content, one
  // after-image per page.
  struct NormalizedImages {
    std::map<Digest, PageBytes> pieces;
    std::vector<AfterImage> after_images;
  };
  // The fetched pages a cache call takes: the indexes it reports, ascending, and the new pieces
  // with the bytes of the first page of each.
  struct CacheSelection {
    std::vector<std::uint64_t> indexes;
    std::map<Digest, VerifiedPage*> pieces;
    PieceSet digests;
  };
  // What a group must delete and store for a commit's pages.
  struct PagePlan {
    std::vector<Digest> new_pieces;
    std::vector<Digest> evictions;
  };

  LocalBranch(std::unique_ptr<LocalStorage> storage, const LocalBranchOptions& options);

  // ---- Open ------------------------------------------------------------------------------------
  Status open_steps();
  Status load_auxiliary_names();
  Status load_or_initialize_identity(const BranchIdentity& wanted);
  Status initialize();
  Status load_base_and_clock();
  Status load_outbox();
  Status load_frozen_prefix();
  Status load_prepared();
  // The quarantine records stored under `family`'s names, checked against them, by sequence.
  Result<std::vector<QuarantineRecord>> load_quarantine_family(
      const branch_state::CommitRecordFamily& family) const;
  Status load_quarantines();
  Status load_quarantine_tombstones();
  Status migrate_quarantine_tombstones(std::map<std::string, QuarantineTombstone>& tombstones);
  Result<std::uint64_t> trim_quarantine_diagnostics();
  Status load_pieces();
  Status load_rebase();
  Result<std::vector<ReplayItem>> load_replay_queue();
  Status check_loaded_rebase(const RebaseState& state, std::size_t queued) const;
  Status require_protected_resident() const;
  Status discard_prepared_at_open();
  Status require_protected_within_budget() const;
  Status evict_open_overflow();

  // ---- Sync prefix -----------------------------------------------------------------------------
  Result<PrefixSnapshot> prefix_snapshot(std::uint64_t count) const;
  // The checks of an acknowledgement after the frozen prefix was found equal; the base pages P.
  Result<PageSnapshot> acknowledged_pages(const FrozenPrefix& acknowledged) const;
  // Puts the base and the clock of `step`, and deletes every auxiliary record when asked.
  Result<bool> write_base(MaintenanceClock step, const Digest& revision,
                          const std::vector<Digest>& page_digests, bool delete_auxiliary,
                          std::string_view receipt_message);

  // ---- Rebase and staging ----------------------------------------------------------------------
  Result<std::vector<LocalOperation>> rebase_begin_operations(
      const RebaseState& state, const std::vector<ReplayItem>& queue) const;
  // The staging set a claim or stage of `identifier` starts from.
  PieceSet staging_for(const Digest& identifier) const;
  // WriteCapacityExceeded "rebase inbox requires {} bytes, above budget {}" when `protected_set`
  // does not fit the budget.
  Status require_staging_budget(const PieceSet& protected_set) const;
  void keep_staging(const Digest& identifier, PieceSet staging, PieceSet protected_set);
  Status refuse_other_inbox(const Digest& identifier) const;

  // ---- Caching fetched pages ------------------------------------------------------------------
  // A fetched page inside the base and of the right size; the first of the checks of each page.
  Status check_fetched_place(std::uint64_t index, std::size_t size) const;
  // Every page inside the base, of the right size and digest, before anything is chosen.
  Status check_fetched_pages(const std::map<std::uint64_t, VerifiedPage>& pages) const;
  // Whether the resident pieces plus `accepted` fit: by eviction, or in the free budget.
  Result<bool> fits_with(const PieceSet& accepted, bool may_evict) const;
  Result<CacheSelection> select_cacheable(std::map<std::uint64_t, VerifiedPage>& pages,
                                          bool may_evict);
  // Caches what fits of pages already checked against the base, on an open branch.
  Result<std::vector<std::uint64_t>> cache_checked_base_pieces(
      std::map<std::uint64_t, VerifiedPage> pages, bool may_evict);

  // What a read of a piece not held answers: Integrity "unpublished piece is missing: {}" for a
  // protected one, else Missing (the digest text).
  Result<PageBytes> absent_piece(const Digest& digest) const;
  // `read_digest` of a piece known to be resident.
  Result<PageBytes> read_resident_piece(const Digest& digest);

  // A new base gets a new shared list, so a list handed out before stays as it was.
  void set_base_piece_digests(std::vector<Digest> digests) {
    base_piece_digests_ = std::make_shared<const std::vector<Digest>>(std::move(digests));
  }

  // ---- Groups ----------------------------------------------------------------------------------
  Status refuse_closed() const;
  // The stored record an outbox commit dropped its recipe from, its digest checked against the
  // commit's: Integrity "stored outbox commit disagrees with the branch" when missing or altered.
  Result<wire::Bytes> read_dropped_record(const LocalCommit& commit) const;
  Result<bool> commit_group(std::string group, const std::vector<LocalOperation>& operations);
  Result<LocalOperation> clock_put(std::uint64_t next_commit, std::uint64_t next_operation) const;
  // ContractViolation "auxiliary access is restricted to the vfs namespace" for the first name
  // outside "vfs/".
  static Status refuse_non_auxiliary(std::span<const LocalName> names);
  // Checks every name, then appends their deletes.
  static Status append_auxiliary_deletes(const std::vector<LocalName>& names,
                                         std::vector<LocalOperation>& operations);

  // ---- Commit path -----------------------------------------------------------------------------
  Result<NormalizedImages> normalize_after_images(PageImages after_images,
                                                  std::uint64_t piece_count,
                                                  const PageDigests& known_digests = {}) const;
  Status refuse_unless_writable() const;
  Status refuse_used_identity(std::string_view transaction_id) const;
  Result<LocalCommit> build_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                                   std::shared_ptr<const Recipe> recipe,
                                   NormalizedImages& normalized, std::uint64_t piece_count) const;
  template <typename Protected>
  Result<PagePlan> plan_pages(const std::map<Digest, PageBytes>& pieces,
                              const Protected& projected);
  // Deletes of the evictions, then puts of the new pieces, moving their bytes out of `pieces`.
  static std::vector<LocalOperation> page_operations(const PagePlan& plan,
                                                     std::map<Digest, PageBytes>& pieces);
  void apply_page_plan(const PagePlan& plan);
  const LocalCommit* outbox_commit(std::string_view transaction_id) const;
  // Appends a commit whose record, of digest `record_digest`, is durable, without its recipe.
  void push_outbox(const LocalCommit& commit, Digest record_digest);

  // ---- Protection ------------------------------------------------------------------------------
  // Protected items 1 to 4, with `staging` as the staging set and the prepared commit or not.
  PieceSet recorded_protection(const PieceSet& staging, bool with_prepared) const;
  // Adds the WAL view's pages that differ from the manifest `page_at` describes (null past its
  // end).
  void add_wal_view_protection(PieceSet& into,
                               const std::function<const Digest*(std::uint64_t)>& page_at) const;

  // Identity and settings.
  ClientId client_id_;
  std::optional<Digest> encryption_key_id_;
  SqliteEngineProfile engine_profile_;
  std::optional<EncryptionKey> encryption_key_;
  std::uint64_t local_budget_bytes_;
  std::uint64_t quarantine_diagnostic_limit_;

  std::unique_ptr<LocalStorage> storage_;
  std::set<LocalName> auxiliary_names_;

  // Base and live manifest.
  std::optional<Digest> base_revision_;
  // Never null; replaced whole, never changed in place (set_base_piece_digests).
  SharedPieceDigests base_piece_digests_ = std::make_shared<const std::vector<Digest>>();
  ManifestState manifest_;

  // Clock.
  std::uint64_t next_commit_ = 0;
  std::uint64_t next_operation_ = 0;

  // Commit log.
  std::vector<LocalCommit> outbox_;
  std::shared_ptr<PublishedOutboxLength> published_outbox_length_ =
      std::make_shared<PublishedOutboxLength>();
  // Transaction identifier to outbox sequence.
  std::unordered_map<std::string, std::uint64_t> outbox_ids_;
  std::optional<LocalCommit> prepared_;
  std::shared_ptr<const FrozenPrefix> frozen_;
  // The storage of the last appended record, written over from its start by the next append: a
  // bulk transaction's record runs to tens of MiB, and fresh memory would be zeroed page by page
  // for every commit. It holds no bytes anyone reads between appends; past
  // `kKeptRecordStorageBytes` it is let go instead.
  std::vector<std::uint8_t> record_storage_;

  // Rebase and quarantine.
  std::optional<RebaseState> rebase_;
  std::vector<ReplayItem> replay_queue_;
  PieceSet rebase_staging_;
  std::optional<Digest> rebase_staging_id_;
  std::vector<QuarantineRecord> quarantines_;
  std::map<std::string, QuarantineTombstone> quarantine_tombstones_;
  std::vector<QuarantineRecord> unreported_quarantines_;
  std::uint64_t next_quarantine_sequence_ = 0;

  // Pieces.
  PieceStore pieces_;
  PieceSet protected_pieces_;
  std::optional<WalView> wal_view_;

  bool closed_ = false;
  bool ambiguous_ = false;
};

}  // namespace quillmere
