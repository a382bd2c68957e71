// The retained history of a bucket in verified form, and the cache that keeps the last verified
// history of one remote.
//
// The retained history runs from the revision the head names, parent by parent, down to the
// revision the floor names, or down to the first revision (the one without a parent) while the
// bucket has no floor. `RemoteRevision` and `RemoteHistory` are immutable values shared by
// reference count; any thread may hold and read them.
//
// `RetainedHistoryCache` is a handle: copies share one cache. It keeps one history with the cell
// observation it was verified for, so a reader whose cells are byte-identical gets it from memory.
// Its identity (storage instance, engine profile, key) is fixed at creation. Every operation but
// `matches` takes the cache's lock for its own body only (`lock` hands it to the caller) and never
// calls the bucket; a lock left poisoned fails each of them with Unavailable
// "retained-history cache lock is poisoned". Operations check first and change the state last, so
// a failure changes nothing. Concurrent installs are not ordered: the last one wins.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "poisonable_mutex.hpp"
#include "remote.hpp"
#include "seams.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {

// One retained revision: its decoded record and its name, the digest of the stored record.
struct RemoteRevision {
  Revision revision;
  Digest digest;

  // Equal digests and equal records.
  bool operator==(const RemoteRevision&) const = default;
};
using SharedRemoteRevision = std::shared_ptr<const RemoteRevision>;

// The verified retained history for one cell observation; a bucket without a head has none.
class RemoteHistory {
 public:
  // Takes the chain (newest first) and the set of its transaction IDs as the caller verified
  // them; nothing about the chain is checked here. InternalFailure "retained history has no
  // encoded head" / "retained history has no decoded head" for an observation without a head.
  static Result<std::shared_ptr<const RemoteHistory>> create(
      const remote::CellObservation& observation, std::vector<SharedRemoteRevision> revisions,
      std::set<std::string> transaction_ids);

  // The revisions strictly after `base` up to and including `target`, oldest first; with no base,
  // from the first revision on. HistoryRetired "rebase base or target is outside retained
  // history" when either is not retained, "rebase base precedes the retained floor" without a
  // base once the floor has retired the first revision; Integrity "remote target is not descended
  // from local base" when the chain from the target leaves the retained revisions or ends without
  // meeting the base, "remote revision ancestry contains a cycle" and "remote revision ancestry
  // repeats a transaction ID".
  Result<std::vector<SharedRemoteRevision>> path(const std::optional<Digest>& base,
                                                 const Digest& target) const;

  const wire::Bytes& head_bytes() const { return head_bytes_; }
  // Newest first: the head's revision, then each one's parent, down to the floor's revision or
  // the first revision.
  const std::vector<SharedRemoteRevision>& revisions() const { return revisions_; }
  const std::optional<wire::Bytes>& floor_bytes() const { return floor_bytes_; }
  const Head& head() const { return head_; }
  const std::optional<Digest>& floor() const { return floor_; }
  // Every transaction ID of every revision; each occurs in exactly one of them.
  const std::set<std::string>& transaction_ids() const { return transaction_ids_; }

 private:
  RemoteHistory(wire::Bytes head_bytes, std::vector<SharedRemoteRevision> revisions,
                std::optional<wire::Bytes> floor_bytes, Head head, std::optional<Digest> floor,
                std::set<std::string> transaction_ids)
      : head_bytes_(std::move(head_bytes)),
        revisions_(std::move(revisions)),
        floor_bytes_(std::move(floor_bytes)),
        head_(std::move(head)),
        floor_(std::move(floor)),
        transaction_ids_(std::move(transaction_ids)) {}

  wire::Bytes head_bytes_;
  std::vector<SharedRemoteRevision> revisions_;
  std::optional<wire::Bytes> floor_bytes_;
  Head head_;
  std::optional<Digest> floor_;
  std::set<std::string> transaction_ids_;
};
using SharedRemoteHistory = std::shared_ptr<const RemoteHistory>;

// What the cache holds. When `observation` is absent, so are `history` and every revision; when
// present, `history` is present exactly when the observation has a head, and `revisions` holds
// exactly the history's revisions. `recipes` may hold revisions outside the history until the
// next install cuts it back.
struct RetainedHistoryState {
  std::optional<remote::CellObservation> observation;
  std::map<Digest, SharedRemoteRevision> revisions;
  std::map<Digest, std::shared_ptr<const std::vector<Recipe>>> recipes;
  SharedRemoteHistory history;
};

// The cache update a publication computes before it swaps the head, applied only after the swap
// succeeded: the cells swapped against, the cells the swap leaves, the published revision and the
// history for the new cells.
struct PreparedHistoryPromotion {
  remote::CellObservation base;
  remote::CellObservation published;
  SharedRemoteRevision revision;
  SharedRemoteHistory history;
};

class RetainedHistoryCache {
  struct Inner;

 public:
  // An empty cache with this identity.
  static RetainedHistoryCache create(std::shared_ptr<BucketStorage> storage,
                                     SqliteEngineProfile engine_profile,
                                     std::optional<EncryptionKey> encryption_key);

  // The state under the held lock, for readers outside this module. Keeps the cache alive while
  // it is held.
  class Locked {
   public:
    RetainedHistoryState& state();

   private:
    friend class RetainedHistoryCache;
    Locked(std::shared_ptr<Inner> inner, PoisonableMutex::Guard guard)
        : inner_(std::move(inner)), guard_(std::move(guard)) {}
    std::shared_ptr<Inner> inner_;  // released after the guard
    PoisonableMutex::Guard guard_;
  };
  Result<Locked> lock() const;

  // The cached revision with this digest, or null.
  Result<SharedRemoteRevision> get(const Digest& digest) const;

  // Matched when the cache holds an observation with the same head and floor bytes (both floors
  // absent are equal); the history is then the cached one, null for a headless bucket.
  struct Verification {
    bool matched = false;
    SharedRemoteHistory history;
  };
  Result<Verification> verified(const remote::CellObservation& observation) const;

  // Replaces the verified state; `interval` must be the digests of the history's revisions (empty
  // without a history). InternalFailure "verified history disagrees with its cell observation"
  // when a history comes without a head or a head without one, "verified history cache interval
  // is inconsistent" when the interval differs. Recipes of revisions outside it are dropped.
  Status install(const remote::CellObservation& observation, SharedRemoteHistory history,
                 const std::set<Digest>& interval) const;

  // Forgets everything, recipes included.
  Status invalidate() const;

  // The same storage instance (two instances over one bucket differ), the same profile, and both
  // keys absent or both equal. Takes no lock.
  bool matches(const std::shared_ptr<BucketStorage>& storage, SqliteEngineProfile engine_profile,
               const std::optional<EncryptionKey>& encryption_key) const;

  // The revision's recipes, opened with the cache's key and decoded once per revision digest; a
  // revision held without its recipes is read again from the bucket (failures of the read as
  // they come, Integrity when its bytes disagree with the digest). A codec failure through
  // `remote_wire`, memoising nothing.
  Result<std::shared_ptr<const std::vector<Recipe>>> recipes(const RemoteRevision& revision) const;

  // Extends the cached history by the revision a publication is about to swap in. Nothing when
  // the cache does not hold exactly `base` or its head is not the revision's parent: the cache is
  // then reset (recipes kept) so the next reader verifies afresh. Integrity failures, changing
  // nothing: "publication changed the retention floor", "genesis publication has an invalid
  // parent", "child publication has no retained parent", "publication replacement has no head",
  // "publication replacement does not name the prepared revision", "authenticated revision cache
  // disagrees with itself", "published revision repeats a transaction ID".
  Result<std::optional<PreparedHistoryPromotion>> prepare_publication(
      const remote::CellObservation& base, const remote::CellObservation& published,
      SharedRemoteRevision revision) const;

  // Applies the promotion when the cache still holds its base; a cache that moved on meanwhile
  // keeps what it holds, and one that disagrees with the promoted revision is emptied.
  Status commit_publication(const std::optional<PreparedHistoryPromotion>& promotion) const;

  const std::shared_ptr<BucketStorage>& storage() const;
  SqliteEngineProfile engine_profile() const;
  const std::optional<EncryptionKey>& encryption_key() const;

 private:
  explicit RetainedHistoryCache(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // What `recipes` memoises; may read the bucket, so never called under the lock.
  Result<std::vector<Recipe>> open_recipes(const RemoteRevision& revision) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace quillmere
