/*
 * Resolves the head cell or a revision digest into a verified snapshot. A lookup tries the
 * reader's small snapshot queue first, then the retained-history cache for the revision record,
 * and then the bucket, from which the manifest and its chunks also come. Bytes are compared with
 * the digest that names them before their decoded content is used, and the record must also fit
 * the reader's engine profile and key. Only a fully built snapshot enters the queue, so a failure
 * at an earlier step changes nothing there.
 */
#include "remote_reader.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "canonical_json_skimmer.hpp"
#include "cleaning_tenure_texts.hpp"
#include "overlapped_sha256.hpp"
#include "wire_records_image.hpp"

namespace quillmere {

using remote::remote_wire;
using remote::verify_named;
using Bytes = std::vector<std::uint8_t>;

// ---- Construction ------------------------------------------------------------------------------

RemoteReader RemoteReader::create(std::shared_ptr<BucketStorage> storage,
                                  SqliteEngineProfile engine_profile,
                                  std::optional<EncryptionKey> encryption_key,
                                  std::shared_ptr<ImmutableBatchReader> batch_reader) {
  // The cache has to be made first, while `storage` and `encryption_key` still hold their values;
  // the next statement moves both away.
  RetainedHistoryCache cache = RetainedHistoryCache::create(storage, engine_profile, encryption_key);
  return RemoteReader(std::move(storage), std::move(batch_reader), std::move(cache),
                      engine_profile, std::move(encryption_key));
}

Result<RemoteReader> RemoteReader::with_platform_reader(std::shared_ptr<BucketStorage> storage,
                                                        SqliteEngineProfile engine_profile,
                                                        std::optional<EncryptionKey> encryption_key,
                                                        std::size_t read_concurrency) {
  // An unacceptable concurrency ends the call here, before a cache or reader is built.
  auto batch_reader = PlatformImmutableBatchReader::create(read_concurrency);
  if (!batch_reader) return fail(std::move(batch_reader).error());
  return create(std::move(storage), engine_profile, std::move(encryption_key),
                std::move(*batch_reader));
}

Result<RemoteReader> RemoteReader::with_retained_history_cache(
    std::shared_ptr<BucketStorage> storage, SqliteEngineProfile engine_profile,
    std::optional<EncryptionKey> encryption_key,
    std::shared_ptr<ImmutableBatchReader> batch_reader, RetainedHistoryCache cache) {
  // Records found in the cache are returned by `resolve_revision_header` without another profile
  // or key check, so a cache made for another identity must be refused here.
  if (!cache.matches(storage, engine_profile, encryption_key)) {
    return fail(ErrorKind::ContractViolation,
                "retained-history cache belongs to another remote identity");
  }
  return RemoteReader(std::move(storage), std::move(batch_reader), std::move(cache),
                      engine_profile, std::move(encryption_key));
}

// An empty result is passed on to the identity check as well, so a reader without a key is still
// checked against the record.
std::optional<wire::KeyView> RemoteReader::key_view() const {
  if (!encryption_key_) return std::nullopt;
  return wire::KeyView(*encryption_key_);
}

std::vector<Digest> RemoteReader::snapshot_revisions() const {
  std::vector<Digest> revisions;
  for (const auto& entry : snapshots_) revisions.push_back(entry.first);
  return revisions;
}

// ---- Head --------------------------------------------------------------------------------------

Result<std::optional<RemoteHeadSnapshot>> RemoteReader::resolve_head() {
  // Two layers: the outer result fails when the cell could not be read, and the inner optional is
  // empty when the bucket has no head.
  auto head_bytes = remote::optional_cell(storage_->head_get());
  if (!head_bytes) return fail(std::move(head_bytes).error());
  if (!*head_bytes) return std::optional<RemoteHeadSnapshot>();
  auto head = wire_records::decode_head(**head_bytes);
  if (!head) return fail(remote_wire(std::move(head).error()));
  // Refused before the revision is resolved, so a cleaning head costs one cell read and leaves the
  // snapshot queue alone.
  if (head->state == HeadState::Cleaning) {
    return fail(ErrorKind::SyncDeferred, "{}", cleaning_tenure::kHeadRefused);
  }
  auto snapshot = resolve_revision(head->revision);
  if (snapshot) {
    return std::optional<RemoteHeadSnapshot>(
        RemoteHeadSnapshot{std::move(**head_bytes), std::move(*head), std::move(*snapshot)});
  }
  // Only a missing object can be explained by a moved head; other failures go back as they are,
  // without a second read.
  if (snapshot.error().kind() != ErrorKind::Missing) return fail(std::move(snapshot).error());

  // The head named something the bucket does not hold: a broken bucket if the head stayed, a
  // collection or a newer publication racing this reader if it moved.
  auto again = remote::optional_cell(storage_->head_get());
  if (!again) return fail(std::move(again).error());
  // Compares the raw cells, not decoded heads. A head that has vanished since gives an empty
  // optional, which differs from the first reading and so counts as a change.
  if (*again == *head_bytes) {
    return fail(remote::integrity("remote head snapshot metadata is missing"));
  }
  return fail(ErrorKind::SyncDeferred, "remote head changed while its snapshot was resolved");
}

// ---- Revisions ---------------------------------------------------------------------------------

SharedRemoteSnapshot RemoteReader::cached_snapshot(const Digest& revision) {
  // A hit moves the entry to the back, which makes the front the least recently used. With [A, B],
  // a hit on A gives [B, A]; resolving C then drops B and leaves [A, C].
  auto found = std::find_if(snapshots_.begin(), snapshots_.end(),
                            [&](const auto& entry) { return entry.first == revision; });
  if (found == snapshots_.end()) return nullptr;
  // Moved out before the erase, which destroys the element and invalidates `found`.
  auto entry = std::move(*found);
  snapshots_.erase(found);
  snapshots_.push_back(std::move(entry));
  return snapshots_.back().second;
}

Result<SharedRemoteSnapshot> RemoteReader::resolve_revision(const Digest& revision) {
  if (SharedRemoteSnapshot cached = cached_snapshot(revision)) return cached;
  auto snapshot = read_snapshot(revision);
  if (!snapshot) return fail(std::move(snapshot).error());
  // Reached only after a miss and a complete read, so the queue never holds a revision twice or a
  // partial snapshot. The queue and the caller share one snapshot object.
  snapshots_.emplace_back(revision, *snapshot);
  while (snapshots_.size() > kSnapshotQueueLength) snapshots_.pop_front();
  return std::move(*snapshot);
}

namespace {

// The manifest's chunk digests without repeats, in order of first appearance.
std::vector<Digest> distinct_chunks(const std::vector<Digest>& chunk_digests) {
  std::vector<Digest> distinct;
  std::set<Digest> seen;
  for (const Digest& digest : chunk_digests) {
    // `insert` reports true only for a digest not seen before: [a, b, a] gives [a, b].
    if (seen.insert(digest).second) distinct.push_back(digest);
  }
  return distinct;
}

}  // namespace

// Reads in dependency order: the record names the manifest, the manifest names the chunks, and the
// chunks yield the page digests. Any failure returns at once, and nothing is kept.
Result<SharedRemoteSnapshot> RemoteReader::read_snapshot(const Digest& revision) const {
  auto header = resolve_revision_header(revision);
  if (!header) return fail(std::move(header).error());
  const Revision& record = (*header)->revision;

  auto manifest_bytes = storage_->get(remote::manifest_key(record.manifest_digest()));
  if (!manifest_bytes) return fail(std::move(manifest_bytes).error());
  // The digest is checked before decoding, so the decoder sees only the bytes the record named.
  QM_TRY_STATUS(verify_named(record.manifest_digest(), *manifest_bytes));
  auto chunk_digests = wire_records::decode_manifest(*manifest_bytes);
  if (!chunk_digests) return fail(remote_wire(std::move(chunk_digests).error()));

  // A chunk listed several times is fetched and decoded once. The full list, repeats included, is
  // still needed for the validation below.
  const std::vector<Digest> distinct = distinct_chunks(*chunk_digests);
  const std::vector<BucketKey> keys = remote::chunk_keys(distinct);
  auto chunk_bytes = batch_reader_->read(*storage_, keys);
  if (!chunk_bytes) return fail(std::move(chunk_bytes).error());
  // The loop pairs result i with digest i, so a short answer would be read out of bounds.
  if (chunk_bytes->size() != keys.size()) {
    return fail(ErrorKind::InternalFailure, "immutable batch reader omitted a prepared result");
  }
  ChunkMap chunks;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    QM_TRY_STATUS(verify_named(distinct[i], (*chunk_bytes)[i]));
    auto chunk = wire_records::decode_chunk((*chunk_bytes)[i]);
    if (!chunk) return fail(remote_wire(std::move(chunk).error()));
    chunks.emplace(distinct[i], std::move(*chunk));
  }

  // Checks the record, the ordered chunk list and the decoded chunks against each other; the
  // ordered page digests come out of this step.
  auto pieces = wire_records::validate_revision_manifest(record, *chunk_digests, chunks);
  if (!pieces) return fail(remote_wire(std::move(pieces).error()));
  // `record` refers into the object that `*header` owns, so the header is handed over only after
  // the last use of `record`.
  return std::make_shared<const RemoteSnapshot>(RemoteSnapshot{
      std::move(*header), std::make_shared<const std::vector<Digest>>(std::move(*pieces))});
}

Result<SharedRemoteRevision> RemoteReader::resolve_revision_header(const Digest& revision) const {
  // Three outcomes: a failed lookup, a cached record, or null for a miss. A record read after a
  // miss is returned without being added to the cache.
  auto cached = retained_history_.get(revision);
  if (!cached) return fail(std::move(cached).error());
  if (*cached) return std::move(*cached);
  auto skimmed = skim_revision(revision);
  if (!skimmed) return fail(std::move(skimmed).error());
  return accept_skimmed_revision(revision, std::move(*skimmed));
}

Result<RemoteReader::SkimmedRevision> RemoteReader::skim_revision(const Digest& revision) const {
  // Nearly all of a large record is its recipes: they pass through one part's buffer and are
  // checked and dropped there. They stay in the bucket; only rebase matching reads them.
  OverlappedSha256 hash;
  CanonicalJsonSkimmer skimmer(wire_records::revision_recipe_keys());
  QM_TRY_STATUS(storage_->read_parts(remote::revision_key(revision), kRevisionReadPart,
                                     [&](std::span<const std::uint8_t> part) -> Status {
                                       // Each part goes to the hash and the skimmer together, so
                                       // the digest also covers the recipes that the skimmer
                                       // drops.
                                       hash.update_beside(part, [&] { skimmer.feed(part); });
                                       return {};
                                     }));
  // Nothing is judged here. The digest travels with the header so that `accept_skimmed_revision`
  // can compare it before using the header.
  return SkimmedRevision{Digest::from_bytes(hash.finish()), skimmer.finish()};
}

Result<SharedRemoteRevision> RemoteReader::accept_skimmed_revision(const Digest& revision,
                                                                   SkimmedRevision skimmed) const {
  // Comes first because the skimmer ran on bytes not yet verified; neither the header nor its
  // absence means anything until the digest matches.
  QM_TRY_STATUS(verify_named(revision, skimmed.digest));
  if (!skimmed.header) {
    // Not the canonical bytes the skimmer follows: only the whole record's decoder can name the
    // fault exactly, so it reads the record again.
    auto bytes = storage_->get(remote::revision_key(revision));
    if (!bytes) return fail(std::move(bytes).error());
    // These bytes come from a second read, so the digest check above does not cover them;
    // `decode_revision_header` hashes them again.
    return decode_revision_header(revision, *bytes);
  }
  // `skimmed` was taken by value, so the header text stays alive while it is decoded.
  return accept_revision_header(
      revision, wire_records::decode_revision_header(wire::bytes_of(*skimmed.header)));
}

Result<SharedRemoteRevision> RemoteReader::decode_revision_header(
    const Digest& revision, std::span<const std::uint8_t> bytes) const {
  QM_TRY_STATUS(verify_named(revision, bytes));
  return accept_revision_header(revision, wire_records::decode_revision_header(bytes));
}

// Takes the decoder's result unopened, so the skimmed and whole-record paths share the same
// refusals in the same order: decoding, engine profile, then key identity.
Result<SharedRemoteRevision> RemoteReader::accept_revision_header(
    const Digest& revision, WireResult<Revision> record) const {
  if (!record) return fail(remote_wire(std::move(record).error()));
  if (record->engine_profile() != engine_profile_) {
    return fail(ErrorKind::ContractViolation,
                "remote revision uses a different SQLite engine profile");
  }
  if (auto identity = wire_records::verify_revision_encryption_identity(*record, key_view());
      !identity) {
    return fail(remote_wire(std::move(identity).error()));
  }
  // The digest is stored beside the record; both callers have verified it against the record's
  // bytes by this point.
  return std::make_shared<const RemoteRevision>(RemoteRevision{std::move(*record), revision});
}

}  // namespace quillmere
