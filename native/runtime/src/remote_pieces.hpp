// Pinned revision reads: the page digests of one resolved revision, held so that pages of that
// revision can be prepared and fetched, one at a time or in batches.
//
// A `PinnedRevisionRead` comes from `RemoteReader::pin_revision_read`; a `PreparedPieceRead` ties
// one page index to the digest the pinned revision has there and to the piece's bucket key. Both
// are immutable values (the digest lists shared by reference count) that any thread may keep,
// copy and fetch later, as long as one batch holds reads of one pinned revision only. Pinning
// locks nothing in the bucket: a piece collected meanwhile surfaces as Missing and the reader
// classifies it against the retained history. The reader's own fetch operations are declared with
// the reader (remote_reader.hpp) and defined beside these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "error.hpp"
#include "seams.hpp"

namespace quillmere {

struct PreparedPieceRead {
  // "pieces/" + `digest`.
  BucketKey key;
  // The pinned revision it was prepared against.
  Digest revision;
  // The expected page digest.
  Digest digest;
  // The page index inside the revision's image.
  std::uint64_t index = 0;
};

// One page wanted from a pinned revision.
struct PieceRequest {
  std::uint64_t index = 0;
  Digest digest;
};

class PinnedRevisionRead {
 public:
  PinnedRevisionRead(Digest revision, std::shared_ptr<const std::vector<Digest>> piece_digests,
                     std::shared_ptr<const std::vector<std::uint64_t>> hot_pieces)
      : revision_(std::move(revision)),
        piece_digests_(std::move(piece_digests)),
        hot_pieces_(std::move(hot_pieces)) {}

  // ContractViolation "piece index is outside the pinned revision" past the image's end, "piece
  // digest disagrees with the pinned revision" when the page at the index has another digest.
  // Reads nothing from the bucket.
  Result<PreparedPieceRead> prepare_piece_read(std::uint64_t index, const Digest& digest) const;
  // The requests prepared in order; the first refused one ends the preparation.
  Result<std::vector<PreparedPieceRead>> prepare_piece_reads(
      std::span<const PieceRequest> requests) const;

  const Digest& revision() const { return revision_; }
  // The page digests of the revision's image, page 0 first.
  const std::shared_ptr<const std::vector<Digest>>& piece_digests() const { return piece_digests_; }
  // The revision record's hot piece indexes.
  const std::shared_ptr<const std::vector<std::uint64_t>>& hot_pieces() const {
    return hot_pieces_;
  }

 private:
  Digest revision_;
  std::shared_ptr<const std::vector<Digest>> piece_digests_;
  std::shared_ptr<const std::vector<std::uint64_t>> hot_pieces_;
};

// Reads one prepared piece (one `get` on the calling thread) and opens it with the piece codec
// against the prepared digest and `encryption_key`: the 65,536-byte page. A storage failure,
// Missing included, is returned unchanged; a codec failure through `remote_wire` (KeyRequired for
// a sealed piece without a key, WrongKeyOrCorrupt for a wrong key, a plain piece met with a key,
// or a page of another digest).
Result<std::vector<std::uint8_t>> fetch_prepared_piece(
    BucketStorage& storage, const std::optional<EncryptionKey>& encryption_key,
    const PreparedPieceRead& read);

}  // namespace quillmere
