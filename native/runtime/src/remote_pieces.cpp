/*
 * Fetches pages of a resolved revision in three stages. Pinning resolves the revision and keeps
 * its digest list, preparing checks an index and digest against that list without a bucket read,
 * and fetching reads the prepared key and opens the stored bytes against the prepared digest. A
 * batch runs the same stages over many keys at once and pairs results with requests by position. A
 * piece that turns out to be missing is checked against the retained history, so the caller learns
 * whether the revision is broken or retired.
 */
#include "remote_pieces.hpp"

#include <utility>

#include "remote.hpp"
#include "remote_reader.hpp"
#include "wire.hpp"

namespace quillmere {

using Bytes = std::vector<std::uint8_t>;

// ---- Pinned revisions --------------------------------------------------------------------------

Result<PreparedPieceRead> PinnedRevisionRead::prepare_piece_read(std::uint64_t index,
                                                                 const Digest& digest) const {
  // Has to come before the subscript below, which does no bounds check. With 3 pages, index 2
  // passes and index 3 is refused.
  if (index >= piece_digests_->size()) {
    return fail(ErrorKind::ContractViolation, "piece index is outside the pinned revision");
  }
  // The bucket key is built from the digest alone, so without this comparison a caller could read
  // a piece that is not the page at `index`.
  if ((*piece_digests_)[index] != digest) {
    return fail(ErrorKind::ContractViolation, "piece digest disagrees with the pinned revision");
  }
  return PreparedPieceRead{remote::piece_key(digest), revision_, digest, index};
}

// All or nothing: one refused request discards the reads already prepared. Repeated requests are
// kept, so result i belongs to request i.
Result<std::vector<PreparedPieceRead>> PinnedRevisionRead::prepare_piece_reads(
    std::span<const PieceRequest> requests) const {
  std::vector<PreparedPieceRead> reads;
  reads.reserve(requests.size());
  for (const PieceRequest& request : requests) {
    auto read = prepare_piece_read(request.index, request.digest);
    if (!read) return fail(std::move(read).error());
    reads.push_back(std::move(*read));
  }
  return reads;
}

namespace {

// Shared by the single and batch paths, so both report codec failures alike. Without a key the
// codec gets an empty optional and decides itself whether the piece can be opened.
Result<Bytes> open_piece(const Bytes& stored, const Digest& digest,
                         const std::optional<EncryptionKey>& encryption_key) {
  std::optional<wire::KeyView> key;
  if (encryption_key) key = wire::KeyView(*encryption_key);
  auto page = wire::decode_piece(digest.text(), stored, key);
  if (!page) return fail(remote::remote_wire(std::move(page).error()));
  return std::move(*page);
}

}  // namespace

Result<Bytes> fetch_prepared_piece(BucketStorage& storage,
                                   const std::optional<EncryptionKey>& encryption_key,
                                   const PreparedPieceRead& read) {
  auto stored = storage.get(read.key);
  // Missing stays unclassified here because this function has no reader and so no retained
  // history; `fetch_piece` does that step.
  if (!stored) return fail(std::move(stored).error());
  return open_piece(*stored, read.digest, encryption_key);
}

// ---- RemoteReader: pins and pieces -------------------------------------------------------------

Result<PinnedRevisionRead> RemoteReader::pin_revision_read(const Digest& revision) {
  auto snapshot = resolve_revision_lazily(revision);
  if (!snapshot) return fail(std::move(snapshot).error());
  // The digest list is shared with the snapshot, while the hot indexes go into a vector of their
  // own. The pin therefore stays usable after the snapshot leaves the reader's queue.
  return PinnedRevisionRead(
      revision, (*snapshot)->piece_digests,
      std::make_shared<const std::vector<std::uint64_t>>((*snapshot)->revision->revision.hot_pieces()));
}

Result<Bytes> RemoteReader::fetch_piece(const Digest& revision, std::uint64_t index,
                                        const Digest& digest) {
  auto pinned = pin_revision_read(revision);
  if (!pinned) return fail(std::move(pinned).error());
  auto read = pinned->prepare_piece_read(index, digest);
  if (!read) return fail(std::move(read).error());
  auto page = fetch_prepared_piece(*storage_, encryption_key_, *read);
  // Only Missing is passed on, since `raise_missing_piece` would turn any other kind into a
  // ContractViolation and hide the real failure.
  if (!page && page.error().kind() == ErrorKind::Missing) {
    return fail(raise_missing_piece(*read, std::move(page).error()));
  }
  return page;
}

QuillmereRuntimeError RemoteReader::raise_missing_piece(const PreparedPieceRead& read,
                                                        QuillmereRuntimeError failure) const {
  if (failure.kind() != ErrorKind::Missing) {
    return QuillmereRuntimeError(ErrorKind::ContractViolation,
                                 "missing-piece classification requires a Missing error");
  }
  // A failed lookup replaces the Missing error: its own failure says more, for example that the
  // revision is retired.
  auto retained = retained_revision(read.revision);
  if (!retained) return std::move(retained).error();
  return remote::integrity("retained revision piece is missing");
}

// Defined in this source file because both of its callers, and so both instantiations, are here.
template <typename Read>
Result<std::vector<Bytes>> RemoteReader::fetch_batch(std::span<const PreparedPieceRead> reads,
                                                     Read&& read, const char* omitted) const {
  // Must precede the loop and the error path, which both use `reads.front()`.
  if (reads.empty()) return std::vector<Bytes>();
  // A batch failure does not say which read it came from. With one revision for all reads,
  // classifying it against the first is right for the whole batch.
  for (const PreparedPieceRead& prepared : reads) {
    if (prepared.revision != reads.front().revision) {
      return fail(ErrorKind::ContractViolation, "one immutable batch must use one pinned revision");
    }
  }
  // Keys stay in list order with repeats included, which lets result i be opened against the
  // digest of read i.
  std::vector<BucketKey> keys;
  keys.reserve(reads.size());
  for (const PreparedPieceRead& prepared : reads) keys.push_back(prepared.key);
  Result<std::vector<Bytes>> stored = read(std::span<const BucketKey>(keys));
  if (!stored) {
    if (stored.error().kind() != ErrorKind::Missing) return fail(std::move(stored).error());
    return fail(raise_missing_piece(reads.front(), std::move(stored).error()));
  }
  // Guards the indexing below: 5 reads answered by 4 results would run past the end at i = 4. The
  // text goes in as an argument because it is not a literal format string.
  if (stored->size() != reads.size()) return fail(ErrorKind::InternalFailure, "{}", omitted);
  std::vector<Bytes> pages;
  pages.reserve(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto page = open_piece((*stored)[i], reads[i].digest, encryption_key_);
    if (!page) return fail(std::move(page).error());
    pages.push_back(std::move(*page));
  }
  return pages;
}

Result<std::vector<Bytes>> RemoteReader::fetch_prepared_pieces(
    std::span<const PreparedPieceRead> reads) const {
  return fetch_batch(
      reads, [&](std::span<const BucketKey> keys) { return batch_reader_->read(*storage_, keys); },
      "immutable batch reader omitted a prepared result");
}

// Only the byte source differs: the keys go to the service without this reader's storage, and the
// pieces are still opened with this reader's key.
Result<std::vector<Bytes>> RemoteReader::fetch_prepared_pieces_with_service(
    std::span<const PreparedPieceRead> reads, ImmutableReadService& service) const {
  return fetch_batch(
      reads, [&](std::span<const BucketKey> keys) { return service.read(keys); },
      "immutable read service omitted a prepared result");
}

}  // namespace quillmere
