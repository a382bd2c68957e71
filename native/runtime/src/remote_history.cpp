/*
 * Keeps a verified chain of revisions, answers path queries over it, and replaces it under one
 * lock whenever the cells it was verified for change. A reader asks `verified` first and hands a
 * freshly checked history to `install`. A publication takes two steps: `prepare_publication`
 * computes the next history from the cached one, and after the head swap `commit_publication`
 * stores it if the cache still holds the base cells. The handle's methods are const yet change the
 * shared `Inner`, so a change made through one copy shows in the others.
 */
#include "remote_history.hpp"

#include <algorithm>
#include <utility>

#include "wire.hpp"

namespace quillmere {

using remote::CellObservation;

// ---- RemoteHistory -----------------------------------------------------------------------------

Result<SharedRemoteHistory> RemoteHistory::create(const CellObservation& observation,
                                                  std::vector<SharedRemoteRevision> revisions,
                                                  std::set<std::string> transaction_ids) {
  // Bytes and decoded head are separate optionals, so each is checked before both are dereferenced
  // below.
  if (!observation.head_bytes) {
    return fail(ErrorKind::InternalFailure, "retained history has no encoded head");
  }
  if (!observation.head) {
    return fail(ErrorKind::InternalFailure, "retained history has no decoded head");
  }
  // The constructor is private and out of reach for `make_shared`, hence the plain `new`.
  return SharedRemoteHistory(new RemoteHistory(*observation.head_bytes, std::move(revisions),
                                               observation.floor_bytes, *observation.head,
                                               observation.floor, std::move(transaction_ids)));
}

Result<std::vector<SharedRemoteRevision>> RemoteHistory::path(const std::optional<Digest>& base,
                                                              const Digest& target) const {
  // Indexed by digest because the walk below follows parent digests, not positions in the vector.
  std::map<Digest, SharedRemoteRevision> retained;
  for (const SharedRemoteRevision& revision : revisions_) retained.emplace(revision->digest, revision);
  if (!retained.contains(target) || (base && !retained.contains(*base))) {
    return fail(ErrorKind::HistoryRetired, "rebase base or target is outside retained history");
  }
  // A client without a base needs the chain from the first revision, which the floor retired.
  if (!base && floor_ && !revisions_.empty() && revisions_.back()->revision.parent()) {
    return fail(ErrorKind::HistoryRetired, "rebase base precedes the retained floor");
  }

  std::set<Digest> visited;
  std::set<std::string> transaction_ids;
  std::vector<SharedRemoteRevision> path;
  Digest current = target;
  // The walk runs from newest to oldest and stops before adding the base. For a chain C, B, A with
  // target C and base A it collects C and B, and the return reverses them to B, C. A base equal to
  // the target gives an empty path.
  while (!(base && current == *base)) {
    // Each pass either adds a new digest or returns, so the walk ends even if parent links form a
    // loop.
    if (!visited.insert(current).second) {
      return fail(integrity("remote revision ancestry contains a cycle"));
    }
    auto found = retained.find(current);
    // The target was found above, so this is a parent outside the retained revisions; it can
    // happen with or without a base.
    if (found == retained.end()) {
      return fail(integrity("remote target is not descended from local base"));
    }
    const SharedRemoteRevision& revision = found->second;
    // One set spans the whole path, so an ID repeated within a revision or between two of them
    // fails; revisions off the path are not looked at.
    for (const std::string& id : revision->revision.transaction_ids()) {
      if (!transaction_ids.insert(id).second) {
        return fail(integrity("remote revision ancestry repeats a transaction ID"));
      }
    }
    path.push_back(revision);
    const std::optional<Digest>& parent = revision->revision.parent();
    if (!parent) {
      // The first revision was reached without meeting the base, as when the base is newer than
      // the target: base C and target A in the chain C, B, A.
      if (base) return fail(integrity("remote target is not descended from local base"));
      break;
    }
    current = *parent;
  }
  return std::vector<SharedRemoteRevision>(path.rbegin(), path.rend());
}

// ---- RetainedHistoryCache ----------------------------------------------------------------------

struct RetainedHistoryCache::Inner {
  // Guards `state` only. The storage, key and profile are set by the constructor and read without
  // the lock, so they must not change afterwards.
  PoisonableMutex mutex;
  RetainedHistoryState state;
  std::shared_ptr<BucketStorage> storage;
  // Wiped when the last reader sharing the cache lets go.
  std::optional<EncryptionKey> encryption_key;
  SqliteEngineProfile engine_profile;

  Inner(std::shared_ptr<BucketStorage> bucket, SqliteEngineProfile profile,
        std::optional<EncryptionKey> key)
      : storage(std::move(bucket)), encryption_key(std::move(key)), engine_profile(profile) {}
};

namespace {

// Replaces the kind of a lock error but keeps its message, so the methods here that lock report a
// poisoned cache alike.
Result<PoisonableMutex::Guard> lock_state(PoisonableMutex& mutex) {
  auto guard = mutex.lock("retained-history cache");
  // A holder failed mid-change: the state may be half-written, and readers may retry later.
  if (!guard) return fail(QuillmereRuntimeError(ErrorKind::Unavailable, guard.error().message()));
  return std::move(*guard);
}

std::map<Digest, SharedRemoteRevision> revision_map(const SharedRemoteHistory& history) {
  std::map<Digest, SharedRemoteRevision> revisions;
  // A null history stands for a bucket without a head and gives an empty map, which is what
  // `install` compares with an empty interval.
  if (!history) return revisions;
  for (const SharedRemoteRevision& revision : history->revisions()) {
    revisions.emplace(revision->digest, revision);
  }
  return revisions;
}

// Out of date: the next reader verifies afresh. Recipes stay; they are keyed by content.
void reset_verified(RetainedHistoryState& state) {
  // These three go together: `verified` hands out `history` whenever the observation matches, so
  // neither may outlive the other.
  state.revisions.clear();
  state.observation.reset();
  state.history.reset();
}

}  // namespace

RetainedHistoryCache RetainedHistoryCache::create(std::shared_ptr<BucketStorage> storage,
                                                  SqliteEngineProfile engine_profile,
                                                  std::optional<EncryptionKey> encryption_key) {
  return RetainedHistoryCache(
      std::make_shared<Inner>(std::move(storage), engine_profile, std::move(encryption_key)));
}

const std::shared_ptr<BucketStorage>& RetainedHistoryCache::storage() const {
  return inner_->storage;
}
SqliteEngineProfile RetainedHistoryCache::engine_profile() const { return inner_->engine_profile; }
const std::optional<EncryptionKey>& RetainedHistoryCache::encryption_key() const {
  return inner_->encryption_key;
}

Result<RetainedHistoryCache::Locked> RetainedHistoryCache::lock() const {
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  return Locked(inner_, std::move(*guard));
}

// Use the reference only while this `Locked` lives, since other threads may change the state
// afterwards. Changes made through it skip the checks of `install`, so the caller must keep the
// rules of `RetainedHistoryState`.
RetainedHistoryState& RetainedHistoryCache::Locked::state() { return inner_->state; }

Result<SharedRemoteRevision> RetainedHistoryCache::get(const Digest& digest) const {
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  auto found = inner_->state.revisions.find(digest);
  // Null is a success meaning the digest is not cached; an error means only that the lock could
  // not be taken.
  return found == inner_->state.revisions.end() ? nullptr : found->second;
}

Result<RetainedHistoryCache::Verification> RetainedHistoryCache::verified(
    const CellObservation& observation) const {
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  const RetainedHistoryState& state = inner_->state;
  if (!state.observation || !remote::same_cells(*state.observation, observation)) {
    return Verification{};
  }
  // A match can carry a null history, for a bucket verified to have no head. Callers must
  // therefore test `matched` rather than the pointer.
  return Verification{true, state.history};
}

Status RetainedHistoryCache::install(const CellObservation& observation,
                                     SharedRemoteHistory history,
                                     const std::set<Digest>& interval) const {
  // This check and the next use only the arguments, so they run before the lock is taken.
  if (static_cast<bool>(history) != observation.head_bytes.has_value()) {
    return fail(ErrorKind::InternalFailure, "verified history disagrees with its cell observation");
  }
  std::map<Digest, SharedRemoteRevision> revisions = revision_map(history);
  // The sizes are compared first because this form of `std::equal` has no end for the interval and
  // would read past a shorter one. Map and set are both sorted by digest, so stepping through them
  // together compares their contents.
  if (revisions.size() != interval.size() ||
      !std::equal(revisions.begin(), revisions.end(), interval.begin(),
                  [](const auto& entry, const Digest& digest) { return entry.first == digest; })) {
    return fail(ErrorKind::InternalFailure, "verified history cache interval is inconsistent");
  }
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  RetainedHistoryState& state = inner_->state;
  state.revisions = std::move(revisions);
  // Recipes of revisions that stay retained survive the change. With recipes cached for A, B and C
  // and a new interval of B, C and D, only A's are dropped, and D's are opened when first asked
  // for.
  std::erase_if(state.recipes, [&](const auto& entry) { return !interval.contains(entry.first); });
  state.observation = observation;
  state.history = std::move(history);
  return {};
}

Status RetainedHistoryCache::invalidate() const {
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  reset_verified(inner_->state);
  // `reset_verified` leaves recipes in place, so a full reset has to clear them separately.
  inner_->state.recipes.clear();
  return {};
}

bool RetainedHistoryCache::matches(const std::shared_ptr<BucketStorage>& storage,
                                   SqliteEngineProfile engine_profile,
                                   const std::optional<EncryptionKey>& encryption_key) const {
  // Storage is compared by address and the key by value.
  return storage.get() == inner_->storage.get() && engine_profile == inner_->engine_profile &&
         encryption_key == inner_->encryption_key;
}

Result<std::shared_ptr<const std::vector<Recipe>>> RetainedHistoryCache::recipes(
    const RemoteRevision& revision) const {
  {
    auto guard = lock_state(inner_->mutex);
    if (!guard) return fail(std::move(guard).error());
    auto& memo = inner_->state.recipes;
    if (auto found = memo.find(revision.digest); found != memo.end()) return found->second;
  }
  // Outside the lock: the record is read from the bucket when only its header was kept.
  auto opened = open_recipes(revision);
  if (!opened) return fail(std::move(opened).error());
  auto shared = std::make_shared<const std::vector<Recipe>>(std::move(*opened));
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  // Another thread may have opened the same revision while the lock was free. `try_emplace` then
  // keeps the entry already there and this copy is dropped, so both callers share one vector.
  return inner_->state.recipes.try_emplace(revision.digest, std::move(shared)).first->second;
}

Result<std::vector<Recipe>> RetainedHistoryCache::open_recipes(
    const RemoteRevision& revision) const {
  std::optional<wire::KeyView> key;
  if (inner_->encryption_key) key = wire::KeyView(*inner_->encryption_key);
  // Recipes still held in the record are opened directly, without a bucket read.
  if (!revision.revision.recipes().is_unread()) {
    auto opened = wire_records::open_revision_recipes(revision.revision, key);
    if (!opened) return fail(remote::remote_wire(std::move(opened).error()));
    return std::move(*opened);
  }
  auto bytes = inner_->storage->get(remote::revision_key(revision.digest));
  if (!bytes) return fail(std::move(bytes).error());
  // The digest is checked before decoding, so the decoder sees only bytes that match the
  // revision's name. The record read here stays local: `revision` is left unread, and only the
  // opened recipes are kept, by the caller.
  QM_TRY_STATUS(remote::verify_named(revision.digest, *bytes));
  auto record = wire_records::decode_revision(*bytes);
  if (!record) return fail(remote::remote_wire(std::move(record).error()));
  auto opened = wire_records::open_revision_recipes(*record, key);
  if (!opened) return fail(remote::remote_wire(std::move(opened).error()));
  return std::move(*opened);
}

namespace {

// The revisions and transaction IDs a publication builds on, or nothing when the cache turned
// out to be out of date (and has been reset).
struct EarlierHistory {
  std::vector<SharedRemoteRevision> revisions;
  std::set<std::string> transaction_ids;
};

// Runs under the caller's lock, after the cached observation was found equal to `base`. It has
// three outcomes: an error for a publication that contradicts its base, an empty optional for a
// cache that cannot be extended, and otherwise the history to build on.
Result<std::optional<EarlierHistory>> earlier_history(RetainedHistoryState& state,
                                                      const CellObservation& base,
                                                      const RemoteRevision& revision) {
  const std::optional<Digest>& parent = revision.revision.parent();
  if (!base.head_bytes) {
    // Without a head the publication must be the first revision: nothing cached before it and no
    // parent. It then builds on an empty history.
    if (state.history || parent) return fail(integrity("genesis publication has an invalid parent"));
    return std::optional<EarlierHistory>(EarlierHistory{});
  }
  if (!state.history) {
    state.revisions.clear();
    state.observation.reset();
    return std::optional<EarlierHistory>();
  }
  if (!parent) return fail(integrity("child publication has no retained parent"));
  // This reference points into `state.history`, so it must not be used once `reset_verified` has
  // run.
  const Digest& cached_head = state.history->head().revision;
  if (*parent != cached_head || !base.head || cached_head != base.head->revision) {
    reset_verified(state);
    return std::optional<EarlierHistory>();
  }
  // Both containers are copied, so the caller can extend them while the cached history, which
  // readers may share, stays as it is.
  return std::optional<EarlierHistory>(
      EarlierHistory{state.history->revisions(), state.history->transaction_ids()});
}

}  // namespace

Result<std::optional<PreparedHistoryPromotion>> RetainedHistoryCache::prepare_publication(
    const CellObservation& base, const CellObservation& published,
    SharedRemoteRevision revision) const {
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  RetainedHistoryState& state = inner_->state;
  if (!state.observation || !remote::same_cells(*state.observation, base)) {
    reset_verified(state);
    // An empty result is a success, and `commit_publication` accepts it as nothing to do.
    return std::optional<PreparedHistoryPromotion>();
  }
  if (base.floor_bytes != published.floor_bytes) {
    return fail(integrity("publication changed the retention floor"));
  }
  auto earlier = earlier_history(state, base, *revision);
  if (!earlier) return fail(std::move(earlier).error());
  if (!*earlier) return std::optional<PreparedHistoryPromotion>();

  if (!published.head) return fail(integrity("publication replacement has no head"));
  // A head in the Cleaning state is refused even when it names the right revision.
  if (published.head->state == HeadState::Cleaning || published.head->revision != revision->digest) {
    return fail(integrity("publication replacement does not name the prepared revision"));
  }
  // Only a cached entry with the same digest and a different record fails; an absent or equal one
  // passes.
  if (auto cached = state.revisions.find(revision->digest);
      cached != state.revisions.end() && !(*cached->second == *revision)) {
    return fail(integrity("authenticated revision cache disagrees with itself"));
  }
  std::set<std::string> transaction_ids = std::move((*earlier)->transaction_ids);
  for (const std::string& id : revision->revision.transaction_ids()) {
    // The set starts with the earlier IDs. If those are t1 and t2, a revision with t3 passes,
    // while one with t2, or with t3 twice, fails. Only the local set has changed by then.
    if (!transaction_ids.insert(id).second) {
      return fail(integrity("published revision repeats a transaction ID"));
    }
  }
  std::vector<SharedRemoteRevision> revisions;
  revisions.reserve((*earlier)->revisions.size() + 1);
  // The new revision goes in front to keep the newest-first order: C published on B, A gives C, B,
  // A.
  revisions.push_back(revision);
  revisions.insert(revisions.end(), (*earlier)->revisions.begin(), (*earlier)->revisions.end());
  auto history = RemoteHistory::create(published, std::move(revisions), std::move(transaction_ids));
  if (!history) return fail(std::move(history).error());
  // The cache still holds `base` at this point, so a head swap that fails needs no undoing here.
  return std::optional<PreparedHistoryPromotion>(
      PreparedHistoryPromotion{base, published, std::move(revision), std::move(*history)});
}

Status RetainedHistoryCache::commit_publication(
    const std::optional<PreparedHistoryPromotion>& promotion) const {
  if (!promotion) return {};
  auto guard = lock_state(inner_->mutex);
  if (!guard) return fail(std::move(guard).error());
  RetainedHistoryState& state = inner_->state;
  // The lock was free between preparing and committing, so the cells are compared again.
  // Committing the same promotion twice is harmless: the second call finds the published cells
  // instead of the base and changes nothing.
  if (!state.observation || !remote::same_cells(*state.observation, promotion->base)) return {};
  if (auto cached = state.revisions.find(promotion->revision->digest);
      cached != state.revisions.end() && !(*cached->second == *promotion->revision)) {
    // The disagreement is resolved by emptying the cache rather than by an error, so the caller
    // still gets success and the next `verified` finds no match.
    reset_verified(state);
    state.recipes.clear();
    return {};
  }
  // Recipes need no trimming here, because the promoted history keeps the earlier revisions and
  // adds one in front.
  state.revisions = revision_map(promotion->history);
  state.observation = promotion->published;
  state.history = promotion->history;
  return {};
}

}  // namespace quillmere
