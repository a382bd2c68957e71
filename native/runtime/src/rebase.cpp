/*
 * Encodes, decodes and checks the records of a rebase, sorts local commits into those to replay
 * and those already published, and decides which write may go ahead during a replay. A state's
 * identifier is the digest of the object that identity_value builds from its immutable inputs, and
 * making, validating, encoding and decoding a state all go through that function. The phase stays
 * outside the hash, so a rebase moves from staged to replaying under the same identifier. The
 * guards and transaction_group_id treat a state that is not yet replaying like no rebase at all.
 * Nothing is stored here: callers get back values, bytes or group names.
 */
#include "rebase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include "wire_format.hpp"
#include "wire_records.hpp"
#include "wire_records_image.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere {

using wire_records::refuse;

// Only these exact words are accepted. A record with any other kind is refused rather than given a
// default.
WireResult<RebaseKind> RebaseKind::parse(std::string_view text) {
  if (text == "conflict") return RebaseKind(Conflict);
  if (text == "resync") return RebaseKind(Resync);
  return refuse("rebase kind is invalid");
}

WireResult<RebasePhase> RebasePhase::parse(std::string_view text) {
  if (text == "staged") return RebasePhase(Staged);
  if (text == "replaying") return RebasePhase(Replaying);
  return refuse("rebase phase is invalid");
}

namespace rebase {
namespace {

// ---- Record keys ----------------------------------------------------------------------------

constexpr std::string_view kAttemptNonce = "attempt_nonce";
constexpr std::string_view kFormat = "format";
constexpr std::string_view kIdentifier = "identifier";
constexpr std::string_view kKind = "kind";
constexpr std::string_view kManifestRoot = "manifest_root";
constexpr std::string_view kPhase = "phase";
constexpr std::string_view kPreviousBase = "previous_base";
constexpr std::string_view kRemoteEpoch = "remote_epoch";
constexpr std::string_view kRemotePieceDigests = "remote_piece_digests";
constexpr std::string_view kRemoteRecipes = "remote_recipes";
constexpr std::string_view kRemoteRevision = "remote_revision";
constexpr std::string_view kSyncIdentifier = "sync_identifier";
constexpr std::string_view kRecipeDigest = "recipe_digest";
constexpr std::string_view kTransactionId = "transaction_id";

constexpr std::string_view kErrorCode = "error_code";
constexpr std::string_view kErrorMessage = "error_message";
constexpr std::string_view kErrorName = "error_name";
constexpr std::string_view kRecipe = "recipe";
constexpr std::string_view kSequence = "sequence";

// The one state format written and read here; decode_rebase_state refuses any other number.
constexpr std::int64_t kRebaseStateFormat = 3;
// The recipe decides which of these two is written: 1 for a plain recipe, 2 for a checked one. The
// decoder refuses a record whose number and recipe disagree.
constexpr std::int64_t kPlainQuarantineFormat = 1;
constexpr std::int64_t kCheckedQuarantineFormat = 2;

// Dereferences the result of find without a test, so it may only be used for keys that
// exact_object has already required.
const WireValue& at(const WireObject& object, std::string_view key) { return *object.find(key); }

std::string key(std::string_view text) { return std::string(text); }

// The root a remote manifest of these pages would have.
Digest derived_manifest_root(std::span<const Digest> pieces) {
  // The root follows from the pages alone, which lets a stored root be checked by recomputing it.
  // Each call builds the whole manifest, and identity_value makes one such call every time it gets
  // that far.
  return wire_records::manifest_root(wire_records::build_manifest(pieces).chunk_digests);
}

// The identity object rebuilt from the state's own fields.
WireResult<WireValue> identity_of(const RebaseState& state) {
  // The identifier is left out because it is the digest of this very object, and the phase because
  // it changes while the rebase runs.
  return identity_value(state.kind, state.sync_identifier, state.previous_base,
                        state.remote_revision, state.remote_epoch, state.remote_piece_digests,
                        state.remote_recipes, state.attempt_nonce);
}

// ---- Rebase state decoding steps ------------------------------------------------------------

WireResult<std::vector<RemoteRecipeDigest>> decode_remote_recipes(const WireValue& value) {
  // The stored order is kept, since the identity lists the recipes in that order and its hash
  // depends on it. Repeated transaction IDs are not looked for here; identity_value refuses them
  // when the state is validated.
  auto items = wire_records::array(value, "remote recipes");
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<RemoteRecipeDigest> recipes;
  recipes.reserve(items->size());
  for (const WireValue& item : *items) {
    auto recipe = decode_remote_recipe(item);
    if (!recipe) return std::unexpected(std::move(recipe).error());
    recipes.push_back(std::move(*recipe));
  }
  return recipes;
}

// A nonce has the form of a transaction ID, so TransactionId::parse does the check. Its own error
// is replaced by one that names the nonce.
WireResult<TransactionId> attempt_nonce(const WireValue& value) {
  auto text = wire_records::string(value, "attempt nonce");
  if (!text) return std::unexpected(std::move(text).error());
  auto nonce = TransactionId::parse(*text);
  if (!nonce) return refuse("attempt nonce is invalid");
  return std::move(*nonce);
}

// Serves RebaseKind and RebasePhase, whose parse functions return a WireResult of their own type.
// The label is used only when the value is not a string; a wrong word is reported by parse itself.
template <typename Parsed>
WireResult<Parsed> parsed_text(const WireValue& value, std::string_view label) {
  auto text = wire_records::string(value, label);
  if (!text) return std::unexpected(std::move(text).error());
  return Parsed::parse(*text);
}

// ---- Quarantine decoding steps --------------------------------------------------------------

WireResult<std::int64_t> quarantine_format(const WireValue& value) {
  const WireValue::Integer* format = value.as_integer();
  // The pointer is null for a value that is not an integer, so it is tested before the comparisons
  // read through it.
  if (format == nullptr ||
      (*format != kPlainQuarantineFormat && *format != kCheckedQuarantineFormat)) {
    return refuse("quarantine record format is unsupported");
  }
  return *format;
}

// Undoes the wrapping of encode_quarantine: base64 text around an encoded list holding one recipe.
// The codec works on lists, so a list of none or of several can decode without error and has to be
// refused before front() is taken.
WireResult<Recipe> quarantined_recipe(const WireValue& value) {
  auto text = wire_records::string(value, "recipe");
  if (!text) return std::unexpected(std::move(text).error());
  auto bytes = wire::decode_standard_base64(*text);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto recipes = wire_records::decode_recipes(*bytes);
  if (!recipes) return std::unexpected(std::move(recipes).error());
  if (recipes->size() != 1) return refuse("quarantine recipe identity is invalid");
  return std::move(recipes->front());
}

WireResult<std::optional<std::int32_t>> error_code(const WireValue& value) {
  // Null means that the record carries no code, which is different from a code of 0. The result is
  // then a success holding an empty optional.
  if (value.is_null()) return std::optional<std::int32_t>();
  const WireValue::Integer* code = value.as_integer();
  if (code == nullptr) return refuse("quarantine error code is invalid");
  // The range is tested before the narrowing cast: 2147483648 is refused here, where the cast
  // would turn it into -2147483648.
  if (*code < std::numeric_limits<std::int32_t>::min() ||
      *code > std::numeric_limits<std::int32_t>::max()) {
    return refuse("quarantine error code is outside the supported range");
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*code));
}

// ---- Replay guards --------------------------------------------------------------------------

bool replaying(const std::optional<RebaseState>& state) {
  // A staged state gives false, so until the phase changes the guards let every write through and
  // groups keep their ordinary names.
  return state.has_value() && state->phase == RebasePhase::Replaying;
}

// Both guards return this before they call front(), which an empty queue does not allow.
QuillmereRuntimeError empty_queue() {
  return QuillmereRuntimeError(ErrorKind::Integrity, "active replay has no queued transaction");
}

// The head's first statements are the prepared recipe's, and the checked outcomes agree but for
// the last prepared statement's.
bool is_checked_prefix(const Recipe& head, const Recipe& prepared) {
  const std::vector<Statement>& statements = prepared.statements();
  const std::size_t n = statements.size();
  // The comparison below reads n statements from the start of head, so head must have at least
  // that many.
  if (head.statements().size() < n) return false;
  if (!std::equal(statements.begin(), statements.end(), head.statements().begin())) return false;
  if (head.context() != prepared.context()) return false;
  // Either both recipes carry outcomes or neither does; a mixed pair is not a prefix.
  if (!prepared.outcomes()) return !head.outcomes();
  if (!head.outcomes()) return false;
  // With 3 prepared statements, outcomes 0 and 1 must agree and the third may differ. The test for
  // 0 is needed because n is unsigned and n - 1 would wrap. The comparison below relies on both
  // lists holding at least this many outcomes.
  const std::size_t compared = n == 0 ? 0 : n - 1;
  return std::equal(prepared.outcomes()->begin(), prepared.outcomes()->begin() + compared,
                    head.outcomes()->begin());
}

// The hexadecimal SHA-256 of `parts` joined by NUL bytes.
std::string nul_joined_digest(std::initializer_list<std::string_view> parts) {
  // The separator keeps the boundaries between parts in the hashed text: without it "1", "23" and
  // "12", "3" would give the same digest. This holds as long as no part contains a NUL byte
  // itself.
  std::string text;
  bool first = true;
  for (std::string_view part : parts) {
    // A flag is used instead of testing whether text is empty, so that an empty first part is
    // still followed by its separator.
    if (!first) text.push_back('\0');
    first = false;
    text.append(part);
  }
  return Digest::of(std::string_view(text)).to_string();
}

}  // namespace

// ---- Rebase state ---------------------------------------------------------------------------

WireResult<WireValue> identity_value(RebaseKind kind, const std::optional<Digest>& sync_identifier,
                                     const std::optional<Digest>& previous_base,
                                     const Digest& remote_revision, std::uint64_t remote_epoch,
                                     std::span<const Digest> remote_piece_digests,
                                     std::span<const RemoteRecipeDigest> remote_recipes,
                                     const TransactionId& attempt_nonce) {
  // The kind and the presence of a sync identifier must agree in both directions: a conflict names
  // one, a resync does not.
  if (kind == RebaseKind::Resync && sync_identifier) {
    return refuse("resync state cannot name a sync job");
  }
  if (kind == RebaseKind::Conflict && !sync_identifier) {
    return refuse("conflict rebase requires a sync identifier");
  }
  // classify_replay_queue looks remote recipes up by transaction ID, so a repeated ID would leave
  // open which digest counts.
  std::set<std::string_view> seen;
  WireValue::Array recipes;
  recipes.reserve(remote_recipes.size());
  for (const RemoteRecipeDigest& recipe : remote_recipes) {
    if (!seen.insert(recipe.transaction_id.text()).second) {
      return refuse("remote transaction IDs must be unique");
    }
    recipes.emplace_back(WireObject{
        {key(kRecipeDigest), wire_records::digest_value(recipe.recipe_digest)},
        {key(kTransactionId), WireValue(recipe.transaction_id.text())},
    });
  }
  // The root is derived here rather than passed in, so an identity cannot name a root that differs
  // from its own pages.
  const Digest root = derived_manifest_root(remote_piece_digests);
  // The epoch is unsigned while wire integers are signed 64-bit values, so this conversion can
  // fail.
  auto epoch = wire_records::wire_integer(remote_epoch, "remote epoch");
  if (!epoch) return std::unexpected(std::move(epoch).error());

  // These nine fields are what the identifier hashes. Adding, dropping or renaming one changes
  // every identifier, and states already stored would no longer validate.
  WireObject object;
  object.insert(key(kAttemptNonce), WireValue(attempt_nonce.text()));
  object.insert(key(kKind), WireValue(std::string(kind.name())));
  object.insert(key(kManifestRoot), wire_records::digest_value(root));
  // An absent digest still gets its key, here and for the sync identifier, because the decoder
  // reads every key without testing for it.
  object.insert(key(kPreviousBase), wire_records::optional_digest_value(previous_base));
  object.insert(key(kRemoteEpoch), std::move(*epoch));
  object.insert(key(kRemotePieceDigests), wire_records::digests_value(remote_piece_digests));
  object.insert(key(kRemoteRecipes), WireValue(std::move(recipes)));
  object.insert(key(kRemoteRevision), wire_records::digest_value(remote_revision));
  object.insert(key(kSyncIdentifier), wire_records::optional_digest_value(sync_identifier));
  return WireValue(std::move(object));
}

WireResult<RebaseState> make_rebase_state(RebaseKind kind, std::optional<Digest> sync_identifier,
                                          std::optional<Digest> previous_base,
                                          Digest remote_revision, std::uint64_t remote_epoch,
                                          std::vector<Digest> remote_piece_digests,
                                          std::vector<RemoteRecipeDigest> remote_recipes,
                                          TransactionId attempt_nonce) {
  // The identity is built before the moves below empty the arguments. The same inputs with the
  // same nonce give the same identifier; a new nonce gives a new one.
  auto identity = identity_value(kind, sync_identifier, previous_base, remote_revision,
                                 remote_epoch, remote_piece_digests, remote_recipes, attempt_nonce);
  if (!identity) return std::unexpected(std::move(identity).error());
  return RebaseState{.identifier = Digest::of(canonical_json(*identity)),
                     .kind = kind,
                     .sync_identifier = std::move(sync_identifier),
                     .previous_base = std::move(previous_base),
                     .remote_revision = std::move(remote_revision),
                     .remote_epoch = remote_epoch,
                     .remote_piece_digests = std::move(remote_piece_digests),
                     .remote_recipes = std::move(remote_recipes),
                     .attempt_nonce = std::move(attempt_nonce),
                     .phase = RebasePhase::Staged};
}

// Works on a copy, so the caller's state keeps its phase. The order of phases is left to the
// caller. Validation does not look at the phase; it refuses a state whose other fields no longer
// fit its identifier.
WireResult<RebaseState> with_rebase_phase(const RebaseState& state, RebasePhase phase) {
  RebaseState changed = state;
  changed.phase = phase;
  if (auto valid = validate_rebase_state(changed); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  return changed;
}

// Rebuilding the identity also applies the rules of identity_value, so a wrong pairing of kind and
// sync identifier, a repeated transaction ID or an epoch out of range fails here before any digest
// is compared.
WireResult<void> validate_rebase_state(const RebaseState& state) {
  auto identity = identity_of(state);
  if (!identity) return std::unexpected(std::move(identity).error());
  if (Digest::of(canonical_json(*identity)) != state.identifier) {
    return refuse("rebase identifier disagrees with its immutable inputs");
  }
  return {};
}

WireResult<wire::Bytes> encode_rebase_state(const RebaseState& state) {
  // The decoder makes the same check, so a state encoded without it could be stored and then not
  // read back.
  if (auto valid = validate_rebase_state(state); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto identity = identity_of(state);
  if (!identity) return std::unexpected(std::move(identity).error());
  // The record is the identity object itself with three more fields added in place. The hash
  // covers only the nine identity fields, so these must not be added before it is taken.
  WireObject& object = *identity->as_object();
  object.insert(key(kFormat), WireValue(kRebaseStateFormat));
  object.insert(key(kIdentifier), wire_records::digest_value(state.identifier));
  object.insert(key(kPhase), WireValue(std::string(state.phase.name())));
  return canonical_json(*identity);
}

WireResult<RebaseState> decode_rebase_state(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  // Once this succeeds, at() may be used for each of the twelve keys listed.
  auto object = wire_records::exact_object(
      *value,
      {kAttemptNonce, kFormat, kIdentifier, kKind, kManifestRoot, kPhase, kPreviousBase,
       kRemoteEpoch, kRemotePieceDigests, kRemoteRecipes, kRemoteRevision, kSyncIdentifier},
      "rebase state");
  if (!object) return std::unexpected(std::move(object).error());
  // fields refers into value, which must stay alive until the last field has been read.
  const WireObject& fields = **object;

  // Judged before the other values, so that a record of another format is reported as unsupported
  // and not as having a bad field.
  const WireValue::Integer* format = at(fields, kFormat).as_integer();
  if (format == nullptr || *format != kRebaseStateFormat) {
    return refuse("rebase state format is unsupported");
  }
  auto pieces = wire_records::digests(at(fields, kRemotePieceDigests), "remote piece digests",
                                      "remote piece digest");
  if (!pieces) return std::unexpected(std::move(pieces).error());
  auto recipes = decode_remote_recipes(at(fields, kRemoteRecipes));
  if (!recipes) return std::unexpected(std::move(recipes).error());
  auto identifier = wire_records::digest(at(fields, kIdentifier), "rebase identifier");
  if (!identifier) return std::unexpected(std::move(identifier).error());
  auto kind = parsed_text<RebaseKind>(at(fields, kKind), "rebase kind");
  if (!kind) return std::unexpected(std::move(kind).error());
  // The outer result says whether the field could be read, the inner optional whether it names a
  // digest. The single dereference further down therefore still yields an optional.
  auto sync_identifier =
      wire_records::optional_digest(at(fields, kSyncIdentifier), "sync identifier");
  if (!sync_identifier) return std::unexpected(std::move(sync_identifier).error());
  auto previous_base = wire_records::optional_digest(at(fields, kPreviousBase), "previous base");
  if (!previous_base) return std::unexpected(std::move(previous_base).error());
  auto remote_revision = wire_records::digest(at(fields, kRemoteRevision), "remote revision");
  if (!remote_revision) return std::unexpected(std::move(remote_revision).error());
  auto epoch = wire_records::nonnegative(at(fields, kRemoteEpoch), "remote epoch");
  if (!epoch) return std::unexpected(std::move(epoch).error());
  auto nonce = attempt_nonce(at(fields, kAttemptNonce));
  if (!nonce) return std::unexpected(std::move(nonce).error());
  auto phase = parsed_text<RebasePhase>(at(fields, kPhase), "rebase phase");
  if (!phase) return std::unexpected(std::move(phase).error());

  RebaseState state{.identifier = std::move(*identifier),
                    .kind = *kind,
                    .sync_identifier = std::move(*sync_identifier),
                    .previous_base = std::move(*previous_base),
                    .remote_revision = std::move(*remote_revision),
                    .remote_epoch = *epoch,
                    .remote_piece_digests = std::move(*pieces),
                    .remote_recipes = std::move(*recipes),
                    .attempt_nonce = std::move(*nonce),
                    .phase = *phase};
  // Checks what decoding field by field cannot see: that the fields agree with each other and hash
  // to the stored identifier.
  if (auto valid = validate_rebase_state(state); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  // The stored root has no place in RebaseState, and validation derives its own, so a wrong one
  // would go unnoticed there. It is compared here and then dropped.
  auto root = wire_records::digest(at(fields, kManifestRoot), "manifest root");
  if (!root) return std::unexpected(std::move(root).error());
  if (*root != derived_manifest_root(state.remote_piece_digests)) {
    return refuse("rebase manifest root disagrees with its pieces");
  }
  return state;
}

WireResult<RemoteRecipeDigest> decode_remote_recipe(const WireValue& value) {
  auto object =
      wire_records::exact_object(value, {kRecipeDigest, kTransactionId}, "remote recipe digest");
  if (!object) return std::unexpected(std::move(object).error());
  const WireValue::Text* text = at(**object, kTransactionId).as_text();
  if (text == nullptr) return refuse("remote transaction ID must be a string");
  // The error from parse is replaced by one that says a remote ID was at fault.
  auto transaction_id = TransactionId::parse(*text);
  if (!transaction_id) return refuse("remote transaction ID is invalid");
  auto digest = wire_records::digest(at(**object, kRecipeDigest), "remote recipe digest");
  if (!digest) return std::unexpected(std::move(digest).error());
  return RemoteRecipeDigest{std::move(*transaction_id), std::move(*digest)};
}

// Hashes the recipe as an encoded list of one, so the result can only be compared with digests
// taken over that same form. classify_replay_queue compares it with the remote digests.
WireResult<Digest> recipe_digest(const Recipe& recipe) {
  auto bytes = wire_records::encode_recipes(std::span<const Recipe>(&recipe, 1));
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return Digest::of(*bytes);
}

// ---- Quarantine record ----------------------------------------------------------------------

WireResult<wire::Bytes> encode_quarantine(const QuarantineRecord& record) {
  // decode_quarantine refuses an empty name as well, so a record written without this test could
  // not be read back.
  if (record.error_name.empty()) return refuse("quarantine error name must be non-empty");
  auto recipe = wire_records::encode_recipes(std::span<const Recipe>(&record.recipe, 1));
  if (!recipe) return std::unexpected(std::move(recipe).error());
  auto sequence = wire_records::wire_integer(record.sequence, "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence).error());

  WireObject object;
  // A missing code is written as null and its key is kept, because the decoder expects all seven
  // keys. error_code turns the null back into an empty optional.
  object.insert(key(kErrorCode), record.error_code
                                     ? WireValue(WireValue::Integer{*record.error_code})
                                     : WireValue());
  object.insert(key(kErrorMessage), WireValue(record.error_message));
  object.insert(key(kErrorName), WireValue(record.error_name));
  // The format is taken from the recipe and not from the caller, so the two cannot disagree in a
  // record written here.
  object.insert(key(kFormat), WireValue(record.recipe.is_checked() ? kCheckedQuarantineFormat
                                                                   : kPlainQuarantineFormat));
  object.insert(key(kRecipe), wire_records::base64_value(*recipe));
  object.insert(key(kSequence), std::move(*sequence));
  // This repeats the ID already inside the encoded recipe; the decoder compares the two and
  // refuses the record if they differ.
  object.insert(key(kTransactionId), WireValue(record.recipe.transaction_id()));
  return canonical_json(WireValue(std::move(object)));
}

WireResult<QuarantineRecord> decode_quarantine(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = wire_records::exact_object(
      *value, {kErrorCode, kErrorMessage, kErrorName, kFormat, kRecipe, kSequence, kTransactionId},
      "quarantine record");
  if (!object) return std::unexpected(std::move(object).error());
  const WireObject& fields = **object;

  auto format = quarantine_format(at(fields, kFormat));
  if (!format) return std::unexpected(std::move(format).error());
  auto recipe = quarantined_recipe(at(fields, kRecipe));
  if (!recipe) return std::unexpected(std::move(recipe).error());
  // A mismatch in either direction is refused: format 2 around a plain recipe, or format 1 around
  // a checked one.
  if ((*format == kCheckedQuarantineFormat) != recipe->is_checked()) {
    return refuse("quarantine version disagrees with recipe");
  }
  auto transaction_id = wire_records::string(at(fields, kTransactionId), "transaction_id");
  if (!transaction_id) return std::unexpected(std::move(transaction_id).error());
  if (*transaction_id != recipe->transaction_id()) {
    return refuse("quarantine recipe identity is invalid");
  }
  auto code = error_code(at(fields, kErrorCode));
  if (!code) return std::unexpected(std::move(code).error());
  auto name = wire_records::string(at(fields, kErrorName), "error name");
  if (!name) return std::unexpected(std::move(name).error());
  if (name->empty()) return refuse("quarantine error name must be non-empty");
  auto sequence = wire_records::nonnegative(at(fields, kSequence), "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence).error());
  auto message = wire_records::string(at(fields, kErrorMessage), "error message");
  if (!message) return std::unexpected(std::move(message).error());

  // The name and message are copied into strings of the record's own, since the decoded value they
  // came from ends with this function.
  QuarantineRecord record{std::move(*recipe), std::string(*name), std::string(*message), *code,
                          *sequence};
  // The bytes are discarded. Encoding again makes sure that a record accepted here is also one
  // that encode_quarantine can write.
  if (auto encoded = encode_quarantine(record); !encoded) {
    return std::unexpected(std::move(encoded).error());
  }
  return record;
}

// ---- Replay queue and guards ----------------------------------------------------------------

Result<ReplayClassification> classify_replay_queue(std::span<const LocalCommit> commits,
                                                   std::span<const RemoteRecipeDigest> remote,
                                                   const LocalRecipeReader& read_recipe) {
  // The map points at the digests in remote instead of copying them, so it is valid only while
  // that span is, which covers this call.
  std::unordered_map<std::string_view, const Digest*> remote_digests;
  for (const RemoteRecipeDigest& entry : remote) {
    if (!remote_digests.emplace(entry.transaction_id.text(), &entry.recipe_digest).second) {
      return fail(ErrorKind::Integrity, "remote recipes repeat a transaction ID");
    }
  }
  ReplayClassification classified;
  // Each commit ends up in the queue, in the published list or as a failure of the whole call.
  // With commits T1, T2, T3 and a remote entry for T2 with an equal digest, the queue is T1, T3
  // and the published list is T2.
  for (const LocalCommit& commit : commits) {
    std::shared_ptr<const Recipe> recipe = commit.shared_recipe();
    // A commit may have dropped its recipe from memory, and read_recipe then brings it back. An
    // empty reader is enough only while every commit still holds its own.
    if (recipe == nullptr) {
      if (!read_recipe) return fail(ErrorKind::InternalFailure, "local commit recipe was dropped");
      auto read = read_recipe(commit);
      if (!read) return std::unexpected(std::move(read).error());
      recipe = std::move(*read);
    }
    auto found = remote_digests.find(commit.transaction_id());
    if (found == remote_digests.end()) {
      // Items keep the order of the commits, which matters because the guards accept only the
      // front of the queue as the next to replay.
      classified.queue.push_back(ReplayItem{*recipe, commit.sequence()});
      continue;
    }
    // An equal ID alone does not prove that the commit was published. With equal digests it is the
    // same transaction; with different ones two transactions share an ID, and the whole
    // classification fails.
    auto digest = recipe_digest(*recipe);
    if (!digest) return fail(ErrorKind::InternalFailure, "{}", digest.error().display());
    if (*digest != *found->second) {
      return fail(QuillmereRuntimeError::identity_collision(commit.transaction_id()));
    }
    auto transaction_id = TransactionId::parse(commit.transaction_id());
    if (!transaction_id) {
      return fail(to_runtime_error(transaction_id.error(), ErrorKind::InternalFailure));
    }
    classified.published.push_back(std::move(*transaction_id));
  }
  return classified;
}

Status require_allowed_replay(const std::optional<RebaseState>& state,
                              std::span<const ReplayItem> queue, std::string_view transaction_id,
                              const Recipe& recipe) {
  // Outside a replay every write passes. During one, only the whole, unchanged recipe at the front
  // of the queue does, which makes the replay follow the queue's order.
  if (!replaying(state)) return {};
  if (queue.empty()) return fail(empty_queue());
  const Recipe& head = queue.front().recipe;
  // The ID is passed apart from the recipe, so both are compared; testing the recipe alone would
  // accept a call whose transaction_id names something else.
  if (head.transaction_id() != transaction_id || head != recipe) {
    return fail(ErrorKind::ContractViolation, "only the next durable replay recipe may write");
  }
  return {};
}

// The counterpart of require_allowed_replay for a recipe that is still being built up: it may hold
// fewer statements than the head, as long as those it has are the head's first ones.
Status require_allowed_replay_prefix(const std::optional<RebaseState>& state,
                                     std::span<const ReplayItem> queue,
                                     std::string_view transaction_id, const Recipe& recipe) {
  if (!replaying(state)) return {};
  if (queue.empty()) return fail(empty_queue());
  const Recipe& head = queue.front().recipe;
  // is_checked_prefix compares statements, context and outcomes but no IDs, so the IDs of both the
  // head and the given recipe are tested here.
  if (head.transaction_id() != transaction_id || recipe.transaction_id() != transaction_id ||
      !is_checked_prefix(head, recipe)) {
    return fail(ErrorKind::ContractViolation, "only the next checked replay prefix may prepare");
  }
  return {};
}

Result<GroupId> transaction_group_id(const std::optional<RebaseState>& state, CommitPath path,
                                     std::string_view transaction_id) {
  const std::string_view word = path == CommitPath::Append ? "txn" : "commit";
  std::string text;
  if (replaying(state)) {
    // The state's identifier is part of the hash, so the same transaction gets a different group
    // in each rebase and never reuses its ordinary one. For transaction T1 on the append path the
    // group is "txn:T1" outside a replay, and "replay-txn:" followed by a digest during one.
    text = fmt::format("replay-{}:{}", word,
                       nul_joined_digest({word, state->identifier.text(), transaction_id}));
  } else {
    text = fmt::format("{}:{}", word, transaction_id);
  }
  auto group = GroupId::parse(std::move(text));
  if (!group) return fail(ErrorKind::InternalFailure, "local group_id is not a portable token");
  return std::move(*group);
}

// Takes the batch by value and returns it, so a caller can move it through and keep only the
// checked one. A single bad page fails the whole batch.
Result<PageBatch> verified_page_data(PageBatch batch) {
  if (batch.empty()) {
    return fail(ErrorKind::ContractViolation, "rebase piece batch must be non-empty");
  }
  for (const auto& [digest, bytes] : batch) {
    // A matching digest shows only that the bytes belong to their name. The size test is what
    // shows that they are one full page.
    if (bytes.size() != wire_format::kPageBytes || Digest::of(bytes) != digest) {
      return fail(ErrorKind::Integrity, "rebase piece bytes disagree with their name");
    }
  }
  return batch;
}

// ---- Group identifiers of rebase steps ------------------------------------------------------

std::string rebase_begin_group(const Digest& identifier, std::uint64_t next_operation) {
  // The operation number keeps two begins under one identifier apart.
  return fmt::format("rebase-begin:{}:{}", identifier, next_operation);
}

std::string replay_done_group(const Digest& identifier, std::uint64_t sequence,
                              std::string_view transaction_id) {
  // The number is hashed as decimal text, so sequence 12 contributes the two characters "12".
  const std::string decimal = std::to_string(sequence);
  return fmt::format("replay-done:{}",
                     nul_joined_digest({identifier.text(), decimal, transaction_id}));
}

// Calling this again for the same rebase and sequence gives the same name. The prefix differs from
// that of replay_done_group, so finishing and quarantining one item never share a group.
std::string replay_quarantine_group(const Digest& identifier, std::uint64_t sequence) {
  const std::string decimal = std::to_string(sequence);
  return fmt::format("replay-quarantine:{}", nul_joined_digest({identifier.text(), decimal}));
}

std::string rebase_stage_group(const Digest& identifier, std::uint64_t next_operation) {
  // The operation number follows its own "branch-op-" marker, and the prefix keeps this group
  // apart from the begin group with the same identifier and number.
  return fmt::format("rebase-stage:{}:branch-op-{}", identifier, next_operation);
}

// The name is a digest over the whole batch, so repeating a batch gives the same group, while a
// change in its attempt, ordinal, puts or evictions gives another. The digests count in the order
// given: puts A, B and puts B, A are different groups.
Result<std::string> rebase_piece_group(const StageBatch& batch) {
  // Both limits are tested before the casts below, where an unsigned value above the signed range
  // would turn negative.
  if (batch.attempt > wire_records::kMaxWireInteger) {
    return fail(ErrorKind::InternalFailure, "rebase attempt exceeds the signed 64-bit wire range");
  }
  if (batch.ordinal > wire_records::kMaxWireInteger) {
    return fail(ErrorKind::ContractViolation,
                "rebase batch ordinal exceeds the signed 64-bit wire range");
  }
  WireObject description;
  description.insert("attempt", WireValue(static_cast<WireValue::Integer>(batch.attempt)));
  description.insert("evictions", wire_records::digests_value(batch.evictions));
  description.insert("identifier", wire_records::digest_value(batch.identifier));
  description.insert("ordinal", WireValue(static_cast<WireValue::Integer>(batch.ordinal)));
  description.insert("puts", wire_records::digests_value(batch.puts));
  return fmt::format("rebase-piece:{}",
                     Digest::of(canonical_json(WireValue(std::move(description)))));
}

}  // namespace rebase
}  // namespace quillmere
