// The revision record: one published state of a database in the bucket. It names the image (its
// manifest record's digest and the manifest's root), the revision it follows, the publishing
// client, the transactions it adds with their recipes, and the key its recipes are sealed with.
//
//   {"client_id":"...","encryption_key_id":D|null,
//    "engine_profile":"rollback-v1"|"wal-exclusive-v1","format":2|3,"hot_pieces":[N,...],
//    "manifest_digest":D,"parent":D|null,
//    "recipes":[recipe,...]   or   "recipes_sealed":B64,
//    "root":D,"seq":N,"transaction_ids":["...",...]}
//
// Exactly one of "recipes" (plain) and "recipes_sealed" (the recipe list's bytes sealed under the
// database key) is present. Format 3 says some recipe carries checked outcomes; readers also
// accept 3 without one. Transaction IDs stand in the clear in both forms. A sealed revision names
// its key by the key identity (`wire::key_identity`), and a reader whose key has another identity
// is refused before anything is decrypted.
//
// Pure functions and immutable values: any thread may call or share them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "domain.hpp"
#include "wire.hpp"
#include "wire_records_image.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere {

class Revision {
 public:
  // Format 2: no checked recipe; 3: at least one checked recipe.
  static constexpr std::uint64_t kPlainFormat = 2;
  static constexpr std::uint64_t kCheckedFormat = 3;

  // Refuses an inconsistent revision; sets the format from the recipes (a sealed payload gives 2).
  // `seq` and every hot piece are at most 2^63 - 1, hot pieces strictly increasing, transaction
  // IDs non-empty and distinct; sealed recipes need a key identity, plain ones none and the
  // transaction IDs of `transaction_ids` in that order.
  static WireResult<Revision> create(std::optional<Digest> parent, Digest manifest_digest,
                                     Digest root, std::string client_id,
                                     SqliteEngineProfile engine_profile,
                                     std::optional<Digest> encryption_key_id, std::uint64_t seq,
                                     std::vector<std::string> transaction_ids,
                                     RecipePayload recipes, std::vector<std::uint64_t> hot_pieces);

  const std::string& client_id() const { return client_id_; }
  const std::optional<Digest>& encryption_key_id() const { return encryption_key_id_; }
  SqliteEngineProfile engine_profile() const { return engine_profile_; }
  std::uint64_t format() const { return format_; }
  // Indexes into the image's ordered piece list of the pages the published commits wrote.
  const std::vector<std::uint64_t>& hot_pieces() const { return hot_pieces_; }
  const Digest& manifest_digest() const { return manifest_digest_; }
  const std::optional<Digest>& parent() const { return parent_; }
  const RecipePayload& recipes() const { return recipes_; }
  const Digest& root() const { return root_; }
  std::uint64_t seq() const { return seq_; }
  const std::vector<std::string>& transaction_ids() const { return transaction_ids_; }

  // The same revision with its recipes unread (only their form kept), for holders that need the
  // other fields alone.
  Revision without_recipes() const;

  bool operator==(const Revision&) const = default;

 private:
  friend struct RevisionFormat;

  Revision(std::optional<Digest> parent, Digest manifest_digest, Digest root, std::string client_id,
           SqliteEngineProfile engine_profile, std::optional<Digest> encryption_key_id,
           std::uint64_t seq, std::vector<std::string> transaction_ids, RecipePayload recipes,
           std::vector<std::uint64_t> hot_pieces, std::uint64_t format)
      : client_id_(std::move(client_id)),
        encryption_key_id_(std::move(encryption_key_id)),
        engine_profile_(engine_profile),
        format_(format),
        hot_pieces_(std::move(hot_pieces)),
        manifest_digest_(std::move(manifest_digest)),
        parent_(std::move(parent)),
        recipes_(std::move(recipes)),
        root_(std::move(root)),
        seq_(seq),
        transaction_ids_(std::move(transaction_ids)) {}

  std::string client_id_;
  std::optional<Digest> encryption_key_id_;
  SqliteEngineProfile engine_profile_;
  std::uint64_t format_;
  std::vector<std::uint64_t> hot_pieces_;
  Digest manifest_digest_;
  std::optional<Digest> parent_;
  RecipePayload recipes_;
  Digest root_;
  std::uint64_t seq_;
  std::vector<std::string> transaction_ids_;
};

namespace wire_records {

// The revision a publication (or a key rotation) writes for an image and its recipes. With a key
// the recipe list is sealed and the revision names the key's identity; format 3 as soon as one
// recipe is checked, sealed or not.
WireResult<Revision> make_revision(std::optional<Digest> parent,
                                   std::span<const Digest> manifest_chunk_digests,
                                   std::string client_id, SqliteEngineProfile engine_profile,
                                   std::uint64_t seq, std::vector<Recipe> recipes,
                                   std::vector<std::uint64_t> hot_pieces,
                                   std::optional<wire::KeyView> key);

WireResult<wire::Bytes> encode_revision(const Revision& revision);

// A publication's revision, without its recipes, and its record.
struct RevisionRecord {
  Revision revision;
  wire::Bytes bytes;
};
// What `make_revision` and `encode_revision` give for the recipes of `commits`, written from the
// commits themselves: the recipes are not copied, so a large publication holds them once, and a
// commit that dropped its recipe has it read back by `read` as it is written, one at a time. A
// refusal of `read` passes through.
WireResult<RevisionRecord> make_revision_record(std::optional<Digest> parent,
                                                std::span<const Digest> manifest_chunk_digests,
                                                std::string client_id,
                                                SqliteEngineProfile engine_profile,
                                                std::uint64_t seq,
                                                std::span<const LocalCommit> commits,
                                                std::vector<std::uint64_t> hot_pieces,
                                                std::optional<wire::KeyView> key,
                                                RecipeView::Reader read = {});
// Sealed recipes stay sealed; `open_revision_recipes` opens them.
WireResult<Revision> decode_revision(wire::ByteView bytes);
// The record's fields without its recipes, which are checked as canonical JSON of the right kind
// but neither built nor checked as recipes, and stay unread: the same refusals as
// `decode_revision` for everything else, in time and memory that do not grow with the recipes.
// `encode_revision` and `open_revision_recipes` refuse the result ("revision recipes were not
// read"): the recipes are read from the full record.
WireResult<Revision> decode_revision_header(wire::ByteView bytes);
// The top-level keys whose values `decode_revision_header` skips: a reader that receives a record
// in parts drops them as they pass (`CanonicalJsonSkimmer`) and decodes what it kept.
std::span<const std::string_view> revision_recipe_keys();

// A sealed revision needs a key of its key identity; a plain one refuses any configured key.
WireResult<void> verify_revision_encryption_identity(const Revision& revision,
                                                     std::optional<wire::KeyView> key);
// The revision's recipes, opened under the key when sealed; the identity is checked first.
WireResult<std::vector<Recipe>> open_revision_recipes(const Revision& revision,
                                                      std::optional<wire::KeyView> key);

// The revision's ordered piece digests, after checking the manifest against the revision, each
// chunk against its name, and every hot piece against the image's size.
WireResult<std::vector<Digest>> validate_revision_manifest(
    const Revision& revision, std::span<const Digest> manifest_chunk_digests,
    const ChunkMap& chunks);

}  // namespace wire_records
}  // namespace quillmere
