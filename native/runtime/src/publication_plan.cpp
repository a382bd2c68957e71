/*
 * Works out what one sync will upload from a frozen prefix and binds it to a way of reading the
 * prefix's pages. make_publication_plan encodes the revision record, the manifest and the chunks,
 * and picks out what the prefix changed. prepare_capability runs it and hands the result to
 * PreparedSync::create, which accepts a plan only if it agrees with the identity passed beside it.
 * From then on a page read goes through three steps: membership in the plan's image_pieces, the
 * piece source, and a hash of the bytes that came back.
 */
#include "publication_plan.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

#include "remote.hpp"

namespace quillmere {

bool PublicationPlan::matches_encryption_key(const std::optional<EncryptionKey>& key) const {
  const std::optional<Digest>& named = revision.encryption_key_id();
  if (!key) return !named.has_value();
  // The plan holds no key, only the identity its revision names, so the given key is reduced to
  // its identity before the comparison.
  return named.has_value() && *named == wire::key_identity(wire::KeyView(*key));
}

Result<PreparedSync> PreparedSync::create(Digest identifier, const PrefixSnapshot& snapshot,
                                          std::string client_id, SqliteEngineProfile engine_profile,
                                          std::optional<EncryptionKey> encryption_key,
                                          std::shared_ptr<PreparedPieceSource> piece_source,
                                          std::shared_ptr<const PublicationPlan> plan) {
  // Every read of a local piece goes through it, from any thread and at any later time.
  if (piece_source == nullptr) {
    return fail(ErrorKind::ContractViolation, "prepared sync requires a piece source");
  }
  // The two null tests come first because the later terms read through plan and plan->prefix. The
  // snapshots are compared by content, not by address.
  const bool agrees = plan != nullptr && plan->prefix != nullptr &&
                      plan->sync_identifier == identifier && *plan->prefix == snapshot &&
                      plan->revision.client_id() == client_id &&
                      plan->revision.engine_profile() == engine_profile &&
                      plan->matches_encryption_key(encryption_key);
  if (!agrees) {
    return fail(ErrorKind::ContractViolation,
                "prepared sync plan disagrees with its publication identity");
  }
  return PreparedSync(std::move(client_id), std::move(identifier),
                      std::move(piece_source), std::move(plan), engine_profile,
                      std::move(encryption_key));
}

namespace {

// Single and batch reads both refuse with this error, so a caller sees the same failure from
// either.
QuillmereRuntimeError outside_snapshot() {
  return QuillmereRuntimeError(ErrorKind::ContractViolation,
                               "piece is outside the immutable sync snapshot");
}

// What the piece source gave for `digest`, its bytes checked against it.
PreparedPieceSource::PieceRead checked_piece(const Digest& digest,
                                             PreparedPieceSource::PieceRead piece) {
  // A failed read and a page the source does not hold both pass through unchanged, since there are
  // no bytes to hash.
  if (!piece || !piece->has_value()) return piece;
  if (Digest::of(std::span<const std::uint8_t>(**piece)) != digest) {
    return fail(ErrorKind::Integrity, "prepared piece bytes disagree with their digest");
  }
  return piece;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> PreparedSync::read_local_piece(
    const Digest& digest) const {
  // Tested before the source is asked, so a digest outside the image never causes a read.
  if (!plan_->image_pieces.contains(digest)) return fail(outside_snapshot());
  return checked_piece(digest, piece_source_->read_piece(digest));
}

// Sends the digests inside the snapshot to the source in one call, then walks the input again to
// merge the answers. For A, X, B with X outside, the source is asked for A and B, in_snapshot is
// true, false, true, and the result is A's piece, the refusal, B's piece.
std::vector<PreparedPieceSource::PieceRead> PreparedSync::read_local_pieces(
    std::span<const Digest> digests) const {
  std::vector<bool> in_snapshot;
  in_snapshot.reserve(digests.size());
  std::vector<Digest> inside;
  for (const Digest& digest : digests) {
    in_snapshot.push_back(plan_->image_pieces.contains(digest));
    if (in_snapshot.back()) inside.push_back(digest);
  }
  std::vector<PreparedPieceSource::PieceRead> read;
  if (!inside.empty()) read = piece_source_->read_pieces(inside);
  // The merge below takes one answer for each inside digest, so a shorter reply would be indexed
  // past its end.
  if (read.size() < inside.size()) throw std::logic_error("a piece source answers every read");
  std::vector<PreparedPieceSource::PieceRead> pieces;
  pieces.reserve(digests.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // next advances only for digests inside the snapshot, which keeps read in step with inside.
    pieces.push_back(in_snapshot[i] ? checked_piece(digests[i], std::move(read[next++]))
                                    : PreparedPieceSource::PieceRead(fail(outside_snapshot())));
  }
  return pieces;
}

namespace publication {
namespace {

// The indexes of the pages the prefix wrote that the final image still has, ascending.
std::vector<std::uint64_t> hot_pieces(const PrefixSnapshot& snapshot) {
  const std::uint64_t size = snapshot.piece_digests.size();
  // The set drops repeats and sorts: in an image of 8 pages, commits writing pages 7 and 2, then 2
  // and 9, give 2 and 7.
  std::set<std::uint64_t> hot;
  for (const LocalCommit& commit : snapshot.commits) {
    for (const AfterImage& image : commit.after_images()) {
      if (image.index < size) hot.insert(image.index);
    }
  }
  return {hot.begin(), hot.end()};
}

// The after images whose content some page of the final image still holds. A page overwritten
// later in the prefix, or cut off by a later truncation, is not uploaded for its own sake.
std::vector<Digest> new_pieces(const PrefixSnapshot& snapshot,
                               const std::set<Digest>& image_pieces) {
  // Matched by content, not by index. If one commit writes A to page 3 and the next writes B to
  // page 3 and A to page 5, both A and B are kept, although page 3 no longer holds A.
  std::set<Digest> pieces;
  for (const LocalCommit& commit : snapshot.commits) {
    for (const AfterImage& image : commit.after_images()) {
      if (image_pieces.contains(image.digest)) pieces.insert(image.digest);
    }
  }
  return {pieces.begin(), pieces.end()};
}

// The chunks the prefix changed: those holding a page it wrote, and the chunk a shrinking commit
// cut in the middle.
std::set<std::uint64_t> changed_chunk_indexes(const PrefixSnapshot& snapshot) {
  const std::uint64_t size = snapshot.piece_digests.size();
  std::set<std::uint64_t> changed;
  for (const LocalCommit& commit : snapshot.commits) {
    for (const AfterImage& image : commit.after_images()) {
      // Integer division maps a page to its chunk: the first kMaxPieces pages fall in chunk 0, the
      // next page starts chunk 1.
      if (image.index < size) changed.insert(image.index / Chunk::kMaxPieces);
    }
    // A truncation ending inside a chunk leaves that chunk with fewer pages, so its encoding
    // changes although no page in it was written. One ending on a chunk boundary only drops whole
    // chunks. The remainder test also excludes a count of 0, for which the subtraction below would
    // wrap.
    if (commit.piece_count() < commit.previous_piece_count() &&
        commit.piece_count() % Chunk::kMaxPieces != 0) {
      changed.insert((commit.piece_count() - 1) / Chunk::kMaxPieces);
    }
  }
  return changed;
}

// Each distinct chunk once, encoded and checked against the digest the manifest lists it under.
Result<std::vector<NamedRecord>> encode_chunks(const Manifest& manifest) {
  std::vector<NamedRecord> objects;
  std::set<Digest> seen;
  // The two lists are read in step, so the shorter one bounds the loop.
  const std::size_t count = std::min(manifest.chunk_digests.size(), manifest.chunks.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Digest& named = manifest.chunk_digests[i];
    // Equal chunks share one digest and need one object: digests A, B, A give objects A, B.
    if (!seen.insert(named).second) continue;
    wire::Bytes bytes = wire_records::encode_chunk(manifest.chunks[i]);
    if (Digest::of(std::span<const std::uint8_t>(bytes)) != named) {
      return fail(remote::integrity("chunk digest disagrees with its manifest name"));
    }
    objects.emplace_back(named, std::move(bytes));
  }
  return objects;
}

}  // namespace

Result<PublicationPlan> make_publication_plan(Digest sync_identifier,
                                              std::shared_ptr<const PrefixSnapshot> snapshot,
                                              Manifest manifest, const std::string& client_id,
                                              SqliteEngineProfile engine_profile,
                                              const std::optional<EncryptionKey>& key,
                                              const LocalRecipeBytesReader& read_recipe) {
  // The call to commits.back() below relies on at least one commit.
  if (snapshot == nullptr || snapshot->commits.empty()) {
    return fail(ErrorKind::ContractViolation, "publication requires a non-empty frozen prefix");
  }
  std::optional<wire::KeyView> key_view;
  if (key) key_view.emplace(*key);
  // Written from the frozen commits' own recipes, or the bytes of those they dropped read back
  // from their records one at a time: the plan holds each recipe at most once, through `prefix`.
  // A recipe that cannot be read back fails the plan with its own error, not as a record fault.
  std::optional<QuillmereRuntimeError> read_failure;
  wire_records::RecipeView::Reader read;
  if (read_recipe) {
    // The lambda refers to locals of this function, so it must not be kept beyond this call.
    read = [&](const LocalCommit& commit) -> WireResult<StoredRecipeBytes> {
      auto recipe = read_recipe(commit);
      if (recipe) return std::move(*recipe);
      // The codec's callback can only return a WireError, so the real error is set aside here and
      // the codec gets one with the same message.
      read_failure = std::move(recipe).error();
      return std::unexpected(WireError::invalid_record(read_failure->message()));
    };
  }
  auto record = wire_records::make_revision_record(
      snapshot->base_revision, manifest.chunk_digests, client_id, engine_profile,
      snapshot->commits.back().sequence(), snapshot->commits, hot_pieces(*snapshot), key_view,
      std::move(read));
  // Tested before record, because the wire error caused by a refused read would otherwise be
  // reported in place of the real one.
  if (read_failure) return fail(std::move(*read_failure));
  if (!record) return fail(remote::remote_wire(std::move(record).error()));
  wire::Bytes manifest_bytes = wire_records::encode_manifest(manifest.chunk_digests);

  std::set<Digest> image_pieces(snapshot->piece_digests.begin(), snapshot->piece_digests.end());
  std::vector<Digest> pieces = new_pieces(*snapshot, image_pieces);
  std::set<Digest> changed_digests;
  // Objects are selected by name, so changed indexes become digests here. An index past the
  // manifest belongs to a chunk that a later commit cut off.
  for (std::uint64_t index : changed_chunk_indexes(*snapshot)) {
    if (index < manifest.chunk_digests.size()) changed_digests.insert(manifest.chunk_digests[index]);
  }
  // Unchanged chunks are encoded too, since a complete upload sends every chunk of the image.
  auto chunk_objects = encode_chunks(manifest);
  if (!chunk_objects) return fail(std::move(chunk_objects).error());
  std::vector<NamedRecord> changed_chunk_objects;
  for (const NamedRecord& object : *chunk_objects) {
    if (changed_digests.contains(object.first)) changed_chunk_objects.push_back(object);
  }
  // Hashed before the return statement moves record->bytes into the plan.
  Digest revision_digest = Digest::of(std::span<const std::uint8_t>(record->bytes));

  return PublicationPlan{.revision = std::move(record->revision),
                         .prefix = std::move(snapshot),
                         .manifest = std::move(manifest),
                         .manifest_bytes = std::move(manifest_bytes),
                         .revision_bytes = std::move(record->bytes),
                         .new_pieces = std::move(pieces),
                         .chunk_objects = std::move(*chunk_objects),
                         .changed_chunk_objects = std::move(changed_chunk_objects),
                         .sync_identifier = std::move(sync_identifier),
                         .revision_digest = std::move(revision_digest),
                         .image_pieces = std::move(image_pieces)};
}

std::shared_ptr<const PrefixSnapshot> snapshot_of(
    const std::shared_ptr<const FrozenPrefix>& frozen) {
  // This pointer addresses the snapshot but owns the whole FrozenPrefix, so nothing is copied and
  // the frozen prefix lives as long as any plan refers to it. frozen must not be null.
  return std::shared_ptr<const PrefixSnapshot>(frozen, &frozen->snapshot);
}

Result<PreparedSync> prepare_capability(const std::shared_ptr<const FrozenPrefix>& frozen,
                                        const std::string& client_id,
                                        SqliteEngineProfile engine_profile,
                                        const std::optional<EncryptionKey>& key,
                                        std::shared_ptr<PreparedPieceSource> piece_source,
                                        const LocalRecipeBytesReader& read_recipe) {
  auto plan = make_publication_plan(frozen->identifier, snapshot_of(frozen), frozen->manifest,
                                    client_id, engine_profile, key, read_recipe);
  if (!plan) return fail(std::move(plan).error());
  // A null piece_source is refused only here, after the plan has been worked out.
  return PreparedSync::create(frozen->identifier, frozen->snapshot, client_id, engine_profile, key,
                              std::move(piece_source),
                              std::make_shared<const PublicationPlan>(std::move(*plan)));
}

}  // namespace publication
}  // namespace quillmere
