/*
 * Tests the rules that recipes and local commits enforce when they are built, and the canonical
 * text of connection settings. Small helpers build the least input a factory accepts, and tables
 * then vary one part at a time, so a row that fails points at one rule. Refusals are compared by
 * field and exact message, which also pins which check runs first when an input breaks several.
 * Recipes feed the commit tests: a commit takes a recipe whose transaction id must equal its own,
 * and its copies then share that recipe.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain.hpp"
#include "wire.hpp"

namespace quillmere::domain_commit_test {
namespace {

// Both observed and non-replayable outcomes are built from this one value, so in the tables they
// differ only by kind and reason.
const ExecutionObservation kStepOk{ExecutionPhase::Step, 0, 0, true, false, true};

// The index goes into the SQL text, so the statements within a list differ and lists of different
// lengths give unequal recipes. A count of 0 gives the empty list that the factories refuse.
std::vector<Statement> statements(std::size_t count) {
  std::vector<Statement> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")", {1, 2}});
  return out;
}

// The result is unwrapped unchecked, so the id passed in must be non-empty.
Recipe plain_recipe(std::string transaction_id) {
  return Recipe::create(std::move(transaction_id), statements(1)).value();
}

// Two statements need two outcomes with the physical commit last, which makes this about the
// smallest checked recipe that also holds an observed step. The settings tests start from it
// because a plain recipe refuses settings.
Recipe checked_recipe() {
  return Recipe::checked("tx", statements(2),
                         {StatementOutcome::observed(kStepOk), StatementOutcome::physical_commit()}, std::nullopt)
      .value();
}

template <typename T>
void expect_refused(const Validated<T>& result, std::string_view field, std::string_view message) {
  // On an accepted result this returns before error() is read. It leaves only this helper, so the
  // calling test goes on to its next case.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(std::string_view(result.error().field), field);
  EXPECT_EQ(std::string_view(result.error().message), message);
}

Digest digest_of(std::string_view text) { return Digest::of(text); }

TEST(Recipe, CreateNeedsATransactionIdThenStatements) {
  const auto recipe = Recipe::create("x", statements(1));
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->transaction_id(), "x");
  EXPECT_FALSE(recipe->is_checked());
  EXPECT_FALSE(recipe->context().has_value());
  EXPECT_TRUE(recipe->settings().empty());

  // Both arguments are bad here, and the id is the one reported, so it is checked before the
  // statements.
  expect_refused(Recipe::create("", {}), "transaction_id", "transaction_id must be a non-empty string");
  expect_refused(Recipe::create("x", {}), "statements", "recipe statements cannot be empty");
}

// A checked recipe pairs each statement with one outcome. The physical commit must appear exactly
// once, in last place, so a single statement can only carry the commit itself.
TEST(Recipe, CheckedNeedsOneValidOutcomePerStatementEndingInThePhysicalCommit) {
  const auto observed = StatementOutcome::observed(kStepOk);
  const auto commit = StatementOutcome::physical_commit();
  // Building an outcome with an empty reason succeeds at this point; it is the recipe that refuses
  // it later, in the "invalid outcome" row.
  const auto refused_without_reason = StatementOutcome::non_replayable(kStepOk, "");
  const auto refused = StatementOutcome::non_replayable(kStepOk, "why");
  struct Case {
    const char* what;
    std::size_t statement_count;
    std::vector<StatementOutcome> outcomes;
    std::optional<std::string> context;
    bool accepted;
  };
  const Case cases[] = {
      {"observed then commit", 2, {observed, commit}, std::nullopt, true},
      {"refused then commit, with context", 2, {refused, commit}, "a note", true},
      {"single commit", 1, {commit}, std::nullopt, true},
      {"commit twice", 2, {commit, commit}, std::nullopt, false},
      {"commit first", 2, {commit, observed}, std::nullopt, false},
      {"no commit", 2, {observed, observed}, std::nullopt, false},
      {"too few outcomes", 2, {commit}, std::nullopt, false},
      {"too many outcomes", 1, {observed, commit}, std::nullopt, false},
      {"invalid outcome", 2, {refused_without_reason, commit}, std::nullopt, false},
      {"empty context", 2, {observed, commit}, std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto recipe = Recipe::checked("tx", statements(c.statement_count), c.outcomes, c.context);
    if (c.accepted) {
      ASSERT_TRUE(recipe.has_value());
      EXPECT_EQ(recipe->outcomes(), c.outcomes);
      EXPECT_EQ(recipe->context(), c.context);
    } else {
      // Wrong count, wrong order, an invalid outcome and an empty context all end in this one
      // message under "outcomes", so only the trace tells the cases apart. A missing context is
      // fine, while a present but empty one is not.
      expect_refused(recipe, "outcomes", "invalid checked recipe predicates");
    }
  }
  // The outcomes and the context are invalid too, yet the id error wins. The next check does the
  // same for statements, giving the order id, statements, outcomes.
  expect_refused(Recipe::checked("", statements(1), {}, ""), "transaction_id",
                 "transaction_id must be a non-empty string");
  expect_refused(Recipe::checked("tx", {}, {commit}, std::nullopt), "statements", "recipe statements cannot be empty");
}

TEST(Recipe, SettingsMustBeCanonicalAndOnlyOnACheckedRecipe) {
  const std::vector<std::vector<std::string>> accepted = {
      {},
      {"PRAGMA foreign_keys='ON'"},
      {"PRAGMA main.cache_size='-2000'", "PRAGMA temp.temp_store='+1'", "PRAGMA query_only='0'"},
      {"PRAGMA case_sensitive_like='true'", "PRAGMA ignore_check_constraints='off_1'"},
  };
  for (const auto& settings : accepted) {
    SCOPED_TRACE(settings.empty() ? "empty list" : settings.front());
    const auto recipe = checked_recipe().with_settings(settings);
    ASSERT_TRUE(recipe.has_value());
    EXPECT_EQ(recipe->settings(), settings);
  }

  // Each entry strays from the accepted form in one place, such as letter case, spacing, quoting,
  // schema, name or value. A sign needs something after it, so '-' alone fails, and so does a
  // doubled sign as in '+-1'.
  const char* refused[] = {
      "pragma foreign_keys='ON'",
      "PRAGMA  foreign_keys='ON'",
      "PRAGMA foreign_keys ='ON'",
      "PRAGMA foreign_keys= 'ON'",
      "PRAGMA foreign_keys=\"ON\"",
      "PRAGMA foreign_keys=ON",
      "PRAGMA foreign_keys='ON",
      "PRAGMA foreign_keys='ON' ",
      "PRAGMA foreign_keys=''",
      "PRAGMA foreign_keys='O'N'",
      "PRAGMA foreign_keys='O N'",
      "PRAGMA FOREIGN_KEYS='ON'",
      "PRAGMA aux.cache_size='1'",
      "PRAGMA MAIN.cache_size='1'",
      "PRAGMA .cache_size='1'",
      "PRAGMA main.temp.cache_size='1'",
      "PRAGMA journal_mode='WAL'",
      "PRAGMA synchronous='FULL'",
      "PRAGMA cache_size='1.5'",
      "PRAGMA cache_size='-'",
      "PRAGMA cache_size='+-1'",
      "PRAGMA foreign_keys=''ON'",
      "PRAGMA",
      "",
  };
  for (const char* setting : refused) {
    SCOPED_TRACE(setting);
    // The bad setting follows a valid one, so a check that looked only at the front of the list
    // would be caught.
    expect_refused(checked_recipe().with_settings({"PRAGMA foreign_keys='ON'", setting}), "settings",
                   "invalid recipe connection settings");
  }
  // The same text passes on a checked recipe, so the refusal comes from the recipe being plain. An
  // empty list asks for nothing and is accepted even there.
  expect_refused(plain_recipe("tx").with_settings({"PRAGMA foreign_keys='ON'"}), "settings",
                 "invalid recipe connection settings");
  EXPECT_TRUE(plain_recipe("tx").with_settings({}).has_value());
}

// The writer and with_settings should agree on one form: names, schemas and values refused in the
// table above give no text here instead of an error.
TEST(Recipe, ConnectionSettingWritesTheCanonicalText) {
  const char* names[] = {"cache_size",      "query_only",         "temp_store",
                         "foreign_keys",    "trusted_schema",     "cell_size_check",
                         "recursive_triggers", "case_sensitive_like", "ignore_check_constraints"};
  for (const char* name : names) {
    EXPECT_EQ(connection_setting(std::nullopt, name, "1"), fmt::format("PRAGMA {}='1'", name));
  }
  struct Case {
    std::optional<std::string_view> schema;
    std::string_view name;
    std::string_view value;
    std::optional<std::string> expected;
  };
  // An empty schema counts as no schema, so the first row has no dot before the name. The other
  // schemas must match main or temp exactly, and the value is quoted but not escaped, which is why
  // one holding a quote or a space yields nullopt.
  const Case cases[] = {
      {"", "foreign_keys", "ON", "PRAGMA foreign_keys='ON'"},
      {"main", "cache_size", "-2000", "PRAGMA main.cache_size='-2000'"},
      {"temp", "query_only", "+1", "PRAGMA temp.query_only='+1'"},
      {std::nullopt, "temp_store", "MEMORY_2", "PRAGMA temp_store='MEMORY_2'"},
      {std::nullopt, "cache_size", "-", std::nullopt},
      {std::nullopt, "cache_size", "+", std::nullopt},
      {std::nullopt, "cache_size", "", std::nullopt},
      {std::nullopt, "cache_size", "1 2", std::nullopt},
      {std::nullopt, "cache_size", "1.5", std::nullopt},
      {std::nullopt, "cache_size", "--1", std::nullopt},
      {std::nullopt, "cache_size", "'1'", std::nullopt},
      {"aux", "cache_size", "1", std::nullopt},
      {"Main", "cache_size", "1", std::nullopt},
      {std::nullopt, "journal_mode", "WAL", std::nullopt},
      {std::nullopt, "Cache_Size", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::string(c.value));
    EXPECT_EQ(connection_setting(c.schema, c.name, c.value), c.expected);
  }
}

TEST(LocalCommit, AfterImagesMustBeSortedInsideTheDatabaseAndCoverGrowth) {
  // All images carry the same digest, so only their indexes can decide whether a commit is
  // accepted.
  const Digest page = digest_of("page");
  // Order and duplicates are kept as given, since the table relies on malformed lists reaching the
  // factory.
  const auto images = [&](std::vector<std::uint64_t> indexes) {
    std::vector<AfterImage> out;
    for (std::uint64_t index : indexes) out.push_back({index, page});
    return out;
  };
  struct Case {
    const char* what;
    std::uint64_t previous;
    std::uint64_t next;
    std::vector<std::uint64_t> indexes;
    const char* message;  // null when accepted
  };
  // Indexes start at zero and must lie below the new count. Growing from 10 to 12 adds pieces 10
  // and 11, so {11} fails for lack of 10 and {10, 11, 12} fails because 12 is outside. Shrinking
  // to 7 puts 8 outside, but needs no image because the size change is itself a change. In the
  // last row 20 is also out of range, yet the sorting error is reported, so order is checked
  // first.
  const Case cases[] = {
      {"growth covered", 10, 12, {10, 11}, nullptr},
      {"growth covered with an old page", 10, 12, {3, 10, 11}, nullptr},
      {"growth half covered", 10, 12, {11}, "every newly grown piece requires an after image"},
      {"growth without images", 10, 12, {}, "every newly grown piece requires an after image"},
      {"image past the end", 10, 12, {10, 11, 12}, "after-image index is outside the committed database"},
      {"image at the old end", 10, 10, {10}, "after-image index is outside the committed database"},
      {"same size, one page", 10, 10, {4}, nullptr},
      {"same size, nothing", 10, 10, {}, "a local commit must change a page or database size"},
      {"shrink without images", 10, 7, {}, nullptr},
      {"shrink with a dropped page", 10, 7, {8}, "after-image index is outside the committed database"},
      {"first page of a new database", 0, 1, {0}, nullptr},
      {"unsorted", 10, 12, {11, 10}, "after images must be sorted with unique indexes"},
      {"duplicate", 10, 12, {10, 10, 11}, "after images must be sorted with unique indexes"},
      {"unsorted and outside", 10, 12, {20, 10}, "after images must be sorted with unique indexes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The commit and recipe ids match here, otherwise the recipe error would hide the image errors
    // under test.
    const auto commit = LocalCommit::create(7, "tx", SqliteEngineProfile::WalExclusiveV1, c.previous, c.next,
                                            plain_recipe("tx"), images(c.indexes));
    if (c.message == nullptr) {
      ASSERT_TRUE(commit.has_value());
      EXPECT_EQ(commit->after_images(), images(c.indexes));
      EXPECT_EQ(commit->sequence(), 7u);
      EXPECT_EQ(commit->previous_piece_count(), c.previous);
      EXPECT_EQ(commit->piece_count(), c.next);
    } else {
      expect_refused(commit, "after_images", c.message);
    }
  }
}

TEST(LocalCommit, RecipeMustCarryTheCommitsTransactionId) {
  // With equal sizes and no images this commit would also be refused for changing nothing. The
  // recipe error is expected, so the ids are compared before the images are judged.
  expect_refused(LocalCommit::create(1, "tx-a", SqliteEngineProfile::RollbackV1, 1, 1, plain_recipe("tx-b"), {}),
                 "recipe", "recipe transaction ID disagrees with its commit");
}

TEST(LocalCommit, CopiesShareTheRecipeAndEqualityComparesItsContent) {
  // The size stays at 1, so the image of page 0 is what makes the commit valid. Sequence and
  // recipe are the only parts that vary.
  const auto make = [](Recipe recipe, std::uint64_t sequence = 1) {
    return LocalCommit::create(sequence, "tx", SqliteEngineProfile::RollbackV1, 1, 1,
                               std::move(recipe), {{0, digest_of("page")}})
        .value();
  };
  const LocalCommit commit = make(plain_recipe("tx"));
  // The outbox, a frozen prefix and a publication copy commits; a large recipe is held once.
  const LocalCommit copy = commit;
  // Comparing addresses proves that the copy refers to the same recipe object, which comparing
  // contents could not show.
  EXPECT_EQ(&copy.recipe(), &commit.recipe());
  EXPECT_EQ(copy, commit);

  const Recipe other_statements = Recipe::create("tx", statements(2)).value();
  // The first row builds its recipe afresh, so it can be equal only if contents are compared and
  // not addresses. The other rows change one part each, the recipe or the sequence.
  const struct {
    const char* what;
    LocalCommit other;
    bool equal;
  } cases[] = {
      {"an equal recipe held apart", make(plain_recipe("tx")), true},
      {"another recipe", make(other_statements), false},
      {"another sequence", make(plain_recipe("tx"), 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both operand orders are checked, so equality has to be symmetric.
    EXPECT_EQ(c.other == commit, c.equal);
    EXPECT_EQ(commit == c.other, c.equal);
  }
}

}  // namespace
}  // namespace quillmere::domain_commit_test
