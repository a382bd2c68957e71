// The rebase state and quarantine records against hand-written bytes, their refusals, the
// identifiers derived from fixed inputs, and the sorting of unpublished commits into a replay
// queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rebase.hpp"
#include "record_fixtures.hpp"
#include "wire_records_image.hpp"
#include "wire_records_recipe.hpp"

namespace quillmere::rebase_records_test {
namespace {

using record_fixtures::digest_of_char;
using record_fixtures::digest_text;
using record_fixtures::json_object;
using record_fixtures::outcome;
using record_fixtures::RawFields;
using record_fixtures::refused;
using record_fixtures::statement;
using record_fixtures::text_of;
using record_fixtures::with_field;

// For IDs that parse. Malformed ones, such as the nonce with a space, are written into the tests
// as raw JSON because a TransactionId cannot hold them.
TransactionId tx(const std::string& id) { return TransactionId::parse(id).value(); }
wire::ByteView view(const std::string& text) { return wire::bytes_of(text); }

// ---- Rebase state ---------------------------------------------------------------------------

// The root of a manifest of the pages 44..4 and 55..5: the digest of ["<chunk digest>"].
constexpr const char* kTwoPieceRoot =
    "efbd23875efa6adbaadc1c7cb49fa1cfd15938810488bbae3087e0e6b57d9aac";
// The digest of "[]": the root of a manifest without chunks.
constexpr const char* kEmptyRoot =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Each digest is built from a different character, 1 to 6, so two fields that change places show
// up in the record. The phase is not an input: a newly made state is staged.
RebaseState conflict_state() {
  return rebase::make_rebase_state(RebaseKind::Conflict, digest_of_char('1'), digest_of_char('2'),
                                   digest_of_char('3'), 7,
                                   {digest_of_char('4'), digest_of_char('5')},
                                   {{tx("remote-a"), digest_of_char('6')}}, tx("nonce-1"))
      .value();
}

// The stored record of `conflict_state()` in `phase`, field by field.
RawFields conflict_fields(const std::string& phase = "staged") {
  // The values are raw JSON text, so strings carry their own quotes and numbers stand bare. The
  // twelve keys are in ascending order, as in the expected bytes. The identifier is the same for
  // both phases, because the phase is not part of what it is derived from.
  return {
      {"attempt_nonce", "\"nonce-1\""},
      {"format", "3"},
      {"identifier", "\"028c682dae9aecbe8bcf88f439df4f396234fc3ab5b7a699e2701bb10e6f77b4\""},
      {"kind", "\"conflict\""},
      {"manifest_root", std::string("\"") + kTwoPieceRoot + "\""},
      {"phase", "\"" + phase + "\""},
      {"previous_base", "\"" + digest_text('2') + "\""},
      {"remote_epoch", "7"},
      {"remote_piece_digests", "[\"" + digest_text('4') + "\",\"" + digest_text('5') + "\"]"},
      {"remote_recipes",
       "[{\"recipe_digest\":\"" + digest_text('6') + "\",\"transaction_id\":\"remote-a\"}]"},
      {"remote_revision", "\"" + digest_text('3') + "\""},
      {"sync_identifier", "\"" + digest_text('1') + "\""},
  };
}

// Pins the identifier and the stored bytes of a conflict in both phases, then those of a resync
// with nothing optional in it. Stored records depend on these exact bytes, so a change that breaks
// an expectation here also changes what existing records mean.
TEST(RebaseStateRecord, FixedInputsGiveTheFixedIdentifierAndTheOneRecord) {
  const RebaseState state = conflict_state();
  // The SHA-256 of the identity object written out by hand.
  const std::string identity =
      std::string("{\"attempt_nonce\":\"nonce-1\",\"kind\":\"conflict\",\"manifest_root\":\"") +
      kTwoPieceRoot + "\",\"previous_base\":\"" + digest_text('2') +
      "\",\"remote_epoch\":7,\"remote_piece_digests\":[\"" + digest_text('4') + "\",\"" +
      digest_text('5') + "\"],\"remote_recipes\":[{\"recipe_digest\":\"" + digest_text('6') +
      "\",\"transaction_id\":\"remote-a\"}],\"remote_revision\":\"" + digest_text('3') +
      "\",\"sync_identifier\":\"" + digest_text('1') + "\"}";
  // The literal is checked besides the hash of the hand-written text, so that a change of the
  // digest function itself cannot pass by altering both sides alike.
  EXPECT_EQ(state.identifier.text(),
            "028c682dae9aecbe8bcf88f439df4f396234fc3ab5b7a699e2701bb10e6f77b4");
  // The identity has nine of the record's twelve keys. `format`, `identifier` and `phase` are left
  // out, the last so that a rebase keeps its name while it moves from staged to replaying.
  EXPECT_EQ(state.identifier, Digest::of(identity));
  EXPECT_EQ(
      text_of(canonical_json(rebase::identity_value(state.kind, state.sync_identifier,
                                                    state.previous_base, state.remote_revision,
                                                    state.remote_epoch, state.remote_piece_digests,
                                                    state.remote_recipes, state.attempt_nonce)
                                 .value())),
      identity);
  EXPECT_EQ(state.phase, RebasePhase::Staged);

  for (const std::string phase : {"staged", "replaying"}) {
    SCOPED_TRACE(phase);
    const RebaseState phased =
        rebase::with_rebase_phase(state, RebasePhase::parse(phase).value()).value();
    // Changing the phase must not rename the rebase.
    EXPECT_EQ(phased.identifier, state.identifier);
    const std::string record = json_object(conflict_fields(phase));
    EXPECT_EQ(text_of(rebase::encode_rebase_state(phased).value()), record);
    auto decoded = rebase::decode_rebase_state(view(record));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
    EXPECT_EQ(*decoded, phased);
    // Encoding what was decoded gives the same bytes again, so nothing is lost or normalised on
    // the way through.
    EXPECT_EQ(text_of(rebase::encode_rebase_state(*decoded).value()), record);
  }

  // A resync without base, pieces or recipes.
  const RebaseState resync =
      rebase::make_rebase_state(RebaseKind::Resync, std::nullopt, std::nullopt, digest_of_char('3'),
                                0, {}, {}, tx("nonce-2"))
          .value();
  EXPECT_EQ(resync.identifier.text(),
            "d71f89dd7a24c063b4e040379e48e4b5f00b9c836d766a122d83cf790c627e87");
  // Absent digests are stored as null and empty lists as [], and no key is dropped, so this record
  // has the same twelve keys as the full one. The decoder relies on that fixed shape.
  const std::string resync_record =
      std::string("{\"attempt_nonce\":\"nonce-2\",\"format\":3,\"identifier\":\"") +
      resync.identifier.to_string() + "\",\"kind\":\"resync\",\"manifest_root\":\"" + kEmptyRoot +
      "\",\"phase\":\"staged\",\"previous_base\":null,\"remote_epoch\":0,"
      "\"remote_piece_digests\":[],\"remote_recipes\":[],\"remote_revision\":\"" +
      digest_text('3') + "\",\"sync_identifier\":null}";
  EXPECT_EQ(text_of(rebase::encode_rebase_state(resync).value()), resync_record);
  EXPECT_EQ(rebase::decode_rebase_state(view(resync_record)).value(), resync);
}

// Checks the identifier from two sides. First, states made from changed inputs must get another
// identifier; then a finished state whose fields are edited without deriving the identifier anew
// must be refused.
TEST(RebaseStateRecord, EveryIdentityInputChangesTheIdentifierAndAlteredStatesFailValidation) {
  // Two recipes are needed so that their order can be swapped. The identifier of `base` therefore
  // belongs to a different state than conflict_state(), which has one.
  const std::vector<RemoteRecipeDigest> two = {{tx("remote-a"), digest_of_char('6')},
                                               {tx("remote-b"), digest_of_char('7')}};
  // Builds the default inputs, lets `change` edit them and returns the identifier of the resulting
  // state. `Inputs` is local to this lambda and cannot be named outside, which is why the
  // callbacks take auto&.
  const auto make = [&](auto change) {
    struct Inputs {
      RebaseKind kind = RebaseKind::Conflict;
      std::optional<Digest> sync = digest_of_char('1');
      std::optional<Digest> previous = digest_of_char('2');
      Digest revision = digest_of_char('3');
      std::uint64_t epoch = 7;
      std::vector<Digest> pieces = {digest_of_char('4'), digest_of_char('5')};
      std::vector<RemoteRecipeDigest> recipes;
      TransactionId nonce = tx("nonce-1");
    } inputs;
    // Assigned here because the default initialisers of a local struct cannot use `two`, a local
    // variable of the enclosing function.
    inputs.recipes = two;
    change(inputs);
    return rebase::make_rebase_state(inputs.kind, inputs.sync, inputs.previous, inputs.revision,
                                     inputs.epoch, inputs.pieces, inputs.recipes, inputs.nonce)
        .value()
        .identifier;
  };
  // The identifier with no input changed, which the rows below are compared with.
  const Digest base = make([](auto&) {});
  struct Case {
    std::string name;
    std::function<void(RebaseState&)> alter;
  };
  const std::vector<std::pair<std::string, Digest>> changed = {
      {"one piece digest", make([](auto& i) { i.pieces[1] = digest_of_char('9'); })},
      {"the order of two remote recipes",
       make([&](auto& i) { std::swap(i.recipes[0], i.recipes[1]); })},
      {"the epoch", make([](auto& i) { i.epoch = 8; })},
      {"the nonce", make([](auto& i) { i.nonce = tx("nonce-2"); })},
      {"the previous base", make([](auto& i) { i.previous.reset(); })},
      {"the remote revision", make([](auto& i) { i.revision = digest_of_char('8'); })},
      {"the sync job", make([](auto& i) { i.sync = digest_of_char('0'); })},
      {"the kind", make([](auto& i) {
         i.kind = RebaseKind::Resync;
         // A resync that names a sync job is refused, so the job has to go together with the kind
         // or .value() would have no state to return. The row before this one covers the sync job
         // by itself.
         i.sync.reset();
       })},
  };
  for (const auto& [name, identifier] : changed) {
    SCOPED_TRACE(name);
    EXPECT_NE(identifier, base);
  }

  const RebaseState made = conflict_state();
  // Each row edits one field after the identifier has been derived. Three rows change an input and
  // leave the identifier stale; the last keeps the inputs and replaces the identifier.
  const std::vector<Case> altered = {
      {"a piece digest", [](RebaseState& s) { s.remote_piece_digests.pop_back(); }},
      {"the epoch", [](RebaseState& s) { s.remote_epoch = 8; }},
      {"the nonce", [](RebaseState& s) { s.attempt_nonce = tx("nonce-2"); }},
      {"the identifier", [](RebaseState& s) { s.identifier = digest_of_char('f'); }},
  };
  for (const Case& c : altered) {
    SCOPED_TRACE(c.name);
    // A copy for each row, so that the alterations do not add up.
    RebaseState state = made;
    c.alter(state);
    EXPECT_EQ(outcome(rebase::validate_rebase_state(state)),
              refused("rebase identifier disagrees with its immutable inputs"));
    // Encoding validates too, so an inconsistent state is stopped before it becomes a record and
    // not only when it is read back.
    EXPECT_EQ(outcome(rebase::encode_rebase_state(state)),
              refused("rebase identifier disagrees with its immutable inputs"));
  }
  // The phase is outside the identity.
  RebaseState replaying = made;
  // Written straight into the field, without with_rebase_phase, and still valid: validation
  // derives the identifier from inputs that do not include the phase.
  replaying.phase = RebasePhase::Replaying;
  EXPECT_TRUE(rebase::validate_rebase_state(replaying).has_value());
}

// Covers what make_rebase_state refuses before a state exists: a kind that does not fit its sync
// job, a transaction listed twice and an epoch that a signed 64-bit integer cannot hold.
TEST(RebaseStateRecord, MakingRefusesInconsistentInputs) {
  struct Case {
    std::string name;
    RebaseKind kind;
    std::optional<Digest> sync;
    std::uint64_t epoch;
    std::vector<RemoteRecipeDigest> recipes;
    std::string expected;
  };
  // 2^63 - 1, the largest signed 64-bit value. The variable is unsigned, so `largest + 1` is
  // exactly 2^63 and does not overflow.
  const std::uint64_t largest = 9223372036854775807ULL;
  // In the row with the repeated transaction the two recipe digests differ, so the ID alone
  // decides. The two epoch rows stand on either side of the limit: 2^63 - 1 is accepted and 2^63
  // is refused.
  const std::vector<Case> cases = {
      {"a resync naming a sync job",
       RebaseKind::Resync,
       digest_of_char('1'),
       0,
       {},
       refused("resync state cannot name a sync job")},
      {"a conflict without a sync job",
       RebaseKind::Conflict,
       std::nullopt,
       0,
       {},
       refused("conflict rebase requires a sync identifier")},
      {"a repeated remote transaction",
       RebaseKind::Resync,
       std::nullopt,
       0,
       {{tx("r"), digest_of_char('6')}, {tx("r"), digest_of_char('7')}},
       refused("remote transaction IDs must be unique")},
      {"the largest epoch", RebaseKind::Resync, std::nullopt, largest, {}, "ok"},
      {"an epoch past the wire range",
       RebaseKind::Resync,
       std::nullopt,
       largest + 1,
       {},
       refused("remote epoch exceeds the signed 64-bit wire range")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = rebase::make_rebase_state(c.kind, c.sync, std::nullopt, digest_of_char('3'),
                                          c.epoch, {}, c.recipes, tx("nonce"));
    EXPECT_EQ(outcome(made), c.expected);
    // Reached by the row with the largest epoch. The round trip shows that 2^63 - 1 comes back
    // exactly; a reader that went through a double would return a rounded value.
    if (made) {
      EXPECT_EQ(rebase::decode_rebase_state(rebase::encode_rebase_state(*made).value()).value(),
                *made);
    }
  }
}

// Starts from a valid record and breaks one thing in each row, so the expected message names the
// check that caught it. The first row is the control: without it, a mistake in the shared fields
// could make the refusals meaningless.
TEST(RebaseStateRecord, DecodingRefusesEveryOtherShape) {
  // with_field replaces the value of a key, adds the key when the record does not have it, and
  // removes it when given std::nullopt. The rows use all three.
  const RawFields valid = conflict_fields();
  // The right length and only hexadecimal digits, so the letter case is the one thing wrong with
  // it.
  const std::string upper_digest = "\"" + std::string(64, 'A') + "\"";
  // A valid root, but of a single piece.
  const std::string other_root =
      "\"" +
      wire_records::manifest_root(
          wire_records::build_manifest(std::vector<Digest>{digest_of_char('4')}).chunk_digests)
          .to_string() +
      "\"";
  std::string spaced = json_object(valid);
  // The ten characters replaced are the quoted key, its colon and the digit. The result is still
  // ordinary JSON, but a canonical record has no spaces.
  spaced.replace(spaced.find("\"format\":3"), 10, "\"format\": 3");
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Some rows also fix the order of the checks. Setting `sync_identifier` to null breaks the
  // stored identifier too, yet the expected refusal is the missing sync job, so that rule must be
  // tested before the identifier is compared. Reordering the checks would change the messages
  // here.
  const std::vector<Case> cases = {
      {"the record itself", json_object(valid), "ok"},
      {"format 2", json_object(with_field(valid, "format", "2")),
       refused("rebase state format is unsupported")},
      {"format as a string", json_object(with_field(valid, "format", "\"3\"")),
       refused("rebase state format is unsupported")},
      {"a key missing", json_object(with_field(valid, "remote_epoch", std::nullopt)),
       refused("rebase state has an invalid object shape")},
      {"a thirteenth key", json_object(with_field(valid, "extra", "1")),
       refused("rebase state has an invalid object shape")},
      {"not an object", "[]", refused("rebase state must be an object")},
      // The canonical-JSON reader refuses it before any field is read.
      {"a space after a colon", spaced, R"(InvalidJson("unexpected value"))"},
      {"an upper-case piece digest",
       json_object(with_field(valid, "remote_piece_digests", "[" + upper_digest + "]")),
       refused("remote piece digest is not a lowercase SHA-256 digest")},
      {"pieces not an array", json_object(with_field(valid, "remote_piece_digests", "{}")),
       refused("remote piece digests must be an array")},
      {"a capitalised kind", json_object(with_field(valid, "kind", "\"Conflict\"")),
       refused("rebase kind is invalid")},
      {"an upper-case phase", json_object(with_field(valid, "phase", "\"STAGED\"")),
       refused("rebase phase is invalid")},
      {"an invalid nonce", json_object(with_field(valid, "attempt_nonce", "\"bad nonce\"")),
       refused("attempt nonce is invalid")},
      {"a negative epoch", json_object(with_field(valid, "remote_epoch", "-1")),
       refused("remote epoch must be a non-negative integer")},
      {"the root of other pieces", json_object(with_field(valid, "manifest_root", other_root)),
       refused("rebase manifest root disagrees with its pieces")},
      {"a conflict without sync job", json_object(with_field(valid, "sync_identifier", "null")),
       refused("conflict rebase requires a sync identifier")},
      {"another identifier",
       json_object(with_field(valid, "identifier", "\"" + digest_text('f') + "\"")),
       refused("rebase identifier disagrees with its immutable inputs")},
      {"a remote transaction ID as a number",
       json_object(
           with_field(valid, "remote_recipes",
                      "[{\"recipe_digest\":\"" + digest_text('6') + "\",\"transaction_id\":5}]")),
       refused("remote transaction ID must be a string")},
      {"an invalid remote transaction ID",
       json_object(with_field(
           valid, "remote_recipes",
           "[{\"recipe_digest\":\"" + digest_text('6') + "\",\"transaction_id\":\"-x\"}]")),
       refused("remote transaction ID is invalid")},
      {"a remote recipe with a third key",
       json_object(with_field(valid, "remote_recipes",
                              "[{\"a\":1,\"recipe_digest\":\"" + digest_text('6') +
                                  "\",\"transaction_id\":\"remote-a\"}]")),
       refused("remote recipe digest has an invalid object shape")},
      {"an upper-case recipe digest",
       json_object(with_field(
           valid, "remote_recipes",
           "[{\"recipe_digest\":" + upper_digest + ",\"transaction_id\":\"remote-a\"}]")),
       refused("remote recipe digest is not a lowercase SHA-256 digest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // outcome() turns a success into "ok" and a failure into its printed error, so accepted and
    // refused rows share one comparison that covers both the kind and the message.
    EXPECT_EQ(outcome(rebase::decode_rebase_state(view(c.text))), c.expected);
  }
}

// ---- Quarantine record ----------------------------------------------------------------------

// The recipe list [{"statements":[{"params":"","sql":"INSERT 1"}],"transaction_id":"t-1"}].
constexpr const char* kPlainRecipeBase64 =
    "W3sic3RhdGVtZW50cyI6W3sicGFyYW1zIjoiIiwic3FsIjoiSU5TRVJUIDEifV0sInRyYW5zYWN0aW9uX2lkIjoidC0xIn"
    "1d";

RawFields quarantine_fields() {
  // Seven keys in ascending order, with raw JSON values. The transaction ID is present twice, once
  // as its own key and once inside the encoded recipe, and the decoder requires the two to agree.
  return {{"error_code", "-1"},
          {"error_message", "\"\""},
          {"error_name", "\"ReplayMismatch\""},
          {"format", "1"},
          {"recipe", std::string("\"") + kPlainRecipeBase64 + "\""},
          {"sequence", "12"},
          {"transaction_id", "\"t-1\""}};
}

// Returns the text with its quotes, ready to be used as a raw field. It takes a list so that the
// tests can also build records with more than one recipe.
std::string base64_of_recipes(const std::vector<Recipe>& recipes) {
  return "\"" + wire::encode_standard_base64(wire_records::encode_recipes(recipes).value()) + "\"";
}

// Encodes and decodes one record of each format, then checks the two refusals of the encoder. The
// format is not a field of QuarantineRecord: a plain recipe is written as 1 and a checked recipe
// as 2.
TEST(QuarantineRecordCodec, RoundTripsAgainstHandWrittenBytesInBothFormats) {
  // The ID, the statement, the code -1 and the sequence 12 are those of quarantine_fields(), so
  // the two must encode to the same bytes.
  const QuarantineRecord plain{record_fixtures::plain_recipe("t-1", {statement("INSERT 1")}),
                               "ReplayMismatch", "", -1, 12};
  const std::string record = json_object(quarantine_fields());
  EXPECT_EQ(text_of(rebase::encode_quarantine(plain).value()), record);
  auto decoded = rebase::decode_quarantine(view(record));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().debug_string();
  EXPECT_EQ(*decoded, plain);

  const Recipe checked = record_fixtures::checked_recipe(
      "t-2", {statement("INSERT 2", {1, 2}), statement("COMMIT")}, "note", {});
  // The largest sequence the record can carry, 2^63 - 1. It is used for a successful round trip
  // first and then, plus one, for the refusal.
  const std::uint64_t largest = 9223372036854775807ULL;
  // No error code here, which is stored as null. That differs from the -1 of the plain record,
  // which is a code like the others.
  const QuarantineRecord with_checked{checked, "Sqlite", "constraint failed", std::nullopt,
                                      largest};
  const std::string checked_record = json_object({{"error_code", "null"},
                                                  {"error_message", "\"constraint failed\""},
                                                  {"error_name", "\"Sqlite\""},
                                                  {"format", "2"},
                                                  {"recipe", base64_of_recipes({checked})},
                                                  {"sequence", "9223372036854775807"},
                                                  {"transaction_id", "\"t-2\""}});
  EXPECT_EQ(text_of(rebase::encode_quarantine(with_checked).value()), checked_record);
  EXPECT_EQ(rebase::decode_quarantine(view(checked_record)).value(), with_checked);

  QuarantineRecord too_far = plain;
  // 2^63 fits the unsigned field but not the signed range of the record, so the encoder has to
  // refuse it.
  too_far.sequence = largest + 1;
  EXPECT_EQ(outcome(rebase::encode_quarantine(too_far)),
            refused("quarantine sequence exceeds the signed 64-bit wire range"));
  QuarantineRecord unnamed = plain;
  // The name is required while the message is not: `plain` has an empty message and was encoded
  // above.
  unnamed.error_name.clear();
  EXPECT_EQ(outcome(rebase::encode_quarantine(unnamed)),
            refused("quarantine error name must be non-empty"));
}

// As for the rebase state, each row breaks one field of a valid record. Most of the rows concern
// the agreement between fields: the ID with the recipe, the format with the kind of recipe, and
// the code with its 32-bit range.
TEST(QuarantineRecordCodec, DecodingRefusesEveryOtherShape) {
  const RawFields valid = quarantine_fields();
  // Has the same ID as the record, so when it replaces the recipe the identity check passes and
  // the format is what disagrees.
  const Recipe checked =
      record_fixtures::checked_recipe("t-1", {statement("INSERT 1"), statement("COMMIT")});
  // Has another ID. It is used as the second recipe of a list whose first one matches, which shows
  // that a matching first entry is not enough: the list must hold exactly one.
  const Recipe other = record_fixtures::plain_recipe("t-9", {statement("INSERT 9")});
  const Recipe plain = record_fixtures::plain_recipe("t-1", {statement("INSERT 1")});
  struct Case {
    std::string name;
    RawFields fields;
    std::string expected;
  };
  // The code rows sit at the edges of a signed 32-bit integer: -2147483648 is accepted, while
  // -2147483649 and 2147483648 are each one step outside. A code of the wrong JSON type gets a
  // different message than a number out of range.
  const std::vector<Case> cases = {
      {"the record itself", valid, "ok"},
      {"the smallest code", with_field(valid, "error_code", "-2147483648"), "ok"},
      {"a code past the 32-bit range", with_field(valid, "error_code", "2147483648"),
       refused("quarantine error code is outside the supported range")},
      {"a code below the 32-bit range", with_field(valid, "error_code", "-2147483649"),
       refused("quarantine error code is outside the supported range")},
      {"a code as a string", with_field(valid, "error_code", "\"5\""),
       refused("quarantine error code is invalid")},
      {"an empty name", with_field(valid, "error_name", "\"\""),
       refused("quarantine error name must be non-empty")},
      {"a name as a number", with_field(valid, "error_name", "1"),
       refused("error name must be a string")},
      {"another transaction ID", with_field(valid, "transaction_id", "\"t-9\""),
       refused("quarantine recipe identity is invalid")},
      {"an empty recipe list", with_field(valid, "recipe", "\"W10=\""),
       refused("quarantine recipe identity is invalid")},
      {"two recipes", with_field(valid, "recipe", base64_of_recipes({plain, other})),
       refused("quarantine recipe identity is invalid")},
      {"format 3", with_field(valid, "format", "3"),
       refused("quarantine record format is unsupported")},
      {"format 2 over a plain recipe", with_field(valid, "format", "2"),
       refused("quarantine version disagrees with recipe")},
      {"format 1 over a checked recipe", with_field(valid, "recipe", base64_of_recipes({checked})),
       refused("quarantine version disagrees with recipe")},
      {"an eighth key", with_field(valid, "extra", "1"),
       refused("quarantine record has an invalid object shape")},
      {"a negative sequence", with_field(valid, "sequence", "-1"),
       refused("quarantine sequence must be a non-negative integer")},
      {"a message as null", with_field(valid, "error_message", "null"),
       refused("error message must be a string")},
      {"a recipe as a number", with_field(valid, "recipe", "1"),
       refused("recipe must be a string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(rebase::decode_quarantine(view(json_object(c.fields)))), c.expected);
  }
  // A recipe text that is not canonical Base64 keeps the Base64 decoder's refusal.
  auto bad_base64 =
      rebase::decode_quarantine(view(json_object(with_field(valid, "recipe", "\"W10\""))));
  ASSERT_FALSE(bad_base64.has_value());
  // The text is the one from the row with the empty list, less its padding character. The expected
  // error is taken from the decoder itself, so this test follows its wording and fails if the
  // record decoder wraps or replaces it.
  EXPECT_EQ(bad_base64.error(), wire::decode_standard_base64("W10").error());
}

// ---- Replay queue classification ------------------------------------------------------------

LocalCommit local_commit(std::uint64_t sequence, const Recipe& recipe) {
  // The ID is taken from the recipe, so a commit and its recipe cannot disagree. Sequence and
  // recipe are what the tests vary; the other arguments are fixed.
  return LocalCommit::create(sequence, recipe.transaction_id(), SqliteEngineProfile::WalExclusiveV1,
                             0, 1, recipe, {AfterImage{0, digest_of_char('e')}})
      .value();
}

// A commit whose ID the remote does not list is queued for replay. One that is listed with the
// same recipe digest counts as published, and one listed with another digest is an identity
// collision that fails the whole call.
TEST(ReplayQueueClassification, SortsCommitsIntoReplayAndPublishedAndRefusesAReusedIdentity) {
  const Recipe a = record_fixtures::plain_recipe("a", {statement("INSERT 1")});
  const Recipe b = record_fixtures::plain_recipe("b", {statement("INSERT 2")});
  const Recipe c = record_fixtures::plain_recipe("c", {statement("INSERT 3")});
  // The sequences start at 4, so a result that used the position in the list instead of the
  // commit's sequence would not match.
  const std::vector<LocalCommit> commits = {local_commit(4, a), local_commit(5, b),
                                            local_commit(6, c)};
  const RemoteRecipeDigest b_published{tx("b"), rebase::recipe_digest(b).value()};
  // The digest of the recipe list of `b`, spelled out.
  EXPECT_EQ(b_published.recipe_digest,
            Digest::of(std::string(
                R"([{"statements":[{"params":"","sql":"INSERT 2"}],"transaction_id":"b"}])")));

  auto none = rebase::classify_replay_queue({}, std::vector<RemoteRecipeDigest>{b_published});
  ASSERT_TRUE(none.has_value());
  // A remote recipe without a local commit is not reported: `published` lists local commits found
  // on the remote, not what the remote holds.
  EXPECT_TRUE(none->queue.empty() && none->published.empty());

  auto all_local = rebase::classify_replay_queue(commits, {});
  ASSERT_TRUE(all_local.has_value());
  // Each item keeps the sequence of its commit, in the order of the commits.
  EXPECT_EQ(all_local->queue, (std::vector<ReplayItem>{{a, 4}, {b, 5}, {c, 6}}));
  EXPECT_TRUE(all_local->published.empty());

  const RemoteRecipeDigest unrelated{tx("z"), digest_of_char('6')};
  auto mixed = rebase::classify_replay_queue(
      commits, std::vector<RemoteRecipeDigest>{unrelated, b_published});
  ASSERT_TRUE(mixed.has_value());
  // Taking out `b` leaves a gap, 4 then 6: the remaining commits are neither renumbered nor
  // reordered. The unrelated remote entry, although it comes first, has no effect.
  EXPECT_EQ(mixed->queue, (std::vector<ReplayItem>{{a, 4}, {c, 6}}));
  EXPECT_EQ(mixed->published, std::vector<TransactionId>{tx("b")});

  // The remote holds "b" with another statement.
  const Recipe other_b = record_fixtures::plain_recipe("b", {statement("INSERT 9")});
  auto collision = rebase::classify_replay_queue(
      commits, std::vector<RemoteRecipeDigest>{{tx("b"), rebase::recipe_digest(other_b).value()}});
  ASSERT_FALSE(collision.has_value());
  // The same ID with other statements is neither replayed nor treated as published, since either
  // would silently drop one of the two versions. The error names the ID concerned.
  EXPECT_EQ(collision.error(), QuillmereRuntimeError::identity_collision("b"));
  EXPECT_EQ(collision.error().kind(), ErrorKind::IdentityCollision);

  // A repeated remote ID is refused before any commit is looked at, even with no commits.
  auto repeated =
      rebase::classify_replay_queue({}, std::vector<RemoteRecipeDigest>{unrelated, unrelated});
  // The two entries are identical, digest included, so the repetition alone is refused and not a
  // contradiction between them.
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(),
            QuillmereRuntimeError(ErrorKind::Integrity, "remote recipes repeat a transaction ID"));
}

// Staged pages are accepted as a batch or not at all: the pages come back unchanged when each is
// of full size and matches its name, and one bad page refuses the batch.
TEST(ReplayQueueClassification, StagedPagesMustBeFullPagesNamedByTheirDigest) {
  // 65536 bytes is the full page size; the second vector is one byte short of it.
  const std::vector<std::uint8_t> page(65536, 7);
  const std::vector<std::uint8_t> short_page(65535, 7);
  rebase::PageBatch good{{Digest::of(page), page}};
  auto kept = rebase::verified_page_data(good);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, good);

  const QuillmereRuntimeError disagree(ErrorKind::Integrity,
                                       "rebase piece bytes disagree with their name");
  EXPECT_EQ(
      rebase::verified_page_data({}).error(),
      QuillmereRuntimeError(ErrorKind::ContractViolation, "rebase piece batch must be non-empty"));
  // The digest is right for these bytes, so the length is the only reason for the refusal.
  EXPECT_EQ(rebase::verified_page_data({{Digest::of(short_page), short_page}}).error(), disagree);
  EXPECT_EQ(
      rebase::verified_page_data({{Digest::of(page), page}, {digest_of_char('0'), page}}).error(),
      disagree);
}

// ---- Group identifiers ----------------------------------------------------------------------

TEST(RebaseGroupIds, FixedInputsGiveFixedIdentifiersThatFollowEveryInput) {
  const Digest identifier = digest_of_char('a');
  // The begin and stage groups are readable text made of the identifier and the number, so they
  // can be compared literally. The groups further down are hashes.
  EXPECT_EQ(rebase::rebase_begin_group(identifier, 41), "rebase-begin:" + digest_text('a') + ":41");
  EXPECT_EQ(rebase::rebase_stage_group(identifier, 41),
            "rebase-stage:" + digest_text('a') + ":branch-op-41");
  // SHA-256 of "aa…a\x00" "12" "\x00" "t-1" and of "aa…a\x00" "12".
  EXPECT_EQ(rebase::replay_done_group(identifier, 12, "t-1"),
            "replay-done:6028e0e6e12b8b7c8389db72118a7aca896ccfba62e11bdd250f984029d8d5f0");
  // Depends on the identifier and the sequence only; no transaction ID goes into it.
  EXPECT_EQ(rebase::replay_quarantine_group(identifier, 12),
            "replay-quarantine:e5530e69ee8a9c4c076e1795ffbdf228e83de0bdab57db6e551afba60aa707a8");
  EXPECT_NE(rebase::replay_done_group(identifier, 13, "t-1"),
            rebase::replay_done_group(identifier, 12, "t-1"));
  EXPECT_NE(rebase::replay_done_group(identifier, 12, "t-2"),
            rebase::replay_done_group(identifier, 12, "t-1"));

  // SHA-256 of {"attempt":5,"evictions":["bb…b"],"identifier":"aa…a","ordinal":2,
  // "puts":["cc…c","dd…d"]}.
  const rebase::StageBatch batch{
      5, {digest_of_char('b')}, identifier, 2, {digest_of_char('c'), digest_of_char('d')}};
  // Computed from the object in the comment above. Its keys are in ascending order, so the hash
  // does not depend on how the fields of StageBatch are declared.
  const std::string fixed =
      "rebase-piece:f76f02701c88a844d2933293460a35e1fa13e47bebca997b3228369343325574";
  EXPECT_EQ(rebase::rebase_piece_group(batch).value(), fixed);
  struct Case {
    std::string name;
    std::function<void(rebase::StageBatch&)> change;
  };
  // One row for each field of the batch, so a field that was left out of the hash would give
  // `fixed` again and fail.
  const std::vector<Case> cases = {
      {"attempt", [](rebase::StageBatch& b) { b.attempt = 6; }},
      {"evictions", [](rebase::StageBatch& b) { b.evictions.clear(); }},
      {"identifier", [](rebase::StageBatch& b) { b.identifier = digest_of_char('e'); }},
      {"ordinal", [](rebase::StageBatch& b) { b.ordinal = 3; }},
      {"puts", [](rebase::StageBatch& b) { b.puts.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each change starts from the original batch, so a differing group is due to that one field.
    rebase::StageBatch changed = batch;
    c.change(changed);
    EXPECT_NE(rebase::rebase_piece_group(changed).value(), fixed);
  }
  rebase::StageBatch far = batch;
  // 2^63, one more than a signed 64-bit integer can hold.
  far.attempt = 9223372036854775808ULL;
  EXPECT_EQ(rebase::rebase_piece_group(far).error(),
            QuillmereRuntimeError(ErrorKind::InternalFailure,
                                  "rebase attempt exceeds the signed 64-bit wire range"));
  // Restores the valid attempt, so that the ordinal is the only value out of range. The two
  // refusals differ in kind: an attempt that is too large is an internal failure, an ordinal that
  // is too large breaks the caller's contract.
  far = batch;
  far.ordinal = 9223372036854775808ULL;
  EXPECT_EQ(rebase::rebase_piece_group(far).error(),
            QuillmereRuntimeError(ErrorKind::ContractViolation,
                                  "rebase batch ordinal exceeds the signed 64-bit wire range"));
}

}  // namespace
}  // namespace quillmere::rebase_records_test
