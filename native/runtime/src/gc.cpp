/*
 * Collects unreachable objects from a bucket shared with other clients, keeping the newest
 * `keep_last` revisions and everything they reference. The head cell acts as the lock: a
 * conditional swap turns it from open to cleaning, and closing swaps it back with the epoch raised
 * by one. In between, the history is resolved from the ancestry proof or the parent links, the
 * keep set is marked, the floor is moved, and only then is whatever was listed but not marked
 * deleted. Ownership is checked by comparing the head's bytes with the cleaning bytes this
 * collector wrote, and losing it stops the work with a deferred report.
 */
#include "gc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "cleaning_tenure_texts.hpp"

namespace quillmere {
namespace {

using remote::CellObservation;

// Readings of both cells before a collection gives up waiting for them to hold still.
constexpr int kCellReadings = 5;

// The listing prefixes, in the order the bucket is listed.
constexpr std::string_view kListedPrefixes[] = {remote::kChunksPrefix, remote::kManifestsPrefix,
                                                remote::kPiecesPrefix, remote::kProofsPrefix,
                                                remote::kRevisionsPrefix};

// The returned span borrows from `bytes`, so the optional must outlive it. An absent value stays
// absent and does not become an empty span, which lets a swap tell a cell that was never written
// from one holding bytes.
std::optional<std::span<const std::uint8_t>> view(const std::optional<wire::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

QuillmereRuntimeError exhausted() { return remote::integrity("head epoch is exhausted"); }

// When `settled` is false, `cells` is merely the last reading and must not be acted on.
struct Reading {
  CellObservation cells;
  bool settled = false;
};

// Reads the cells until two consecutive readings agree, at most `kCellReadings` in all; the last
// reading and whether it settled.
Result<Reading> settle_cells(BucketStorage& storage) {
  // This reading counts towards the limit, so the loop adds at most four more. Readings A, B, B
  // settle at the third; A, B, C, D, E stop at the fifth with `settled` false and E returned.
  auto first = remote::observe_cells(storage);
  if (!first) return fail(std::move(first).error());
  Reading reading{std::move(*first), false};
  for (int count = 2; count <= kCellReadings; ++count) {
    auto next = remote::observe_cells(storage);
    if (!next) return fail(std::move(next).error());
    // The comparison has to come before the move below, which overwrites the older reading.
    reading.settled = remote::same_cells(reading.cells, *next);
    reading.cells = std::move(*next);
    if (reading.settled) break;
  }
  return reading;
}

// The report of a call that leaves the cells as it found them.
CollectionReport untouched(const CellObservation& cells) {
  // The floor is reported as both before and after, the epoch is 0 when there is no head, the kept
  // and deleted counts are zero, and the last field marks the collection as deferred.
  return CollectionReport{cells.floor, cells.floor, cells.head ? cells.head->epoch : 0, 0, 0, true};
}

// Failures that send the collector from the head's proof to the parent walk: the proof is only a
// shortcut, and one that is absent, damaged or insufficient still leaves the parent links.
bool walk_instead(ErrorKind kind) {
  return kind == ErrorKind::Missing || kind == ErrorKind::Integrity ||
         kind == ErrorKind::FormatVersionUnsupported;
}

// The proof chain, oldest first, holds exactly the history the cells describe.
bool proof_chain_holds(const std::vector<RevisionNode>& chain, const std::optional<Digest>& floor) {
  // An empty chain is refused first because `front()` is used below.
  if (chain.empty()) return false;
  if (!floor) {
    // With no floor the history must reach back to a revision without a parent; with one, it must
    // start exactly at the floor.
    if (chain.front().revision.parent()) return false;
  } else if (chain.front().digest != *floor) {
    return false;
  }
  // Starts at 1 because the oldest node was judged above. In a chain of three, node 1 must name
  // node 0 as its parent and node 2 must name node 1.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const std::optional<Digest>& parent = chain[i].revision.parent();
    if (!parent || *parent != chain[i - 1].digest) return false;
  }
  std::set<std::string> transaction_ids;
  for (const RevisionNode& node : chain) {
    for (const std::string& id : node.revision.transaction_ids()) {
      // A repeated ID only rejects the proof here. The parent walk that follows makes the same
      // check and reports the repeat as an integrity error.
      if (!transaction_ids.insert(id).second) return false;
    }
  }
  return true;
}

// The digests in order of first appearance, each once.
std::vector<Digest> distinct(std::vector<Digest> digests) {
  // For example, [A, B, A, C, B] becomes [A, B, C]. Callers pair the result with batch reads by
  // index, so the order must stay stable.
  std::set<Digest> seen;
  std::erase_if(digests, [&](const Digest& digest) { return !seen.insert(digest).second; });
  return digests;
}

// One batch read of records named by their digests; `missing` replaces an absent object's error.
Result<std::vector<std::vector<std::uint8_t>>> read_records(BucketStorage& storage,
                                                            ImmutableBatchReader& reader,
                                                            const std::vector<BucketKey>& keys,
                                                            const char* missing,
                                                            QuillmereRuntimeError omitted) {
  if (keys.empty()) return std::vector<std::vector<std::uint8_t>>{};
  auto bytes = reader.read(storage, keys);
  if (!bytes) {
    // A retained record names this object, so its absence means damaged history and not an
    // ordinary missing key. Other read errors pass through unchanged.
    if (bytes.error().kind() == ErrorKind::Missing) return fail(remote::integrity(missing));
    return fail(std::move(bytes).error());
  }
  // Callers match `bytes[i]` with the i-th digest, so a short or long batch must not get past this
  // point.
  if (bytes->size() != keys.size()) return fail(std::move(omitted));
  return std::move(*bytes);
}

}  // namespace

// ---- Entering and ending the tenure -------------------------------------------------------------

Result<CollectionReport> Collector::collect(std::uint64_t keep_last, bool recover_abandoned) {
  // Zero would leave the kept span empty, and `collect_owned` takes the new floor from its last
  // element.
  if (keep_last == 0) return fail(ErrorKind::ContractViolation, "keep_last must be positive");
  auto reading = settle_cells(*storage_);
  if (!reading) return fail(std::move(reading).error());
  // `cells`, and `head` below, refer into `reading`, which therefore has to stay alive and unmoved
  // for the rest of the call.
  const CellObservation& cells = reading->cells;
  if (!cells.head) return CollectionReport{};
  if (!reading->settled) return untouched(cells);
  const Head& head = *cells.head;

  // Recovery only reopens the head and never collects, so its report stays deferred even on
  // success. The swap expects the bytes just read, so it does nothing if the head has changed
  // since. An abandoned tenure at epoch 7 is reopened at epoch 8.
  if (head.state == HeadState::Cleaning) {
    if (!recover_abandoned) return untouched(cells);
    if (head.epoch >= kMaxEpoch) return fail(exhausted());
    auto reopened = close_cleaning(*cells.head_bytes, head);
    if (!reopened) return fail(std::move(reopened).error());
    CollectionReport report = untouched(cells);
    if (reopened->swapped) report.epoch = reopened->epoch;
    return report;
  }
  // Recovery was requested but the head is open, so there is no tenure to end.
  if (recover_abandoned) return untouched(cells);
  // A tenure entered at the last epoch could never be ended.
  if (head.epoch >= kMaxEpoch) return fail(exhausted());

  // Works on a copy, since `head` must keep describing the open state for `collect_owned`. The
  // epoch is left alone on entry and advances only when the tenure is closed.
  Head cleaning = head;
  cleaning.state = HeadState::Cleaning;
  auto cleaning_bytes = wire_records::encode_head(cleaning);
  if (!cleaning_bytes) return fail(gc::gc_wire(std::move(cleaning_bytes).error()));
  auto entered =
      storage_->head_swap(std::span<const std::uint8_t>(*cells.head_bytes), *cleaning_bytes);
  if (!entered) return fail(entry_failure(std::move(entered).error(), *cleaning_bytes));
  // The head no longer held the bytes that were read, so another writer got there first and no
  // tenure was entered.
  if (!*entered) return untouched(cells);

  const CleaningTenure tenure{std::move(cleaning), std::move(*cleaning_bytes)};
  // From here on this collector holds the tenure. An error from `collect_owned`, even one after
  // some deletions, must go through `reopen_after_failure`, or the head would stay in the cleaning
  // state.
  auto report = collect_owned(head, cells.floor, cells.floor_bytes, keep_last, tenure);
  if (report) return report;
  return fail(reopen_after_failure(std::move(report).error(), tenure));
}

// Handles a swap whose outcome is unknown: an error does not prove that the write failed to land.
// The head is read again to decide whether the caller gets the plain failure or one that points to
// recovery.
QuillmereRuntimeError Collector::entry_failure(QuillmereRuntimeError failure,
                                               std::span<const std::uint8_t> cleaning) {
  // Every collector entering from the same open head writes these same bytes, so finding them
  // cannot tell a lost reply from another collector's live tenure: name the recovery, never run it.
  auto current = storage_->head_get();
  // A head that cannot be read is treated as possibly cleaning. Only a missing head, or one with
  // other bytes, rules that out.
  const bool may_hold_tenure = current ? std::ranges::equal(*current, cleaning)
                                       : current.error().kind() != ErrorKind::Missing;
  if (!may_hold_tenure) return failure;
  return QuillmereRuntimeError(ErrorKind::SyncDeferred,
                               fmt::format("{}: {}; {}", cleaning_tenure::kEntryMayHaveLanded,
                                           failure.message(), cleaning_tenure::kEntryRecovery));
}

// Returns the original failure once the head is known not to hold this tenure. If a close landed
// but its reply was lost, the next attempt finds different bytes, is refused, and ends the loop
// just as a successful swap does.
QuillmereRuntimeError Collector::reopen_after_failure(QuillmereRuntimeError failure,
                                                      const CleaningTenure& tenure) {
  // Set by each failed attempt and dereferenced after the loop, so `kReopenAttempts` must be at
  // least 1.
  std::optional<QuillmereRuntimeError> last;
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    auto reopened = close_cleaning(tenure.bytes, tenure.head);
    // Swapped, or refused because the head is no longer this tenure's: either way not ours.
    if (reopened) return failure;
    last = std::move(reopened).error();
  }
  // One blip must not leave every client refused until a recovery by hand: the caller learns
  // which head to reopen later.
  unclosed_tenure_ = tenure;
  // The first failure's kind and detail are kept, so callers still react to the cause; the reopen
  // error is only added to the message.
  return QuillmereRuntimeError(
      failure.kind(),
      fmt::format("{}; cleaning tenure reopen also failed: {}", failure.message(), last->message()),
      failure.detail());
}

// Swaps the head from `expected` to an open copy of `tenure` one epoch higher. An open head at
// epoch 7 goes to cleaning at 7 and then to open at 8, so its bytes differ from those before the
// tenure and a swap still expecting the old head is refused. `swapped` is false when the head did
// not hold `expected`; an error leaves the outcome unknown.
Result<Collector::Reopened> Collector::close_cleaning(std::span<const std::uint8_t> expected,
                                                      const Head& tenure) {
  if (tenure.epoch >= kMaxEpoch) return fail(exhausted());
  Head reopened = tenure;
  reopened.state = HeadState::Open;
  reopened.epoch = tenure.epoch + 1;
  auto bytes = wire_records::encode_head(reopened);
  if (!bytes) return fail(gc::gc_wire(std::move(bytes).error()));
  auto swapped = storage_->head_swap(expected, *bytes);
  if (!swapped) return fail(std::move(swapped).error());
  return Reopened{*swapped, reopened.epoch};
}

// A missing head answers false, since the tenure is certainly gone. Other read errors are returned
// as errors, because ownership is then unknown and neither answer would be justified.
Result<bool> Collector::still_cleaning(std::span<const std::uint8_t> cleaning) {
  auto current = storage_->head_get();
  if (!current) {
    if (current.error().kind() == ErrorKind::Missing) return false;
    return fail(std::move(current).error());
  }
  return std::ranges::equal(*current, cleaning);
}

// ---- The collection under tenure ----------------------------------------------------------------

Result<CollectionReport> Collector::collect_owned(const Head& head,
                                                  const std::optional<Digest>& floor,
                                                  const std::optional<wire::Bytes>& floor_bytes,
                                                  std::uint64_t keep_last,
                                                  const CleaningTenure& tenure) {
  std::optional<Digest> kept_proof;
  auto history = retained_history(head, floor, kept_proof);
  if (!history) return fail(std::move(history).error());
  const std::uint64_t length = history->size();

  // Only without a floor does a short history end the work here. With a floor, the sweep still
  // runs even if the floor does not move, so leftovers of an earlier interrupted collection can be
  // removed.
  if (!floor && length < keep_last) {
    // Nothing can be retired yet; the tenure only ends.
    auto reopened = close_cleaning(tenure.bytes, tenure.head);
    if (!reopened) return fail(std::move(reopened).error());
    return CollectionReport{
        std::nullopt,      std::nullopt, reopened->swapped ? reopened->epoch : head.epoch, 0, 0,
        !reopened->swapped};
  }

  // History runs newest first. With 10 revisions and `keep_last` 3, entries 0 to 2 are kept and
  // entry 2 becomes the floor. With an existing floor, 3 revisions and `keep_last` 5, all 3 are
  // kept and the last one is the old floor again.
  const std::span<const RevisionNode> kept(history->data(), std::min(keep_last, length));
  const Digest new_floor = kept.back().digest;
  // Marking reads and validates every retained manifest and chunk before the floor moves or
  // anything is deleted, so damage found here leaves the stored history as it was.
  auto keep = gc::mark_revisions(*storage_, *batch_reader_, kept);
  if (!keep) return fail(std::move(keep).error());
  // The reopened head still names this proof, and proofs are among the prefixes swept, so without
  // this entry the sweep would delete it.
  if (kept_proof) keep->insert(remote::proof_key(*kept_proof));

  // Starts out deferred with the floor unchanged, so each early return below is already accurate.
  // `floor_after`, the epoch and the deferred flag change only once the matching step has
  // succeeded.
  CollectionReport report{floor, floor, head.epoch, keep->size(), 0, true};
  // Resolving and marking can take many reads, so ownership is confirmed again just before the
  // first change to shared state.
  auto ours = still_cleaning(tenure.bytes);
  if (!ours) return fail(std::move(ours).error());
  if (!*ours) return report;

  // The floor moves before anything is deleted, so a reader walking down to the floor never
  // reaches a revision about to disappear.
  if (floor != new_floor) {
    const std::string_view text = new_floor.text();
    // The swap expects the floor bytes seen when the cells settled, and the new value is the
    // digest's text form.
    auto moved = storage_->floor_swap(
        view(floor_bytes), std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!moved) return fail(std::move(moved).error());
    if (!*moved) {
      // Someone moved the floor under a tenure that may still be ours; left cleaning, the head
      // would refuse every client for good.
      auto still = still_cleaning(tenure.bytes);
      if (!still) return fail(std::move(still).error());
      if (*still) {
        auto reopened = close_cleaning(tenure.bytes, tenure.head);
        if (!reopened) return fail(std::move(reopened).error());
        if (reopened->swapped) report.epoch = reopened->epoch;
      }
      return report;
    }
    report.floor_after = new_floor;
  }

  auto finished = delete_unkept(*keep, tenure, report);
  if (!finished) return fail(std::move(finished).error());
  // The tenure was lost during the sweep. The report keeps the new floor and the deletions made so
  // far and stays deferred; the head is not touched, as it now belongs to someone else.
  if (!*finished) return report;

  auto reopened = close_cleaning(tenure.bytes, tenure.head);
  if (!reopened) return fail(std::move(reopened).error());
  if (reopened->swapped) report.epoch = reopened->epoch;
  report.deferred = !reopened->swapped;
  return report;
}

// Deletes every listed object outside `keep`, counting into `report` as it goes. Returns false
// when the tenure was lost, which is not an error.
Result<bool> Collector::delete_unkept(const std::set<BucketKey>& keep, const CleaningTenure& tenure,
                                      CollectionReport& report) {
  std::set<BucketKey> present;
  for (std::string_view word : kListedPrefixes) {
    // The slash ends the prefix at a whole path segment, so a longer name that merely begins with
    // the same word is not listed.
    auto prefix = BucketPrefix::parse(fmt::format("{}/", word));
    if (!prefix) return fail(ErrorKind::InternalFailure, "{}", prefix.error().message);
    auto listed = storage_->list(*prefix);
    if (!listed) return fail(std::move(listed).error());
    present.insert(std::make_move_iterator(listed->begin()),
                   std::make_move_iterator(listed->end()));
  }
  // These pointers refer to keys inside `present`, so that set must not be changed until the
  // deletions are done.
  std::vector<const BucketKey*> doomed;
  for (const BucketKey& key : present) {
    if (!keep.contains(key)) doomed.push_back(&key);
  }
  for (std::size_t start = 0; start < doomed.size(); start += kDeletionBatch) {
    // Ownership is read once per batch to limit the extra requests. If a batch were 100 and 250
    // keys were doomed, the check would run before keys 0, 100 and 200, so up to a batch of
    // removals can follow the last confirmation.
    auto ours = still_cleaning(tenure.bytes);
    if (!ours) return fail(std::move(ours).error());
    if (!*ours) return false;
    const std::size_t end = std::min(doomed.size(), start + kDeletionBatch);
    for (std::size_t i = start; i < end; ++i) {
      QM_TRY_STATUS(storage_->remove(*doomed[i]));
      ++report.deleted_objects;
    }
  }
  return true;
}

// ---- The retained history ----------------------------------------------------------------------

Result<std::vector<RevisionNode>> Collector::retained_history(const Head& head,
                                                              const std::optional<Digest>& floor,
                                                              std::optional<Digest>& kept_proof) {
  std::optional<AncestryProof> proof;
  if (head.ancestry_proof) {
    auto bytes = storage_->get(remote::proof_key(*head.ancestry_proof));
    // The lambda gives `QM_TRY_STATUS` and the early returns their own scope: a bad proof ends
    // only the decoding, and the code below chooses between the parent walk and a real failure.
    Result<AncestryProof> decoded = [&]() -> Result<AncestryProof> {
      if (!bytes) return fail(std::move(bytes).error());
      QM_TRY_STATUS(remote::verify_named(*head.ancestry_proof, *bytes));
      auto proof = wire_records::decode_ancestry_proof(*bytes);
      if (!proof) return fail(gc::gc_wire(std::move(proof).error()));
      return std::move(*proof);
    }();
    if (decoded) {
      proof = std::move(*decoded);
      // Set as soon as the proof decodes, even if its chain is rejected later and the walk is used
      // instead, because the head names the proof either way.
      kept_proof = head.ancestry_proof;
    } else if (decoded.error().kind() != ErrorKind::Missing &&
               decoded.error().kind() != ErrorKind::Integrity) {
      return fail(std::move(decoded).error());
    }
  }
  if (proof) {
    auto proven = proof_history(head, floor, *proof);
    if (!proven) return fail(std::move(proven).error());
    if (*proven) return std::move(**proven);
  }
  return walk_history(head, floor);
}

// Returns the history newest first, as `walk_history` does. An empty optional means the proof
// could not be used and the caller should walk; an error is kept for failures that walking would
// not get round.
Result<std::optional<std::vector<RevisionNode>>> Collector::proof_history(
    const Head& head, const std::optional<Digest>& floor, const AncestryProof& proof) {
  const auto interval = wire_records::select_ancestry_interval(proof, head.revision, floor);
  if (!interval) return std::nullopt;
  std::vector<BucketKey> keys;
  keys.reserve(interval->size());
  for (const Digest& digest : *interval) keys.push_back(remote::revision_key(digest));
  // One batch read replaces the one-by-one reads of the parent walk, which can learn each key only
  // from the revision before it.
  auto bytes = batch_reader_->read(*storage_, keys);
  if (!bytes) {
    if (walk_instead(bytes.error().kind())) return std::nullopt;
    return fail(std::move(bytes).error());
  }
  if (bytes->size() != keys.size()) {
    return fail(ErrorKind::InternalFailure, "revision batch omitted a prepared result");
  }
  std::vector<RevisionNode> chain;
  chain.reserve(interval->size());
  for (std::size_t i = 0; i < interval->size(); ++i) {
    auto node = gc::decode_named_revision((*interval)[i], (*bytes)[i]);
    if (!node) {
      if (walk_instead(node.error().kind())) return std::nullopt;
      return fail(std::move(node).error());
    }
    chain.push_back(std::move(*node));
  }
  // The proof's order is not taken on trust: the parent links inside the decoded revisions must
  // confirm it before the chain is used.
  if (!proof_chain_holds(chain, floor)) return std::nullopt;
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Follows parent links from the head down to the floor, or to a revision without a parent when
// there is no floor. Here missing or damaged revisions are errors, since there is no further
// fallback.
Result<std::vector<RevisionNode>> Collector::walk_history(const Head& head,
                                                          const std::optional<Digest>& floor) {
  std::vector<RevisionNode> history;
  std::set<Digest> visited;
  std::set<std::string> transaction_ids;
  Digest current = head.revision;
  while (true) {
    // A parent link back to a visited revision would otherwise make the loop endless.
    if (!visited.insert(current).second) {
      return fail(remote::integrity("retained revision ancestry contains a cycle"));
    }
    auto bytes = storage_->get(remote::revision_key(current));
    if (!bytes) {
      if (bytes.error().kind() == ErrorKind::Missing) {
        return fail(remote::integrity("retained revision object is missing"));
      }
      return fail(std::move(bytes).error());
    }
    auto node = gc::decode_named_revision(current, *bytes);
    if (!node) return fail(std::move(node).error());
    for (const std::string& id : node->revision.transaction_ids()) {
      if (!transaction_ids.insert(id).second) {
        return fail(remote::integrity("retained history repeats a transaction ID"));
      }
    }
    // Copied before `node` is moved into the history, because the loop condition and the next step
    // still need it.
    const std::optional<Digest> parent = node->revision.parent();
    history.push_back(std::move(*node));
    // The floor revision is included but its parent is not followed, as older revisions may
    // already have been deleted.
    if ((floor && current == *floor) || !parent) break;
    current = *parent;
  }
  // The walk reached a root without meeting the floor, so the two cells describe unrelated
  // histories. `back()` is valid because each pass that gets this far has added a node.
  if (floor && history.back().digest != *floor) return fail(gc::integrity());
  return history;
}

// ---- Module functions ---------------------------------------------------------------------------

namespace gc {

// Builds the set of keys that must survive, going from revisions to manifests to chunks to pieces.
// Manifests and chunks are read and checked; piece keys come from the validated manifests, and the
// pieces themselves are not fetched. Any failure returns no set at all, so a partial one can never
// drive a deletion.
Result<std::set<BucketKey>> mark_revisions(BucketStorage& storage, ImmutableBatchReader& reader,
                                           std::span<const RevisionNode> kept) {
  std::vector<Digest> manifest_digests;
  for (const RevisionNode& node : kept) manifest_digests.push_back(node.revision.manifest_digest());
  // Revisions may share a manifest, and manifests may share chunks; removing repeats means each
  // object is read and decoded once.
  manifest_digests = distinct(std::move(manifest_digests));
  std::vector<BucketKey> manifest_keys;
  for (const Digest& digest : manifest_digests)
    manifest_keys.push_back(remote::manifest_key(digest));
  auto manifest_bytes =
      read_records(storage, reader, manifest_keys, "retained manifest object is missing",
                   QuillmereRuntimeError(ErrorKind::InternalFailure,
                                         "manifest batch omitted a prepared result"));
  if (!manifest_bytes) return fail(std::move(manifest_bytes).error());
  std::map<Digest, std::vector<Digest>> manifests;
  std::vector<Digest> chunk_digests;
  for (std::size_t i = 0; i < manifest_digests.size(); ++i) {
    // The bytes are checked against the digest that names them before decoding, so content stored
    // under the wrong name cannot add references to the keep set.
    QM_TRY_STATUS(remote::verify_named(manifest_digests[i], (*manifest_bytes)[i]));
    auto chunks = wire_records::decode_manifest((*manifest_bytes)[i]);
    if (!chunks) return fail(gc_wire(std::move(chunks).error()));
    chunk_digests.insert(chunk_digests.end(), chunks->begin(), chunks->end());
    manifests.emplace(manifest_digests[i], std::move(*chunks));
  }

  chunk_digests = distinct(std::move(chunk_digests));
  const std::vector<BucketKey> chunk_keys = remote::chunk_keys(chunk_digests);
  auto chunk_bytes =
      read_records(storage, reader, chunk_keys, "retained chunk object is missing", internal());
  if (!chunk_bytes) return fail(std::move(chunk_bytes).error());
  ChunkMap chunks;
  for (std::size_t i = 0; i < chunk_digests.size(); ++i) {
    QM_TRY_STATUS(remote::verify_named(chunk_digests[i], (*chunk_bytes)[i]));
    auto chunk = wire_records::decode_chunk((*chunk_bytes)[i]);
    if (!chunk) return fail(gc_wire(std::move(chunk).error()));
    chunks.emplace(chunk_digests[i], std::move(*chunk));
  }

  std::set<BucketKey> keep;
  for (const RevisionNode& node : kept) keep.insert(remote::revision_key(node.digest));
  keep.insert(manifest_keys.begin(), manifest_keys.end());
  keep.insert(chunk_keys.begin(), chunk_keys.end());
  // Validation runs per revision and not per distinct manifest, since it checks the manifest
  // against that revision. The lookups before it make sure that each chunk the manifest names was
  // decoded.
  for (const RevisionNode& node : kept) {
    const auto manifest = manifests.find(node.revision.manifest_digest());
    if (manifest == manifests.end()) {
      return fail(ErrorKind::InternalFailure, "resolved manifest disappeared");
    }
    for (const Digest& chunk : manifest->second) {
      if (!chunks.contains(chunk)) {
        return fail(ErrorKind::InternalFailure, "resolved chunk disappeared");
      }
    }
    auto pieces = wire_records::validate_revision_manifest(node.revision, manifest->second, chunks);
    if (!pieces) return fail(gc_wire(std::move(pieces).error()));
    for (const Digest& piece : *pieces) keep.insert(remote::piece_key(piece));
  }
  return keep;
}

// Both the proof path and the parent walk decode through here, so a revision has to pass the same
// name check whichever way it was found.
Result<RevisionNode> decode_named_revision(const Digest& digest,
                                           std::span<const std::uint8_t> bytes) {
  QM_TRY_STATUS(remote::verify_named(digest, bytes));
  // The collector follows parents and manifests; the recipes are never built.
  auto revision = wire_records::decode_revision_header(bytes);
  if (!revision) return fail(gc_wire(std::move(revision).error()));
  return RevisionNode{digest, std::move(*revision)};
}

QuillmereRuntimeError gc_wire(WireError error) { return remote::remote_wire(std::move(error)); }

QuillmereRuntimeError internal() {
  return QuillmereRuntimeError(ErrorKind::InternalFailure, "chunk batch omitted a prepared result");
}

QuillmereRuntimeError integrity() {
  return remote::integrity("remote floor is not an ancestor of head");
}

}  // namespace gc
}  // namespace quillmere
