// Read access to one bucket for one database: the read side of the bucket protocol.
//
// A `RemoteReader` is built for a bucket, the SQLite engine profile the database uses and its
// optional encryption key. It turns the head cell or a revision digest into a verified
// `RemoteSnapshot` (the revision record and the ordered digests of every page of that image),
// verifies the retained history, pins revisions and fetches their pieces. Everything it returns
// was checked against the content digests that name it. Nothing it does writes to the bucket.
//
// Threads and sharing: copying a reader gives it its own queue of the two most recently resolved
// snapshots (starting with the copied reader's entries) and shares the storage, the batch reader
// and the retained-history cache by reference count. The snapshot queue is the only state a
// resolution changes, so operations that resolve (`resolve_head`, `resolve_revision`,
// `resolve_revision_lazily`, `resolve_retained_revision`, `pin_revision_read`, `fetch_piece`)
// need their copy exclusively; the const operations may run on one reader from several threads,
// and each thread should work on its own copy. The cache is guarded by its own lock, held only
// inside its operations, never across a bucket call. A failed resolution leaves the queue as it
// was; a failed stabilisation installs nothing.
//
// Operations are defined across three files: resolution here (remote_reader.cpp), the retained
// history in remote_stabilization.cpp, pinning and pieces in remote_pieces.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "downloads.hpp"
#include "error.hpp"
#include "immutable_batch_reader.hpp"
#include "remote.hpp"
#include "remote_history.hpp"
#include "remote_pieces.hpp"
#include "remote_stabilization.hpp"
#include "seams.hpp"
#include "wire.hpp"

namespace quillmere {

// A verified revision with the page digests of its image, page 0 first. Immutable once built.
struct RemoteSnapshot {
  SharedRemoteRevision revision;
  std::shared_ptr<const std::vector<Digest>> piece_digests;
};
using SharedRemoteSnapshot = std::shared_ptr<const RemoteSnapshot>;

// The head as read, decoded, and the snapshot of its revision.
struct RemoteHeadSnapshot {
  wire::Bytes head_bytes;
  Head head;
  SharedRemoteSnapshot snapshot;
};

class RemoteReader {
 public:
  // How many resolved snapshots one reader keeps.
  static constexpr std::size_t kSnapshotQueueLength = 2;
  // The most bytes of a revision record a header read holds from the bucket at once.
  static constexpr std::size_t kRevisionReadPart = std::size_t{1} << 20;

  // A reader with an empty snapshot queue and a new, empty cache of its own.
  static RemoteReader create(std::shared_ptr<BucketStorage> storage,
                             SqliteEngineProfile engine_profile,
                             std::optional<EncryptionKey> encryption_key,
                             std::shared_ptr<ImmutableBatchReader> batch_reader);
  // As `create`, over a platform batch reader; ContractViolation "immutable read concurrency must
  // be between 1 and 256" outside 1 to 256.
  static Result<RemoteReader> with_platform_reader(std::shared_ptr<BucketStorage> storage,
                                                   SqliteEngineProfile engine_profile,
                                                   std::optional<EncryptionKey> encryption_key,
                                                   std::size_t read_concurrency);
  // A reader that shares `cache`, so that it sees the history its other users verified.
  // ContractViolation "retained-history cache belongs to another remote identity" unless the
  // cache was made for this very storage instance, profile and key.
  static Result<RemoteReader> with_retained_history_cache(
      std::shared_ptr<BucketStorage> storage, SqliteEngineProfile engine_profile,
      std::optional<EncryptionKey> encryption_key,
      std::shared_ptr<ImmutableBatchReader> batch_reader, RetainedHistoryCache cache);

  RemoteReader(const RemoteReader&) = default;
  RemoteReader& operator=(const RemoteReader&) = default;
  RemoteReader(RemoteReader&&) = default;
  RemoteReader& operator=(RemoteReader&&) = default;

  // ---- Resolution ------------------------------------------------------------------------------

  // The head and its snapshot, or nothing when the bucket has no head. Reads the head cell only
  // (not the floor, not the proof). SyncDeferred "remote head is in a cleaning tenure"; when some
  // object of the head's revision is missing, Integrity "remote head snapshot metadata is missing"
  // if the head still reads the same, else SyncDeferred "remote head changed while its snapshot
  // was resolved".
  Result<std::optional<RemoteHeadSnapshot>> resolve_head();

  // The snapshot of a revision; one of the two most recently resolved costs no bucket read.
  // Failures of reads (Missing for an absent object) unchanged; Integrity "content-addressed
  // object digest disagrees with its name"; codec and manifest failures through `remote_wire`.
  Result<SharedRemoteSnapshot> resolve_revision(const Digest& revision);

  // The revision record, from the retained-history cache when it holds it, else read and decoded.
  // The record is read in parts of `kRevisionReadPart` bytes, hashed and skimmed as they pass, so
  // its recipes are never held; the result (refusals included) is what `decode_revision_header`
  // gives for the whole record, and nothing skimmed is used before the digest matched.
  Result<SharedRemoteRevision> resolve_revision_header(const Digest& revision) const;

  // A revision record read in parts, hashed and skimmed, not yet checked: the digest of its bytes
  // and the header the skimmer kept, none when the record is not in canonical form.
  struct SkimmedRevision {
    Digest digest;
    std::optional<std::string> header;
  };
  // The read half of `resolve_revision_header`, failing only as the bucket read fails.
  Result<SkimmedRevision> skim_revision(const Digest& revision) const;
  // The check half: the digest, then the header decoded and checked as `decode_revision_header`
  // does; a record the skimmer refused is read whole again, for its exact refusal.
  Result<SharedRemoteRevision> accept_skimmed_revision(const Digest& revision,
                                                       SkimmedRevision skimmed) const;

  // Checks `bytes` against the digest, decodes them, and checks the engine profile
  // (ContractViolation "remote revision uses a different SQLite engine profile") and the key
  // identity (through `remote_wire`).
  Result<SharedRemoteRevision> decode_revision_header(const Digest& revision,
                                                      std::span<const std::uint8_t> bytes) const;

  // ---- Retained history (remote_stabilization.cpp) ---------------------------------------------

  // The cells and the history verified for them, installed in the cache. `start`, when given, is
  // taken as the first reading of the cells. SyncDeferred "remote retention changed during
  // history resolution" or Unavailable "remote retention cells did not stabilize" after four walks
  // each followed by moved cells; Integrity "retained revision ancestry is missing a revision
  // object" when a revision is absent under cells that did not move.
  Result<StabilizedHistory> stabilize_retained_history(
      std::optional<remote::CellObservation> start = std::nullopt) const;

  // The retained revision with this digest; HistoryRetired "revision is outside retained history:
  // {digest}" when there is no history or it does not hold the digest.
  Result<SharedRemoteRevision> retained_revision(const Digest& revision) const;

  // `resolve_revision`, with missing metadata classified: Integrity "retained revision snapshot
  // metadata is missing" for a retained revision, the history's failure otherwise.
  Result<SharedRemoteSnapshot> resolve_revision_lazily(const Digest& revision);

  // The snapshot of a revision the retained history still holds.
  Result<SharedRemoteSnapshot> resolve_retained_revision(const Digest& revision);

  // The cache update for a publication of `revision` (named `digest`) from `base` to `published`.
  Result<std::optional<PreparedHistoryPromotion>> prepare_publication_cache(
      const remote::CellObservation& base, const remote::CellObservation& published,
      const Digest& digest, Revision revision) const;

  // ---- Pinned pieces (remote_pieces.cpp) --------------------------------------------------------

  // The revision resolved and held for piece reads; missing metadata classified as in
  // `resolve_revision_lazily`.
  Result<PinnedRevisionRead> pin_revision_read(const Digest& revision);

  // Pins, prepares and fetches one page with the reader's storage and key; a missing piece is
  // classified by `raise_missing_piece`.
  Result<std::vector<std::uint8_t>> fetch_piece(const Digest& revision, std::uint64_t index,
                                                const Digest& digest);

  // The failure to report for a piece found missing: ContractViolation "missing-piece
  // classification requires a Missing error" for any other failure; Integrity "retained revision
  // piece is missing" while the retained history holds the read's revision; the history's
  // failure (HistoryRetired for a retired revision) otherwise.
  QuillmereRuntimeError raise_missing_piece(const PreparedPieceRead& read,
                                            QuillmereRuntimeError failure) const;

  // The pages, in list order, read in one batch (each distinct piece once). An empty list reads
  // nothing. ContractViolation "one immutable batch must use one pinned revision" before any read
  // for reads of several revisions; a missing piece classified against the first read's revision;
  // the first codec failure in list order. A failing batch returns no page.
  Result<std::vector<std::vector<std::uint8_t>>> fetch_prepared_pieces(
      std::span<const PreparedPieceRead> reads) const;
  // The same, reading the bytes through `service`.
  Result<std::vector<std::vector<std::uint8_t>>> fetch_prepared_pieces_with_service(
      std::span<const PreparedPieceRead> reads, ImmutableReadService& service) const;

  // ---- Parts -----------------------------------------------------------------------------------

  const std::shared_ptr<BucketStorage>& storage() const { return storage_; }
  const std::shared_ptr<ImmutableBatchReader>& batch_reader() const { return batch_reader_; }
  const RetainedHistoryCache& retained_history() const { return retained_history_; }
  SqliteEngineProfile engine_profile() const { return engine_profile_; }
  const std::optional<EncryptionKey>& encryption_key() const { return encryption_key_; }
  // The revisions of the snapshot queue, least recently used first.
  std::vector<Digest> snapshot_revisions() const;

 private:
  RemoteReader(std::shared_ptr<BucketStorage> storage,
               std::shared_ptr<ImmutableBatchReader> batch_reader, RetainedHistoryCache cache,
               SqliteEngineProfile engine_profile, std::optional<EncryptionKey> encryption_key)
      : storage_(std::move(storage)),
        batch_reader_(std::move(batch_reader)),
        retained_history_(std::move(cache)),
        engine_profile_(engine_profile),
        encryption_key_(std::move(encryption_key)) {}

  std::optional<wire::KeyView> key_view() const;
  // The decoded header checked for the reader's profile and key.
  Result<SharedRemoteRevision> accept_revision_header(const Digest& revision,
                                                      WireResult<Revision> record) const;
  // The snapshot from the queue, moved to its back, or null.
  SharedRemoteSnapshot cached_snapshot(const Digest& revision);
  // The verified snapshot read from the bucket; the queue is not touched.
  Result<SharedRemoteSnapshot> read_snapshot(const Digest& revision) const;
  // The pages of a batch whose bytes `read` produces; `omitted` names a count mismatch.
  template <typename Read>
  Result<std::vector<std::vector<std::uint8_t>>> fetch_batch(
      std::span<const PreparedPieceRead> reads, Read&& read, const char* omitted) const;

  std::deque<std::pair<Digest, SharedRemoteSnapshot>> snapshots_;
  std::shared_ptr<BucketStorage> storage_;
  std::shared_ptr<ImmutableBatchReader> batch_reader_;
  RetainedHistoryCache retained_history_;
  SqliteEngineProfile engine_profile_;
  // Wiped when this reader is dropped.
  std::optional<EncryptionKey> encryption_key_;
};

}  // namespace quillmere
