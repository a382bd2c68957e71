/*
 * Writes local commits and frozen prefixes as canonical JSON records and reads them back. For a
 * local commit the small fields are converted first, then the record is written in one pass with
 * the recipe going straight into the buffer; `recipe_place` uses the same writer to find the
 * recipe inside a stored record. Freezing a prefix hashes a payload of its transaction IDs, base
 * revision, manifest root and commit count into an identifier. The marker is that payload plus the
 * identifier, and restoring a prefix means freezing the snapshot again and comparing markers.
 */
#include "commit.hpp"

#include <algorithm>
#include <utility>

#include "huge_pages.hpp"
#include "wire_records.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere::commit {
namespace {

using wire_records::refuse;

constexpr std::string_view kAfterImages = "after_images";
constexpr std::string_view kFormat = "format";
constexpr std::string_view kPieceCount = "piece_count";
constexpr std::string_view kPreviousPieceCount = "previous_piece_count";
constexpr std::string_view kProfile = "profile";
constexpr std::string_view kRecipe = "recipe";
constexpr std::string_view kSequence = "sequence";
constexpr std::string_view kTransactionId = "transaction_id";
constexpr std::string_view kDigest = "digest";
constexpr std::string_view kIndex = "index";

// The keys of a frozen prefix, together with `kFormat` above. All but `kIdentifier` are in the
// hashed payload; the identifier is the digest of those bytes and so cannot be among them.
constexpr std::string_view kBaseRevision = "base_revision";
constexpr std::string_view kCommitCount = "commit_count";
constexpr std::string_view kIdentifier = "identifier";
constexpr std::string_view kManifestRoot = "manifest_root";
constexpr std::string_view kTransactionIds = "transaction_ids";

// The local commit's format says which recipe form it holds.
constexpr WireValue::Integer kPlainCommitFormat = 1;
// Written when the recipe is a checked one. The decoder compares the number with the recipe it
// finds, so the two formats cannot be swapped.
constexpr WireValue::Integer kCheckedCommitFormat = 2;
constexpr WireValue::Integer kFrozenFormat = 1;

constexpr std::string_view kRollbackProfile = "rollback";
constexpr std::string_view kWalProfile = "wal";

// The local commit's keys in the order canonical JSON writes them, which `encode_local_commit`
// relies on.
static_assert(kAfterImages < kFormat && kFormat < kPieceCount &&
              kPieceCount < kPreviousPieceCount && kPreviousPieceCount < kProfile &&
              kProfile < kRecipe && kRecipe < kSequence && kSequence < kTransactionId);

// About the bytes of a local commit's fields other than its recipe, and of one after image.
constexpr std::size_t kLocalCommitFieldsBytes = 256;
// Both sizes are estimates used for reservations only: a low guess costs a reallocation and never
// changes the record. Three after images give 256 + 3 * 112 = 592 bytes, to which the encoder adds
// the recipe's size hint.
constexpr std::size_t kAfterImageBytes = 112;

// Reads a field the shape check has already found.
const WireValue& at(const WireObject& object, std::string_view key) { return *object.find(key); }

WireValue integer(WireValue::Integer value) { return WireValue(value); }

// ---- Local commit steps ---------------------------------------------------------------------

WireResult<WireValue> after_images_value(const std::vector<AfterImage>& after_images) {
  WireValue::Array items;
  items.reserve(after_images.size());
  for (const AfterImage& image : after_images) {
    // An index outside the signed 64-bit wire range fails the whole commit here, before a byte of
    // the record is written.
    auto index = wire_records::wire_integer(image.index, "after-image index");
    if (!index) return std::unexpected(std::move(index).error());
    WireObject item;
    item.insert(std::string(kDigest), wire_records::digest_value(image.digest));
    item.insert(std::string(kIndex), std::move(*index));
    items.emplace_back(std::move(item));
  }
  return WireValue(std::move(items));
}

// Keeps the images in their stored order and gives up at the first bad item. Whether the list fits
// the rest of the commit is not judged here; it is handed to `LocalCommit::create`, which can
// still refuse it.
WireResult<std::vector<AfterImage>> decode_after_images(const WireValue& value) {
  auto items = wire_records::array(value, "local commit after_images");
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<AfterImage> after_images;
  after_images.reserve(items->size());
  for (const WireValue& item : *items) {
    auto object = wire_records::exact_object(item, {kDigest, kIndex}, "local after image");
    if (!object) return std::unexpected(std::move(object).error());
    auto index = wire_records::nonnegative(at(**object, kIndex), "after-image index");
    if (!index) return std::unexpected(std::move(index).error());
    auto digest = wire_records::digest(at(**object, kDigest), "after-image digest");
    if (!digest) return std::unexpected(std::move(digest).error());
    after_images.push_back(AfterImage{*index, std::move(*digest)});
  }
  return after_images;
}

// The fields of a local commit's record other than its recipe, ready to be written.
struct LocalCommitFields {
  WireValue after_images;
  WireValue::Integer format;
  WireValue piece_count;
  WireValue previous_piece_count;
  WireValue sequence;
  // Views one of the profile constants above, so it does not depend on the commit staying alive.
  std::string_view profile;
};

// Does every conversion that can fail, which lets `write_local_commit_record` write without error
// handling. It asks whether the recipe is checked but does not read the recipe itself, so
// `recipe_place` can share it.
WireResult<LocalCommitFields> local_commit_fields(const LocalCommit& commit) {
  auto after_images = after_images_value(commit.after_images());
  if (!after_images) return std::unexpected(std::move(after_images).error());
  auto piece_count = wire_records::wire_integer(commit.piece_count(), "piece count");
  if (!piece_count) return std::unexpected(std::move(piece_count).error());
  auto previous = wire_records::wire_integer(commit.previous_piece_count(), "previous piece count");
  if (!previous) return std::unexpected(std::move(previous).error());
  auto sequence = wire_records::wire_integer(commit.sequence(), "commit sequence");
  if (!sequence) return std::unexpected(std::move(sequence).error());
  // The format follows the recipe: 2 for a checked one, 1 otherwise. A profile other than
  // `WalExclusiveV1` is written as rollback.
  return LocalCommitFields{
      .after_images = std::move(*after_images),
      .format = commit.recipe_is_checked() ? kCheckedCommitFormat : kPlainCommitFormat,
      .piece_count = std::move(*piece_count),
      .previous_piece_count = std::move(*previous),
      .sequence = std::move(*sequence),
      .profile = commit.profile() == SqliteEngineProfile::WalExclusiveV1 ? kWalProfile
                                                                          : kRollbackProfile};
}

// The record of `commit` with `fields`, its recipe's value written by `write_recipe`.
template <typename WriteRecipe>
void write_local_commit_record(const LocalCommit& commit, const LocalCommitFields& fields,
                               wire::Bytes& out, WriteRecipe&& write_recipe) {
  // The writer is fed the keys in their final order. Adding or moving a field means changing this
  // sequence, the ordering assertion above and the decoder's key set together.
  CanonicalObjectWriter object(out);
  object.value(kAfterImages, fields.after_images);
  object.integer(kFormat, fields.format);
  object.value(kPieceCount, fields.piece_count);
  object.value(kPreviousPieceCount, fields.previous_piece_count);
  object.text(kProfile, fields.profile);
  // The callback gets the buffer right after the recipe's key. It appends one JSON value for a
  // real record, or nothing when only the position is wanted.
  write_recipe(object.key(kRecipe));
  object.value(kSequence, fields.sequence);
  object.text(kTransactionId, commit.transaction_id());
  object.finish();
}

// ---- Frozen prefix steps --------------------------------------------------------------------

// The transaction IDs of a prefix that can be frozen: at least one commit, each one valid.
WireResult<std::vector<TransactionId>> frozen_transaction_ids(const PrefixSnapshot& snapshot) {
  // `decode_frozen_prefix_marker` refuses a commit count of 0, so a marker for an empty prefix
  // could not be read back.
  if (snapshot.commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  std::vector<TransactionId> transaction_ids;
  transaction_ids.reserve(snapshot.commits.size());
  for (const LocalCommit& local : snapshot.commits) {
    if (auto valid = validate_local_commit(local); !valid) {
      return std::unexpected(std::move(valid).error());
    }
    // The marker must read back what it was written from, so only portable IDs can be frozen.
    auto transaction_id = TransactionId::parse(local.transaction_id());
    if (!transaction_id) return refuse("frozen transaction ID is not a portable transaction ID");
    // The IDs stay in commit order, and that order is part of the hashed payload: the same commits
    // in another order give another identifier.
    transaction_ids.push_back(std::move(*transaction_id));
  }
  return transaction_ids;
}

// The frozen payload object; "frozen commit count exceeds the signed 64-bit wire range".
WireResult<WireObject> payload_object(const std::vector<TransactionId>& transaction_ids,
                                      const std::optional<Digest>& base_revision,
                                      const Digest& manifest_root, std::uint64_t commit_count) {
  // The count is written as given and not compared with the number of IDs. Freezing passes the
  // snapshot's size, while re-encoding a marker passes the marker's own field.
  auto count = wire_records::wire_integer(commit_count, "frozen commit count");
  if (!count) return std::unexpected(std::move(count).error());
  WireValue::Array ids;
  ids.reserve(transaction_ids.size());
  for (const TransactionId& transaction_id : transaction_ids) {
    ids.emplace_back(transaction_id.text());
  }
  WireObject object;
  // The key is inserted even when there is no base revision, because the decoder demands the exact
  // set of keys.
  object.insert(std::string(kBaseRevision), wire_records::optional_digest_value(base_revision));
  object.insert(std::string(kCommitCount), std::move(*count));
  object.insert(std::string(kFormat), integer(kFrozenFormat));
  object.insert(std::string(kManifestRoot), wire_records::digest_value(manifest_root));
  object.insert(std::string(kTransactionIds), WireValue(std::move(ids)));
  return object;
}

}  // namespace

// ---- Local commit ---------------------------------------------------------------------------

WireResult<void> validate_local_commit(const LocalCommit& commit) {
  // No copy: the recipe of a bulk transaction is most of a commit's weight.
  if (auto valid = commit.validate(); !valid) return refuse(valid.error().message);
  return {};
}

// Starts from an empty buffer on each call. To reuse one buffer over many records, call
// `encode_local_commit_into` directly.
WireResult<wire::Bytes> encode_local_commit(const LocalCommit& commit) {
  wire::Bytes out;
  auto written = encode_local_commit_into(commit, out);
  if (!written) return std::unexpected(std::move(written).error());
  return out;
}

WireResult<void> encode_local_commit_into(const LocalCommit& commit, wire::Bytes& out) {
  // Clearing comes before the checks, and the checks come before any writing, so a refused commit
  // leaves `out` empty and not holding the previous record.
  out.clear();
  // Only its stored record holds a dropped recipe.
  if (!commit.holds_recipe()) return refuse("local commit recipe was dropped");
  auto valid = validate_local_commit(commit);
  if (!valid) return std::unexpected(std::move(valid).error());
  auto fields = local_commit_fields(commit);
  if (!fields) return std::unexpected(std::move(fields).error());
  // Written field by field into one reservation: the recipe of a bulk transaction is most of
  // the record, and a tree of it would weigh several times its bytes.
  const std::size_t size = kLocalCommitFieldsBytes +
                           commit.after_images().size() * kAfterImageBytes +
                           wire_records::recipe_size_hint(commit.recipe());
  // With an eighth to spare, a buffer kept for record after record still fits the next, somewhat
  // larger one instead of moving to fresh memory; room never written costs no page.
  if (out.capacity() < size) out.reserve(size + size / 8);
  // A bulk transaction's record runs to tens of MiB, all of it freshly mapped.
  prefer_huge_pages({out.data(), out.capacity()});
  // The commit is valid and its fields are converted by now, so no refusal can follow and leave
  // half a record in `out`.
  write_local_commit_record(commit, *fields, out, [&](wire::Bytes& bytes) {
    wire_records::write_recipe(commit.recipe(), bytes);
  });
  return {};
}

// Finds the recipe's bytes in a stored record without parsing it. The commit's other fields are
// written again as they should appear, the record must begin and end with exactly those bytes, and
// what lies between is the recipe. Offset and size are relative to the start of `record`.
WireResult<RecipePlace> recipe_place(const LocalCommit& commit, wire::ByteView record) {
  auto fields = local_commit_fields(commit);
  if (!fields) return std::unexpected(std::move(fields).error());
  // The record the commit would have without its recipe, and where the recipe would go.
  wire::Bytes around;
  around.reserve(kLocalCommitFieldsBytes + commit.after_images().size() * kAfterImageBytes);
  std::size_t before = 0;
  // The callback appends nothing and only notes the length so far. `around` is therefore not valid
  // JSON, as its recipe key has no value; it serves only for comparing bytes.
  write_local_commit_record(commit, *fields, around,
                            [&](wire::Bytes& bytes) { before = bytes.size(); });
  // Both views point into `around`, so they are taken after the last write to it, when it can no
  // longer reallocate.
  const wire::ByteView head = wire::ByteView(around).first(before);
  const wire::ByteView tail = wire::ByteView(around).subspan(before);
  // The recipe object ends with its transaction ID, which must be its commit's.
  wire::Bytes recipe_end;
  write_object_key(kTransactionId, false, recipe_end);
  write_json_string(commit.transaction_id(), recipe_end);
  write_object_end(false, recipe_end);
  // The size test has to come first: `std::equal` reads as many bytes as `start` holds and would
  // run past a shorter `bytes`. The same goes for `ends_with`.
  const auto starts_with = [](wire::ByteView bytes, wire::ByteView start) {
    return bytes.size() >= start.size() && std::equal(start.begin(), start.end(), bytes.begin());
  };
  const auto ends_with = [](wire::ByteView bytes, wire::ByteView end) {
    return bytes.size() >= end.size() && std::equal(end.begin(), end.end(), bytes.end() -
                                                    static_cast<std::ptrdiff_t>(end.size()));
  };
  // The extra 1 is the recipe's opening brace. With a head of 200 bytes, a tail of 60 and a recipe
  // end of 40, a record needs at least 301. This keeps head and tail from overlapping and makes
  // the recipe non-empty, which `front()` below relies on.
  if (record.size() < around.size() + recipe_end.size() + 1 || !starts_with(record, head) ||
      !ends_with(record, tail)) {
    return refuse("local commit record disagrees with its commit");
  }
  // In a record of 1000 bytes with a head of 200 and a tail of 60, the recipe starts at offset 200
  // and is 740 bytes long.
  const RecipePlace place{head.size(), record.size() - head.size() - tail.size()};
  const wire::ByteView recipe = record.subspan(place.offset, place.size);
  // Only the two ends of the recipe are compared; the bytes between them are left to whoever
  // decodes it.
  if (recipe.front() != '{' || !ends_with(recipe, recipe_end)) {
    return refuse("local commit record disagrees with its commit");
  }
  return place;
}

// Reads the small fields before the recipe, so a record with a bad one is refused without building
// the recipe. The parts are then joined by `LocalCommit::create`, whose own checks apply to stored
// records as well.
WireResult<LocalCommit> decode_local_commit(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = wire_records::exact_object(*value,
                                           {kAfterImages, kFormat, kPieceCount, kPreviousPieceCount,
                                            kProfile, kRecipe, kSequence, kTransactionId},
                                           "local commit");
  if (!object) return std::unexpected(std::move(object).error());
  // Refers into `value`, which must stay alive and unmoved until the last field has been read.
  const WireObject& fields = **object;

  const WireValue::Integer* format = at(fields, kFormat).as_integer();
  // `as_integer` gives a null pointer for a value of another type, so that test must precede the
  // dereference.
  if (format == nullptr || (*format != kPlainCommitFormat && *format != kCheckedCommitFormat)) {
    return refuse("local commit format is unsupported");
  }
  auto after_images = decode_after_images(at(fields, kAfterImages));
  if (!after_images) return std::unexpected(std::move(after_images).error());
  auto id = transaction_id(at(fields, kTransactionId), "transaction_id");
  if (!id) return std::unexpected(std::move(id).error());

  auto sequence = wire_records::nonnegative(at(fields, kSequence), "commit sequence");
  if (!sequence) return std::unexpected(std::move(sequence).error());
  auto profile = capture_profile(at(fields, kProfile));
  if (!profile) return std::unexpected(std::move(profile).error());
  auto previous =
      wire_records::nonnegative(at(fields, kPreviousPieceCount), "previous piece count");
  if (!previous) return std::unexpected(std::move(previous).error());
  auto piece_count = wire_records::nonnegative(at(fields, kPieceCount), "piece count");
  if (!piece_count) return std::unexpected(std::move(piece_count).error());

  auto recipe = wire_records::decode_recipe_value(at(fields, kRecipe));
  if (!recipe) return std::unexpected(std::move(recipe).error());
  // Noted now because the recipe is moved into the commit on the next statement.
  const bool checked = recipe->is_checked();
  auto commit = LocalCommit::create(*sequence, id->text(), *profile, *previous, *piece_count,
                                    std::move(*recipe), std::move(*after_images));
  if (!commit) return refuse("local commit is invalid: {}", commit.error().message);
  // A record marked 1 that holds a checked recipe, or marked 2 with a plain one, is refused.
  // Encoding such a commit again would write a different format number than the one stored.
  if (*format != (checked ? kCheckedCommitFormat : kPlainCommitFormat)) {
    return refuse("local commit version disagrees with recipe");
  }
  return std::move(*commit);
}

// Separates two refusals: a value that is not a string, and a string that is no portable ID.
// `label` names the field in the message, as commits and markers both use this.
WireResult<TransactionId> transaction_id(const WireValue& value, std::string_view label) {
  auto text = wire_records::string(value, label);
  if (!text) return std::unexpected(std::move(text).error());
  auto parsed = TransactionId::parse(*text);
  if (!parsed) return refuse("{} is not a portable transaction ID", label);
  return std::move(*parsed);
}

// Reads back the two names `local_commit_fields` writes. The comparison is exact, so "WAL" in
// capitals is refused.
WireResult<SqliteEngineProfile> capture_profile(const WireValue& value) {
  auto text = wire_records::string(value, "commit profile");
  if (!text) return std::unexpected(std::move(text).error());
  if (*text == kRollbackProfile) return SqliteEngineProfile(SqliteEngineProfile::RollbackV1);
  if (*text == kWalProfile) return SqliteEngineProfile(SqliteEngineProfile::WalExclusiveV1);
  return refuse("commit profile must be rollback or wal");
}

// ---- Frozen prefix --------------------------------------------------------------------------

WireResult<FrozenPrefix> freeze_prefix(PrefixSnapshot snapshot) {
  Manifest manifest = wire_records::build_manifest(snapshot.piece_digests);
  auto payload = frozen_payload(snapshot, manifest);
  if (!payload) return std::unexpected(std::move(payload).error());
  // Hashes the canonical bytes, so equal payloads give equal identifiers however their objects
  // were built.
  Digest identifier = Digest::of(canonical_json(*payload));
  // The snapshot is moved only here, after the manifest and the payload have been computed from
  // it.
  return FrozenPrefix{std::move(snapshot), std::move(manifest), std::move(identifier)};
}

// Of each commit only its transaction ID enters the payload, and of the manifest only the root
// over its chunk digests. A change to this object's fields changes the identifier of every prefix,
// and stored markers would then no longer match on restore.
WireResult<WireValue> frozen_payload(const PrefixSnapshot& snapshot, const Manifest& manifest) {
  auto transaction_ids = frozen_transaction_ids(snapshot);
  if (!transaction_ids) return std::unexpected(std::move(transaction_ids).error());
  auto object =
      payload_object(*transaction_ids, snapshot.base_revision,
                     wire_records::manifest_root(manifest.chunk_digests), snapshot.commits.size());
  if (!object) return std::unexpected(std::move(object).error());
  return WireValue(std::move(*object));
}

WireResult<FrozenPrefixMarker> frozen_prefix_marker(const FrozenPrefix& frozen) {
  auto transaction_ids = frozen_transaction_ids(frozen.snapshot);
  if (!transaction_ids) return std::unexpected(std::move(transaction_ids).error());
  Digest manifest_root = wire_records::manifest_root(frozen.manifest.chunk_digests);
  const std::uint64_t commit_count = frozen.snapshot.commits.size();
  auto payload =
      payload_object(*transaction_ids, frozen.snapshot.base_revision, manifest_root, commit_count);
  if (!payload) return std::unexpected(std::move(payload).error());
  // Hashes the payload again, so a prefix whose commits, base revision or manifest were altered
  // after freezing yields no marker. The manifest is used as held and is not rebuilt from the
  // piece digests.
  if (Digest::of(canonical_json(WireValue(std::move(*payload)))) != frozen.identifier) {
    return refuse("frozen prefix identifier disagrees with its snapshot");
  }
  return FrozenPrefixMarker{std::move(*transaction_ids), frozen.identifier,
                            std::move(manifest_root), frozen.snapshot.base_revision, commit_count};
}

// Goes through `frozen_prefix_marker`, so the identifier is checked against the snapshot before
// anything is encoded.
WireResult<wire::Bytes> encode_frozen_prefix(const FrozenPrefix& frozen) {
  auto marker = frozen_prefix_marker(frozen);
  if (!marker) return std::unexpected(std::move(marker).error());
  return encode_frozen_prefix_marker(*marker);
}

// Writes the marker as it stands, without hashing it again or comparing its count with its IDs.
WireResult<wire::Bytes> encode_frozen_prefix_marker(const FrozenPrefixMarker& marker) {
  auto object = payload_object(marker.transaction_ids, marker.base_revision, marker.manifest_root,
                               marker.commit_count);
  if (!object) return std::unexpected(std::move(object).error());
  // Inserted last, but canonical key order puts it between the format and the manifest root.
  // Without this one field the object is again the payload that was hashed.
  object->insert(std::string(kIdentifier), wire_records::digest_value(marker.identifier));
  return canonical_json(WireValue(std::move(*object)));
}

// Checks the shape of a marker and the count against its IDs, but does not recompute the
// identifier. Agreement with real commits is settled in `restore_frozen_prefix`.
WireResult<FrozenPrefixMarker> decode_frozen_prefix_marker(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = wire_records::exact_object(
      *value, {kBaseRevision, kCommitCount, kFormat, kIdentifier, kManifestRoot, kTransactionIds},
      "frozen prefix");
  if (!object) return std::unexpected(std::move(object).error());
  const WireObject& fields = **object;

  const WireValue::Integer* format = at(fields, kFormat).as_integer();
  if (format == nullptr || *format != kFrozenFormat) {
    return refuse("frozen prefix format is unsupported");
  }
  auto commit_count = wire_records::nonnegative(at(fields, kCommitCount), "frozen commit count");
  if (!commit_count) return std::unexpected(std::move(commit_count).error());
  auto items = wire_records::array(at(fields, kTransactionIds), "frozen transaction_ids");
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<TransactionId> transaction_ids;
  transaction_ids.reserve(items->size());
  for (const WireValue& item : *items) {
    auto id = transaction_id(item, "frozen transaction ID");
    if (!id) return std::unexpected(std::move(id).error());
    transaction_ids.push_back(std::move(*id));
  }
  // A count of 3 beside two IDs is refused, and so is 0 beside an empty list, which freezing
  // cannot produce.
  if (*commit_count == 0 || *commit_count != transaction_ids.size()) {
    return refuse("frozen prefix commit count is invalid");
  }
  auto identifier = wire_records::digest(at(fields, kIdentifier), "frozen prefix identifier");
  if (!identifier) return std::unexpected(std::move(identifier).error());
  auto base_revision =
      wire_records::optional_digest(at(fields, kBaseRevision), "frozen base revision");
  // This tests whether decoding failed. A marker without a base revision decodes successfully to
  // an empty optional and passes.
  if (!base_revision) return std::unexpected(std::move(base_revision).error());
  auto manifest_root = wire_records::digest(at(fields, kManifestRoot), "frozen manifest root");
  if (!manifest_root) return std::unexpected(std::move(manifest_root).error());
  return FrozenPrefixMarker{std::move(transaction_ids), std::move(*identifier),
                            std::move(*manifest_root), std::move(*base_revision), *commit_count};
}

// Rebuilds the whole prefix from the snapshot and takes nothing from `stored` except as the value
// to compare with. The snapshot is consumed even when the result is a refusal.
WireResult<FrozenPrefix> restore_frozen_prefix(const FrozenPrefixMarker& stored,
                                               PrefixSnapshot snapshot) {
  auto frozen = freeze_prefix(std::move(snapshot));
  if (!frozen) return frozen;
  auto rebuilt = frozen_prefix_marker(*frozen);
  if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
  // A snapshot with the same transaction IDs but other piece digests gives another manifest root,
  // hence another identifier, and is refused here.
  if (*rebuilt != stored) return refuse("frozen prefix marker disagrees with the outbox");
  return frozen;
}

}  // namespace quillmere::commit
