/*
 * Checks how recipes become canonical JSON and are read back: one recipe, then a list of them,
 * then the payload that holds the list for a revision. Recipes are written through the value form
 * (`recipe_value`, then `canonical_json`) and compared with hand-written text, with what the
 * decoder returns, and with the writers that append bytes directly. The refusal tests go the other
 * way: they take a valid raw record, spoil a field or two and compare the whole error text, so the
 * wording and the order of the checks are both fixed here. The builders in the middle give the
 * direct writers repeated and nearly equal neighbours.
 */
#include "wire_records_recipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixtures.hpp"

namespace quillmere::wire_records_recipe_test {
namespace {

using namespace record_fixtures;
namespace wr = wire_records;

// The outcome that the `checked_recipe` fixture gives to statements before the last, spelled by
// hand. Keys stand in sorted order at both levels, which the canonical form requires, so a new
// field has to be inserted at its sorted place.
const std::string kObservedOutcome =
    "{\"observation\":{\"extended\":0,\"in_transaction\":1,\"phase\":\"step\",\"primary\":0,"
    "\"readonly\":0,\"step_entered\":1},\"tag\":\"observed\"}";
// The outcome of the last statement of a checked recipe. It has a tag and no observation.
const std::string kCommitOutcome = "{\"tag\":\"physical_commit\"}";

// Goes through the value form and not through `write_recipe`, so the expectations that use it pin
// down `recipe_value`. The direct writer is tied to the same text by the comparison in
// WrittenInPlaceAsItsValueSpellsIt.
std::string written(const Recipe& recipe) {
  return text_of(canonical_json(wr::recipe_value(recipe)));
}

TEST(RecipeRecord, WritesPlainAndCheckedForms) {
  // A plain recipe has no "format", "context" or outcomes. The parameter bytes 1, 2, 3 are the
  // bits 000000 010000 001000 000011, which Base64 spells as AQID with no padding.
  EXPECT_EQ(written(plain_recipe("t1", {statement("INSERT INTO t VALUES (1)", {1, 2, 3})})),
            "{\"statements\":[{\"params\":\"AQID\",\"sql\":\"INSERT INTO t VALUES (1)\"}],"
            "\"transaction_id\":\"t1\"}");

  // Without context: "context" is null and there is no "settings" key.
  EXPECT_EQ(written(checked_recipe("t2", {statement("BEGIN"), statement("COMMIT", {0xff})})),
            "{\"context\":null,\"format\":2,\"statements\":[{\"outcome\":" + kObservedOutcome +
                ",\"params\":\"\",\"sql\":\"BEGIN\"},{\"outcome\":" + kCommitOutcome +
                ",\"params\":\"/w==\",\"sql\":\"COMMIT\"}],\"transaction_id\":\"t2\"}");

  // The fixture gives the commit outcome by position and not by SQL text: the single DELETE is the
  // last statement, so it carries `physical_commit`. With settings present, their key sorts
  // between "format" and "statements".
  const Recipe with_settings =
      checked_recipe("t3", {statement("DELETE FROM t")}, "temp table used",
                     {"PRAGMA foreign_keys='ON'", "PRAGMA main.cache_size='-2000'"});
  EXPECT_EQ(
      written(with_settings),
      "{\"context\":\"temp table used\",\"format\":2,\"settings\":[\"PRAGMA foreign_keys='ON'\","
      "\"PRAGMA main.cache_size='-2000'\"],\"statements\":[{\"outcome\":" +
          kCommitOutcome +
          ",\"params\":\"\",\"sql\":\"DELETE FROM t\"}],"
          "\"transaction_id\":\"t3\"}");
}

// One recipe for each optional part of the form: neither context nor settings, a context alone,
// settings alone. The IDs must stay distinct because `encode_recipes` refuses a list that repeats
// one; "plain" and "Plain" count as two.
std::vector<Recipe> sample_recipes() {
  std::vector<std::uint8_t> every_byte;
  // The counter is an int because a `std::uint8_t` would wrap from 255 to 0 and the loop would not
  // end. The 256 bytes make 85 full Base64 groups and one byte over, so the text also ends in
  // padding.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<std::uint8_t>(b));
  return {
      plain_recipe("plain", {statement("INSERT INTO t VALUES (?1)", every_byte)}),
      plain_recipe("Plain", {statement(""), statement("UPDATE t SET a = '\"\\\n'", {7})}),
      checked_recipe("checked", {statement("BEGIN"), statement("INSERT"), statement("COMMIT")}),
      checked_recipe("checked.context", {statement("INSERT")}, "note \xe2\x9c\x93"),
      checked_recipe("checked:settings", {statement("INSERT")}, std::nullopt,
                     {"PRAGMA temp.temp_store='2'"}),
  };
}

// Two comparisons are needed. Equality of the decoded recipe shows that its content survived, and
// writing it again shows that the bytes are the same even for a difference that `operator==` might
// not see.
TEST(RecipeRecord, EveryRecipeAndListRoundTripsByteForByte) {
  const std::vector<Recipe> recipes = sample_recipes();
  for (const Recipe& recipe : recipes) {
    const wire::Bytes bytes = canonical_json(wr::recipe_value(recipe));
    auto decoded = wr::decode_recipe_value(decode_canonical_json(bytes).value());
    // ASSERT and not EXPECT: the lines below dereference `decoded`, which is undefined when it
    // holds an error.
    ASSERT_TRUE(decoded) << recipe.transaction_id() << ": " << decoded.error().debug_string();
    EXPECT_EQ(*decoded, recipe);
    EXPECT_EQ(canonical_json(wr::recipe_value(*decoded)), bytes);
  }
  const wire::Bytes list = wr::encode_recipes(recipes).value();
  auto decoded = wr::decode_recipes(list);
  ASSERT_TRUE(decoded) << decoded.error().debug_string();
  EXPECT_EQ(*decoded, recipes);
  EXPECT_EQ(wr::encode_recipes(*decoded).value(), list);

  // The empty list is valid in both directions and is written as an array, not as null or as no
  // bytes.
  EXPECT_EQ(text_of(wr::encode_recipes({}).value()), "[]");
  EXPECT_TRUE(wr::decode_recipes(wire::bytes_of("[]")).value().empty());
}

// A checked recipe whose statements carry every kind of outcome, with texts that need escapes.
Recipe recipe_of_every_outcome() {
  // The fifth member is an optional: empty here and set in `busy`, so both of its states go
  // through the writer.
  const ExecutionObservation unprepared{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false};
  const ExecutionObservation busy{ExecutionPhase::Step, 5, 261, true, false, false};
  // Statements and outcomes are paired by index, so both vectors need five entries. The parameter
  // bytes 0, 0x80 and 0xff catch code that stops at a zero byte or treats bytes as signed.
  std::vector<Statement> statements = {statement("BEGIN"), statement("INSERT ?", {0, 0x80, 0xff}),
                                       statement("SELEC"), statement("UPDATE t SET a = '\t'"),
                                       statement("COMMIT")};
  std::vector<StatementOutcome> outcomes = {
      StatementOutcome::observed(stepped()),
      StatementOutcome::observed(stepped(19, 2067, false)),
      StatementOutcome::non_replayable(unprepared, "syntax error"),
      StatementOutcome::non_replayable(busy, "busy \"quoted\"\n\x01 \xc3\xa9"),
      StatementOutcome::physical_commit()};
  // `value()` throws when `checked` refuses the input, so a mistake in this fixture stops the test
  // at once and does not produce a weaker recipe. The commit outcome has to stay last.
  return Recipe::checked("every.outcome", std::move(statements), std::move(outcomes),
                         "context \"with\" quotes")
      .value();
}

// A checked recipe whose outcomes come in runs, the same outcome again after others and outcomes
// that differ only in their reason; its parameters leave every remainder of Base64's groups.
Recipe recipe_of_outcome_runs() {
  const ExecutionObservation busy{ExecutionPhase::Step, 5, 261, true, false, false};
  const StatementOutcome inserted = StatementOutcome::observed(stepped());
  const StatementOutcome read = StatementOutcome::observed(stepped(0, 0, true));
  std::vector<Statement> statements;
  std::vector<StatementOutcome> outcomes;
  // The index of the new statement serves as the number in its SQL, as the length of its
  // parameters and as their fill byte. Statement 4 is "INSERT 4" with the bytes 4, 4, 4, 4. With
  // eleven statements the lengths run from 0 to 10, so the remainders 0, 1 and 2 by three all
  // occur.
  const auto add = [&](const StatementOutcome& outcome) {
    // Taken before the `push_back`, which would raise the size by one.
    const std::size_t at = statements.size();
    statements.push_back(statement("INSERT " + std::to_string(at),
                                   std::vector<std::uint8_t>(at, static_cast<std::uint8_t>(at))));
    outcomes.push_back(outcome);
  };
  // The order is the point of the list: `inserted` comes back after one `read`, `read` comes back
  // at index 8 after index 3, and the reasons "a" and "b" stand side by side. A writer that reuses
  // the text of the previous outcome must notice each of these changes.
  for (const StatementOutcome& outcome :
       {inserted, inserted, inserted, read, inserted, StatementOutcome::non_replayable(busy, "a"),
        StatementOutcome::non_replayable(busy, "b"), StatementOutcome::non_replayable(busy, "b"),
        read, read}) {
    add(outcome);
  }
  // A checked recipe is valid when its last outcome, and no earlier one, is the physical commit,
  // so the run list above must not contain one.
  add(StatementOutcome::physical_commit());
  return Recipe::checked("outcome.runs", std::move(statements), std::move(outcomes), std::nullopt)
      .value();
}

// Statements whose texts come in runs: a text again after others, texts that extend, cut short or
// differ only at the end from the one before, texts needing escapes, the empty text, and equal
// texts with different parameters; each run crosses a change of outcome in the checked form.
std::vector<Statement> statements_of_text_runs() {
  const std::string insert = "INSERT INTO items(value, label) VALUES (?, ?)";
  const std::string quoted = "UPDATE t SET a = '\"\\' -- \x01\t\xc3\xa9";
  // The same length as `insert`, differing only in its last characters.
  const std::string insert_one = "INSERT INTO items(value, label) VALUES (?, 1)";
  // Reuse of an earlier text has to compare the whole text. `insert` and `insert + " "` share a
  // prefix, "INSERT" is a prefix of `insert`, and `insert_one` has the same length, so neither a
  // length check nor a prefix check is enough.
  const std::vector<std::string> texts = {insert, insert,     insert + " ", insert, quoted,
                                          quoted, "",         "",           "INSERT", insert,
                                          insert_one, insert, quoted + "x", quoted, insert};
  std::vector<Statement> statements;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Round brackets choose the count-and-value constructor; braces would make a vector of two
    // elements. The length follows `i % 4`, so the equal texts at indexes 4 and 5 have no
    // parameters and the single byte 5.
    const std::vector<std::uint8_t> params(i % 4, static_cast<std::uint8_t>(i));
    statements.push_back(statement(texts[i], params));
  }
  return statements;
}

// Puts the same statements under changing outcomes, so that the text and the outcome of a
// statement change at different places. At indexes 4 and 5, for example, the text stays the same
// while the outcome goes from `inserted` to `read`.
Recipe checked_recipe_of_text_runs() {
  const StatementOutcome inserted = StatementOutcome::observed(stepped());
  const StatementOutcome read = StatementOutcome::observed(stepped(0, 0, true));
  std::vector<Statement> statements = statements_of_text_runs();
  std::vector<StatementOutcome> outcomes;
  // Stops one short of the end to leave the last place for the commit: 14 outcomes from the loop
  // and one after it for 15 statements. Writing `i + 1 < size()` also avoids the unsigned wrap
  // that `size() - 1` has for an empty vector.
  for (std::size_t i = 0; i + 1 < statements.size(); ++i) {
    outcomes.push_back(i % 3 == 2 ? read : inserted);
  }
  outcomes.push_back(StatementOutcome::physical_commit());
  return Recipe::checked("text.runs", std::move(statements), std::move(outcomes), std::nullopt)
      .value();
}

// The recipe writer and the list writer produce, straight into bytes, what the value form spells.
TEST(RecipeRecord, WrittenInPlaceAsItsValueSpellsIt) {
  // The recipes are later encoded as one list too, so the IDs of those added here must differ from
  // one another and from the samples.
  std::vector<Recipe> recipes = sample_recipes();
  recipes.push_back(recipe_of_every_outcome());
  recipes.push_back(recipe_of_outcome_runs());
  recipes.push_back(plain_recipe("plain.text.runs", statements_of_text_runs()));
  recipes.push_back(checked_recipe_of_text_runs());
  for (const Recipe& recipe : recipes) {
    // The byte already in the buffer shows that `write_recipe` appends. A writer that cleared its
    // output or wrote from the start would lose the '#' and fail the comparison.
    wire::Bytes in_place = {'#'};
    wr::write_recipe(recipe, in_place);
    wire::Bytes expected = {'#'};
    write_canonical(wr::recipe_value(recipe), expected);
    EXPECT_EQ(text_of(in_place), text_of(expected)) << recipe.transaction_id();
  }
  WireValue::Array list;
  // The expected list is built as an array of recipe values and written by the general JSON
  // writer, so the brackets and commas of `encode_recipes` are checked against code that knows
  // nothing of recipes.
  for (const Recipe& recipe : recipes) list.push_back(wr::recipe_value(recipe));
  EXPECT_EQ(text_of(wr::encode_recipes(recipes).value()),
            text_of(canonical_json(WireValue(std::move(list)))));
}

// The ID alone decides: `again` differs from `a` in form and content and still counts as a repeat,
// while "T1" and "t1" are different IDs because case matters.
TEST(RecipeRecord, TransactionIdsOfAListAreUnique) {
  const Recipe a = plain_recipe("t1", {statement("INSERT")});
  const Recipe again = checked_recipe("t1", {statement("DELETE")});
  const Recipe other_case = plain_recipe("T1", {statement("INSERT")});
  EXPECT_TRUE(wr::unique_recipe_ids({}));
  EXPECT_TRUE(wr::unique_recipe_ids(std::vector<Recipe>{a, other_case}));
  // The repeated ID stands at both ends with another between them, so comparing neighbours would
  // not find it.
  EXPECT_FALSE(wr::unique_recipe_ids(std::vector<Recipe>{a, other_case, again}));
  EXPECT_EQ(outcome(wr::encode_recipes(std::vector<Recipe>{a, again})),
            refused("transaction IDs must be unique"));

  // The list text is joined by hand because `encode_recipes` refuses to write a repeated ID, and
  // the reader has to refuse such a list on its own.
  const std::string one = written(a);
  EXPECT_EQ(outcome(wr::decode_recipes(wire::bytes_of("[" + one + "," + written(again) + "]"))),
            refused("transaction IDs must be unique"));
  EXPECT_EQ(
      outcome(wr::decode_recipes(wire::bytes_of("[" + one + "," + written(other_case) + "]"))),
      "ok");
}

TEST(RecipeRecord, ListReadingRefusesAnythingButAnArrayOfRecipes) {
  const std::string good = written(plain_recipe("t1", {statement("INSERT")}));
  // A valid recipe that is not wrapped in an array is refused, not taken as a list of one.
  EXPECT_EQ(outcome(wr::decode_recipes(wire::bytes_of(good))), refused("recipes must be an array"));
  // The first bad element is reported, whatever follows it.
  EXPECT_EQ(outcome(wr::decode_recipes(wire::bytes_of("[" + good + ",1,{}]"))),
            refused("recipe must be an object"));
  EXPECT_EQ(wr::decode_recipes(wire::bytes_of("[ ]")).error(),
            WireError::invalid_json("unexpected value"));
  EXPECT_EQ(wr::decode_recipes(wire::bytes_of("[\"\\u0041\"]")).error(),
            WireError::non_canonical_json());
}

TEST(RecipeRecord, RecipeReadingRefusesWithTheFirstFaultInOrder) {
  const std::string plain_statement = "{\"params\":\"\",\"sql\":\"INSERT\"}";
  const std::string checked_statement =
      "{\"outcome\":" + kCommitOutcome + ",\"params\":\"\",\"sql\":\"INSERT\"}";
  // The valid base records, as raw JSON text by key. `with_field` returns a changed copy and
  // leaves its argument as it is; an empty value, written `{}`, takes the key out. Any JSON can
  // therefore be put into one field while the rest stays valid.
  const RawFields plain = {{"statements", "[" + plain_statement + "]"},
                           {"transaction_id", "\"t1\""}};
  const RawFields checked = {{"context", "null"},
                             {"format", "2"},
                             {"statements", "[" + checked_statement + "]"},
                             {"transaction_id", "\"t1\""}};
  auto plain_with_statement = [&](const std::string& element) {
    return json_object(with_field(plain, "statements", "[" + element + "]"));
  };
  auto checked_with_statement = [&](const std::string& element) {
    return json_object(with_field(checked, "statements", "[" + element + "]"));
  };
  // The expected text is "ok" or the full refusal, so a case that fails for some other reason than
  // the one it names does not pass.
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  };
  // Cases with two faults fix the order of the checks. In "params text checked after sql" both
  // fields are wrong and the type of the SQL is reported, so the Base64 is examined after both
  // types. "AR==" is refused because R is 010001: two bits finish the byte 1 and the other four
  // should be zero, as in "AQ==". "A-==" uses a character from the URL form of Base64.
  const std::vector<Case> cases = {
      {"plain", json_object(plain), "ok"},
      {"checked", json_object(checked), "ok"},
      {"not an object", "[]", refused("recipe must be an object")},
      {"plain with a context", json_object(with_field(plain, "context", "null")),
       refused("recipe has an invalid object shape")},
      {"settings without format", json_object(with_field(plain, "settings", "[\"x\"]")),
       refused("recipe has an invalid object shape")},
      {"checked without context", json_object(with_field(checked, "context", {})),
       refused("recipe has an invalid object shape")},
      {"statements not an array", json_object(with_field(plain, "statements", "{}")),
       refused("recipe statements must be an array")},
      {"statement not an object", plain_with_statement("\"INSERT\""),
       refused("statement must be an object")},
      {"statement with an outcome in a plain recipe", plain_with_statement(checked_statement),
       refused("statement has an invalid object shape")},
      {"params not a string", plain_with_statement("{\"params\":[],\"sql\":\"INSERT\"}"),
       refused("statement params must be a string")},
      {"sql not a string", plain_with_statement("{\"params\":\"\",\"sql\":null}"),
       refused("statement SQL must be a string")},
      {"params without padding", plain_with_statement("{\"params\":\"AQI\",\"sql\":\"x\"}"),
       refused("statement params are not canonical base64")},
      {"params with stray bits", plain_with_statement("{\"params\":\"AR==\",\"sql\":\"x\"}"),
       refused("statement params are not canonical base64")},
      {"params outside the alphabet", plain_with_statement("{\"params\":\"A-==\",\"sql\":\"x\"}"),
       refused("statement params are not canonical base64")},
      {"params text checked after sql", plain_with_statement("{\"params\":\"AQI\",\"sql\":1}"),
       refused("statement SQL must be a string")},
      {"empty sql", plain_with_statement("{\"params\":\"\",\"sql\":\"\"}"), "ok"},
      {"checked statement not an object", checked_with_statement("[]"),
       refused("checked statement must be an object")},
      {"checked statement without outcome", checked_with_statement(plain_statement),
       refused("checked statement has an invalid object shape")},
      // The outcome is judged before the statement's own fields.
      {"bad outcome and bad params",
       checked_with_statement("{\"outcome\":{\"tag\":\"commit\"},\"params\":\"!\",\"sql\":\"x\"}"),
       refused("unknown statement predicate")},
      {"good outcome, bad params",
       checked_with_statement("{\"outcome\":" + kCommitOutcome +
                              ",\"params\":\"!\",\"sql\":\"x\"}"),
       refused("statement params are not canonical base64")},
      {"transaction_id a number", json_object(with_field(plain, "transaction_id", "1")),
       refused("transaction_id must be a string")},
      {"transaction_id empty", json_object(with_field(checked, "transaction_id", "\"\"")),
       refused("transaction_id must be a non-empty string")},
      {"no statements", json_object(with_field(plain, "statements", "[]")),
       refused("recipe statements cannot be empty")},
      {"checked, no statements", json_object(with_field(checked, "statements", "[]")),
       refused("recipe statements cannot be empty")},
      {"format 3", json_object(with_field(checked, "format", "3")),
       refused("unsupported checked recipe version")},
      {"format as text", json_object(with_field(checked, "format", "\"2\"")),
       refused("unsupported checked recipe version")},
      {"format null", json_object(with_field(checked, "format", "null")),
       refused("unsupported checked recipe version")},
      {"context a number", json_object(with_field(checked, "context", "0")),
       refused("context must be a string")},
      {"context empty", json_object(with_field(checked, "context", "\"\"")),
       refused("context must be a non-empty string")},
      {"settings not an array", json_object(with_field(checked, "settings", "\"x\"")),
       refused("recipe settings must be an array")},
      {"setting not a string",
       json_object(with_field(checked, "settings", "[\"PRAGMA foreign_keys='ON'\",1]")),
       refused("recipe setting must be a string")},
      {"settings empty", json_object(with_field(checked, "settings", "[]")),
       refused("recipe settings are written only when present")},
      {"setting not canonical",
       json_object(with_field(checked, "settings", "[\"pragma foreign_keys='ON'\"]")),
       refused("invalid recipe connection settings")},
      {"last outcome not the commit",
       checked_with_statement("{\"outcome\":" + kObservedOutcome +
                              ",\"params\":\"\",\"sql\":\"x\"}"),
       refused("invalid checked recipe predicates")},
      {"two commits",
       json_object(with_field(checked, "statements",
                              "[" + checked_statement + "," + checked_statement + "]")),
       refused("invalid checked recipe predicates")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(wr::decode_recipe_value(parse_json(c.json))), c.expected) << c.name;
  }
}

TEST(RecipeRecord, StatementRoundTripsAnyParameterBytes) {
  // The lengths leave each remainder by three: 0 and 3 need no padding, 1 and 4 leave one byte
  // over, 2 and 65 leave two.
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 65u}) {
    std::vector<std::uint8_t> params(length);
    // Counting down from 0xfb reaches the end of the Base64 alphabet early: fb fa f9 is written as
    // "+/r5". At length 65 the last byte is 0xbb, so nothing wraps.
    for (std::size_t i = 0; i < length; ++i) params[i] = static_cast<std::uint8_t>(0xfb - i);
    const Statement original = statement("SELECT ?", params);
    const WireValue value = wr::statement_value(original);
    EXPECT_EQ(wr::decode_statement(value).value(), original) << length;
  }
  EXPECT_EQ(outcome(wr::decode_statement(parse_json("{\"params\":\"\"}"))),
            refused("statement has an invalid object shape"));
}

// The form is part of the value: an empty plain payload and an empty sealed payload differ
// although neither holds anything. The order of the recipes counts as well, since a revision lines
// them up with its transaction IDs.
TEST(RecipePayload, EqualOnlyInTheSameFormWithTheSameContent) {
  const Recipe a = plain_recipe("a", {statement("INSERT")});
  const Recipe b = plain_recipe("b", {statement("INSERT")});
  const RecipePayload ab = RecipePayload::plain({a, b});
  EXPECT_EQ(ab, RecipePayload::plain({a, b}));
  EXPECT_NE(ab, RecipePayload::plain({a}));
  EXPECT_NE(ab, RecipePayload::plain({b, a}));
  EXPECT_NE(RecipePayload::plain({}), RecipePayload::sealed({}));
  EXPECT_EQ(RecipePayload::sealed({1, 2}), RecipePayload::sealed({1, 2}));
  EXPECT_NE(RecipePayload::sealed({1, 2}), RecipePayload::sealed({1, 2, 3}));
  EXPECT_TRUE(RecipePayload::sealed({}).is_sealed());
  // Asking a sealed payload for plain recipes gives a null pointer and not an empty list, so
  // callers must test the pointer before they use it.
  EXPECT_EQ(RecipePayload::sealed({}).plain_recipes(), nullptr);
}

}  // namespace
}  // namespace quillmere::wire_records_recipe_test
