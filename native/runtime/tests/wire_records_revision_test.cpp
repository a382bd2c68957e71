/*
 * Checks the revision record: how it is built, written, read whole, read as a header, read in
 * batches, and matched with its encryption key and manifest. Most tests start from `published`,
 * which makes a revision the way a publication does, or from `plain_record`, a valid record as raw
 * JSON fields that a test can spoil one at a time. A revision carries its recipes either in the
 * clear or as one sealed byte string, and many tests run both forms through the same checks.
 * Faults inside sealed recipes come to light on opening, so those tests pass through
 * `open_revision_recipes`. The encoded bytes are pinned by a hand-written record, by digests and
 * by comparison between the two writers.
 */
#include "wire_records_revision.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "record_fixtures.hpp"
#include "wire_records_recipe_batches.hpp"

namespace quillmere::wire_records_revision_test {
namespace {

using namespace record_fixtures;
namespace wr = wire_records;

using Key = std::array<std::uint8_t, 32>;

// The bytes climb by 7 from the seed, so a key is the same in every run and the keys for seeds 1
// and 2 differ at each position. Repeatable keys matter because sealed records are compared byte
// for byte.
Key make_key(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

const Key kKey = make_key(1);
const Key kOtherKey = make_key(2);

// Each page gets its own digest, so a lost or swapped page changes the result. A shorter list is a
// prefix of a longer one, and the first entry is the digest of "page 0", which the commits at the
// end of the file use too.
std::vector<Digest> page_digests(std::size_t count) {
  std::vector<Digest> pages;
  for (std::size_t i = 0; i < count; ++i) pages.push_back(Digest::of("page " + std::to_string(i)));
  return pages;
}

Recipe plain_t1() { return plain_recipe("t1", {statement("INSERT")}); }
// Being checked, this recipe raises any revision that `make_revision` builds with it to format 3.
// With `plain_t1` alone the format is 2.
Recipe checked_t2() { return checked_recipe("t2", {statement("UPDATE"), statement("COMMIT")}); }

// A revision as a publication makes it, for an image of `pages` pages.
Revision published(std::vector<Recipe> recipes, std::optional<wire::KeyView> key,
                   std::size_t pages = 3, std::vector<std::uint64_t> hot = {0, 2}) {
  // The default hot pieces 0 and 2 fit the default image of three pages. A caller that asks for
  // fewer pages passes its own list.
  const Manifest manifest = wr::build_manifest(page_digests(pages));
  // Hot indexes are not compared with the size of the image here: a revision of 300 pages with hot
  // piece 300 is made without complaint, and `validate_revision_manifest` refuses it later.
  return wr::make_revision(digest_of_char('c'), manifest.chunk_digests, "client-1",
                           SqliteEngineProfile::WalExclusiveV1, 5, std::move(recipes),
                           std::move(hot), key)
      .value();
}

// The record of a small plain revision, field by field as raw JSON.
const std::string kPlainRecipe =
    "{\"statements\":[{\"params\":\"\",\"sql\":\"INSERT\"}],\"transaction_id\":\"t1\"}";
// The digests for manifest, parent and root are fillers of the right shape and do not belong to
// any manifest. Decoding accepts them, because it checks the form of a digest and leaves the
// comparison to `validate_revision_manifest`.
RawFields plain_record() {
  return {{"client_id", "\"client-1\""},
          {"encryption_key_id", "null"},
          {"engine_profile", "\"wal-exclusive-v1\""},
          {"format", "2"},
          {"hot_pieces", "[0,2]"},
          {"manifest_digest", json_string(digest_text('d'))},
          {"parent", json_string(digest_text('c'))},
          {"recipes", "[" + kPlainRecipe + "]"},
          {"root", json_string(digest_text('e'))},
          {"seq", "5"},
          {"transaction_ids", "[\"t1\"]"}};
}

TEST(RevisionRecord, EncodesToTheHandWrittenRecord) {
  // Built with `create` and not with `published`, because the expected text needs the filler
  // digests that `create` takes as given.
  const Revision revision =
      Revision::create(digest_of_char('c'), digest_of_char('d'), digest_of_char('e'), "client-1",
                       SqliteEngineProfile::WalExclusiveV1, std::nullopt, 5, {"t1"},
                       RecipePayload::plain({plain_t1()}), {0, 2})
          .value();
  const std::string expected =
      "{\"client_id\":\"client-1\",\"encryption_key_id\":null,\"engine_profile\":\"wal-exclusive-"
      "v1\","
      "\"format\":2,\"hot_pieces\":[0,2],\"manifest_digest\":\"" +
      digest_text('d') + "\",\"parent\":\"" + digest_text('c') + "\",\"recipes\":[" + kPlainRecipe +
      "],\"root\":\"" + digest_text('e') + "\",\"seq\":5,\"transaction_ids\":[\"t1\"]}";
  EXPECT_EQ(text_of(wr::encode_revision(revision).value()), expected);
  // Ties the field map to the literal text above. The refusal tests below start from
  // `plain_record`, so their base is known to be the record that the writer produces.
  EXPECT_EQ(json_object(plain_record()), expected);
  EXPECT_EQ(wr::decode_revision(wire::bytes_of(expected)).value(), revision);
}

// A record larger than the writer's parts (32 MiB) is joined from them: the same bytes as the
// hand-written record, in one buffer of exactly its size, not one grown by doubling.
TEST(RevisionRecord, ALargeRecordIsWrittenIntoOneBufferOfItsSize) {
  // Three statements of 12 MiB make 36 MiB of SQL, which passes the 32 MiB limit whatever the
  // other fields add, while no single statement reaches it.
  constexpr std::size_t kStatementBytes = std::size_t{12} << 20;
  std::vector<Recipe> recipes;
  std::vector<std::string> ids;
  std::string recipes_text;
  // A different letter for each recipe makes a lost or misplaced part visible. Letters need no
  // JSON escapes, so the SQL can be pasted into the expected text as it is.
  for (char fill : {'a', 'b', 'c'}) {
    const std::string sql(kStatementBytes, fill);
    ids.push_back(std::string("t") + fill);
    recipes.push_back(plain_recipe(ids.back(), {statement(sql)}));
    recipes_text += std::string(recipes_text.empty() ? "" : ",") +
                    "{\"statements\":[{\"params\":\"\",\"sql\":\"" + sql +
                    "\"}],\"transaction_id\":\"" + ids.back() + "\"}";
  }
  const Revision revision =
      Revision::create(digest_of_char('c'), digest_of_char('d'), digest_of_char('e'), "client-1",
                       SqliteEngineProfile::WalExclusiveV1, std::nullopt, 5, ids,
                       RecipePayload::plain(std::move(recipes)), {0, 2})
          .value();
  RawFields fields = plain_record();
  fields["recipes"] = "[" + recipes_text + "]";
  fields["transaction_ids"] = "[\"ta\",\"tb\",\"tc\"]";
  const std::string expected = json_object(fields);

  const wire::Bytes bytes = wr::encode_revision(revision).value();
  // Guards the premise of the test: with a smaller record the checks below could pass without the
  // joining of parts having run.
  ASSERT_GT(bytes.size(), std::size_t{32} << 20);
  // Compared whole, without printing 36 MiB on a mismatch.
  EXPECT_TRUE(text_of(bytes) == expected);
  // A buffer grown by doubling usually has spare capacity at the end. Equality shows that the size
  // was known before the buffer was filled.
  EXPECT_EQ(bytes.capacity(), bytes.size());
}

// Covers both payload forms, both formats, empty lists, a missing parent, and the largest number
// the record can hold, 2^63 - 1, as sequence and as hot piece.
TEST(RevisionRecord, EveryFormRoundTripsByteForByte) {
  const std::vector<Revision> revisions = {
      published({plain_t1()}, std::nullopt),
      published({plain_t1(), checked_t2()}, std::nullopt),
      published({plain_t1(), checked_t2()}, kKey),
      published({}, std::nullopt, 0, {}),
      published({}, kKey, 0, {}),
      Revision::create(std::nullopt, digest_of_char('d'), digest_of_char('e'), "c",
                       SqliteEngineProfile::RollbackV1, std::nullopt, 9223372036854775807ULL, {},
                       RecipePayload::plain({}), {9223372036854775807ULL})
          .value(),
  };
  for (const Revision& revision : revisions) {
    const wire::Bytes bytes = wr::encode_revision(revision).value();
    auto decoded = wr::decode_revision(bytes);
    // The bytes are printed with the error because the loop gives no other hint about which
    // revision failed. ASSERT protects the dereferences below it.
    ASSERT_TRUE(decoded) << text_of(bytes) << ": " << decoded.error().debug_string();
    EXPECT_EQ(*decoded, revision) << text_of(bytes);
    EXPECT_EQ(decoded->recipes().is_sealed(), revision.recipes().is_sealed());
    EXPECT_EQ(wr::encode_revision(*decoded).value(), bytes);
  }
}

TEST(RevisionRecord, MakeRevisionSealsWithAKeyAndSetsTheFormat) {
  // The same three pages that `published` uses by default, so the manifest digest and the root of
  // its revisions can be worked out again here.
  const Manifest manifest = wr::build_manifest(page_digests(3));
  const Revision plain = published({plain_t1()}, std::nullopt);
  EXPECT_EQ(plain.format(), 2u);
  EXPECT_EQ(plain.encryption_key_id(), std::nullopt);
  EXPECT_EQ(plain.recipes(), RecipePayload::plain({plain_t1()}));
  EXPECT_EQ(plain.transaction_ids(), std::vector<std::string>{"t1"});
  // Two different values come from the same chunk digests: the manifest digest is the hash of the
  // encoded manifest, and the root is computed by `manifest_root`. Swapping them would give a
  // revision that looks well formed and fails validation.
  EXPECT_EQ(plain.manifest_digest(), Digest::of(wr::encode_manifest(manifest.chunk_digests)));
  EXPECT_EQ(plain.root(), wr::manifest_root(manifest.chunk_digests));
  EXPECT_EQ(plain.parent(), digest_of_char('c'));
  EXPECT_EQ(plain.seq(), 5u);
  EXPECT_EQ(plain.engine_profile(), SqliteEngineProfile::WalExclusiveV1);

  // One checked recipe is enough for format 3; the plain one beside it does not hold it back.
  EXPECT_EQ(published({plain_t1(), checked_t2()}, std::nullopt).format(), 3u);

  const std::vector<Recipe> recipes = {plain_t1(), checked_t2()};
  const Revision sealed = published(recipes, kKey);
  EXPECT_EQ(sealed.format(), 3u);
  EXPECT_EQ(sealed.encryption_key_id(), wire::key_identity(kKey));
  EXPECT_EQ(sealed.transaction_ids(), (std::vector<std::string>{"t1", "t2"}));
  // ASSERT, because the next check dereferences what `sealed_bytes()` returns.
  ASSERT_TRUE(sealed.recipes().is_sealed());
  // A sealed record is 28 bytes longer than the recipe list it seals.
  EXPECT_EQ(sealed.recipes().sealed_bytes()->size(),
            wr::encode_recipes(recipes).value().size() + 28);
  EXPECT_EQ(wr::open_revision_recipes(sealed, kKey).value(), recipes);
  // Sealing is deterministic: the same publication gives the same bytes.
  EXPECT_EQ(wr::encode_revision(published(recipes, kKey)).value(),
            wr::encode_revision(sealed).value());
  // The format follows the recipes and not the sealing: a sealed list of plain recipes stays at
  // format 2. The reader relies on this, since it cannot see the recipes until they are opened.
  EXPECT_EQ(published({plain_t1()}, kKey).format(), 2u);

  // No transactions: valid in both forms; the sealed one seals "[]".
  const Revision empty_sealed = published({}, kKey, 0, {});
  // The text "[]" is 2 bytes and sealing adds 28, so an empty list still gives 30 sealed bytes.
  EXPECT_EQ(empty_sealed.recipes().sealed_bytes()->size(), 2u + 28u);
  EXPECT_TRUE(wr::open_revision_recipes(empty_sealed, kKey).value().empty());
  EXPECT_TRUE(
      wr::open_revision_recipes(published({}, std::nullopt, 0, {}), std::nullopt).value().empty());
}

// Both paths refuse the repeat but with different words. With a key the message is the one
// `encode_recipes` gives, since the list has to be encoded before it can be sealed; without a key
// it is the one `Revision::create` gives. Callers that compare error text see both.
TEST(RevisionRecord, MakeRevisionRefusesRepeatedTransactionIds) {
  const Manifest manifest = wr::build_manifest(page_digests(1));
  auto make = [&](std::optional<wire::KeyView> key) {
    return wr::make_revision(std::nullopt, manifest.chunk_digests, "client-1",
                             SqliteEngineProfile::RollbackV1, 1,
                             {plain_t1(), plain_recipe("t1", {statement("DELETE")})}, {}, key);
  };
  EXPECT_EQ(outcome(make(kKey)), refused("transaction IDs must be unique"));
  EXPECT_EQ(outcome(make(std::nullopt)),
            refused("revision transaction IDs must be non-empty and unique"));
}

TEST(RevisionRecord, CreateRefusesAnInconsistentRevision) {
  // The defaults describe a valid revision, and a case names just the members it changes. The
  // first case changes none of them and shows that the base is accepted.
  struct Case {
    const char* name;
    std::string client_id = "client-1";
    std::optional<Digest> key_id;
    std::uint64_t seq = 1;
    std::vector<std::string> transaction_ids = {"t1"};
    RecipePayload recipes = RecipePayload::plain({plain_t1()});
    std::vector<std::uint64_t> hot = {};
    std::string expected;
  };
  // 2^63, one more than the largest signed 64-bit value. It fits in the unsigned fields, so the
  // type alone does not stop it.
  const std::uint64_t beyond = 9223372036854775808ULL;
  std::vector<Case> cases;
  cases.push_back({.name = "valid", .expected = "ok"});
  cases.push_back({.name = "empty client",
                   .client_id = "",
                   .expected = refused("revision client_id must be a non-empty string")});
  cases.push_back({.name = "seq beyond the wire range",
                   .seq = beyond,
                   .expected = refused("revision seq exceeds the signed 64-bit wire range")});
  // With no recipes for one ID this case also breaks the alignment rule. The ID message is
  // expected, so IDs are judged before they are compared with the recipes.
  cases.push_back({.name = "empty transaction ID",
                   .transaction_ids = {""},
                   .recipes = RecipePayload::plain({}),
                   .expected = refused("revision transaction IDs must be non-empty and unique")});
  cases.push_back({.name = "repeated transaction ID",
                   .transaction_ids = {"t1", "t1"},
                   .expected = refused("revision transaction IDs must be non-empty and unique")});
  cases.push_back({.name = "hot pieces repeated",
                   .hot = {3, 3},
                   .expected = refused("hot piece indexes must be sorted and unique")});
  cases.push_back({.name = "hot pieces descending",
                   .hot = {5, 2},
                   .expected = refused("hot piece indexes must be sorted and unique")});
  // The list is in ascending order and still gets the "sorted and unique" message: the range check
  // shares that text.
  cases.push_back({.name = "hot piece beyond the wire range",
                   .hot = {1, beyond},
                   .expected = refused("hot piece indexes must be sorted and unique")});
  // The payload is a single byte that could not be opened. `create` does not look inside sealed
  // bytes; it asks for a key identity to go with them.
  cases.push_back({.name = "sealed without a key identity",
                   .recipes = RecipePayload::sealed({1}),
                   .expected = refused("sealed recipes require an encryption key ID")});
  cases.push_back({.name = "sealed with a key identity",
                   .key_id = digest_of_char('a'),
                   .recipes = RecipePayload::sealed({1}),
                   .expected = "ok"});
  // The IDs do match the recipe here. A key identity on plain recipes is refused with the same
  // message as a real misalignment.
  cases.push_back({.name = "plain with a key identity",
                   .key_id = digest_of_char('a'),
                   .expected = refused("plaintext recipes and transaction IDs are not aligned")});
  cases.push_back({.name = "plain recipes of other IDs",
                   .transaction_ids = {"t2"},
                   .expected = refused("plaintext recipes and transaction IDs are not aligned")});
  // The first ID matches, so comparing pairs up to the shorter length would miss this; the counts
  // must agree too.
  cases.push_back({.name = "fewer recipes than IDs",
                   .transaction_ids = {"t1", "t2"},
                   .expected = refused("plaintext recipes and transaction IDs are not aligned")});
  for (Case& c : cases) {
    auto revision = Revision::create(std::nullopt, digest_of_char('d'), digest_of_char('e'),
                                     c.client_id, SqliteEngineProfile::RollbackV1, c.key_id, c.seq,
                                     c.transaction_ids, c.recipes, c.hot);
    EXPECT_EQ(outcome(revision), c.expected) << c.name;
  }
}

// Every recipe of the record, read in batches of `batch`; each batch no larger.
WireResult<std::vector<Recipe>> read_in_batches(wire::ByteView bytes, const Revision& header,
                                                std::optional<wire::KeyView> key,
                                                std::size_t batch) {
  // Recipes are gathered here and returned if the reading succeeds. After a refusal those already
  // taken are dropped, so a caller sees a whole list or an error.
  std::vector<Recipe> recipes;
  auto read = wr::read_revision_recipes_in_batches(
      bytes, header, key, batch, [&](std::span<const Recipe> taken) -> WireResult<void> {
        // An empty batch is a failure as well. For a record without recipes the taker must
        // therefore not be called at all.
        EXPECT_GE(taken.size(), 1u);
        EXPECT_LE(taken.size(), batch);
        // Copied out before returning, because a span does not own its elements and the reader may
        // reuse them for the next batch.
        recipes.insert(recipes.end(), taken.begin(), taken.end());
        return {};
      });
  if (!read) return std::unexpected(std::move(read).error());
  return recipes;
}

TEST(RevisionRecord, DecodingRefusesWithTheFirstFaultInOrder) {
  const RawFields plain = plain_record();
  // A valid sealed record made from the plain one: one recipe key replaces the other, and the key
  // identity that sealed recipes need is added. "AAAA" is canonical Base64 for three bytes, which
  // is enough here because decoding does not open them.
  const RawFields sealed =
      with_field(with_field(with_field(plain, "recipes", {}), "recipes_sealed", "\"AAAA\""),
                 "encryption_key_id", json_string(digest_text('a')));
  // A plain recipe followed by a checked one, in the order t1, t2. A case that uses it must also
  // set format 3 and both IDs to be accepted.
  const std::string two_recipes =
      "[" + kPlainRecipe + "," + text_of(canonical_json(wr::recipe_value(checked_t2()))) + "]";
  // The right length and made of hex digits, so the case of the letters is the one thing wrong
  // with it.
  const std::string upper = json_string(std::string(64, 'A'));
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
    // Reading the header alone, when it differs: faults inside the recipes wait for their reader.
    std::optional<std::string> header = std::nullopt;
  };
  // The header reader still checks that "recipes" is an array and "recipes_sealed" a string.
  // Elements, Base64 text, alignment with the IDs and checked recipes under format 2 are left to
  // the recipe reader, which is why those cases expect "ok" for the header. A key identity beside
  // plain recipes is refused by both, since no recipe has to be read to see it.
  const std::vector<Case> cases = {
      {"plain", json_object(plain), "ok"},
      {"sealed", json_object(sealed), "ok"},
      {"not an object", "[]", refused("revision must be an object")},
      {"empty object", "{}", refused("revision must carry exactly one recipe representation")},
      {"both recipe keys, other keys wrong too",
       json_object(with_field(with_field(plain, "recipes_sealed", "\"\""), "format", "\"x\"")),
       refused("revision must carry exactly one recipe representation")},
      {"no recipe key", json_object(with_field(plain, "recipes", {})),
       refused("revision must carry exactly one recipe representation")},
      {"extra key", json_object(with_field(plain, "note", "null")),
       refused("revision has an invalid object shape")},
      {"no seq", json_object(with_field(plain, "seq", {})),
       refused("revision has an invalid object shape")},
      {"format 4", json_object(with_field(plain, "format", "4")),
       refused("unsupported revision format")},
      {"format 1", json_object(with_field(plain, "format", "1")),
       refused("unsupported revision format")},
      {"format as text", json_object(with_field(plain, "format", "\"3\"")),
       refused("unsupported revision format")},
      {"format before profile",
       json_object(with_field(with_field(plain, "format", "0"), "engine_profile", "1")),
       refused("unsupported revision format")},
      {"profile a number", json_object(with_field(plain, "engine_profile", "1")),
       refused("engine profile must be a string")},
      {"profile in capitals",
       json_object(with_field(plain, "engine_profile", "\"WAL-exclusive-v1\"")),
       refused("revision engine profile is invalid")},
      {"transaction_ids not an array", json_object(with_field(plain, "transaction_ids", "\"t1\"")),
       refused("transaction_ids must be an array")},
      {"transaction ID a number", json_object(with_field(plain, "transaction_ids", "[1]")),
       refused("transaction_id must be a string")},
      {"transaction ID empty", json_object(with_field(plain, "transaction_ids", "[\"\"]")),
       refused("transaction_id must be a non-empty string")},
      {"hot_pieces not an array", json_object(with_field(plain, "hot_pieces", "0")),
       refused("hot_pieces must be an array")},
      {"hot piece negative", json_object(with_field(plain, "hot_pieces", "[-1]")),
       refused("hot piece must be a non-negative integer")},
      {"hot piece as text", json_object(with_field(plain, "hot_pieces", "[\"1\"]")),
       refused("hot piece must be a non-negative integer")},
      {"hot pieces repeated", json_object(with_field(plain, "hot_pieces", "[3,3]")),
       refused("hot piece indexes must be sorted and unique")},
      {"hot pieces descending", json_object(with_field(plain, "hot_pieces", "[5,2]")),
       refused("hot piece indexes must be sorted and unique")},
      {"no hot pieces", json_object(with_field(plain, "hot_pieces", "[]")), "ok"},
      {"key identity a number", json_object(with_field(sealed, "encryption_key_id", "1")),
       refused("encryption key ID must be a string")},
      {"key identity upper-case", json_object(with_field(sealed, "encryption_key_id", upper)),
       refused("encryption key ID is not a lowercase SHA-256 digest")},
      {"recipes not an array", json_object(with_field(plain, "recipes", "{}")),
       refused("recipes must be an array")},
      {"recipe not an object", json_object(with_field(plain, "recipes", "[1]")),
       refused("recipe must be an object"), "ok"},
      {"sealed recipes a number", json_object(with_field(sealed, "recipes_sealed", "1")),
       refused("recipes_sealed must be a string")},
      {"sealed recipes without padding",
       json_object(with_field(sealed, "recipes_sealed", "\"AAA\"")),
       refused("recipes_sealed is not canonical base64"), "ok"},
      {"parent a number", json_object(with_field(plain, "parent", "1")),
       refused("parent revision must be a string")},
      {"parent upper-case", json_object(with_field(plain, "parent", upper)),
       refused("parent revision is not a lowercase SHA-256 digest")},
      {"no parent", json_object(with_field(plain, "parent", "null")), "ok"},
      {"manifest digest null", json_object(with_field(plain, "manifest_digest", "null")),
       refused("manifest digest must be a string")},
      {"manifest digest upper-case", json_object(with_field(plain, "manifest_digest", upper)),
       refused("manifest digest is not a lowercase SHA-256 digest")},
      {"root a number", json_object(with_field(plain, "root", "5")),
       refused("revision root must be a string")},
      {"root upper-case", json_object(with_field(plain, "root", upper)),
       refused("revision root is not a lowercase SHA-256 digest")},
      {"client_id a number", json_object(with_field(plain, "client_id", "1")),
       refused("client_id must be a string")},
      {"client_id empty", json_object(with_field(plain, "client_id", "\"\"")),
       refused("client_id must be a non-empty string")},
      {"seq negative", json_object(with_field(plain, "seq", "-1")),
       refused("revision seq must be a non-negative integer")},
      {"seq at the top of the range", json_object(with_field(plain, "seq", "9223372036854775807")),
       "ok"},
      {"transaction IDs repeated",
       json_object(with_field(with_field(plain, "transaction_ids", "[\"t1\",\"t1\"]"), "recipes",
                              "[" + kPlainRecipe + "," + kPlainRecipe + "]")),
       refused("revision transaction IDs must be non-empty and unique")},
      {"sealed without key identity", json_object(with_field(sealed, "encryption_key_id", "null")),
       refused("sealed recipes require an encryption key ID")},
      {"plain with a key identity",
       json_object(with_field(plain, "encryption_key_id", json_string(digest_text('a')))),
       refused("plaintext recipes and transaction IDs are not aligned")},
      {"plain recipes in another order",
       json_object(with_field(with_field(with_field(plain, "recipes", two_recipes), "format", "3"),
                              "transaction_ids", "[\"t2\",\"t1\"]")),
       refused("plaintext recipes and transaction IDs are not aligned"), "ok"},
      {"checked recipe under format 2",
       json_object(with_field(with_field(plain, "recipes", two_recipes), "transaction_ids",
                              "[\"t1\",\"t2\"]")),
       refused("checked recipes require revision format 3"), "ok"},
      {"checked recipe under format 3",
       json_object(with_field(with_field(with_field(plain, "recipes", two_recipes), "format", "3"),
                              "transaction_ids", "[\"t1\",\"t2\"]")),
       "ok"},
  };
  // A case is read up to three ways: whole, as a header, and in batches when the header is
  // accepted. All three must agree on the fault, apart from the cases that give the header its own
  // result.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_revision(wire::bytes_of(c.json))), c.expected) << c.name;
    EXPECT_EQ(outcome(wr::decode_revision_header(wire::bytes_of(c.json))),
              c.header.value_or(c.expected))
        << c.name;
    // Reading the recipes of a header a batch at a time refuses what opening them whole does.
    const wire::ByteView bytes = wire::bytes_of(c.json);
    if (auto header = wr::decode_revision_header(bytes)) {
      auto whole = wr::decode_revision(bytes);
      // The expected batch result is the first refusal met on the whole path, from decoding or
      // else from opening. No key is given, so the sealed cases that decode end in the refusal for
      // a missing key, and the batch reader has to give that one too.
      const std::string opened =
          whole ? outcome(wr::open_revision_recipes(*whole, std::nullopt)) : outcome(whole);
      // Batches of one make the reader hand over as early as it can, so a fault must still be
      // reported with the same text when recipes are taken singly.
      EXPECT_EQ(outcome(read_in_batches(bytes, *header, std::nullopt, 1)), opened) << c.name;
    }
  }
}

// Batches may not change what is read: joined together they must equal the published list,
// whatever their size and whether the list is sealed or plain.
TEST(RevisionRecord, RecipesAreReadInBatchesInTheirOrder) {
  std::vector<Recipe> recipes;
  for (int i = 0; i < 7; ++i) {
    // The checked recipe sits in the middle, so the record has format 3 and batches hold both
    // kinds. With batches of two it shares one with t2.
    recipes.push_back(i == 3 ? checked_recipe("t" + std::to_string(i), {statement("UPDATE")})
                             : plain_recipe("t" + std::to_string(i), {statement("INSERT")}));
  }
  for (const std::optional<wire::KeyView> key : {std::optional<wire::KeyView>(),
                                                 std::optional<wire::KeyView>(kKey)}) {
    const wire::Bytes bytes = wr::encode_revision(published(recipes, key)).value();
    const Revision header = wr::decode_revision_header(bytes).value();
    // Seven recipes by twos end in a batch of one, seven take the list exactly, and a limit of 100
    // exceeds it.
    for (const std::size_t batch : {1, 2, 7, 100}) {
      SCOPED_TRACE(batch);
      EXPECT_EQ(read_in_batches(bytes, header, key, batch).value(), recipes);
    }
    const wire::Bytes empty = wr::encode_revision(published({}, key)).value();
    EXPECT_TRUE(read_in_batches(empty, wr::decode_revision_header(empty).value(), key, 3)
                    .value()
                    .empty());
  }

  // The taker's refusal ends the reading: no further batch is handed over.
  const wire::Bytes bytes = wr::encode_revision(published(recipes, std::nullopt)).value();
  // Seven recipes in batches of two would take four calls. The taker refuses the second, so a
  // count of 2 proves that the reading stopped there, and the error has to come back unchanged,
  // not wrapped in one of the reader's own.
  int batches = 0;
  auto stopped = wr::read_revision_recipes_in_batches(
      bytes, wr::decode_revision_header(bytes).value(), std::nullopt, 2,
      [&](std::span<const Recipe>) -> WireResult<void> {
        if (++batches == 2) return std::unexpected(WireError::invalid_record("enough"));
        return {};
      });
  EXPECT_EQ(stopped.error(), WireError::invalid_record("enough"));
  EXPECT_EQ(batches, 2);
}

// `make_revision` would give format 2 for this content. The decoder keeps the written 3, because
// working it out again would change the bytes on the next encoding, and with them the digest of
// the record.
TEST(RevisionRecord, FormatThreeWithoutCheckedRecipesIsKeptAsWritten) {
  const std::string record = json_object(with_field(plain_record(), "format", "3"));
  const Revision revision = wr::decode_revision(wire::bytes_of(record)).value();
  EXPECT_EQ(revision.format(), 3u);
  EXPECT_EQ(text_of(wr::encode_revision(revision).value()), record);
}

// The identity must agree in both directions: a sealed revision needs its own key, and a plain one
// refuses a configured key instead of ignoring it. A missing key has its own error, apart from a
// wrong one.
TEST(RevisionKeys, IdentityIsCheckedAgainstTheConfiguredKey) {
  const Revision sealed = published({plain_t1()}, kKey);
  const Revision plain = published({plain_t1()}, std::nullopt);
  struct Case {
    const char* name;
    // Pointers to the two revisions above, which outlive the table, so the cases need no copies of
    // them.
    const Revision* revision;
    std::optional<wire::KeyView> key;
    std::optional<WireError> expected;
  };
  const std::vector<Case> cases = {
      {"sealed, its key", &sealed, kKey, std::nullopt},
      {"sealed, another key", &sealed, kOtherKey,
       WireError::wrong_key_or_corrupt("revision encryption key identity disagrees")},
      {"sealed, no key", &sealed, std::nullopt, WireError::key_required()},
      {"plain, a key", &plain, kKey,
       WireError::wrong_key_or_corrupt(
           "configured encryption key disagrees with plaintext revision")},
      {"plain, no key", &plain, std::nullopt, std::nullopt},
  };
  // Verifying and opening must give the same error for a case, so a caller may verify early and
  // rely on opening not to answer differently about the key.
  for (const Case& c : cases) {
    auto verified = wr::verify_revision_encryption_identity(*c.revision, c.key);
    auto opened = wr::open_revision_recipes(*c.revision, c.key);
    if (c.expected) {
      EXPECT_EQ(outcome(verified), c.expected->debug_string()) << c.name;
      EXPECT_EQ(outcome(opened), c.expected->debug_string()) << c.name;
    } else {
      EXPECT_EQ(outcome(verified), "ok") << c.name;
      EXPECT_EQ(opened.value(), std::vector<Recipe>{plain_t1()}) << c.name;
    }
  }
  // `display` is the text checked here; the comparisons above use `debug_string`.
  EXPECT_EQ(WireError::key_required().display(), "piece encryption key is required");
}

TEST(RevisionKeys, WrongKeyIsRefusedBeforeAnyDecryption) {
  // Sealed bytes that no key opens, under the identity of kKey: the right key reaches decryption
  // and fails there; another key never gets that far.
  const Revision revision =
      Revision::create(std::nullopt, digest_of_char('d'), digest_of_char('e'), "client-1",
                       SqliteEngineProfile::RollbackV1, wire::key_identity(kKey), 1, {"t1"},
                       RecipePayload::sealed(wire::Bytes(40, 0x5a)), {})
          .value();
  // The sealed bytes are 40 long, more than the 28 that sealing adds, so there is content left to
  // authenticate. The two messages tell which step refused: the identity check for the other key,
  // decryption for the right one.
  EXPECT_EQ(wr::open_revision_recipes(revision, kOtherKey).error(),
            WireError::wrong_key_or_corrupt("revision encryption key identity disagrees"));
  EXPECT_EQ(wr::open_revision_recipes(revision, kKey).error(),
            WireError::wrong_key_or_corrupt("authentication failed"));
}

TEST(RevisionKeys, OpenedRecipesMustMatchTheClearTransactionIdsAndFormat) {
  // Seals the list by hand and passes the IDs separately. `make_revision` takes the IDs from the
  // recipes, so it could not build these mismatches, and `create` accepts them because it cannot
  // look inside the sealed bytes.
  auto sealed_revision = [](const std::vector<Recipe>& recipes, std::vector<std::string> ids) {
    const wire::Bytes sealed = wire::seal(kKey, wr::encode_recipes(recipes).value()).value();
    return Revision::create(std::nullopt, digest_of_char('d'), digest_of_char('e'), "client-1",
                            SqliteEngineProfile::RollbackV1, wire::key_identity(kKey), 1,
                            std::move(ids), RecipePayload::sealed(sealed), {})
        .value();
  };
  const Recipe t3 = plain_recipe("t3", {statement("INSERT")});
  // Both IDs are present but in the other order. IDs and recipes are matched by position, so an
  // equal set is not enough.
  EXPECT_EQ(
      outcome(wr::open_revision_recipes(sealed_revision({plain_t1(), t3}, {"t3", "t1"}), kKey)),
      refused("transaction IDs are not aligned with recipes"));
  // One recipe under two IDs: the first pair matches and the count does not.
  EXPECT_EQ(outcome(wr::open_revision_recipes(sealed_revision({plain_t1()}, {"t1", "t3"}), kKey)),
            refused("transaction IDs are not aligned with recipes"));

  // A sealed revision is written as format 2 unless its maker said otherwise; a checked recipe
  // inside it is found only on opening.
  const Revision hidden_checked = sealed_revision({checked_t2()}, {"t2"});
  ASSERT_EQ(hidden_checked.format(), 2u);
  // The trip through bytes shows that decoding accepts the record too, so code that holds a
  // decoded sealed revision cannot yet rely on its format being right.
  const Revision decoded = wr::decode_revision(wr::encode_revision(hidden_checked).value()).value();
  EXPECT_EQ(outcome(wr::open_revision_recipes(decoded, kKey)),
            refused("checked recipes require revision format 3"));
}

TEST(RevisionManifest, ValidationYieldsThePiecesOfTheImage) {
  // 300 pages fill more than one chunk, which the cases on a missing and a replaced second chunk
  // depend on.
  const std::vector<Digest> pages = page_digests(300);
  const Manifest manifest = wr::build_manifest(pages);
  // Chunks are looked up by digest, so the map is keyed by the digest that the manifest lists for
  // them. Validation has to hash the content again, since a map entry by itself proves nothing.
  ChunkMap chunks;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    chunks.emplace(manifest.chunk_digests[i], manifest.chunks[i]);
  }
  // Indexes count from zero, so 299 is the last page of 300 and the highest hot piece allowed; the
  // next revision uses 300 to meet the limit from the other side.
  const Revision last_page_hot = published({plain_t1()}, std::nullopt, 300, {0, 299});
  EXPECT_EQ(wr::validate_revision_manifest(last_page_hot, manifest.chunk_digests, chunks).value(),
            pages);

  const Revision beyond = published({plain_t1()}, std::nullopt, 300, {0, 300});
  EXPECT_EQ(outcome(wr::validate_revision_manifest(beyond, manifest.chunk_digests, chunks)),
            refused("revision hot piece index is outside the database"));

  // Another manifest than the revision names.
  const std::vector<Digest> first_chunk_only = {manifest.chunk_digests[0]};
  // The list is a correct manifest for some smaller image, but its encoded form does not hash to
  // the digest in the revision, and that is noticed before its chunks are used.
  EXPECT_EQ(outcome(wr::validate_revision_manifest(last_page_hot, first_chunk_only, chunks)),
            refused("content-addressed object digest disagrees with its name"));

  // The right manifest record under a root that is not its own.
  const Revision wrong_root =
      Revision::create(std::nullopt, Digest::of(wr::encode_manifest(manifest.chunk_digests)),
                       digest_of_char('e'), "client-1", SqliteEngineProfile::RollbackV1,
                       std::nullopt, 1, {}, RecipePayload::plain({}), {})
          .value();
  // The manifest digest is right here, so the first check passes and the root is reached. A record
  // with both wrong would stop at the digest.
  EXPECT_EQ(outcome(wr::validate_revision_manifest(wrong_root, manifest.chunk_digests, chunks)),
            refused("revision root disagrees with its manifest"));

  // The error names the digest of the missing chunk, so that a caller can tell which object to
  // fetch.
  ChunkMap missing = chunks;
  missing.erase(manifest.chunk_digests[1]);
  EXPECT_EQ(outcome(wr::validate_revision_manifest(last_page_hot, manifest.chunk_digests, missing)),
            refused("manifest chunk is missing: " + manifest.chunk_digests[1].to_string()));

  ChunkMap tampered = chunks;
  // `insert_or_assign` is needed because `emplace` would leave the existing entry alone. The
  // content put in is a genuine chunk of the same manifest, so nothing but its digest shows that
  // it stands under the wrong name.
  tampered.insert_or_assign(manifest.chunk_digests[1], manifest.chunks[0]);
  EXPECT_EQ(
      outcome(wr::validate_revision_manifest(last_page_hot, manifest.chunk_digests, tampered)),
      refused("content-addressed object digest disagrees with its name"));
}

// Revisions whose records exercise every part of the writer: escapes in every kind of text,
// checked recipes with a context and settings, bindings, sealed and empty payloads, the largest
// integers.
Recipe escaped_recipe() {
  // The SQL mixes quotes, a backslash, control characters and characters of two, three and four
  // UTF-8 bytes, and the ID has quotes of its own. The three bindings of the first statement fill
  // one Base64 group; the four of the second leave a byte over.
  return plain_recipe(
      "t-\"q\"", {statement("INSERT INTO \"x\" VALUES ('a\\b', '\n\t\x01', 'é€😀')", {0, 1, 255}),
                  statement("SELECT 1", {'B', 'R', 'B', '1'})});
}

Recipe contextual_recipe() {
  return checked_recipe("t3", {statement("PRAGMA x"), statement("COMMIT")}, "context \"c\"",
                        {"PRAGMA foreign_keys='ON'", "PRAGMA main.cache_size='-2000'"});
}

// The order is tied to `kWriterCaseDigests`, which is matched by index. The recipes are part of
// the hashed bytes, so a change to `plain_t1`, `checked_t2` or the two builders above changes
// digests as well.
std::vector<Revision> writer_cases() {
  const Recipe escaped = escaped_recipe();
  const Recipe contextual = contextual_recipe();
  std::vector<Revision> cases = {
      published({plain_t1()}, std::nullopt),
      published({plain_t1(), checked_t2(), escaped, contextual}, std::nullopt),
      published({plain_t1(), checked_t2(), escaped, contextual}, kKey),
      published({}, std::nullopt, 0, {}),
      published({}, kKey, 0, {}),
      published({escaped}, std::nullopt, 40, {0, 1, 7, 39}),
      Revision::create(std::nullopt, digest_of_char('d'), digest_of_char('e'), "c\u00e9 \"\\/",
                       SqliteEngineProfile::RollbackV1, std::nullopt, 9223372036854775807ULL, {},
                       RecipePayload::plain({}), {9223372036854775807ULL})
          .value(),
  };
  return cases;
}

// The digests of the records the tree-building writer produced for `writer_cases`: the writer
// must keep every byte.
const std::array<std::string_view, 7> kWriterCaseDigests = {
    "46342f415829cc7711969c2283555b77b502672d92c752396f54bbe3df0e3aa2",
    "91d3bc6a4103628759b0df9cd3fe3aec89adfc04f877ce56798ca69c22ebc9d4",
    "84d8ac3f21c6e1bdc878a9b29aee6652807dd7c7b651d6c5dee970e1a1dde38c",
    "a2a2f25179b22586edfd343670ca90eb1413ae51977634b71936d972c248077b",
    "6d07323e20105b58a42038f19e56c32e8e96fd3c90d412bc2ae6299416d13ef6",
    "b8f11ea6106050931808b9a706f4d0273a7ae1e285d41bc5cf3333d0cfa46e62",
    "e6d51f981df8a3896d208081217ea608a34724e321d5b10291b8a7178e19528b",
};

TEST(RevisionRecord, TheHeaderIsTheRecordWithoutItsRecipes) {
  for (const Revision& revision : writer_cases()) {
    const wire::Bytes bytes = wr::encode_revision(revision).value();
    SCOPED_TRACE(text_of(bytes));
    const Revision header = wr::decode_revision_header(bytes).value();
    // The header equals the revision with its recipes marked as unread, and not one with an empty
    // list. The difference keeps a header from being written as a record without transactions.
    EXPECT_EQ(header, revision.without_recipes());
    EXPECT_EQ(header.format(), revision.format());
    EXPECT_TRUE(header.recipes().is_unread());
    // The form is known without reading the content, because the record uses a different key for
    // each form.
    EXPECT_EQ(header.recipes().is_sealed(), revision.recipes().is_sealed());
    // Nothing writes or opens a revision whose recipes were not read.
    EXPECT_EQ(outcome(wr::encode_revision(header)), refused("revision recipes were not read"));
    // The key is judged before the payload. A sealed header without a key reports the key fault,
    // and a plain one passes that check and reports the unread recipes.
    EXPECT_EQ(outcome(wr::open_revision_recipes(header, std::nullopt)),
              header.recipes().is_sealed() ? outcome(wr::verify_revision_encryption_identity(
                                                 header, std::nullopt))
                                           : refused("revision recipes were not read"));
    if (header.recipes().is_sealed()) {
      // With the right key the identity check passes, so the sealed header now reaches the refusal
      // for unread recipes. The sealed cases all use `kKey`.
      EXPECT_EQ(outcome(wr::open_revision_recipes(header, kKey)),
                refused("revision recipes were not read"));
    }
  }
}

// Round trips still pass when writer and reader change together. Fixed digests do not, so they
// guard the records that already exist.
TEST(RevisionRecord, WritesTheSameBytesAsBefore) {
  const std::vector<Revision> cases = writer_cases();
  // The loop indexes the digest table by case number, so the sizes must match before it starts.
  ASSERT_EQ(cases.size(), kWriterCaseDigests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const wire::Bytes bytes = wr::encode_revision(cases[i]).value();
    EXPECT_EQ(Digest::of(std::span<const std::uint8_t>(bytes)).text(), kWriterCaseDigests[i])
        << "case " << i << ": " << text_of(bytes);
  }
}

// A publication writes its record from its commits' recipes, not from a copy of them: the bytes,
// the revision and the refusals are those of the recipes made into a revision and encoded.
TEST(RevisionRecord, ARecordWrittenFromCommitsIsTheRecordOfTheirRecipes) {
  // Makes one commit for each recipe, numbered from 1 by the count so far, with the transaction ID
  // taken from the recipe itself. The engine profile is the one given for the record.
  const auto commits_of = [](const std::vector<Recipe>& recipes) {
    std::vector<LocalCommit> commits;
    for (const Recipe& recipe : recipes) {
      commits.push_back(LocalCommit::create(commits.size() + 1, recipe.transaction_id(),
                                            SqliteEngineProfile::WalExclusiveV1, 3, 3, recipe,
                                            {{0, Digest::of("page 0")}})
                            .value());
    }
    return commits;
  };
  const Manifest manifest = wr::build_manifest(page_digests(3));
  // The arguments repeat those inside `published`: parent, client, profile, sequence 5, three
  // pages and hot pieces 0 and 2. If one side changes, the other must follow, or the comparisons
  // below fail for no good reason.
  const auto from_commits = [&](const std::vector<Recipe>& recipes,
                                std::optional<wire::KeyView> key) {
    return wr::make_revision_record(digest_of_char('c'), manifest.chunk_digests, "client-1",
                                    SqliteEngineProfile::WalExclusiveV1, 5, commits_of(recipes),
                                    {0, 2}, key);
  };
  const std::vector<Recipe> mixed = {plain_t1(), checked_t2(), escaped_recipe(),
                                     contextual_recipe()};
  const struct {
    const char* name;
    std::vector<Recipe> recipes;
    std::optional<wire::KeyView> key;
  } cases[] = {
      {"one plain recipe", {plain_t1()}, std::nullopt},
      {"plain and checked", mixed, std::nullopt},
      {"plain and checked, sealed", mixed, kKey},
      {"none", {}, std::nullopt},
      {"none, sealed", {}, kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Revision expected = published(c.recipes, c.key);
    const wr::RevisionRecord record = from_commits(c.recipes, c.key).value();
    EXPECT_EQ(record.bytes, wr::encode_revision(expected).value());
    // The bytes contain the recipes but the returned revision does not: its payload is marked as
    // unread, so it cannot be encoded again or opened.
    EXPECT_EQ(record.revision, expected.without_recipes());
    EXPECT_EQ(record.revision.format(), expected.format());
  }

  // A sealed list whose Base64 text fills more than one part of the record's writer.
  std::vector<Recipe> large;
  // Three statements of 9 MiB make 27 MiB, below the 32 MiB of a part. Base64 turns 3 bytes into
  // 4, so the sealed text grows to 36 MiB, and it is the encoded text that crosses the limit.
  for (char fill : {'a', 'b', 'c'}) {
    large.push_back(plain_recipe(std::string("t") + fill,
                                 {statement(std::string(std::size_t{9} << 20, fill))}));
  }
  const wr::RevisionRecord large_record = from_commits(large, kKey).value();
  ASSERT_GT(large_record.bytes.size(), std::size_t{32} << 20);
  // Compared whole, without printing 36 MiB on a mismatch.
  EXPECT_TRUE(large_record.bytes == wr::encode_revision(published(large, kKey)).value());
  // Both writers share the Base64 writer: the strict reader checks its text independently.
  auto decoded = wr::decode_revision(large_record.bytes);
  ASSERT_TRUE(decoded) << decoded.error().debug_string();
  // Opening the decoded record proves that the large sealed text came through whole: a wrong byte
  // where two parts meet would break its authentication.
  EXPECT_TRUE(wr::open_revision_recipes(*decoded, kKey).value() == large);

  // The two recipes share an ID and differ in SQL. The commits can still be made, since each is
  // valid alone; the repeat shows when they are put into one record.
  const std::vector<Recipe> repeated = {plain_t1(), plain_recipe("t1", {statement("DELETE")})};
  for (const std::optional<wire::KeyView> key : {std::optional<wire::KeyView>(kKey),
                                                 std::optional<wire::KeyView>()}) {
    // Compared with `make_revision` and not with fixed text, because the message depends on
    // whether there is a key. Both ways of publishing must refuse in the same words in either
    // case.
    EXPECT_EQ(outcome(from_commits(repeated, key)),
              outcome(wr::make_revision(digest_of_char('c'), manifest.chunk_digests, "client-1",
                                        SqliteEngineProfile::WalExclusiveV1, 5, repeated, {0, 2},
                                        key)));
  }
}

}  // namespace
}  // namespace quillmere::wire_records_revision_test
