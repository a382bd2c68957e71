#include "wire_records_revision.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <utility>
#include <string_view>

#include "canonical_json.hpp"
#include "huge_pages.hpp"
#include "utf8.hpp"
#include "wire_base64.hpp"
#include "wire_records.hpp"
#include "wire_records_recipe_batches.hpp"
#include "wire_sealed_stream.hpp"

namespace quillmere {
namespace {

using wire_records::kFormatKey;
using wire_records::kRootKey;
constexpr std::string_view kClientId = "client_id";
constexpr std::string_view kEncryptionKeyId = "encryption_key_id";
constexpr std::string_view kEngineProfile = "engine_profile";
constexpr std::string_view kHotPieces = "hot_pieces";
constexpr std::string_view kManifestDigest = "manifest_digest";
constexpr std::string_view kParent = "parent";
constexpr std::string_view kRecipes = "recipes";
constexpr std::string_view kRecipesSealed = "recipes_sealed";
constexpr std::string_view kSeq = "seq";
constexpr std::string_view kTransactionIds = "transaction_ids";

using wire_records::refuse;

// Only a revision read for its other fields lacks its recipes; nothing writes or opens one.
constexpr const char* kRecipesUnread = "revision recipes were not read";

bool any_checked(std::span<const Recipe> recipes) {
  return std::any_of(recipes.begin(), recipes.end(),
                     [](const Recipe& recipe) { return recipe.is_checked(); });
}

bool ids_match(std::span<const Recipe> recipes, std::span<const std::string> transaction_ids) {
  return std::equal(recipes.begin(), recipes.end(), transaction_ids.begin(), transaction_ids.end(),
                    [](const Recipe& recipe, const std::string& transaction_id) {
                      return recipe.transaction_id() == transaction_id;
                    });
}

// Recipe bytes in the clear are dropped without leaving their content behind in freed memory.
struct WipedBytes {
  wire::Bytes bytes;
  ~WipedBytes() { clear(); }
  void clear() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
  }
};

}  // namespace

// Lets the codecs settle the format after `Revision::create` chose one.
struct RevisionFormat {
  static void set(Revision& revision, std::uint64_t format) { revision.format_ = format; }
};

WireResult<Revision> Revision::create(std::optional<Digest> parent, Digest manifest_digest,
                                      Digest root, std::string client_id,
                                      SqliteEngineProfile engine_profile,
                                      std::optional<Digest> encryption_key_id, std::uint64_t seq,
                                      std::vector<std::string> transaction_ids,
                                      RecipePayload recipes,
                                      std::vector<std::uint64_t> hot_pieces) {
  if (client_id.empty()) return refuse("revision client_id must be a non-empty string");
  if (seq > wire_records::kMaxWireInteger) {
    return refuse("revision seq exceeds the signed 64-bit wire range");
  }
  std::set<std::string_view> seen;
  for (const std::string& transaction_id : transaction_ids) {
    if (transaction_id.empty() || !seen.insert(transaction_id).second) {
      return refuse("revision transaction IDs must be non-empty and unique");
    }
  }
  for (std::size_t i = 0; i < hot_pieces.size(); ++i) {
    if (hot_pieces[i] > wire_records::kMaxWireInteger ||
        (i > 0 && hot_pieces[i] <= hot_pieces[i - 1])) {
      return refuse("hot piece indexes must be sorted and unique");
    }
  }
  std::uint64_t format = kPlainFormat;
  if (recipes.is_sealed()) {
    if (!encryption_key_id) return refuse("sealed recipes require an encryption key ID");
  } else if (encryption_key_id) {
    return refuse("plaintext recipes and transaction IDs are not aligned");
  } else if (const std::vector<Recipe>* plain = recipes.plain_recipes()) {
    if (!ids_match(*plain, transaction_ids)) {
      return refuse("plaintext recipes and transaction IDs are not aligned");
    }
    if (any_checked(*plain)) format = kCheckedFormat;
  }
  return Revision(std::move(parent), std::move(manifest_digest), std::move(root),
                  std::move(client_id), engine_profile, std::move(encryption_key_id), seq,
                  std::move(transaction_ids), std::move(recipes), std::move(hot_pieces), format);
}

Revision Revision::without_recipes() const {
  return Revision(parent_, manifest_digest_, root_, client_id_, engine_profile_,
                  encryption_key_id_, seq_, transaction_ids_,
                  RecipePayload::unread(recipes_.is_sealed()), hot_pieces_, format_);
}

namespace wire_records {

namespace {

// The revision of `recipes`, holding what `make_payload()` gives: the recipes themselves (plain or
// sealed under `key`), or nothing read when the caller keeps them and writes the record from them.
template <typename MakePayload>
WireResult<Revision> revision_of(const RecipeView& recipes, MakePayload&& make_payload,
                                 std::optional<Digest> parent,
                                 std::span<const Digest> manifest_chunk_digests,
                                 std::string client_id, SqliteEngineProfile engine_profile,
                                 std::uint64_t seq, std::vector<std::uint64_t> hot_pieces,
                                 std::optional<wire::KeyView> key) {
  std::vector<std::string> transaction_ids;
  transaction_ids.reserve(recipes.size());
  bool checked = false;
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    transaction_ids.push_back(recipes.transaction_id(i));
    checked = checked || recipes.is_checked(i);
  }

  WireResult<RecipePayload> payload = make_payload();
  if (!payload) return std::unexpected(std::move(payload).error());
  std::optional<Digest> encryption_key_id;
  if (key) encryption_key_id = wire::key_identity(*key);

  Digest manifest_digest = content_digest(encode_manifest(manifest_chunk_digests));
  Digest root = manifest_root(manifest_chunk_digests);
  auto revision =
      Revision::create(std::move(parent), std::move(manifest_digest), std::move(root),
                       std::move(client_id), engine_profile, std::move(encryption_key_id), seq,
                       std::move(transaction_ids), std::move(*payload), std::move(hot_pieces));
  if (!revision) return std::unexpected(std::move(revision).error());
  if (checked) RevisionFormat::set(*revision, Revision::kCheckedFormat);
  return revision;
}

}  // namespace

WireResult<Revision> make_revision(std::optional<Digest> parent,
                                   std::span<const Digest> manifest_chunk_digests,
                                   std::string client_id, SqliteEngineProfile engine_profile,
                                   std::uint64_t seq, std::vector<Recipe> recipes,
                                   std::vector<std::uint64_t> hot_pieces,
                                   std::optional<wire::KeyView> key) {
  const auto payload = [&]() -> WireResult<RecipePayload> {
    if (!key) return RecipePayload::plain(std::move(recipes));
    auto plain = encode_recipes(recipes);
    if (!plain) return std::unexpected(std::move(plain).error());
    WipedBytes plain_bytes{std::move(*plain)};
    auto sealed = wire::seal(*key, plain_bytes.bytes);
    if (!sealed) return std::unexpected(std::move(sealed).error());
    return RecipePayload::sealed(std::move(*sealed));
  };
  return revision_of(RecipeView(recipes), payload, std::move(parent), manifest_chunk_digests,
                     std::move(client_id), engine_profile, seq, std::move(hot_pieces), key);
}

namespace {

// The record's keys in the order canonical JSON writes them, which `RecordWriter` relies on.
static_assert(kClientId < kEncryptionKeyId && kEncryptionKeyId < kEngineProfile &&
              kEngineProfile < kFormatKey && kFormatKey < kHotPieces &&
              kHotPieces < kManifestDigest && kManifestDigest < kParent && kParent < kRecipes &&
              kRecipes < kRecipesSealed && kRecipesSealed < kRootKey && kRootKey < kSeq &&
              kSeq < kTransactionIds);

// A large record written in parts and joined once, at its exact size. One buffer grown by
// doubling holds up to twice the record at its last growth and copies it again at each growth;
// parts reserved whole at `kPartBytes` (the size from which the allocator maps each buffer on its
// own, so a freed part goes straight back to the system) are never grown, are backed by huge pages
// where the system allows, and keep the peak at the record and one part. A small record grows its
// first part as any buffer does; a record that fits one part is that part.
class PartedBytes {
 public:
  static constexpr std::size_t kPartBytes = std::size_t{32} << 20;

  // For short writes (punctuation, keys, at most `kShortWriteBytes`): the current part.
  wire::Bytes& tail() { return with_room(kShortWriteBytes); }

  // Writes what `write` puts into a buffer of its own, then copies it whole as `whole_bytes`.
  template <typename Write>
  void whole(Write&& write) {
    scratch_.clear();
    write(scratch_);
    whole_bytes(scratch_);
  }

  // Copies `bytes` whole into one part.
  void whole_bytes(wire::ByteView bytes) {
    wire::Bytes& part = with_room(bytes.size());
    part.insert(part.end(), bytes.begin(), bytes.end());
  }

  wire::Bytes join() && {
    if (parts_.size() == 1) return std::move(parts_.front());
    std::size_t total = 0;
    for (const wire::Bytes& part : parts_) total += part.size();
    wire::Bytes out = reserved(total);
    for (wire::Bytes& part : parts_) {
      out.insert(out.end(), part.begin(), part.end());
      wire::Bytes().swap(part);
    }
    return out;
  }

 private:
  static constexpr std::size_t kShortWriteBytes = 256;
  // Up to this size the first part grows as any buffer does: its copies are cheap.
  static constexpr std::size_t kGrownBytes = std::size_t{1} << 20;

  static wire::Bytes reserved(std::size_t bytes) {
    wire::Bytes part;
    part.reserve(bytes);
    // Written once from start to end, all of it freshly mapped.
    prefer_huge_pages({part.data(), part.capacity()});
    return part;
  }

  // The current part when it takes `bytes` more without growing (or while it is small), otherwise
  // a part reserved whole: the first part outgrowing its small size moves into one, so that a
  // record that fits one part is never joined; a later one is followed by a new one.
  wire::Bytes& with_room(std::size_t bytes) {
    wire::Bytes& part = parts_.back();
    const std::size_t needed = part.size() + bytes;
    if (needed <= part.capacity()) return part;
    const bool small_first = parts_.size() == 1 && part.capacity() < kPartBytes;
    if (small_first && needed <= kGrownBytes) return part;
    if (small_first && needed <= kPartBytes) {
      wire::Bytes whole = reserved(kPartBytes);
      whole.insert(whole.end(), part.begin(), part.end());
      part = std::move(whole);
      return part;
    }
    return parts_.emplace_back(reserved(std::max(kPartBytes, bytes)));
  }

  std::vector<wire::Bytes> parts_ = std::vector<wire::Bytes>(1);
  wire::Bytes scratch_;
};

// Writes one canonical-JSON object straight into its bytes, for records too large to build as a
// tree first; the caller gives the keys in ascending byte order.
class RecordWriter {
 public:
  explicit RecordWriter(PartedBytes& out) : out_(out) {}

  // The key; its value is written next.
  void key(std::string_view name) {
    write_object_key(name, std::exchange(first_, false), out_.tail());
  }
  void value(std::string_view name, const WireValue& value) {
    key(name);
    out_.whole([&](wire::Bytes& bytes) { write_canonical(value, bytes); });
  }
  void finish() { write_object_end(first_, out_.tail()); }

 private:
  PartedBytes& out_;
  bool first_ = true;
};

// An array whose items `write_item(i, bytes)` writes, each item whole into one part.
template <typename WriteItem>
void write_parted_array(std::size_t count, PartedBytes& out, WriteItem&& write_item) {
  out.tail().push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.tail().push_back(',');
    out.whole([&](wire::Bytes& bytes) { write_item(i, bytes); });
  }
  out.tail().push_back(']');
}

// A Base64 string of bytes given in pieces, written in runs of whole 3-byte groups, each run whole
// into one part: no second copy of a large payload is made, and the text is the same as in one go.
class Base64String {
 public:
  explicit Base64String(PartedBytes& out) : out_(out) { out_.tail().push_back('"'); }

  void add(wire::ByteView bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(kRunBytes - run_.size(), bytes.size());
      run_.insert(run_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (run_.size() == kRunBytes) write_run();
    }
  }
  void finish() {
    write_run();
    out_.tail().push_back('"');
  }

 private:
  static constexpr std::size_t kRunBytes = 3 * 16'384;

  void write_run() {
    if (run_.empty()) return;
    out_.whole([&](wire::Bytes& text) { wire::append_standard_base64(run_, text); });
    run_.clear();
  }

  PartedBytes& out_;
  wire::Bytes run_;
};

void write_base64_string(wire::ByteView bytes, PartedBytes& out) {
  Base64String text(out);
  text.add(bytes);
  text.finish();
}

// Gives `sink` the bytes `encode_recipes(recipes)` writes, a recipe at a time, each recipe's bytes
// wiped before their buffer is reused or dropped. A recipe that cannot be read stops the list;
// its refusal is kept in `failure`.
void write_recipe_list(const RecipeView& recipes, const wire::PlaintextSink& sink,
                       std::optional<WireError>& failure) {
  StoredRecipeBytes recipe;
  const auto wipe = [&] {
    if (!recipe.record.empty()) OPENSSL_cleanse(recipe.record.data(), recipe.record.size());
  };
  const std::uint8_t open = '[', comma = ',', close = ']';
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    wipe();
    if (auto read = recipes.read_bytes(i, recipe); !read) {
      failure = std::move(read).error();
      wipe();
      return;
    }
    sink(wire::ByteView(i == 0 ? &open : &comma, 1));
    sink(recipe.bytes());
  }
  wipe();
  if (recipes.size() == 0) sink(wire::ByteView(&open, 1));
  sink(wire::ByteView(&close, 1));
}

// The recipe list sealed under `key` as a Base64 string, sealed and encoded as it is written: the
// list in the clear and its sealed bytes are never held whole.
WireResult<void> write_sealed_recipes(const RecipeView& recipes, wire::KeyView key,
                                      PartedBytes& out) {
  Base64String text(out);
  std::optional<WireError> failure;
  auto sealed = wire::seal_in_pieces(
      key, [&](const wire::PlaintextSink& sink) { write_recipe_list(recipes, sink, failure); },
      [&](wire::ByteView bytes) { text.add(bytes); });
  if (failure) return std::unexpected(std::move(*failure));
  if (!sealed) return std::unexpected(std::move(sealed).error());
  text.finish();
  return {};
}

// The recipe list in the clear, each recipe whole into one part.
WireResult<void> write_plain_recipes(const RecipeView& recipes, PartedBytes& out) {
  StoredRecipeBytes recipe;
  out.tail().push_back('[');
  for (std::size_t i = 0; i < recipes.size(); ++i) {
    if (auto read = recipes.read_bytes(i, recipe); !read) return std::unexpected(read.error());
    if (i > 0) out.tail().push_back(',');
    out.whole_bytes(recipe.bytes());
  }
  out.tail().push_back(']');
  return {};
}

// The record of `revision`, its recipes taken from `plain` when the revision's own are unread:
// in the clear, or sealed under `key` as they are written. A revision holding sealed bytes writes
// them.
WireResult<wire::Bytes> write_revision_record(const Revision& revision, const RecipeView& plain,
                                              std::optional<wire::KeyView> key) {
  WireValue::Array hot_pieces;
  hot_pieces.reserve(revision.hot_pieces().size());
  for (std::uint64_t index : revision.hot_pieces()) {
    if (index > kMaxWireInteger) return refuse("hot piece exceeds the signed 64-bit wire range");
    hot_pieces.emplace_back(static_cast<WireValue::Integer>(index));
  }
  if (revision.seq() > kMaxWireInteger) {
    return refuse("revision seq exceeds the signed 64-bit wire range");
  }

  // Written field by field: a tree of every recipe would weigh several times the record.
  PartedBytes out;
  RecordWriter record(out);
  record.value(kClientId, WireValue(revision.client_id()));
  record.value(kEncryptionKeyId, optional_digest_value(revision.encryption_key_id()));
  record.value(kEngineProfile, WireValue(std::string(revision.engine_profile().name())));
  record.value(kFormatKey, WireValue(static_cast<WireValue::Integer>(revision.format())));
  record.value(kHotPieces, WireValue(std::move(hot_pieces)));
  record.value(kManifestDigest, digest_value(revision.manifest_digest()));
  record.value(kParent, optional_digest_value(revision.parent()));
  if (const wire::Bytes* sealed = revision.recipes().sealed_bytes()) {
    record.key(kRecipesSealed);
    write_base64_string(*sealed, out);
  } else if (revision.recipes().is_sealed()) {
    if (!key) return refuse(kRecipesUnread);
    record.key(kRecipesSealed);
    auto sealed_recipes = write_sealed_recipes(plain, *key, out);
    if (!sealed_recipes) return std::unexpected(std::move(sealed_recipes).error());
  } else {
    record.key(kRecipes);
    auto plain_recipes = write_plain_recipes(plain, out);
    if (!plain_recipes) return std::unexpected(std::move(plain_recipes).error());
  }
  record.value(kRootKey, digest_value(revision.root()));
  record.value(kSeq, WireValue(static_cast<WireValue::Integer>(revision.seq())));
  record.key(kTransactionIds);
  const auto& ids = revision.transaction_ids();
  write_parted_array(ids.size(), out,
                     [&](std::size_t i, wire::Bytes& bytes) { write_json_string(ids[i], bytes); });
  record.finish();
  return std::move(out).join();
}

}  // namespace

WireResult<wire::Bytes> encode_revision(const Revision& revision) {
  if (revision.recipes().is_unread()) return refuse(kRecipesUnread);
  const std::vector<Recipe>* plain = revision.recipes().plain_recipes();
  return write_revision_record(revision,
                               RecipeView(plain != nullptr ? std::span<const Recipe>(*plain)
                                                           : std::span<const Recipe>()),
                               std::nullopt);
}

WireResult<RevisionRecord> make_revision_record(std::optional<Digest> parent,
                                                std::span<const Digest> manifest_chunk_digests,
                                                std::string client_id,
                                                SqliteEngineProfile engine_profile,
                                                std::uint64_t seq,
                                                std::span<const LocalCommit> commits,
                                                std::vector<std::uint64_t> hot_pieces,
                                                std::optional<wire::KeyView> key,
                                                RecipeView::Reader read) {
  const RecipeView recipes(commits, std::move(read));
  // Nothing is read into the revision: the record is written from the commits, and a sealed list
  // is sealed as it is written.
  const auto payload = [&]() -> WireResult<RecipePayload> {
    // A list sealed as it is written is refused before anything is written, as `encode_recipes`
    // refuses it.
    if (key && !unique_recipe_ids(recipes)) {
      return refuse("transaction IDs must be unique");
    }
    return RecipePayload::unread(key.has_value());
  };
  auto revision = revision_of(recipes, payload, std::move(parent), manifest_chunk_digests,
                              std::move(client_id), engine_profile, seq, std::move(hot_pieces),
                              key);
  if (!revision) return std::unexpected(std::move(revision).error());
  auto bytes = write_revision_record(*revision, recipes, key);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return RevisionRecord{revision->without_recipes(), std::move(*bytes)};
}

namespace {

WireResult<std::vector<Recipe>> decode_recipe_items(std::span<const WireValue> items) {
  std::vector<Recipe> recipes;
  recipes.reserve(items.size());
  for (const WireValue& item : items) {
    auto recipe = decode_recipe_value(item);
    if (!recipe) return std::unexpected(std::move(recipe).error());
    recipes.push_back(std::move(*recipe));
  }
  return recipes;
}

// The record's checks on its decoded value. Without `recipes_built`, the recipe value stands
// empty (the reader skipped it) and the recipes stay unread, their own checks left to whoever
// reads them.
WireResult<Revision> revision_from_value(const WireValue& value, bool recipes_built) {
  const WireObject* raw = value.as_object();
  if (raw == nullptr) return refuse("revision must be an object");
  const bool plain = raw->find(kRecipes) != nullptr;
  if (plain == (raw->find(kRecipesSealed) != nullptr)) {
    return refuse("revision must carry exactly one recipe representation");
  }
  const std::string_view keys[] = {kClientId,
                                   kEncryptionKeyId,
                                   kEngineProfile,
                                   kFormatKey,
                                   kHotPieces,
                                   kManifestDigest,
                                   kParent,
                                   kRootKey,
                                   kSeq,
                                   kTransactionIds,
                                   plain ? kRecipes : kRecipesSealed};
  auto object = exact_object(value, keys, "revision");
  if (!object) return std::unexpected(std::move(object).error());
  // After the shape check every key is present; `field` only guards the lookups.
  auto get = [&](std::string_view key) { return field(**object, key); };

  auto format_field = get(kFormatKey);
  if (!format_field) return std::unexpected(std::move(format_field).error());
  const WireValue::Integer* format = (*format_field)->as_integer();
  if (format == nullptr || (*format != static_cast<WireValue::Integer>(Revision::kPlainFormat) &&
                            *format != static_cast<WireValue::Integer>(Revision::kCheckedFormat))) {
    return refuse("unsupported revision format");
  }

  auto profile_field = get(kEngineProfile);
  if (!profile_field) return std::unexpected(std::move(profile_field).error());
  const WireValue::Text* profile_name = (*profile_field)->as_text();
  if (profile_name == nullptr) return refuse("engine profile must be a string");
  auto profile = SqliteEngineProfile::parse(*profile_name);
  if (!profile) return refuse("revision engine profile is invalid");

  auto ids_field = get(kTransactionIds);
  if (!ids_field) return std::unexpected(std::move(ids_field).error());
  auto id_items = array(**ids_field, "transaction_ids");
  if (!id_items) return std::unexpected(std::move(id_items).error());
  std::vector<std::string> transaction_ids;
  transaction_ids.reserve(id_items->size());
  for (const WireValue& item : *id_items) {
    auto transaction_id = nonempty_string(item, "transaction_id");
    if (!transaction_id) return std::unexpected(std::move(transaction_id).error());
    transaction_ids.emplace_back(*transaction_id);
  }

  auto hot_field = get(kHotPieces);
  if (!hot_field) return std::unexpected(std::move(hot_field).error());
  auto hot_items = array(**hot_field, "hot_pieces");
  if (!hot_items) return std::unexpected(std::move(hot_items).error());
  std::vector<std::uint64_t> hot_pieces;
  hot_pieces.reserve(hot_items->size());
  for (const WireValue& item : *hot_items) {
    auto index = nonnegative(item, "hot piece");
    if (!index) return std::unexpected(std::move(index).error());
    hot_pieces.push_back(*index);
  }

  auto key_id_field = get(kEncryptionKeyId);
  if (!key_id_field) return std::unexpected(std::move(key_id_field).error());
  auto encryption_key_id = optional_digest(**key_id_field, "encryption key ID");
  if (!encryption_key_id) return std::unexpected(std::move(encryption_key_id).error());

  std::optional<RecipePayload> payload;
  if (plain) {
    auto recipes_field = get(kRecipes);
    if (!recipes_field) return std::unexpected(std::move(recipes_field).error());
    auto recipe_items = array(**recipes_field, "recipes");
    if (!recipe_items) return std::unexpected(std::move(recipe_items).error());
    payload = RecipePayload::unread(false);
    if (recipes_built) {
      auto recipes = decode_recipe_items(*recipe_items);
      if (!recipes) return std::unexpected(std::move(recipes).error());
      payload = RecipePayload::plain(std::move(*recipes));
    }
  } else {
    auto sealed_field = get(kRecipesSealed);
    if (!sealed_field) return std::unexpected(std::move(sealed_field).error());
    auto sealed = base64_bytes(**sealed_field, "recipes_sealed");
    if (!sealed) return std::unexpected(std::move(sealed).error());
    payload = recipes_built ? RecipePayload::sealed(std::move(*sealed))
                            : RecipePayload::unread(true);
  }

  auto parent_field = get(kParent);
  if (!parent_field) return std::unexpected(std::move(parent_field).error());
  auto parent = optional_digest(**parent_field, "parent revision");
  if (!parent) return std::unexpected(std::move(parent).error());

  auto manifest_field = get(kManifestDigest);
  if (!manifest_field) return std::unexpected(std::move(manifest_field).error());
  auto manifest_digest = digest(**manifest_field, "manifest digest");
  if (!manifest_digest) return std::unexpected(std::move(manifest_digest).error());

  auto root_field = get(kRootKey);
  if (!root_field) return std::unexpected(std::move(root_field).error());
  auto root = digest(**root_field, "revision root");
  if (!root) return std::unexpected(std::move(root).error());

  auto client_field = get(kClientId);
  if (!client_field) return std::unexpected(std::move(client_field).error());
  auto client_id = nonempty_string(**client_field, "client_id");
  if (!client_id) return std::unexpected(std::move(client_id).error());

  auto seq_field = get(kSeq);
  if (!seq_field) return std::unexpected(std::move(seq_field).error());
  auto seq = nonnegative(**seq_field, "revision seq");
  if (!seq) return std::unexpected(std::move(seq).error());

  auto revision =
      Revision::create(std::move(*parent), std::move(*manifest_digest), std::move(*root),
                       std::string(*client_id), *profile, std::move(*encryption_key_id), *seq,
                       std::move(transaction_ids), std::move(*payload), std::move(hot_pieces));
  if (!revision) return std::unexpected(std::move(revision).error());
  const auto record_format = static_cast<std::uint64_t>(*format);
  const std::vector<Recipe>* plain_recipes = revision->recipes().plain_recipes();
  if (plain_recipes != nullptr && record_format == Revision::kPlainFormat &&
      any_checked(*plain_recipes)) {
    return refuse("checked recipes require revision format 3");
  }
  RevisionFormat::set(*revision, record_format);
  return revision;
}

}  // namespace

WireResult<Revision> decode_revision(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  return revision_from_value(*value, true);
}

namespace {
constexpr std::string_view kRecipeKeys[] = {kRecipes, kRecipesSealed};
}  // namespace

std::span<const std::string_view> revision_recipe_keys() { return kRecipeKeys; }

WireResult<Revision> decode_revision_header(wire::ByteView bytes) {
  auto value = decode_canonical_json_skipping(bytes, kRecipeKeys);
  if (!value) return std::unexpected(std::move(value).error());
  return revision_from_value(*value, false);
}

WireResult<void> verify_revision_encryption_identity(const Revision& revision,
                                                     std::optional<wire::KeyView> key) {
  if (revision.recipes().is_sealed()) {
    if (!key) return std::unexpected(WireError::key_required());
    if (wire::key_identity(*key) != revision.encryption_key_id()) {
      return std::unexpected(
          WireError::wrong_key_or_corrupt("revision encryption key identity disagrees"));
    }
    return {};
  }
  if (key) {
    return std::unexpected(WireError::wrong_key_or_corrupt(
        "configured encryption key disagrees with plaintext revision"));
  }
  return {};
}

WireResult<std::vector<Recipe>> open_revision_recipes(const Revision& revision,
                                                      std::optional<wire::KeyView> key) {
  if (auto identity = verify_revision_encryption_identity(revision, key); !identity) {
    return std::unexpected(std::move(identity).error());
  }
  if (revision.recipes().is_unread()) return refuse(kRecipesUnread);
  if (const std::vector<Recipe>* plain = revision.recipes().plain_recipes()) return *plain;

  auto opened = wire::open_sealed(*key, *revision.recipes().sealed_bytes());
  if (!opened) return std::unexpected(std::move(opened).error());
  WipedBytes plain_bytes{std::move(*opened)};
  auto recipes = decode_recipes(plain_bytes.bytes);
  if (!recipes) return std::unexpected(std::move(recipes).error());
  if (!ids_match(*recipes, revision.transaction_ids())) {
    return refuse("transaction IDs are not aligned with recipes");
  }
  if (revision.format() == Revision::kPlainFormat && any_checked(*recipes)) {
    return refuse("checked recipes require revision format 3");
  }
  return recipes;
}

namespace {

constexpr const char* kPlainNotAligned = "plaintext recipes and transaction IDs are not aligned";

// Plain recipes gathered item by item and handed over a batch at a time, each batch checked as
// the whole list is when a record is decoded whole.
class RecipeBatcher {
 public:
  // Without `batch_bytes`, batches are bounded by their count alone.
  RecipeBatcher(const Revision& header, std::size_t batch, const RecipeBatchTaker& take,
                std::optional<std::size_t> batch_bytes = std::nullopt)
      : header_(header), batch_(batch), batch_bytes_(batch_bytes), take_(take) {
    items_.reserve(std::min<std::size_t>(batch, 1024));
  }

  // `bytes`: the item's length in the record.
  WireResult<void> add(WireValue item, std::size_t bytes = 0) {
    items_.push_back(std::move(item));
    item_bytes_ += bytes;
    if (items_.size() < batch_ && (!batch_bytes_ || item_bytes_ < *batch_bytes_)) return {};
    return flush();
  }

  WireResult<void> finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    if (taken_ != header_.transaction_ids().size()) return refuse(kPlainNotAligned);
    return {};
  }

 private:
  WireResult<void> flush() {
    if (items_.empty()) return {};
    auto recipes = decode_recipe_items(items_);
    items_.clear();
    item_bytes_ = 0;
    if (!recipes) return std::unexpected(std::move(recipes).error());
    const std::span<const std::string> ids(header_.transaction_ids());
    if (recipes->size() > ids.size() - taken_ ||
        !ids_match(*recipes, ids.subspan(taken_, recipes->size()))) {
      return refuse(kPlainNotAligned);
    }
    if (header_.format() == Revision::kPlainFormat && any_checked(*recipes)) {
      return refuse("checked recipes require revision format 3");
    }
    taken_ += recipes->size();
    return take_(*recipes);
  }

  const Revision& header_;
  const std::size_t batch_;
  const std::optional<std::size_t> batch_bytes_;
  const RecipeBatchTaker& take_;
  std::vector<WireValue> items_;
  std::size_t item_bytes_ = 0;
  std::size_t taken_ = 0;
};

// Reads one value at `position` of `text`, nested `depth` deep, and moves past it.
WireResult<WireValue> read_value_at(std::string_view text, std::size_t& position,
                                    std::size_t depth) {
  JsonParser parser(text.substr(position));
  auto value = parser.parse_value(depth);
  if (!value) return value;
  if (!parser.canonical()) return std::unexpected(WireError::non_canonical_json());
  position += parser.position();
  return value;
}

WireResult<void> invalid_json(std::string_view reason) {
  return std::unexpected(WireError::invalid_json(reason));
}

// Moves past the character `expected` at `position`.
WireResult<void> expect_char(std::string_view text, std::size_t& position, char expected) {
  if (position >= text.size()) return invalid_json("unexpected end of input");
  if (text[position] != expected) return invalid_json("unexpected token");
  ++position;
  return {};
}

using ItemVisitor = std::function<WireResult<void>(WireValue item)>;

// Hands each item of the array at `position` to `visit` as it is read, and moves past the array.
WireResult<void> visit_array_items(std::string_view text, std::size_t& position,
                                   const ItemVisitor& visit) {
  if (auto open = expect_char(text, position, '['); !open) return open;
  if (position < text.size() && text[position] == ']') {
    ++position;
    return {};
  }
  while (true) {
    auto item = read_value_at(text, position, 2);
    if (!item) return std::unexpected(std::move(item).error());
    if (auto taken = visit(std::move(*item)); !taken) return taken;
    if (position >= text.size()) return invalid_json("unexpected end of input");
    const char separator = text[position++];
    if (separator == ']') return {};
    if (separator != ',') return invalid_json("invalid array separator");
  }
}

// Walks a record's top-level object and hands each item of the array under `key` to `visit` as
// it is read; every other value is read and dropped. The record's JSON was checked whole when its
// header was read, so this checks what it reads and no more.
WireResult<void> visit_top_level_array(wire::ByteView bytes, std::string_view key,
                                       const ItemVisitor& visit) {
  if (!is_valid_utf8(bytes)) return invalid_json("input is not UTF-8");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  if (auto open = expect_char(text, at, '{'); !open) return open;
  while (true) {
    auto name = read_value_at(text, at, 1);
    if (!name) return std::unexpected(std::move(name).error());
    if (auto colon = expect_char(text, at, ':'); !colon) return colon;
    const WireValue::Text* name_text = name->as_text();
    if (name_text != nullptr && *name_text == key && at < text.size() && text[at] == '[') {
      if (auto visited = visit_array_items(text, at, visit); !visited) return visited;
    } else if (auto other = read_value_at(text, at, 1); !other) {
      return std::unexpected(std::move(other).error());
    }
    if (at >= text.size()) return invalid_json("unexpected end of input");
    const char separator = text[at++];
    if (separator == '}') break;
    if (separator != ',') return invalid_json("invalid object separator");
  }
  if (at != text.size()) return invalid_json("trailing input");
  return {};
}

WireResult<void> take_in_batches(std::span<const Recipe> recipes, std::size_t batch,
                                 const RecipeBatchTaker& take) {
  for (std::size_t start = 0; start < recipes.size(); start += batch) {
    auto taken = take(recipes.subspan(start, std::min(batch, recipes.size() - start)));
    if (!taken) return taken;
  }
  return {};
}

}  // namespace

WireResult<void> read_revision_recipes_in_batches(wire::ByteView bytes, const Revision& header,
                                                  std::optional<wire::KeyView> key,
                                                  std::size_t batch, const RecipeBatchTaker& take) {
  if (header.recipes().is_sealed()) {
    auto record = decode_revision(bytes);
    if (!record) return std::unexpected(std::move(record).error());
    auto recipes = open_revision_recipes(*record, key);
    if (!recipes) return std::unexpected(std::move(recipes).error());
    return take_in_batches(*recipes, batch, take);
  }
  if (auto identity = verify_revision_encryption_identity(header, key); !identity) {
    return std::unexpected(std::move(identity).error());
  }
  RecipeBatcher batcher(header, batch, take);
  auto walked = visit_top_level_array(bytes, kRecipes,
                                      [&](WireValue item) { return batcher.add(std::move(item)); });
  if (!walked) return walked;
  return batcher.finish();
}

// ---- Recipe streams ----------------------------------------------------------------------------

namespace {

// Gathers the recipe list's elements as they arrive and batches their recipes. The taker lives
// here, so the batcher's reference stays valid; held by pointer, so it never moves.
class RecipeItems {
 public:
  RecipeItems(const Revision& header, std::size_t batch, std::size_t batch_bytes,
              RecipeBatchTaker take)
      : take_(std::move(take)), batcher_(header, batch, take_, batch_bytes) {}
  RecipeItems(const RecipeItems&) = delete;
  RecipeItems& operator=(const RecipeItems&) = delete;

  void bytes(std::string_view piece) {
    if (!refusal_) element_.append(piece);
  }

  void ended() {
    if (refusal_) return;
    std::size_t at = 0;
    auto item = read_value_at(element_, at, 2);
    WireResult<void> added;
    if (!item) {
      added = std::unexpected(std::move(item).error());
    } else if (at != element_.size()) {
      added = invalid_json("invalid array separator");
    } else {
      added = batcher_.add(std::move(*item), element_.size());
    }
    if (!added) refusal_ = std::move(added).error();
    element_.clear();
  }

  WireResult<void> finish() {
    if (refusal_) return std::unexpected(*refusal_);
    return batcher_.finish();
  }

 private:
  RecipeBatchTaker take_;
  RecipeBatcher batcher_;
  // The element being gathered.
  std::string element_;
  std::optional<WireError> refusal_;
};

}  // namespace

struct PlainRecipeStream::State {
  RecipeItems items;
};

WireResult<PlainRecipeStream> PlainRecipeStream::open(const Revision& header,
                                                      std::optional<wire::KeyView> key,
                                                      std::size_t batch, std::size_t batch_bytes,
                                                      RecipeBatchTaker take) {
  if (header.recipes().is_sealed()) return refuse("revision recipes are sealed");
  if (auto identity = verify_revision_encryption_identity(header, key); !identity) {
    return std::unexpected(std::move(identity).error());
  }
  auto state = std::unique_ptr<State>(new State{{header, batch, batch_bytes, std::move(take)}});
  return PlainRecipeStream(std::move(state));
}

PlainRecipeStream::PlainRecipeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlainRecipeStream::PlainRecipeStream(PlainRecipeStream&&) noexcept = default;
PlainRecipeStream& PlainRecipeStream::operator=(PlainRecipeStream&&) noexcept = default;
PlainRecipeStream::~PlainRecipeStream() = default;

void PlainRecipeStream::element_bytes(std::string_view piece) { state_->items.bytes(piece); }
void PlainRecipeStream::element_ended() { state_->items.ended(); }
WireResult<void> PlainRecipeStream::finish() { return state_->items.finish(); }

namespace {

// The opened list read as the value of a one-key object, so that the skimmer checks its form and
// hands over its elements.
constexpr std::string_view kListKeys[] = {kRecipes};
constexpr std::string_view kListOpening = R"({"recipes":)";
constexpr std::string_view kListClosing = "}";

// Hands the opened list's elements to the recipe items.
class ListElements final : public CanonicalJsonSkimmer::SkippedElementSink {
 public:
  explicit ListElements(RecipeItems& items) : items_(items) {}
  void element_bytes(std::string_view piece) override { items_.bytes(piece); }
  void element_ended() override { items_.ended(); }

 private:
  RecipeItems& items_;
};

}  // namespace

struct SealedRecipeStream::State {
  RecipeItems items;
  ListElements elements{items};
  CanonicalJsonSkimmer list{kListKeys, &elements};
  wire::Base64StreamDecoder text;
  wire::SealedStreamOpener opener;
  // Where the string's bytes stand: before its opening quote, inside, or past its closing one.
  enum class Quote : std::uint8_t { Before, Inside, After } quote = Quote::Before;
  bool well_formed = true;

  State(const Revision& header, std::size_t batch, std::size_t batch_bytes, RecipeBatchTaker take,
        wire::KeyView key)
      : items(header, batch, batch_bytes, std::move(take)), opener(key) {
    list.feed(wire::bytes_of(kListOpening));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void plaintext(wire::ByteView bytes) { list.feed(bytes); }
  void sealed(wire::ByteView bytes) {
    opener.feed(bytes, [this](wire::ByteView plain) { plaintext(plain); });
  }
};

WireResult<SealedRecipeStream> SealedRecipeStream::open(const Revision& header,
                                                        std::optional<wire::KeyView> key,
                                                        std::size_t batch,
                                                        std::size_t batch_bytes,
                                                        RecipeBatchTaker take) {
  if (!header.recipes().is_sealed()) return refuse("revision recipes are not sealed");
  if (auto identity = verify_revision_encryption_identity(header, key); !identity) {
    return std::unexpected(std::move(identity).error());
  }
  return SealedRecipeStream(
      std::make_unique<State>(header, batch, batch_bytes, std::move(take), *key));
}

SealedRecipeStream::SealedRecipeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
SealedRecipeStream::SealedRecipeStream(SealedRecipeStream&&) noexcept = default;
SealedRecipeStream& SealedRecipeStream::operator=(SealedRecipeStream&&) noexcept = default;
SealedRecipeStream::~SealedRecipeStream() = default;

void SealedRecipeStream::element_bytes(std::string_view piece) {
  State& state = *state_;
  if (!state.well_formed || piece.empty()) return;
  if (state.quote == State::Quote::Before) {
    state.well_formed = piece.front() == '"';
    state.quote = State::Quote::Inside;
    piece.remove_prefix(1);
  }
  // Base64 holds no quote: the first one closes the string, and must end it.
  const std::size_t closing = piece.find('"');
  if (closing != std::string_view::npos) {
    state.well_formed = state.well_formed && state.quote == State::Quote::Inside &&
                        closing + 1 == piece.size();
    state.quote = State::Quote::After;
    piece = piece.substr(0, closing);
  }
  state.well_formed = state.well_formed &&
                      state.text.feed(piece, [&](wire::ByteView bytes) { state.sealed(bytes); });
}

void SealedRecipeStream::element_ended() {}

WireResult<void> SealedRecipeStream::finish() {
  State& state = *state_;
  if (!state.well_formed || state.quote != State::Quote::After || !state.text.finish()) {
    return refuse("sealed recipes are not canonical Base64");
  }
  if (auto opened = state.opener.finish(); !opened) return opened;
  state.list.feed(wire::bytes_of(kListClosing));
  if (!state.list.finish()) return invalid_json("sealed recipe list is not canonical");
  return state.items.finish();
}

WireResult<std::vector<Digest>> validate_revision_manifest(
    const Revision& revision, std::span<const Digest> manifest_chunk_digests,
    const ChunkMap& chunks) {
  if (auto named =
          verify_content_name(revision.manifest_digest(), encode_manifest(manifest_chunk_digests));
      !named) {
    return std::unexpected(std::move(named).error());
  }
  if (manifest_root(manifest_chunk_digests) != revision.root()) {
    return refuse("revision root disagrees with its manifest");
  }
  auto pieces = flatten_manifest(manifest_chunk_digests, chunks);
  if (!pieces) return std::unexpected(std::move(pieces).error());
  for (std::uint64_t index : revision.hot_pieces()) {
    if (index >= pieces->size()) return refuse("revision hot piece index is outside the database");
  }
  return pieces;
}

}  // namespace wire_records
}  // namespace quillmere
