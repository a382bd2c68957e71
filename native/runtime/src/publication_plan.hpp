// What one sync publishes, worked out once when the branch freezes its unpublished prefix: the
// new revision record and its bytes, the manifest and the encoded chunks of the final image, the
// pieces the prefix wrote, and the digests that name them all. The plan travels inside the
// `PreparedSync` that the branch hands out; the publication exchange (publication.hpp) turns it
// into objects and a head swap, and the branch's acknowledgement checks it against its frozen
// prefix.
//
// A plan and a prepared sync are immutable once built; copies of a prepared sync share the plan,
// and any thread may read either. `prepare_capability` runs on the database-owner thread as part
// of the branch's sync preparation; a failure there leaves the frozen prefix as it was, and
// preparing again rebuilds the same plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commit.hpp"
#include "domain.hpp"
#include "error.hpp"
#include "wire.hpp"
#include "wire_records_image.hpp"
#include "wire_records_revision.hpp"

namespace quillmere {

// One content-addressed record to upload: its digest (the SHA-256 of the bytes) and the bytes.
using NamedRecord = std::pair<Digest, wire::Bytes>;

struct PublicationPlan {
  // The new revision without its recipes: `prefix` holds them, `revision_bytes` their record.
  Revision revision;
  // Never null; shared with the frozen prefix the plan was made from, so that a large prefix's
  // recipes are held once.
  std::shared_ptr<const PrefixSnapshot> prefix;
  // The final image's chunk digests and chunks, as frozen.
  Manifest manifest;
  wire::Bytes manifest_bytes;
  wire::Bytes revision_bytes;
  // The after images of the prefix that the final image still holds: ascending, distinct.
  std::vector<Digest> new_pieces;
  // Every distinct chunk of the manifest, encoded, in manifest order of first appearance.
  std::vector<NamedRecord> chunk_objects;
  // Those of `chunk_objects` that name a chunk the prefix changed, in the same order.
  std::vector<NamedRecord> changed_chunk_objects;
  Digest sync_identifier;
  // The name of the new revision: the SHA-256 of `revision_bytes`.
  Digest revision_digest;
  // The distinct page digests of the final image.
  std::set<Digest> image_pieces;

  // True when the revision names no key and none is given, or when the given key's identity is
  // the one the revision names.
  bool matches_encryption_key(const std::optional<EncryptionKey>& key) const;
};

// A frozen prefix ready to be published.
class PreparedSync {
 public:
  // ContractViolation "prepared sync requires a piece source" without one, and "prepared sync
  // plan disagrees with its publication identity" when the plan was made for another identifier,
  // snapshot, client, profile or key (or is missing).
  // The prepared sync keeps no snapshot of its own: it reads the plan's, which must equal
  // `snapshot`, so a large prefix is held once however often the prepared sync is copied.
  static Result<PreparedSync> create(Digest identifier, const PrefixSnapshot& snapshot,
                                     std::string client_id, SqliteEngineProfile engine_profile,
                                     std::optional<EncryptionKey> encryption_key,
                                     std::shared_ptr<PreparedPieceSource> piece_source,
                                     std::shared_ptr<const PublicationPlan> plan);

  // A page of the snapshot's final image read through the piece source and checked against its
  // digest; nothing when the source does not hold it. ContractViolation "piece is outside the
  // immutable sync snapshot" for another digest, Integrity "prepared piece bytes disagree with
  // their digest". Changes nothing; any thread may call it.
  Result<std::optional<std::vector<std::uint8_t>>> read_local_piece(const Digest& digest) const;
  // Each of `digests` as `read_local_piece` gives it, in order; the source is asked for those
  // inside the snapshot together.
  std::vector<PreparedPieceSource::PieceRead> read_local_pieces(
      std::span<const Digest> digests) const;

  const PrefixSnapshot& snapshot() const { return *plan_->prefix; }
  const std::string& client_id() const { return client_id_; }
  const Digest& identifier() const { return identifier_; }
  const std::shared_ptr<PreparedPieceSource>& piece_source() const { return piece_source_; }
  const std::shared_ptr<const PublicationPlan>& plan() const { return plan_; }
  // Present when the sync stands for a conflict resolution that was interrupted: the remote
  // head's revision and epoch recorded with it.
  const std::optional<std::pair<Digest, std::uint64_t>>& interrupted_resolution() const {
    return interrupted_resolution_;
  }
  void set_interrupted_resolution(std::optional<std::pair<Digest, std::uint64_t>> resolution) {
    interrupted_resolution_ = std::move(resolution);
  }
  SqliteEngineProfile engine_profile() const { return engine_profile_; }
  const std::optional<EncryptionKey>& encryption_key() const { return encryption_key_; }

 private:
  PreparedSync(std::string client_id, Digest identifier,
               std::shared_ptr<PreparedPieceSource> piece_source,
               std::shared_ptr<const PublicationPlan> plan, SqliteEngineProfile engine_profile,
               std::optional<EncryptionKey> encryption_key)
      : client_id_(std::move(client_id)),
        identifier_(std::move(identifier)),
        piece_source_(std::move(piece_source)),
        plan_(std::move(plan)),
        engine_profile_(engine_profile),
        encryption_key_(std::move(encryption_key)) {}

  std::string client_id_;
  Digest identifier_;
  std::shared_ptr<PreparedPieceSource> piece_source_;
  std::shared_ptr<const PublicationPlan> plan_;
  std::optional<std::pair<Digest, std::uint64_t>> interrupted_resolution_;
  SqliteEngineProfile engine_profile_;
  std::optional<EncryptionKey> encryption_key_;
};

namespace publication {

// The plan of a frozen prefix. In order: ContractViolation "publication requires a non-empty
// frozen prefix"; the revision record's codec failures (through `remote::remote_wire`); Integrity
// "chunk digest disagrees with its manifest name" for a chunk that does not hash to the manifest's
// digest at its position; the refusal of `read_recipe`, which reads back the bytes of the recipes
// the frozen commits dropped, one at a time, unchanged. Nothing is written.
Result<PublicationPlan> make_publication_plan(Digest sync_identifier,
                                              std::shared_ptr<const PrefixSnapshot> snapshot,
                                              Manifest manifest, const std::string& client_id,
                                              SqliteEngineProfile engine_profile,
                                              const std::optional<EncryptionKey>& key,
                                              const LocalRecipeBytesReader& read_recipe = {});

// The snapshot of a frozen prefix, sharing its ownership.
std::shared_ptr<const PrefixSnapshot> snapshot_of(const std::shared_ptr<const FrozenPrefix>& frozen);

// The prepared sync of a frozen prefix: its plan, then the prepared sync around it with the
// branch's identity and the piece source. The plan's failures come back unchanged.
Result<PreparedSync> prepare_capability(const std::shared_ptr<const FrozenPrefix>& frozen,
                                        const std::string& client_id,
                                        SqliteEngineProfile engine_profile,
                                        const std::optional<EncryptionKey>& key,
                                        std::shared_ptr<PreparedPieceSource> piece_source,
                                        const LocalRecipeBytesReader& read_recipe = {});

}  // namespace publication
}  // namespace quillmere
