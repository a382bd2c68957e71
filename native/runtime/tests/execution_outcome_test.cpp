/*
 * Exercises the bookkeeping that pairs each SQL statement of a transaction bracket with what
 * happened when it ran. An ExecutionObservation holds the result codes and state of one call, a
 * StatementOutcome wraps it as observed or non-replayable, or stands for the physical commit, and
 * CaptureOutcomes collects the outcomes in order. The tests alternate record and complete, leave
 * the last statement pending, then build or take a recipe in which that pending entry becomes the
 * physical commit. Many refusals are checked both for their exact message and for the entries,
 * settings, context and revision they leave behind.
 */
#include "execution_outcome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain.hpp"

namespace quillmere::execution_outcome_test {
namespace {

using Phase = ExecutionPhase;

// Fills in what a well-formed Step observation needs, entered and with readonly known, so that
// callers vary only the codes and the transaction flag.
ExecutionObservation step(std::int32_t primary, std::int32_t extended, bool in_transaction = true) {
  return {Phase::Step, primary, extended, true, false, in_transaction};
}

// Replayable success, so observed(kStepOk) is an outcome that complete() accepts whenever an entry
// is pending.
const ExecutionObservation kStepOk = step(0, 0);

// The second field is the same nine bytes for every statement, so two statements built here differ
// by their SQL text alone.
Statement statement(std::string sql) { return Statement{std::move(sql), {'B', 'R', 'B', '1', 'S', 0, 0, 0, 0}}; }

// The ASSERT guards the error() reads below it, but it returns from this helper only: the calling
// test carries on after a failure here.
void expect_contract_violation(const Status& status, std::string_view message) {
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(status.error().message(), message);
}

TEST(ExecutionObservation, WellFormedReplayableAndBusyFollowCodesPhaseAndTransaction) {
  struct Case {
    const char* what;
    ExecutionObservation observation;
    bool well_formed;
    bool replayable;
    bool busy;
  };
  // A well-formed pair has primary in one byte and equal to the low byte of a non-negative
  // extended code: 2067 is 8 * 256 + 19 and fits 19, while 2068 ends in 20 and does not. Step also
  // needs readonly to be known and the step to be entered, and the Bind row shows that entry
  // belongs to Step alone. Replayable and busy both need an open transaction and never hold
  // together; 261 is 256 + 5, so it still counts as busy.
  const Case cases[] = {
      {"success", kStepOk, true, true, false},
      {"unique constraint", step(19, 2067), true, true, false},
      {"constraint outside a transaction", step(19, 2067, false), true, false, false},
      {"generic error", step(1, 1), true, true, false},
      {"readonly", step(8, 8), true, true, false},
      {"mismatch", step(20, 20), true, true, false},
      {"range", step(25, 25), true, true, false},
      {"busy", step(5, 5), true, false, true},
      {"busy recovery compares the low byte", step(5, 261), true, false, true},
      {"busy outside a transaction", step(5, 5, false), true, false, false},
      {"locked", step(6, 6), true, false, false},
      {"i/o error", step(10, 266), true, false, false},
      {"full", step(13, 13), true, false, false},
      {"low byte disagrees", step(19, 2068), false, false, false},
      {"negative extended", step(0, -256), false, false, false},
      {"primary above a byte", step(256, 256), false, false, false},
      {"negative primary", step(-1, 255), false, false, false},
      {"step without readonly", {Phase::Step, 0, 0, true, std::nullopt, true}, false, false, false},
      {"step not entered", {Phase::Step, 0, 0, false, false, true}, false, false, false},
      {"entered outside step", {Phase::Bind, 0, 0, true, false, true}, false, false, false},
      {"bind before preparation finished", {Phase::Bind, 0, 0, false, std::nullopt, true}, true, false, false},
      {"prepare failure", {Phase::Prepare, 1, 1, false, std::nullopt, false}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.observation.well_formed(), c.well_formed);
    EXPECT_EQ(c.observation.replayable(), c.replayable);
    EXPECT_EQ(c.observation.busy_without_effect(), c.busy);
  }
}

TEST(StatementOutcome, ValidityDependsOnTheVariant) {
  // Well formed but not replayable, since preparation failed before any step. It can therefore be
  // refused with a reason, but could not be wrapped as observed.
  const ExecutionObservation prepare_failure{Phase::Prepare, 1, 1, false, std::nullopt, true};
  // A Step without its readonly answer is malformed, and giving a reason does not make up for
  // that.
  const ExecutionObservation malformed{Phase::Step, 0, 0, true, std::nullopt, true};
  struct Case {
    const char* what;
    StatementOutcome outcome;
    bool valid;
  };
  // An observed outcome needs a replayable observation, which rules out busy and anything outside
  // a transaction. A non-replayable outcome asks less of the observation, only that it is well
  // formed, but it must say why. The physical commit carries no observation, so there is nothing
  // in it to be invalid.
  const Case cases[] = {
      {"observed replayable", StatementOutcome::observed(kStepOk), true},
      {"observed outside a transaction", StatementOutcome::observed(step(0, 0, false)), false},
      {"observed busy", StatementOutcome::observed(step(5, 5)), false},
      {"physical commit", StatementOutcome::physical_commit(), true},
      {"refused with reason", StatementOutcome::non_replayable(prepare_failure, "why"), true},
      {"refused busy", StatementOutcome::non_replayable(step(5, 5, false), "busy"), true},
      {"refused without reason", StatementOutcome::non_replayable(prepare_failure, ""), false},
      {"refused malformed", StatementOutcome::non_replayable(malformed, "why"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.outcome.valid(), c.valid);
  }
}

TEST(StatementOutcome, DebugFormsNameTheVariantAndEveryField) {
  EXPECT_EQ(execution_phase_name(Phase::Bind), "Bind");
  // The exact text is pinned, including the way an optional prints: Some(false) when readonly is
  // known, None when it is not.
  EXPECT_EQ(StatementOutcome::observed(step(19, 2067)).debug_string(),
            "Observed(ExecutionObservation { phase: Step, primary: 19, extended: 2067, step_entered: true, "
            "readonly: Some(false), in_transaction: true })");
  EXPECT_EQ(StatementOutcome::physical_commit().debug_string(), "PhysicalCommit");
  // Quotes inside the reason come out escaped, so the end of the quoted reason stays unambiguous.
  EXPECT_EQ(StatementOutcome::non_replayable({Phase::Prepare, 1, 1, false, std::nullopt, false}, "a \"b\"")
                .debug_string(),
            "NonReplayable { observation: ExecutionObservation { phase: Prepare, primary: 1, extended: 1, "
            "step_entered: false, readonly: None, in_transaction: false }, reason: \"a \\\"b\\\"\" }");
}

TEST(CaptureOutcomes, FreshBracketKeepsNothing) {
  // Declared const, so the reads below also show that none of these accessors needs a mutable
  // bracket.
  const CaptureOutcomes fresh;
  EXPECT_FALSE(fresh.keeps_outcomes());
  EXPECT_TRUE(fresh.settings().empty());
  EXPECT_FALSE(fresh.context().has_value());
  EXPECT_EQ(fresh.rollback_observer(), nullptr);
  EXPECT_EQ(fresh.commit_observer(), nullptr);
  EXPECT_FALSE(fresh.replay_guard());
  EXPECT_EQ(fresh.revision(), 0u);
}

// Every statement hands the same flags again; another flag must still replace the one held.
TEST(CaptureOutcomes, ObserversAreReplacedByAnotherFlagAndReleasedOnlyThen) {
  CaptureOutcomes outcomes;
  const auto first = std::make_shared<std::atomic<bool>>(false);
  const auto second = std::make_shared<std::atomic<bool>>(true);
  outcomes.set_rollback_observer(first);
  outcomes.set_commit_observer(first);
  // Setting the flag already held must not add a reference; the count below would show it.
  outcomes.set_rollback_observer(first);
  outcomes.set_commit_observer(first);
  EXPECT_EQ(outcomes.rollback_observer(), first);
  EXPECT_EQ(outcomes.commit_observer(), first);
  // Three owners: the local variable, the rollback slot and the commit slot.
  EXPECT_EQ(first.use_count(), 3);
  outcomes.set_rollback_observer(second);
  outcomes.set_commit_observer(second);
  EXPECT_EQ(outcomes.rollback_observer(), second);
  EXPECT_EQ(outcomes.commit_observer(), second);
  // Both slots have let go of the first flag, which leaves the local variable as its only owner.
  EXPECT_EQ(first.use_count(), 1);
  // Null is a legal argument and clears the slot.
  outcomes.set_rollback_observer(nullptr);
  EXPECT_EQ(outcomes.rollback_observer(), nullptr);
}

TEST(CaptureOutcomes, RecordAndCompleteKeepOnePendingLastEntry) {
  CaptureOutcomes outcomes;
  // The first argument is the number of statements already in the bracket. Recording at 0 makes
  // this a checked bracket, with one entry that stays empty until complete() fills it.
  ASSERT_TRUE(outcomes.record(0, std::nullopt, {"PRAGMA foreign_keys='ON'"}).has_value());
  EXPECT_EQ(outcomes.revision(), 1u);
  ASSERT_TRUE(outcomes.outcomes().has_value());
  EXPECT_EQ(*outcomes.outcomes(), CaptureOutcomes::Entries{std::nullopt});

  // Refused because statement 0 is still pending. The refusal must change nothing: no second
  // entry, no new revision, and the note "late" is not kept, which is why "first note" can still
  // be taken further down.
  expect_contract_violation(outcomes.record(1, "late", {}), "preceding statement is incomplete");
  EXPECT_EQ(outcomes.outcomes()->size(), 1u);
  EXPECT_EQ(outcomes.revision(), 1u);
  EXPECT_FALSE(outcomes.context().has_value());

  // An invalid outcome leaves the entry pending.
  expect_contract_violation(outcomes.complete(StatementOutcome::observed(step(5, 5))),
                            "invalid statement completion");
  EXPECT_EQ(*outcomes.outcomes(), CaptureOutcomes::Entries{std::nullopt});

  // The same pending entry now takes a valid outcome, which shows that the refusal above did not
  // use it up.
  ASSERT_TRUE(outcomes.complete(StatementOutcome::observed(kStepOk)).has_value());
  EXPECT_EQ(outcomes.revision(), 2u);
  // The last entry is already filled, so a second completion is refused instead of overwriting it.
  expect_contract_violation(outcomes.complete(StatementOutcome::observed(kStepOk)),
                            "invalid statement completion");

  // Later statements bring other settings and a context: the settings of the first checked
  // statement stay, and the first context note of the bracket is taken.
  ASSERT_TRUE(outcomes.record(1, "first note", {"PRAGMA query_only='1'"}).has_value());
  ASSERT_TRUE(outcomes.complete(StatementOutcome::observed(kStepOk)).has_value());
  // This entry is left pending on purpose; it accounts for the fifth revision below.
  ASSERT_TRUE(outcomes.record(2, "second note", {}).has_value());
  EXPECT_EQ(outcomes.settings(), std::vector<std::string>{"PRAGMA foreign_keys='ON'"});
  EXPECT_EQ(outcomes.context(), "first note");
  // Three records and two completions that succeeded make 5. The refused calls in between added
  // nothing.
  EXPECT_EQ(outcomes.revision(), 5u);
}

TEST(CaptureOutcomes, CheckedStatementsCannotFollowLegacyOnes) {
  CaptureOutcomes outcomes;
  // Index 1 on a bracket without entries means that one statement ran before checking began.
  // Accepting it would leave the entries one short of the statements, so the call is refused and
  // neither the note nor the setting is kept.
  expect_contract_violation(outcomes.record(1, "note", {"PRAGMA foreign_keys='ON'"}),
                            "checked capture cannot follow legacy statements");
  EXPECT_FALSE(outcomes.keeps_outcomes());
  EXPECT_TRUE(outcomes.settings().empty());
  EXPECT_FALSE(outcomes.context().has_value());
  EXPECT_EQ(outcomes.revision(), 0u);
  // The outcome is valid in itself, so the refusal comes from there being no entry to complete.
  expect_contract_violation(outcomes.complete(StatementOutcome::physical_commit()),
                            "no checked statement is pending");
}

TEST(CaptureOutcomes, UnrecordLastDropsTheEntryAndAlwaysAdvancesTheRevision) {
  CaptureOutcomes legacy;
  // With no entries there is nothing to drop, yet the revision still moves.
  legacy.unrecord_last();
  EXPECT_FALSE(legacy.keeps_outcomes());
  EXPECT_EQ(legacy.revision(), 1u);

  CaptureOutcomes outcomes;
  ASSERT_TRUE(outcomes.record(0, std::nullopt, {}).has_value());
  outcomes.unrecord_last();
  // The bracket stays checked with an empty list, which is a different state from the legacy
  // bracket above, where no list is kept.
  ASSERT_TRUE(outcomes.keeps_outcomes());
  EXPECT_TRUE(outcomes.outcomes()->empty());
  // One step for the record and one for its withdrawal: the counter goes forward on undo, never
  // back to its earlier value.
  EXPECT_EQ(outcomes.revision(), 2u);
  expect_contract_violation(outcomes.complete(StatementOutcome::observed(kStepOk)),
                            "no checked statement is pending");
  // The withdrawn statement no longer blocks the next one.
  EXPECT_TRUE(outcomes.record(0, std::nullopt, {}).has_value());
}

TEST(CaptureOutcomes, RecipeTurnsThePendingLastEntryIntoThePhysicalCommit) {
  CaptureOutcomes outcomes;
  ASSERT_TRUE(outcomes.record(0, "note", {"PRAGMA main.cache_size='-2000'"}).has_value());
  const auto first = StatementOutcome::observed(step(19, 2067));
  ASSERT_TRUE(outcomes.complete(first).has_value());
  // Left pending, because the recipe puts the physical commit in the place of exactly this entry.
  ASSERT_TRUE(outcomes.record(1, std::nullopt, {}).has_value());
  // Two statements for two entries; the recipe pairs them by position, so the outcome of the
  // INSERT comes first.
  const std::vector<Statement> statements = {statement("INSERT INTO t VALUES (1)"), statement("COMMIT")};

  const auto recipe = outcomes.recipe("tx-1", statements);
  ASSERT_TRUE(recipe.has_value()) << recipe.error().message();
  EXPECT_EQ(recipe->transaction_id(), "tx-1");
  EXPECT_EQ(recipe->statements(), statements);
  // The completed outcome is carried over unchanged, and only the pending last entry is replaced.
  EXPECT_EQ(recipe->outcomes(), (std::vector<StatementOutcome>{first, StatementOutcome::physical_commit()}));
  EXPECT_EQ(recipe->context(), "note");
  EXPECT_EQ(recipe->settings(), std::vector<std::string>{"PRAGMA main.cache_size='-2000'"});
  // Building the recipe changed nothing: the last entry is still pending.
  EXPECT_EQ(outcomes.outcomes()->back(), std::nullopt);
  // Two records and one completion. Building a recipe is a read and does not count.
  EXPECT_EQ(outcomes.revision(), 3u);

  // Once the last entry is filled there is no pending one left to stand for the commit, so the
  // same call that worked above is now refused.
  ASSERT_TRUE(outcomes.complete(StatementOutcome::observed(kStepOk)).has_value());
  const auto completed = outcomes.recipe("tx-1", statements);
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error(), QuillmereRuntimeError(ErrorKind::ContractViolation,
                                                     "physical commit requires one pending terminal event"));
}

// Taking the recipe moves the entries into it; a refused commit gives them back whole, and what
// is taken again is the very recipe the bracket's own entries make.
TEST(CaptureOutcomes, TakenRecipeEqualsTheBuiltOneAndRestoringGivesTheEntriesBack) {
  // The completed list holds the outcomes of the statements before the terminal one. The terminal
  // statement is added by the loop, and in a legacy case nothing is recorded for it.
  struct Case {
    const char* what;
    bool checked;
    std::optional<std::string> context;
    std::vector<std::string> settings;
    std::vector<StatementOutcome> completed;
  };
  const Case cases[] = {
      {"legacy bracket", false, std::nullopt, {}, {}},
      {"only the terminal statement", true, std::nullopt, {}, {}},
      {"observed and non-replayable statements, with a note and a setting",
       true,
       "note",
       {"PRAGMA main.cache_size='-2000'"},
       {StatementOutcome::observed(kStepOk), StatementOutcome::observed(step(19, 2067)),
        StatementOutcome::non_replayable(step(10, 266), "disk went away")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureOutcomes outcomes;
    std::vector<Statement> statements;
    if (c.checked) {
      for (const StatementOutcome& done : c.completed) {
        // Index and entry count stay in step because the statement is pushed only after its record
        // and completion succeed.
        ASSERT_TRUE(outcomes.record(statements.size(), c.context, c.settings).has_value());
        ASSERT_TRUE(outcomes.complete(done).has_value());
        statements.push_back(statement("INSERT INTO t VALUES (" + std::to_string(statements.size()) + ")"));
      }
      // The terminal statement is recorded but not completed, as both recipe() and take_recipe()
      // require.
      ASSERT_TRUE(outcomes.record(statements.size(), c.context, c.settings).has_value());
    }
    statements.push_back(statement("COMMIT"));
    // A copy made before anything is taken, since taking empties the bracket's own list and
    // restoring has to be compared with the original.
    const auto entries_before = outcomes.outcomes();
    const std::uint64_t revision_before = outcomes.revision();
    const auto built = outcomes.recipe("tx", statements);
    ASSERT_TRUE(built.has_value()) << built.error().message();

    const auto taken = outcomes.take_recipe("tx", statements);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(*taken, *built);
    if (c.checked) {
      // Nothing is left to commit twice.
      EXPECT_EQ(outcomes.outcomes(), std::optional<CaptureOutcomes::Entries>(CaptureOutcomes::Entries{}));
      // Its statements are still there, but the pending entry went with the first recipe.
      const auto again = outcomes.take_recipe("tx", statements);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().message(), "physical commit requires one pending terminal event");
    }

    // Restoring has to turn the physical commit at the end back into a pending entry, or the
    // retake below would be refused. For a legacy bracket it must leave things as they were,
    // without making the bracket checked.
    outcomes.restore_taken(*taken);
    EXPECT_EQ(outcomes.outcomes(), entries_before);
    // Taking, the refused retake and the restore together leave the revision where it was.
    EXPECT_EQ(outcomes.revision(), revision_before);
    const auto retaken = outcomes.take_recipe("tx", statements);
    ASSERT_TRUE(retaken.has_value()) << retaken.error().message();
    EXPECT_EQ(*retaken, *built);
  }
}

// Bulk brackets one after another: each recipe holds exactly its own bracket's outcomes, though a
// later bracket's entries are kept in the storage an earlier recipe left.
TEST(CaptureOutcomes, EachBulkRecipeHoldsOnlyItsOwnOutcomes) {
  // A large bracket, then one a third of its size, then one in between, so that later brackets are
  // smaller than the first and leftovers from it would have room to show.
  const std::size_t sizes[] = {60000, 20000, 40000};
  for (std::size_t bracket = 0; bracket < std::size(sizes); ++bracket) {
    SCOPED_TRACE(bracket);
    const std::size_t count = sizes[bracket];
    // Differs per bracket, so an outcome left over from an earlier bracket would fail the
    // comparison.
    const std::string reason = "bracket " + std::to_string(bracket);
    CaptureOutcomes outcomes;
    std::vector<Statement> statements;
    ASSERT_TRUE(outcomes.record(0, std::nullopt, {}).has_value());
    ASSERT_TRUE(outcomes.complete(StatementOutcome::observed(kStepOk)).has_value());
    statements.push_back(statement("BEGIN"));
    // Tells the bracket how many statements are still to come: count - 1 INSERTs and the COMMIT.
    // With 20000 that is 19999 + 1, and BEGIN brings the total to the 20001 checked below.
    outcomes.expect(count);
    for (std::size_t i = 1; i < count; ++i) {
      ASSERT_TRUE(outcomes.record(statements.size(), std::nullopt, {}).has_value());
      // A non-replayable outcome may wrap a replayable observation as long as it gives a reason.
      ASSERT_TRUE(outcomes.complete(StatementOutcome::non_replayable(kStepOk, reason)).has_value());
      statements.push_back(statement("INSERT"));
    }
    ASSERT_TRUE(outcomes.record(statements.size(), std::nullopt, {}).has_value());
    statements.push_back(statement("COMMIT"));

    const auto recipe = outcomes.take_recipe("tx", std::move(statements));
    ASSERT_TRUE(recipe.has_value()) << recipe.error().message();
    // Refers into the recipe, which outlives it within this iteration.
    const std::vector<StatementOutcome>& taken = *recipe->outcomes();
    ASSERT_EQ(taken.size(), count + 1);
    EXPECT_EQ(taken.front(), StatementOutcome::observed(kStepOk));
    for (std::size_t i = 1; i < count; ++i) {
      // ASSERT stops at the first mismatch instead of reporting tens of thousands of them.
      ASSERT_EQ(taken[i], StatementOutcome::non_replayable(kStepOk, reason)) << i;
    }
    EXPECT_TRUE(taken.back().is_physical_commit());
  }
}

// A recipe the constructor refuses takes the entries with it: the bracket has nothing to commit.
TEST(CaptureOutcomes, RefusedTakenRecipeLeavesNoEntries) {
  CaptureOutcomes outcomes;
  // A note that is present but empty gets past record() and is refused only when the recipe is
  // constructed, after the entries have been moved out.
  ASSERT_TRUE(outcomes.record(0, std::string(), {}).has_value());
  const auto refused = outcomes.take_recipe("tx", {statement("COMMIT")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            QuillmereRuntimeError(ErrorKind::ContractViolation, "invalid checked recipe predicates"));
  // The list is empty but still present, so the bracket remains a checked one.
  EXPECT_EQ(outcomes.outcomes(), std::optional<CaptureOutcomes::Entries>(CaptureOutcomes::Entries{}));
  expect_contract_violation(outcomes.complete(StatementOutcome::observed(kStepOk)),
                            "no checked statement is pending");
}

TEST(CaptureOutcomes, RecipeRefusesABracketThatDoesNotMatchItsStatements) {
  CaptureOutcomes one_pending;
  ASSERT_TRUE(one_pending.record(0, std::nullopt, {}).has_value());
  // One entry for two statements: the pending entry alone is not enough, the counts must agree as
  // well.
  const auto too_many = one_pending.recipe("tx", {statement("A"), statement("B")});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "physical commit requires one pending terminal event");

  CaptureOutcomes emptied;
  ASSERT_TRUE(emptied.record(0, std::nullopt, {}).has_value());
  emptied.unrecord_last();
  // Here the counts do agree, zero and zero, but there is no pending entry to become the commit.
  const auto none = emptied.recipe("tx", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "physical commit requires one pending terminal event");
}

TEST(CaptureOutcomes, RecipeConstructorRefusalsBecomeContractViolations) {
  struct Case {
    const char* what;
    std::optional<std::string> context;
    std::vector<std::string> settings;
    std::string transaction_id;
    std::string message;
  };
  // record() accepts all three cases, so these faults come to light only in recipe(). The last
  // setting has the right meaning but the wrong spelling: the accepted form elsewhere has no
  // spaces around the equals sign and puts the value in quotes.
  const Case cases[] = {
      {"empty transaction id", std::nullopt, {}, "", "transaction_id must be a non-empty string"},
      {"empty context note", std::string(), {}, "tx", "invalid checked recipe predicates"},
      {"setting not canonical", std::nullopt, {"PRAGMA foreign_keys = ON"}, "tx", "invalid recipe connection settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureOutcomes outcomes;
    ASSERT_TRUE(outcomes.record(0, c.context, c.settings).has_value());
    const auto recipe = outcomes.recipe(c.transaction_id, {statement("INSERT")});
    ASSERT_FALSE(recipe.has_value());
    EXPECT_EQ(recipe.error(), QuillmereRuntimeError(ErrorKind::ContractViolation, c.message));
  }
}

TEST(CaptureOutcomes, LegacyBracketGivesAPlainRecipe) {
  const CaptureOutcomes legacy;
  const auto recipe = legacy.recipe("tx", {statement("INSERT"), statement("COMMIT")});
  ASSERT_TRUE(recipe.has_value());
  EXPECT_FALSE(recipe->is_checked());
  EXPECT_FALSE(recipe->context().has_value());
  EXPECT_TRUE(recipe->settings().empty());
  // The rule that a recipe has statements holds without outcomes too, and its refusal is reported
  // as a contract violation like the checked ones.
  const auto empty = legacy.recipe("tx", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), QuillmereRuntimeError(ErrorKind::ContractViolation, "recipe statements cannot be empty"));
}

}  // namespace
}  // namespace quillmere::execution_outcome_test
