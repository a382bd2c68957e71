/*
 * Finds the chain of revisions that belongs to the bucket's current cells and proves it before the
 * reader caches or returns it. Each attempt asks the cache first, then tries the head's ancestry
 * proof, then the parent links. The cells are read again afterwards: if they are unchanged, a
 * history, or a failure of kind Missing or Integrity, is final; if they moved, it is dropped and
 * the next attempt starts from the new cells. Both paths hand over their revisions newest first.
 * Lookups of a single revision build on this to tell a retired revision from a damaged bucket.
 */
#include "remote_stabilization.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "remote_reader.hpp"
#include "wire_records_ancestry.hpp"

namespace quillmere {

using remote::CellObservation;
using remote::remote_wire;

namespace remote_stabilization {
namespace {

// What a failed proof path hands over to the parent walk: the proof is only a shortcut, and a
// proof that is absent, damaged or insufficient still leaves the parent links to follow.
bool walk_instead(ErrorKind kind) {
  // Any other kind goes straight back to the caller without a walk. A new ErrorKind lands in the
  // default and so counts as final until it is listed here.
  switch (kind) {
    case ErrorKind::Missing:
    case ErrorKind::Integrity:
    case ErrorKind::FormatVersionUnsupported:
    case ErrorKind::KeyRequired:
    case ErrorKind::WrongKeyOrCorrupt:
    case ErrorKind::ContractViolation:
      return true;
    default:
      return false;
  }
}

// The interval's revisions, oldest first, from the cache where it has them and read from the
// bucket for the rest.
Result<std::vector<SharedRemoteRevision>> interval_revisions(const RemoteReader& reader,
                                                             const std::vector<Digest>& interval) {
  // `slots` keeps the order of `interval`, while `fetch` lists the positions the cache lacked.
  // With four digests and cache hits at 0 and 2, `fetch` is {1, 3}, so skimmed[1] belongs to slot
  // 3.
  std::vector<SharedRemoteRevision> slots(interval.size());
  std::vector<std::size_t> fetch;
  for (std::size_t i = 0; i < interval.size(); ++i) {
    auto cached = reader.retained_history().get(interval[i]);
    // Two different tests: a failed lookup ends the batch, while a successful lookup with an empty
    // result is a plain miss.
    if (!cached) return fail(std::move(cached).error());
    if (*cached) {
      slots[i] = std::move(*cached);
    } else {
      fetch.push_back(i);
    }
  }
  // Each record is read in parts, so a large one is never held; every read comes before any
  // check, so a failed read is reported before a bad record, as of one batch.
  std::vector<RemoteReader::SkimmedRevision> skimmed;
  skimmed.reserve(fetch.size());
  for (std::size_t slot : fetch) {
    auto read = reader.skim_revision(interval[slot]);
    if (!read) return fail(std::move(read).error());
    skimmed.push_back(std::move(*read));
  }
  for (std::size_t i = 0; i < fetch.size(); ++i) {
    auto revision = reader.accept_skimmed_revision(interval[fetch[i]], std::move(skimmed[i]));
    if (!revision) return fail(std::move(revision).error());
    slots[fetch[i]] = std::move(*revision);
  }
  // Later code dereferences each entry without a test, so a null must not leave this function.
  for (const SharedRemoteRevision& slot : slots) {
    if (!slot) {
      return fail(ErrorKind::InternalFailure, "revision batch completed without every header");
    }
  }
  return slots;
}

// Checks the chain, oldest first, and collects its transaction IDs.
Result<std::set<std::string>> check_proof_chain(const std::vector<SharedRemoteRevision>& chain,
                                                const CellObservation& observation) {
  // Needs at least one revision, since both ends are read unchecked. The end checks and the link
  // check below work together: only both show one unbroken run from the floor, or the first
  // revision, up to the head.
  if (chain.back()->digest != observation.head->revision) {
    return fail(integrity("ancestry proof does not end at head"));
  }
  if (!observation.floor) {
    if (chain.front()->revision.parent()) return fail(integrity("ancestry proof omits genesis"));
  } else if (chain.front()->digest != *observation.floor) {
    return fail(integrity("ancestry proof omits the retention floor"));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // With A, B, C oldest first, B must name A and C must name B. A chain of one revision has no
    // pair to compare and rests on the end checks alone.
    const std::optional<Digest>& parent = chain[i]->revision.parent();
    if (!parent || *parent != chain[i - 1]->digest) {
      return fail(integrity("ancestry proof revision path is disconnected"));
    }
  }
  std::set<std::string> transaction_ids;
  for (const SharedRemoteRevision& revision : chain) {
    for (const std::string& id : revision->revision.transaction_ids()) {
      // The set spans the whole chain, so an ID repeated inside one revision fails just as one
      // shared by two revisions does.
      if (!transaction_ids.insert(id).second) {
        return fail(integrity("retained history repeats a transaction ID"));
      }
    }
  }
  return transaction_ids;
}

// The revisions, transaction IDs and digests a parent walk has gathered so far.
struct WalkChain {
  std::vector<SharedRemoteRevision> revisions;  // newest first
  // parent_walk also inserts here directly, before it reads a revision.
  std::set<Digest> visited;
  std::set<std::string> transaction_ids;

  Status append(SharedRemoteRevision revision) {
    // The digest goes in before the transaction IDs are checked, so a failure leaves the chain
    // half updated. The caller must drop it then, as parent_walk does by returning.
    if (!visited.insert(revision->digest).second) {
      return fail(integrity("retained revision ancestry contains a cycle"));
    }
    QM_TRY_STATUS(add_transactions(*revision));
    revisions.push_back(std::move(revision));
    return {};
  }

  // Separate from append because parent_walk has already recorded the digest when the revision
  // arrives, and append would take that for a cycle.
  Status add_transactions(const RemoteRevision& revision) {
    for (const std::string& id : revision.revision.transaction_ids()) {
      if (!transaction_ids.insert(id).second) {
        return fail(integrity("retained history repeats a transaction ID"));
      }
    }
    return {};
  }
};

// The part of the prior history a walk standing at `digest` may take over: from that revision
// down to the floor, or to the first revision when there is no floor and the prior history
// reached it. Empty when the prior history cannot end the walk from there.
std::span<const SharedRemoteRevision> reusable_tail(const SharedRemoteHistory& prior,
                                                    const Digest& digest,
                                                    const std::optional<Digest>& floor) {
  // The span points into the vector owned by `prior`, so the caller must hold on to its handle for
  // as long as it uses the result.
  if (!prior) return {};
  const std::vector<SharedRemoteRevision>& revisions = prior->revisions();
  std::size_t start = 0;
  while (start < revisions.size() && revisions[start]->digest != digest) ++start;
  if (start == revisions.size()) return {};
  // The floor has to lie at or below the starting revision. With D, C, B, A newest first, a walk
  // at C and floor B, start is 1 and end is 2, which yields C and B. With floor D the search from
  // C finds nothing and the result is empty.
  if (floor) {
    for (std::size_t end = start; end < revisions.size(); ++end) {
      if (revisions[end]->digest == *floor) {
        return std::span(revisions).subspan(start, end - start + 1);
      }
    }
    return {};
  }
  // An oldest revision that still has a parent means the prior history stops short of the first
  // revision, so the walk has to read on by itself.
  if (revisions.back()->revision.parent()) return {};
  return std::span(revisions).subspan(start);
}

}  // namespace

Result<SharedRemoteHistory> proof_path(const RemoteReader& reader,
                                       const CellObservation& observation) {
  // Head and proof digest are dereferenced unchecked: verify_history calls this path only when a
  // proof is named, and the stabilizing loop has dealt with a missing head before that.
  const Head& head = *observation.head;
  const Digest& proof_digest = *head.ancestry_proof;
  auto bytes = reader.storage()->get(remote::proof_key(proof_digest));
  if (!bytes) return fail(std::move(bytes).error());
  // The raw bytes are checked against the digest the head names before the decoder sees them.
  QM_TRY_STATUS(remote::verify_named(proof_digest, *bytes));
  auto proof = wire_records::decode_ancestry_proof(*bytes);
  if (!proof) return fail(remote_wire(std::move(proof).error()));
  auto interval = wire_records::select_ancestry_interval(*proof, head.revision, observation.floor);
  if (!interval) return fail(integrity("ancestry proof does not cover the retained interval"));

  auto chain = interval_revisions(reader, *interval);
  if (!chain) return fail(std::move(chain).error());
  auto transaction_ids = check_proof_chain(*chain, observation);
  if (!transaction_ids) return fail(std::move(transaction_ids).error());
  // The chain was checked oldest first, but a history takes its revisions newest first, as
  // parent_walk gathers them; hence the reversed range.
  return RemoteHistory::create(observation, {chain->rbegin(), chain->rend()},
                               std::move(*transaction_ids));
}

Result<SharedRemoteHistory> parent_walk(const RemoteReader& reader,
                                        const CellObservation& observation) {
  SharedRemoteHistory prior;
  {
    // The block ends the lock before the first bucket read. The handle copied out keeps alive the
    // revisions that reusable_tail points into.
    auto locked = reader.retained_history().lock();
    if (!locked) return fail(std::move(locked).error());
    prior = locked->state().history;
  }
  const std::optional<Digest>& floor = observation.floor;
  WalkChain chain;
  Digest current = observation.head->revision;
  while (true) {
    // Tried before `current` enters `visited`: the tail starts with that same revision, and append
    // would report a cycle that is not there if the digest were already in the set.
    if (auto tail = reusable_tail(prior, current, floor); !tail.empty()) {
      for (const SharedRemoteRevision& revision : tail) QM_TRY_STATUS(chain.append(revision));
      break;
    }
    // Recorded before the read, so links that loop end at the first digest met twice instead of
    // being read forever.
    if (!chain.visited.insert(current).second) {
      return fail(integrity("retained revision ancestry contains a cycle"));
    }
    auto revision = reader.resolve_revision_header(current);
    if (!revision) return fail(std::move(revision).error());
    QM_TRY_STATUS(chain.add_transactions(**revision));
    chain.revisions.push_back(*revision);
    const std::optional<Digest>& parent = (*revision)->revision.parent();
    // The floor revision is kept and its parent is not followed. A revision without a parent ends
    // the loop too, and the check after it tells whether the floor was passed on the way.
    if ((floor && current == *floor) || !parent) break;
    current = *parent;
  }
  if (floor && chain.revisions.back()->digest != *floor) {
    return fail(integrity("remote floor is not an ancestor of head"));
  }
  return RemoteHistory::create(observation, std::move(chain.revisions),
                               std::move(chain.transaction_ids));
}

}  // namespace remote_stabilization

// ---- RemoteReader: retained history ------------------------------------------------------------

namespace {

// Four walks in all, the cells read once before the first and once after each.
constexpr std::size_t kLastAttempt = 3;

// One attempt's history: by the proof when the head names one and it holds, else by the walk.
Result<SharedRemoteHistory> verify_history(const RemoteReader& reader,
                                           const CellObservation& observation) {
  // When the walk takes over, the proof's error is dropped and only the walk's outcome counts.
  if (observation.head->ancestry_proof) {
    auto proven = remote_stabilization::proof_path(reader, observation);
    if (proven || !remote_stabilization::walk_instead(proven.error().kind())) return proven;
  }
  return remote_stabilization::parent_walk(reader, observation);
}

std::set<Digest> interval_of(const RemoteHistory& history) {
  std::set<Digest> interval;
  for (const SharedRemoteRevision& revision : history.revisions()) interval.insert(revision->digest);
  return interval;
}

}  // namespace

Result<StabilizedHistory> RemoteReader::stabilize_retained_history(
    std::optional<CellObservation> start) const {
  CellObservation current;
  if (start) {
    current = std::move(*start);
  } else {
    auto observed = remote::observe_cells(*storage_);
    if (!observed) return fail(std::move(observed).error());
    current = std::move(*observed);
  }

  // Stays set once an attempt failed while the cells moved, and so picks the final error. If each
  // attempt found a history but the cells kept moving, the result is Unavailable instead of
  // SyncDeferred.
  bool retention_changed = false;
  for (std::size_t attempt = 0;; ++attempt) {
    // Asked on each round, because the newly read cells may match what the cache holds by then.
    auto verified = retained_history_.verified(current);
    if (!verified) return fail(std::move(verified).error());
    if (verified->matched) return StabilizedHistory{std::move(current), verified->history};
    // Without a head there is nothing to verify, so a null history is installed without a second
    // read of the cells.
    if (!current.head) {
      QM_TRY_STATUS(retained_history_.install(current, nullptr, {}));
      return StabilizedHistory{std::move(current), nullptr};
    }

    auto history = verify_history(*this, current);
    // Missing and Integrity can result from retention moving on during the walk, so they are
    // judged only after the second read. Other kinds return at once.
    if (!history && history.error().kind() != ErrorKind::Missing &&
        history.error().kind() != ErrorKind::Integrity) {
      return fail(std::move(history).error());
    }

    auto again = remote::observe_cells(*storage_);
    if (!again) return fail(std::move(again).error());
    const bool moved = !remote::same_cells(current, *again);
    if (!history) {
      // Unmoved cells still promise the object, so its absence is damage: Missing turns into
      // Integrity, which callers will not take for an ordinary miss.
      if (!moved) {
        if (history.error().kind() == ErrorKind::Missing) {
          return fail(integrity("retained revision ancestry is missing a revision object"));
        }
        return fail(std::move(history).error());
      }
      retention_changed = true;
    } else if (!moved) {
      QM_TRY_STATUS(retained_history_.install(current, *history, interval_of(**history)));
      return StabilizedHistory{std::move(current), std::move(*history)};
    }
    current = std::move(*again);
    // Attempts count from 0 to 3. The test follows the re-read, so cells first seen after the
    // fourth walk are not tried.
    if (attempt == kLastAttempt) break;
  }
  if (retention_changed) {
    return fail(ErrorKind::SyncDeferred, "remote retention changed during history resolution");
  }
  return fail(ErrorKind::Unavailable, "remote retention cells did not stabilize");
}

// Needs a stabilized history first and then searches it in order. A bucket without a head has a
// null history, so any digest gives HistoryRetired there.
Result<SharedRemoteRevision> RemoteReader::retained_revision(const Digest& revision) const {
  auto stabilized = stabilize_retained_history();
  if (!stabilized) return fail(std::move(stabilized).error());
  if (stabilized->history) {
    for (const SharedRemoteRevision& retained : stabilized->history->revisions()) {
      if (retained->digest == revision) return retained;
    }
  }
  return fail(ErrorKind::HistoryRetired, "revision is outside retained history: {}", revision);
}

// Reads the revision first and looks at the retained history only on Missing. If the revision has
// left that history, HistoryRetired comes back from retained_revision; if it is still retained,
// its metadata ought to exist and the failure becomes Integrity.
Result<SharedRemoteSnapshot> RemoteReader::resolve_revision_lazily(const Digest& revision) {
  auto snapshot = resolve_revision(revision);
  if (snapshot || snapshot.error().kind() != ErrorKind::Missing) return snapshot;
  auto retained = retained_revision(revision);
  if (!retained) return fail(std::move(retained).error());
  return fail(integrity("retained revision snapshot metadata is missing"));
}

// Refuses a revision outside the retained history even when its objects can still be read. Should
// they vanish after this check, the lazy path consults the history once more.
Result<SharedRemoteSnapshot> RemoteReader::resolve_retained_revision(const Digest& revision) {
  auto retained = retained_revision(revision);
  if (!retained) return fail(std::move(retained).error());
  return resolve_revision_lazily(revision);
}

Result<std::optional<PreparedHistoryPromotion>> RemoteReader::prepare_publication_cache(
    const CellObservation& base, const CellObservation& published, const Digest& digest,
    Revision revision) const {
  // The cache keeps revisions without their recipes, as the bucket readers decode them.
  auto shared =
      std::make_shared<const RemoteRevision>(RemoteRevision{revision.without_recipes(), digest});
  return retained_history_.prepare_publication(base, published, std::move(shared));
}

}  // namespace quillmere
