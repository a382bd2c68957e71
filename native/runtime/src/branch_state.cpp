/*
 * Defines the names and the byte form of a branch's local records. Names join a fixed prefix with
 * a digest or with a transaction ID in hex, and the parsers take them apart into typed values. The
 * JSON records are written canonically with a format number; their decoders parse the canonical
 * form, check the exact keys and the format through record_object, then check the fields. Nothing
 * here keeps state or touches storage, so callers do the reading and writing. Unusable input comes
 * back as a refusal, while a malformed name built by the branch itself throws.
 */
#include "branch_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "canonical_json.hpp"
#include "wire_records.hpp"

namespace quillmere::branch_state {
namespace {

using wire_records::refuse;

constexpr std::string_view kJsonSuffix = ".json";

// These texts are part of the stored bytes. Renaming one would make the exact key check refuse
// every record already written with the old key.
constexpr std::string_view kClientId = "client_id";
constexpr std::string_view kEncryptionKeyId = "encryption_key_id";
constexpr std::string_view kEngineProfile = "engine_profile";
constexpr std::string_view kFormat = "format";
constexpr std::string_view kPieceDigests = "piece_digests";
constexpr std::string_view kRevision = "revision";
constexpr std::string_view kNextCommit = "next_commit";
constexpr std::string_view kNextOperation = "next_operation";
constexpr std::string_view kHorizonRevision = "horizon_revision";
constexpr std::string_view kSequence = "sequence";
constexpr std::string_view kTransactionId = "transaction_id";

// Every record here is in its first version.
constexpr WireValue::Integer kBranchRecordFormat = 1;

// Throws instead of returning an error, because its text is assembled by this code; a failure is a
// programming mistake, not bad input.
LocalName portable(std::string text) {
  auto name = LocalName::parse(std::move(text));
  if (!name) throw std::logic_error("branch-owned local name is portable");
  return std::move(*name);
}

// Compares directly because std::isdigit is undefined for negative char values, which bytes above
// 0x7F can be.
constexpr bool is_decimal(char c) { return c >= '0' && c <= '9'; }

// The text between `prefix` and ".json", when `name` is prefix + at least five bytes ending in
// ".json" (so the text may be empty).
std::optional<std::string_view> stem_between(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = name.substr(prefix.size());
  // What follows the prefix must at least hold the suffix.
  if (rest.size() < kJsonSuffix.size() || !rest.ends_with(kJsonSuffix)) return std::nullopt;
  // Empty when the name is just the prefix and the suffix. The callers refuse that: a commit name
  // then has no dash, and decode_ascii_hex rejects empty hex.
  return rest.substr(0, rest.size() - kJsonSuffix.size());
}

// Twenty decimal digits as an unsigned 64-bit value; nothing when they overflow it.
std::optional<std::uint64_t> sequence_value(std::string_view digits) {
  // Expects decimal digits only; the caller has checked them, and another character would give a
  // meaningless value.
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
    // final 5 has the limit 1844674407370955161 and gives exactly UINT64_MAX; a final 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The record's object after the shape and "format" checks shared by every record here.
WireResult<const WireObject*> record_object(const WireValue& value,
                                            std::initializer_list<std::string_view> keys,
                                            std::string_view label) {
  // The result is a bare pointer, so the decoders keep the decoded value in a local for as long as
  // they read fields through it.
  auto object = wire_records::exact_object(value, keys, label);
  if (!object) return object;
  // Dereferenced without a test because exact_object has just confirmed the keys. Every caller
  // must therefore list the format key, or this would dereference null.
  const WireValue::Integer* format = (*object)->find(kFormat)->as_integer();
  // A format that is not an integer and one with another number get the same refusal, so no later
  // field of an unknown layout is read.
  if (format == nullptr || *format != kBranchRecordFormat) {
    return refuse("{} format is unsupported", label);
  }
  return object;
}

// Writes the constant that record_object tests. Raising it makes every decoder here refuse the
// records stored before.
WireValue format_value() { return WireValue(WireValue::Integer{kBranchRecordFormat}); }

// Reads a field the shape check has already found.
const WireValue& at(const WireObject& object, std::string_view key) { return *object.find(key); }

}  // namespace

// ---- Names ----------------------------------------------------------------------------------

LocalName name(std::string_view fixed) { return portable(std::string(fixed)); }

// Takes the branch's own fixed prefixes, so a failed parse throws as it does for names.
LocalPrefix prefix(std::string_view fixed) {
  auto parsed = LocalPrefix::parse(fixed);
  if (!parsed) throw std::logic_error("branch-owned local prefix is portable");
  return std::move(*parsed);
}

// Pieces carry no sequence and no JSON suffix: the digest alone identifies the content, so the
// same piece always gets the same name.
LocalName piece_name(const Digest& digest) {
  return portable(fmt::format("{}{}", kPiecesPrefix, digest));
}

WireResult<Digest> parse_piece_name(const LocalName& name) {
  const std::string_view text = name.text();
  if (text.starts_with(kPiecesPrefix)) {
    // A wrong prefix and a malformed digest both fall through to the one refusal below.
    if (auto digest = Digest::parse(text.substr(kPiecesPrefix.size()))) return std::move(*digest);
  }
  return refuse("invalid local piece name: {}", text);
}

// The sequence is padded with zeros to a fixed width, so names under one prefix sort as text in
// numeric order. Sequence 42 with transaction "ab" gives the prefix followed by
// 00000000000000000042-6162.json.
LocalName transaction_record_name(std::string_view prefix, std::uint64_t sequence,
                                  std::string_view transaction_id) {
  return portable(fmt::format("{}{:0{}}-{}{}", prefix, sequence, kSequenceDigits,
                              ascii_hex(transaction_id), kJsonSuffix));
}

// Reverses transaction_record_name. The label only words the error messages, so the outbox and the
// replay queue can share this parser.
WireResult<CommitRecordName> parse_commit_record_name(const LocalName& name,
                                                      std::string_view prefix,
                                                      std::string_view label) {
  const std::string_view text = name.text();
  const auto bad_name = [&] { return refuse("invalid {} record name: {}", label, text); };
  const std::optional<std::string_view> stem = stem_between(text, prefix);
  // The first dash must stand right after the full-width sequence. A short form such as 42-6162
  // has it at index 2 and is refused, as is a stem without any dash.
  if (!stem || stem->find('-') != kSequenceDigits) return bad_name();
  const std::string_view digits = stem->substr(0, kSequenceDigits);
  for (char c : digits) {
    if (!is_decimal(c)) return bad_name();
  }
  // Twenty digits can spell numbers beyond 64 bits, such as twenty nines, so a well-formed name
  // can still fail here.
  const std::optional<std::uint64_t> sequence = sequence_value(digits);
  if (!sequence) return refuse("invalid {} sequence: {}", label, text);

  // Everything after the dash is hex, so a second dash fails in this decoder. Its error is passed
  // on as it is and does not quote the record name.
  auto decoded = decode_ascii_hex(stem->substr(kSequenceDigits + 1));
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto transaction_id = TransactionId::parse(std::move(*decoded));
  if (!transaction_id) return refuse("invalid {} transaction encoding: {}", label, text);
  return CommitRecordName{*sequence, std::move(*transaction_id)};
}

// Holds no sequence, so a transaction has a single tombstone name; the sequence is kept in the
// record's body.
LocalName quarantine_tombstone_name(std::string_view transaction_id) {
  return portable(
      fmt::format("{}{}{}", kQuarantineTombstonePrefix, ascii_hex(transaction_id), kJsonSuffix));
}

// The stem is the hex itself, with no sequence to split off. An empty one is left to
// decode_ascii_hex to refuse.
WireResult<TransactionId> parse_quarantine_tombstone_name(const LocalName& name) {
  const std::string_view text = name.text();
  const std::optional<std::string_view> stem = stem_between(text, kQuarantineTombstonePrefix);
  if (!stem) return refuse("invalid quarantine tombstone name: {}", text);
  auto decoded = decode_ascii_hex(*stem);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  auto transaction_id = TransactionId::parse(std::move(*decoded));
  if (!transaction_id) {
    return refuse("invalid quarantine tombstone transaction encoding: {}", text);
  }
  return std::move(*transaction_id);
}

// Two lowercase digits per byte, so "ab" becomes 6162. Whatever characters an ID contains, its
// part of the name uses only digits and the letters a to f.
std::string ascii_hex(std::string_view bytes) { return wire::lower_hex(wire::bytes_of(bytes)); }

WireResult<std::string> decode_ascii_hex(std::string_view hex) {
  // Every digit is checked before a non-ASCII byte is reported.
  std::optional<std::string> text = wire::decode_lower_hex(hex);
  // Empty hex is refused explicitly, since a name made of only prefix and suffix reaches this
  // point with nothing to decode.
  if (hex.empty() || !text) return refuse("outbox transaction hex is invalid");
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
  // the comparison. So c3a9 is valid hex but is refused as not ASCII.
  const bool ascii = std::all_of(text->begin(), text->end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return refuse("outbox transaction hex is not ASCII");
  return std::move(*text);
}

// ---- Identity -------------------------------------------------------------------------------

wire::Bytes identity_bytes(const BranchIdentity& identity) {
  // The key ID is optional, yet its field is always written, because decode_identity requires
  // exactly these four keys.
  WireObject object;
  object.insert(std::string(kClientId), WireValue(identity.client_id));
  object.insert(std::string(kEncryptionKeyId),
                wire_records::optional_digest_value(identity.encryption_key_id));
  object.insert(std::string(kEngineProfile),
                WireValue(std::string(identity.engine_profile.name())));
  object.insert(std::string(kFormat), format_value());
  return canonical_json(WireValue(std::move(object)));
}

// Stops at the first field that fails, so the caller gets either a complete identity or a single
// reason.
WireResult<BranchIdentity> decode_identity(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = record_object(*value, {kClientId, kEncryptionKeyId, kEngineProfile, kFormat},
                              "branch identity");
  if (!object) return std::unexpected(std::move(object).error());

  auto client_id = wire_records::string(at(**object, kClientId), "client_id");
  if (!client_id) return std::unexpected(std::move(client_id).error());
  // Being a JSON string is not enough; the text must also satisfy the client ID rules before it
  // becomes part of the identity.
  if (!ClientId::check(*client_id)) return refuse("branch client identity is invalid");

  auto profile_name = wire_records::string(at(**object, kEngineProfile), "engine profile");
  if (!profile_name) return std::unexpected(std::move(profile_name).error());
  auto profile = SqliteEngineProfile::parse(*profile_name);
  if (!profile) return refuse("branch engine profile is invalid");

  auto key_id =
      wire_records::optional_digest(at(**object, kEncryptionKeyId), "encryption key identity");
  if (!key_id) return std::unexpected(std::move(key_id).error());

  // The client ID is copied into its own string, so the identity does not depend on the decoded
  // value, which ends with this function.
  return BranchIdentity{std::string(*client_id), std::move(*key_id), *profile};
}

// ---- Base -----------------------------------------------------------------------------------

wire::Bytes base_bytes(const std::optional<Digest>& revision,
                       std::span<const Digest> piece_digests) {
  // Does not check how the two arguments fit together. Digests without a revision would be encoded
  // here and then refused by decode_base, so callers must not pass that pair.
  WireObject object;
  object.insert(std::string(kFormat), format_value());
  object.insert(std::string(kPieceDigests), wire_records::digests_value(piece_digests));
  object.insert(std::string(kRevision), wire_records::optional_digest_value(revision));
  return canonical_json(WireValue(std::move(object)));
}

WireResult<BranchBase> decode_base(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = record_object(*value, {kFormat, kPieceDigests, kRevision}, "branch base");
  if (!object) return std::unexpected(std::move(object).error());

  auto revision = wire_records::optional_digest(at(**object, kRevision), "base revision");
  if (!revision) return std::unexpected(std::move(revision).error());
  auto pages =
      wire_records::digests(at(**object, kPieceDigests), "base piece_digests", "base piece digest");
  if (!pages) return std::unexpected(std::move(pages).error());
  // Without a revision nothing has been published, so there is nothing the pieces could belong to.
  // The reverse is accepted: a revision may have an empty piece list.
  if (!*revision && !pages->empty()) {
    return refuse("an unpublished fresh branch cannot have base pieces");
  }
  return BranchBase{std::move(*revision), std::move(*pages)};
}

// ---- Clock ----------------------------------------------------------------------------------

WireResult<wire::Bytes> clock_bytes(std::uint64_t next_commit, std::uint64_t next_operation) {
  // Unlike the identity and the base, the clock can fail to encode, because wire_integer may
  // refuse a counter. Both are converted before the object is built.
  auto commit = wire_records::wire_integer(next_commit, "next commit");
  if (!commit) return std::unexpected(std::move(commit).error());
  auto operation = wire_records::wire_integer(next_operation, "next operation");
  if (!operation) return std::unexpected(std::move(operation).error());
  WireObject object;
  object.insert(std::string(kFormat), format_value());
  object.insert(std::string(kNextCommit), std::move(*commit));
  object.insert(std::string(kNextOperation), std::move(*operation));
  return canonical_json(WireValue(std::move(object)));
}

WireResult<BranchClock> decode_clock(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = record_object(*value, {kFormat, kNextCommit, kNextOperation}, "branch clock");
  if (!object) return std::unexpected(std::move(object).error());

  // Each counter is checked on its own; no relation between the two is required here.
  auto next_commit = wire_records::nonnegative(at(**object, kNextCommit), "next commit");
  if (!next_commit) return std::unexpected(std::move(next_commit).error());
  auto next_operation = wire_records::nonnegative(at(**object, kNextOperation), "next operation");
  if (!next_operation) return std::unexpected(std::move(next_operation).error());
  return BranchClock{*next_commit, *next_operation};
}

// ---- Quarantine tombstone -------------------------------------------------------------------

WireResult<wire::Bytes> encode_quarantine_tombstone(const QuarantineTombstone& tombstone) {
  // The sequence is the only field that can make this fail; the digest and the ID text are written
  // as they are.
  auto sequence = wire_records::wire_integer(tombstone.sequence, "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence).error());
  WireObject object;
  object.insert(std::string(kFormat), format_value());
  object.insert(std::string(kHorizonRevision),
                wire_records::digest_value(tombstone.horizon_revision));
  object.insert(std::string(kSequence), std::move(*sequence));
  object.insert(std::string(kTransactionId), WireValue(tombstone.transaction_id.text()));
  return canonical_json(WireValue(std::move(object)));
}

// Sees only the bytes, so it cannot tell whether the ID in the body matches the one in the
// record's name. A caller that has both must compare them itself.
WireResult<QuarantineTombstone> decode_quarantine_tombstone(wire::ByteView bytes) {
  auto value = decode_canonical_json(bytes);
  if (!value) return std::unexpected(std::move(value).error());
  auto object = record_object(*value, {kFormat, kHorizonRevision, kSequence, kTransactionId},
                              "quarantine tombstone");
  if (!object) return std::unexpected(std::move(object).error());

  auto sequence = wire_records::nonnegative(at(**object, kSequence), "quarantine sequence");
  if (!sequence) return std::unexpected(std::move(sequence).error());
  auto id_text = wire_records::string(at(**object, kTransactionId), "quarantine transaction ID");
  if (!id_text) return std::unexpected(std::move(id_text).error());
  // Parsed under the same ID rules as the name, so both sources yield a TransactionId and can be
  // compared directly.
  auto transaction_id = TransactionId::parse(*id_text);
  if (!transaction_id) return refuse("quarantine transaction ID is invalid");
  auto horizon =
      wire_records::digest(at(**object, kHorizonRevision), "quarantine horizon revision");
  if (!horizon) return std::unexpected(std::move(horizon).error());
  return QuarantineTombstone{std::move(*transaction_id), std::move(*horizon), *sequence};
}

}  // namespace quillmere::branch_state
