// How a capture reaches the session's local branch: the branch operations a capture calls, each
// with the arguments, results and refusals the capture relies on.
//
// Two forms implement it. Through the database owner (what a session always uses): every call is a
// foreground job on the database-owner thread, and the caller blocks for its reply without a
// time-out. Held directly: the access holds the branch itself and runs each call at once on the
// caller's thread; once it has released its branch every call fails with InternalFailure
// "capture has released its local branch".
//
// One access belongs to one capture and is used only on that capture's connection-owner thread.
// A call on a closed branch fails with StorageUnavailable "local branch is closed". A refused
// change stores nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "wire_format.hpp"

namespace quillmere {

// The size of every page of the main database file and of every piece.
inline constexpr std::uint64_t kDatabasePageBytes = wire_format::kPageBytes;

// One page image, exactly kDatabasePageBytes long.
using PageBytes = std::vector<std::uint8_t>;
// The after-images of one transaction: page index to the page's new bytes, in index order.
using PageImages = std::map<std::uint64_t, PageBytes>;
// A frozen snapshot of the branch's page manifest: one digest per page, by page index.
using PageManifest = std::shared_ptr<const std::vector<Digest>>;
// The branch's view of the WAL: one entry per main-file page, the page's digest or none.
using WalView = std::vector<std::optional<Digest>>;
// The digests of a transaction's after-images, by page index in ascending order.
using PageDigests = std::vector<std::pair<std::uint64_t, Digest>>;

// What sparse reads ask of the branch (database_owner_jobs.hpp, sparse_remote.hpp).
struct ResidentBase;
struct SparseBranchState;

// A base revision's piece digests by page index, shared read-only between threads.
using SharedPieceDigests = std::shared_ptr<const std::vector<Digest>>;

// A sparse branch's remote base: its revision and piece digests by page index. Every sparse miss
// carries it from the database owner to the connection, so the digests travel shared: copying
// them would copy (and later drop) one shared digest per page of the database on each miss.
struct SparseBase {
  SparseBase(Digest revision, std::vector<Digest> pieces)
      : revision(std::move(revision)),
        pieces(std::make_shared<const std::vector<Digest>>(std::move(pieces))) {}
  // `pieces` must not be null.
  SparseBase(Digest revision, SharedPieceDigests pieces)
      : revision(std::move(revision)), pieces(std::move(pieces)) {}

  Digest revision;
  SharedPieceDigests pieces;

  friend bool operator==(const SparseBase& a, const SparseBase& b) {
    return a.revision == b.revision && (a.pieces == b.pieces || *a.pieces == *b.pieces);
  }
};

// A page read for a capture file system. When the branch answers RemoteReadRequired, the sparse
// read that follows needs the base too: it is read in the same step, so a miss costs one trip to
// the branch, not two.
struct BranchPageRead {
  // The branch's answer: the page's bytes or its failure, unchanged.
  Result<PageBytes> page;
  // Present exactly when `page` failed with RemoteReadRequired: `sparse_base` as it answered then.
  std::optional<Result<SparseBase>> base;
};

// A piece to read from the branch: its page index and the digest the main file holds there.
struct PieceAddress {
  std::uint64_t index = 0;
  Digest digest;
};

// A missed page read together with pieces the reader expects to want next, in one trip.
struct BranchPageRunRead {
  // The missed page, exactly as `read_manifest_piece_with_base` answers.
  BranchPageRead page;
  // The pieces asked for after it, by digest, in the order asked; they stop at the first one the
  // branch could not serve (that one is read, and fails, when it is wanted), and none are read
  // after a failed page.
  std::vector<std::pair<Digest, PageBytes>> ahead;
};

class BranchAccess {
 public:
  virtual ~BranchAccess() = default;

  // "rollback-v1" or "wal-exclusive-v1".
  virtual Result<SqliteEngineProfile> engine_profile() = 0;

  // The number of pages of the branch's current main-file image.
  virtual Result<std::uint64_t> page_count() = 0;

  // The page's bytes from the piece store or cache. An index at or beyond the page count fails with
  // Missing "piece index {}"; a page of a sparse base not held locally fails with
  // RemoteReadRequired and the RemoteRead detail.
  virtual Result<PageBytes> read_piece(std::uint64_t index) = 0;

  // The branch's current page manifest; stays valid while the branch changes.
  virtual Result<PageManifest> freeze_manifest() = 0;

  // The bytes of the piece `digest` at page `index` from local pieces or cache. A piece not held
  // locally fails with RemoteReadRequired "remote piece required at index {}: {}" and the
  // RemoteRead detail.
  virtual Result<PageBytes> read_manifest_piece(std::uint64_t index, const Digest& digest) = 0;

  // `read_piece` and `read_manifest_piece`, each with the base read in the same step when the page
  // needs the remote. These forms run two calls; an access that can answer both in one step
  // overrides them.
  virtual BranchPageRead read_piece_with_base(std::uint64_t index) {
    return with_base(read_piece(index));
  }
  virtual BranchPageRead read_manifest_piece_with_base(std::uint64_t index, const Digest& digest) {
    return with_base(read_manifest_piece(index, digest));
  }
  // `read_manifest_piece_with_base`, then `read_manifest_piece` of each of `ahead`. This form
  // reads nothing ahead; an access that can read them all in one step overrides it.
  virtual BranchPageRunRead read_manifest_piece_run(std::uint64_t index, const Digest& digest,
                                                    std::vector<PieceAddress> ahead) {
    (void)ahead;
    return {.page = read_manifest_piece_with_base(index, digest), .ahead = {}};
  }

  // Replaces the branch's view of the WAL (none clears it); the pieces it names are kept from
  // eviction. Never fails on an open branch.
  virtual Status set_wal_view(std::optional<WalView> view) = 0;

  // Stores one local commit, its new pieces, its log record and the advanced clock as one durable
  // group. False (storing nothing) when the same transaction is already committed with the same
  // content. Refused while a prepared transaction awaits its resolution. The commit shares
  // `recipe` (not null), so a caller can repeat a failed append without having copied it.
  virtual Result<bool> append_commit(const TransactionId& transaction_id,
                                     SqliteEngineProfile profile,
                                     std::shared_ptr<const Recipe> recipe,
                                     PageImages after_images, std::uint64_t page_count) = 0;
  Result<bool> append_commit(const TransactionId& transaction_id, SqliteEngineProfile profile,
                             Recipe recipe, PageImages after_images, std::uint64_t page_count) {
    return append_commit(transaction_id, profile,
                         std::make_shared<const Recipe>(std::move(recipe)),
                         std::move(after_images), page_count);
  }
  // The same for a caller that has already hashed these very after-images: `digests` holds the
  // digest of each, in page order, and the branch takes them instead of hashing the pages again.
  virtual Result<bool> append_hashed_commit(const TransactionId& transaction_id,
                                            SqliteEngineProfile profile,
                                            std::shared_ptr<const Recipe> recipe,
                                            PageImages after_images, PageDigests digests,
                                            std::uint64_t page_count) {
    (void)digests;
    return append_commit(transaction_id, profile, std::move(recipe), std::move(after_images),
                         page_count);
  }

  // First phase of a rollback-journal commit: stores the new pieces and a prepared record in one
  // durable group. False (storing nothing) when this transaction is already prepared with the same
  // content. At most one transaction is prepared at a time ("another transaction is already
  // prepared"); an identifier already used by a local commit is an identity collision.
  virtual Result<bool> prepare_commit(const TransactionId& transaction_id, Recipe recipe,
                                      PageImages after_images, std::uint64_t page_count) = 0;

  // Second phase: turns the prepared record of this transaction into a local commit in one durable
  // group. ContractViolation "no matching prepared transaction exists" when nothing, or another
  // transaction, is prepared.
  virtual Result<LocalCommit> promote_prepared(const TransactionId& transaction_id) = 0;

  // Withdraws the prepared record in one durable group; false when nothing was prepared.
  virtual Result<bool> abort_prepared(const TransactionId& transaction_id) = 0;

  // Whether local storage holds an auxiliary object; only names under "vfs/" are allowed.
  virtual Result<bool> auxiliary_exists(const LocalName& name) = 0;

  // Deletes auxiliary objects (all under "vfs/") in one durable group; absent ones are no error.
  virtual Status delete_auxiliary(std::vector<LocalName> names) = 0;

  // ---- Sparse reads ----------------------------------------------------------------------------

  // The remote base revision and its piece digests by page index. Integrity "missing local page has
  // no pinned remote base" for a branch without a remote base.
  virtual Result<SparseBase> sparse_base() = 0;

  // The base revision and the digests of its pieces held locally, with the generation that names
  // that answer; the digests are left out when `held` names it (the caller holds them already).
  // InternalFailure "bound prefetch statement has no local base" for a branch without a remote
  // base.
  virtual Result<ResidentBase> resident_base(std::optional<std::uint64_t> held) = 0;

  // Caches pages fetched from the remote base in one durable group
  // (`LocalBranch::cache_base_pieces`, which checks them against the base manifest and may
  // evict); the page indexes whose pieces are resident afterwards.
  virtual Result<std::vector<std::uint64_t>> cache_base_pieces(
      std::map<std::uint64_t, PageBytes> pages) = 0;

  // The base, residency and budget read in one go (`SparseBranchState::read`).
  virtual Result<SparseBranchState> sparse_branch_state() = 0;

  // Closes a branch this access holds directly and that is still open, as closing the branch does
  // (marked closed, its local storage closed), and returns that close's result. An access through
  // the database owner leaves the branch alone and succeeds.
  virtual Status close_held_branch() = 0;

 private:
  BranchPageRead with_base(Result<PageBytes> page) {
    const bool remote = !page && page.error().kind() == ErrorKind::RemoteReadRequired;
    BranchPageRead read{.page = std::move(page), .base = std::nullopt};
    if (remote) read.base = sparse_base();
    return read;
  }
};

}  // namespace quillmere
