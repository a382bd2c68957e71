// Statements run under capture on a real SQLite connection (default VFS), with a capture double
// that logs every call it receives: which calls each kind of statement makes, what the recipe
// says about it, when the bracket ends and how, and what wins when several things fail.
#include "captured_execution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/recording_capture.hpp"
#include "support/sqlite_test_db.hpp"

namespace quillmere::captured_execution_test {
namespace {

using testing::error_message;
using testing::no_bindings;
using testing::positional;
using testing::RecordingCapture;
using testing::TestCaptureVfs;
using Calls = std::vector<std::string>;

// The calls that record a statement: `opening` when no bracket was open before it.
Calls recording(const std::string& sql, bool opening, bool guard = false) {
  // The order matters, because tests compare the whole log with this list: an extra, missing or
  // reordered capture call fails them. For example, recording("COMMIT", false) gives active,
  // record_checked_under(COMMIT), set_replay_guard(false), set_rollback_observer,
  // set_commit_observer, and the test appends what follows the recording.
  Calls calls{"active"};
  if (opening) calls.emplace_back("begin");
  calls.push_back("record_checked_under(" + sql + ")");
  calls.push_back(guard ? "set_replay_guard(true)" : "set_replay_guard(false)");
  calls.emplace_back("set_rollback_observer");
  calls.emplace_back("set_commit_observer");
  return calls;
}

// Takes the head by value, so the list built by recording() is extended in place and returned,
// while the tail is left as it was.
Calls concat(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The observation expected of a statement that reached its step. The primary code is the low byte
// of the extended one: 2067 & 0xFF is 19. in_transaction describes the state after the step, which
// is why BEGIN is expected with true.
ExecutionObservation stepped(std::int32_t extended, bool readonly, bool in_transaction) {
  return ExecutionObservation{
      .phase = ExecutionPhase::Step,
      .primary = extended & 0xFF,
      .extended = extended,
      .step_entered = true,
      .readonly = readonly,
      .in_transaction = in_transaction,
  };
}

// Encodes bindings the way a recorded statement holds them, for comparison with a recipe. A failed
// encoding fails the test and yields an empty vector, so the caller's comparison still runs
// instead of reading a missing value.
std::vector<std::uint8_t> encoded(const SqliteBindings& bindings) {
  auto bytes = encode_bindings(bindings);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Null when the error carries some other kind of detail, so tests assert on the pointer before
// reading through it. The pointer leads into the error and must not outlive it.
const SqliteDetail* detail_of(const QuillmereRuntimeError& error) {
  return std::get_if<SqliteDetail>(&error.detail());
}

// Gives each test one connection with table t and one capture double. exec() takes a statement
// through capture and leaves its calls in the log; given() does the same for setup steps and
// empties the log afterwards, so that a test can compare the log of just the statement it is
// about.
class CapturedExecutionTest : public testing::SqliteDatabaseTest {
 protected:
  // The table is created with run(), which is not handed vfs_, so a test starts with an empty call
  // log and no bracket. The failure functions need the open handle and therefore come after
  // emplace().
  void SetUp() override {
    connection_.emplace(open());
    run(*connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE, v TEXT)");
    install_capture_failure_functions(connection_->handle(), vfs_);
  }

  // Returns the result untouched, failures included. Calls pile up in the log across statements
  // until clear_calls().
  Result<SqliteRows> exec(const std::string& sql, const SqliteBindings& bindings = no_bindings()) {
    return execute_captured(*connection_, vfs_, sql, bindings);
  }

  // Runs a statement that must succeed, then forgets the calls it made.
  void given(const std::string& sql) {
    // ASSERT_TRUE returns from this helper alone: after a failed setup statement the test body
    // goes on, with that statement's calls still in the log.
    auto rows = exec(sql);
    ASSERT_TRUE(rows) << sql << ": " << error_message(rows);
    capture().clear_calls();
  }

  // Reads over the same connection, so rows of a transaction still open are counted too. vfs_ is
  // not involved.
  std::int64_t count_rows() { return row_count(*connection_, "t"); }

  bool sqlite_in_transaction() { return connection_->in_transaction().value(); }

  RecordingCapture& capture() { return vfs_.capture(); }

  // The outcome entries of the open bracket.
  CaptureOutcomes::Entries open_entries() {
    // Needs an open bracket; without one value() throws and the test fails there. The entries come
    // back by value, in the order of the statements.
    return capture().bracket().value().outcomes.outcomes().value();
  }

  // Optional because the connection is opened in SetUp(), not when the fixture is constructed.
  std::optional<SqliteConnection> connection_;
  // The callback owns a copy of the path and reads the change counter from the database file
  // afresh at each call.
  TestCaptureVfs vfs_{[path = config().path] { return testing::database_change_counter(path); }};
};

// With no transaction open, the INSERT opens the bracket itself and SQLite commits as the
// statement finishes. The bracket therefore ends at once, and there is no separate
// complete_statement call.
TEST_F(CapturedExecutionTest, AutocommitInsertCommitsAsOneStatementRecipe) {
  const SqliteBindings bindings = positional({SqliteValue::integer(7), SqliteValue::text("a")});
  auto rows = exec("INSERT INTO t(id, k) VALUES (?1, ?2)", bindings);
  ASSERT_TRUE(rows) << error_message(rows);

  EXPECT_EQ(capture().calls(), concat(recording("INSERT INTO t(id, k) VALUES (?1, ?2)", true),
                                      {"transaction_signaled", "end(commit)"}));
  ASSERT_EQ(capture().commits().size(), 1u);
  const Recipe& recipe = capture().commits()[0];
  // The recipe keeps the SQL with its placeholders and holds the values beside it in encoded form.
  EXPECT_EQ(recipe.statements(),
            (std::vector<Statement>{{"INSERT INTO t(id, k) VALUES (?1, ?2)", encoded(bindings)}}));
  // The statement that carried the commit gets physical_commit() in place of an observation of its
  // step.
  EXPECT_EQ(recipe.outcomes(), std::vector<StatementOutcome>{StatementOutcome::physical_commit()});
  EXPECT_TRUE(recipe.settings().empty());
  EXPECT_FALSE(recipe.context().has_value());
  EXPECT_FALSE(capture().bracket().has_value());
  // The row id is the explicit id bound to ?1.
  EXPECT_EQ(connection_->last_insert().value(), std::optional<std::int64_t>(7));
}

TEST_F(CapturedExecutionTest, ExplicitTransactionStaysInOneBracketUntilItsCommit) {
  // BEGIN finds no bracket and opens one. Since SQLite is still in a transaction afterwards, the
  // statement is completed as Observed and the bracket stays open for the next one.
  ASSERT_TRUE(exec("BEGIN"));
  EXPECT_EQ(capture().calls(), concat(recording("BEGIN", true),
                                      {"transaction_signaled", "complete_statement(Observed)"}));
  capture().clear_calls();

  ASSERT_TRUE(exec("INSERT INTO t(k) VALUES ('a')"));
  EXPECT_EQ(capture().calls(), concat(recording("INSERT INTO t(k) VALUES ('a')", false),
                                      {"transaction_signaled", "complete_statement(Observed)"}));
  EXPECT_TRUE(capture().bracket().has_value());
  capture().clear_calls();

  // COMMIT joins the open bracket, so no begin is logged, and it ends the bracket instead of
  // completing as a statement of its own.
  ASSERT_TRUE(exec("COMMIT"));
  EXPECT_EQ(capture().calls(),
            concat(recording("COMMIT", false), {"transaction_signaled", "end(commit)"}));
  ASSERT_EQ(capture().commits().size(), 1u);
  // One outcome per statement, in order: BEGIN counts as read-only, INSERT does not, and COMMIT is
  // the physical commit.
  EXPECT_EQ(capture().commits()[0].outcomes(),
            (std::vector<StatementOutcome>{
                StatementOutcome::observed(stepped(0, true, true)),
                StatementOutcome::observed(stepped(0, false, true)),
                StatementOutcome::physical_commit(),
            }));
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(CapturedExecutionTest, ConstraintFailureInsideATransactionIsObservedAndKeepsTheBracket) {
  given("BEGIN");
  given("INSERT INTO t(k) VALUES ('a')");

  // The second 'a' breaks the UNIQUE constraint on k: extended code 2067, primary code 19. SQLite
  // undoes just this statement and leaves the transaction open, so the failure is kept as an
  // observed outcome and the bracket can still commit.
  auto failed = exec("INSERT INTO t(k) VALUES ('a')");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
  ASSERT_NE(detail_of(failed.error()), nullptr);
  EXPECT_EQ(*detail_of(failed.error()), (SqliteDetail{19, 2067}));
  EXPECT_EQ(capture().calls(), concat(recording("INSERT INTO t(k) VALUES ('a')", false),
                                      {"transaction_signaled", "complete_statement(Observed)"}));
  EXPECT_EQ(open_entries().back(), StatementOutcome::observed(stepped(2067, false, true)));
  EXPECT_FALSE(vfs_.rollback_only());

  // The transaction still commits, with the failed statement in its recipe.
  ASSERT_TRUE(exec("COMMIT"));
  ASSERT_EQ(capture().commits().size(), 1u);
  // BEGIN, the INSERT that worked, the one that failed, and COMMIT.
  EXPECT_EQ(capture().commits()[0].statements().size(), 4u);
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(CapturedExecutionTest, BusyStatementInsideATransactionLeavesNoTrace) {
  // A second, plain SQLite connection to the same file, outside capture, whose lock makes the
  // captured statement fail with SQLITE_BUSY (5).
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(config().path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // A plain BEGIN is deferred and takes no lock yet, so the other connection can still get its
  // exclusive lock. The SELECT is then the first statement here that needs a lock, and it is
  // refused.
  given("BEGIN");
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto busy = exec("SELECT * FROM t");
  ASSERT_FALSE(busy);
  ASSERT_NE(detail_of(busy.error()), nullptr);
  EXPECT_EQ(detail_of(busy.error())->primary_code, 5);
  // The statement is recorded before it runs, so a busy result has to take the entry back. What
  // remains is the BEGIN alone, with its one outcome, and the bracket is not marked rollback-only.
  EXPECT_EQ(capture().calls(), concat(recording("SELECT * FROM t", false),
                                      {"transaction_signaled", "unrecord_last(SELECT * FROM t)"}));
  ASSERT_TRUE(capture().bracket().has_value());
  EXPECT_EQ(capture().bracket()->statements.size(), 1u);
  EXPECT_EQ(open_entries().size(), 1u);
  EXPECT_FALSE(vfs_.rollback_only());
  EXPECT_TRUE(sqlite_in_transaction());

  // The lock must be released before the same SELECT can succeed, still inside the transaction
  // begun above.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(other);
  EXPECT_TRUE(exec("SELECT * FROM t"));
}

// Covers two failures ahead of the step, in preparation and in binding, and one success: a read in
// autocommit mode. The three share one reason text and differ in the phase of their observation.
TEST_F(CapturedExecutionTest, StatementsThatCannotBeHeldToTheirResultAreNonReplayable) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string sql;
    bool fails;
    ExecutionPhase phase;
  };
  const std::vector<Case> cases = {
      {"preparation fails inside a transaction",
       {"BEGIN"},
       "SELECT * FROM missing",
       true,
       ExecutionPhase::Prepare},
      {"binding fails inside a transaction", {"BEGIN"}, "SELECT ?1", true, ExecutionPhase::Bind},
      {"a read in autocommit mode", {}, "SELECT * FROM t", false, ExecutionPhase::Step},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& sql : c.before) given(sql);
    // Counted before the statement runs, so that ended().at(ended_before) is the bracket this very
    // statement ended, whatever earlier cases left in the list.
    const std::size_t ended_before = capture().ended().size();
    auto result = exec(c.sql);
    EXPECT_EQ(!result.has_value(), c.fails) << error_message(result);

    // The failures inside a transaction leave their bracket open, while the autocommit read has
    // already ended its own, so the entry is looked up in whichever of the two exists.
    const RecordingCapture::Bracket& bracket =
        capture().bracket() ? *capture().bracket() : capture().ended().at(ended_before).bracket;
    const auto entry = bracket.outcomes.outcomes().value().back();
    ASSERT_TRUE(entry.has_value());
    const auto* outcome = std::get_if<StatementOutcome::NonReplayable>(&entry->value);
    ASSERT_NE(outcome, nullptr) << entry->debug_string();
    EXPECT_EQ(outcome->reason, "unsupported execution phase, error, or transaction state");
    EXPECT_EQ(outcome->observation.phase, c.phase);
    EXPECT_FALSE(connection_->context_note().has_value());
    // Ends the transaction that the first two cases began; otherwise the next case's BEGIN would
    // fail inside it.
    if (sqlite_in_transaction()) given("ROLLBACK");
  }
  // A read alone opened and ended a bracket, with commit, and produced no recipe.
  EXPECT_TRUE(capture().ended().back().commit);
  EXPECT_TRUE(capture().commits().empty());
}

TEST_F(CapturedExecutionTest, RollbackMarksTheBracketBeforeRunningAndEndsItWithoutCommit) {
  given("BEGIN");
  given("INSERT INTO t(k) VALUES ('a')");

  ASSERT_TRUE(exec("ROLLBACK"));
  // The mark comes after the ROLLBACK is recorded and ahead of transaction_signaled. Once the
  // statement is through, it is completed as NonReplayable and the bracket ends with rollback, so
  // the log shows both the early mark and the late end.
  EXPECT_EQ(capture().calls(), concat(recording("ROLLBACK", false),
                                      {"mark_rollback_only", "transaction_signaled",
                                       "complete_statement(NonReplayable)", "end(rollback)"}));
  ASSERT_FALSE(capture().ended().empty());
  EXPECT_FALSE(capture().ended().back().commit);
  EXPECT_TRUE(capture().ended().back().bracket.rollback_only);
  EXPECT_TRUE(capture().commits().empty());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(CapturedExecutionTest, FailedReadWinsOverRowsAndMakesTheBracketRollbackOnly) {
  given("BEGIN");
  // Gives the SELECT below a row on which to evaluate the failing function.
  given("INSERT INTO t(k) VALUES ('a')");

  // The caller gets the capture's own message, not the general error SQLite reports for a function
  // that failed.
  auto read = exec("SELECT capture_read_failure() FROM t");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "page 3 is unreadable");
  // Here the mark follows the completion, unlike a ROLLBACK, which is marked beforehand: that the
  // bracket must not commit is known only from the failure.
  EXPECT_EQ(capture().calls(), concat(recording("SELECT capture_read_failure() FROM t", false),
                                      {"transaction_signaled", "complete_statement(NonReplayable)",
                                       "mark_rollback_only"}));
  // Copied, because open_entries() returns a temporary that is gone at the end of this statement,
  // and the outcome pointer below leads into the entry.
  const auto last = open_entries().back();
  const auto* outcome = std::get_if<StatementOutcome::NonReplayable>(&last->value);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->reason, "capture/storage failure: page 3 is unreadable");
  // Capture and SQLite now differ on purpose: the bracket can no longer commit, while SQLite's
  // transaction is open until something rolls it back.
  EXPECT_TRUE(vfs_.rollback_only());
  // Only a read failed: the connection's context is intact.
  EXPECT_FALSE(connection_->context_note().has_value());
  EXPECT_TRUE(sqlite_in_transaction());
}

TEST_F(CapturedExecutionTest, BusyStatementWithBindingsIsWithdrawnWithThem) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(config().path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  given("BEGIN");
  // As the BEGIN before it took no lock, this one succeeds, and the captured SELECT is the
  // statement that finds the database busy.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const SqliteBindings bindings = positional({SqliteValue::text("a"), SqliteValue::integer(3)});
  auto busy = exec("SELECT * FROM t WHERE k = ?1 AND id > ?2", bindings);
  ASSERT_FALSE(busy);
  ASSERT_NE(detail_of(busy.error()), nullptr);
  EXPECT_EQ(detail_of(busy.error())->primary_code, 5);
  EXPECT_EQ(capture().calls(),
            concat(recording("SELECT * FROM t WHERE k = ?1 AND id > ?2", false),
                   {"transaction_signaled",
                    "unrecord_last(SELECT * FROM t WHERE k = ?1 AND id > ?2)"}));
  EXPECT_FALSE(vfs_.rollback_only());
  // The INSERT that follows needs the write lock, so the other connection has to let go first.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  given("INSERT INTO t(k) VALUES ('b')");
  ASSERT_TRUE(exec("COMMIT"));
  ASSERT_EQ(capture().commits().size(), 1u);
  // Comparing the parameters as well as the SQL shows that nothing of the withdrawn statement is
  // left: the INSERT after it has its own empty bindings, not the text and integer bound to the
  // SELECT.
  EXPECT_EQ(capture().commits()[0].statements(),
            (std::vector<Statement>{{"BEGIN", encoded(no_bindings())},
                                    {"INSERT INTO t(k) VALUES ('b')", encoded(no_bindings())},
                                    {"COMMIT", encoded(no_bindings())}}));
}

TEST_F(CapturedExecutionTest, CommitOfARollbackOnlyTransactionIsNeverSteppedAndRollsBack) {
  given("BEGIN");
  given("INSERT INTO t(k) VALUES ('a')");
  // Without a FROM clause the function runs once even though no table is read. exec() is used
  // because given() demands success, so the log has to be cleared by hand afterwards.
  ASSERT_FALSE(exec("SELECT capture_read_failure()"));
  capture().clear_calls();

  auto commit = exec("COMMIT");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(commit.error().message(), "rollback-only transaction cannot commit");
  // COMMIT is recorded first and then withdrawn. From the second "active" on, the calls are those
  // rollback_captured() makes in an open transaction, so a refused COMMIT leaves neither an open
  // transaction nor an open bracket.
  EXPECT_EQ(capture().calls(), concat(recording("COMMIT", false),
                                      {"transaction_signaled", "unrecord_last(COMMIT)", "active",
                                       "mark_rollback_only", "active", "end(rollback)"}));
  EXPECT_FALSE(sqlite_in_transaction());
  EXPECT_FALSE(capture().bracket().has_value());
  const auto& ended = capture().ended().back();
  EXPECT_FALSE(ended.commit);
  // The last entry is the failed read, which shows that neither the refused COMMIT nor the
  // rollback done in its place was kept.
  EXPECT_EQ(ended.bracket.statements.back().sql, "SELECT capture_read_failure()");
  EXPECT_TRUE(capture().commits().empty());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(CapturedExecutionTest, FailureBeyondReadsLeavesAContextNoteThatLaterRecipesCarry) {
  given("BEGIN");
  // A failed write goes further than a failed read: it leaves a note on the connection, and the
  // whole transaction is lost, not just the statement.
  auto failed = exec("INSERT INTO t(k) VALUES (capture_write_failure())");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no room for page 3");
  EXPECT_EQ(connection_->context_note(),
            std::optional<std::string>("capture/storage failure: no room for page 3"));
  // SQLite gave the transaction up on the I/O error; so did the bracket.
  EXPECT_FALSE(sqlite_in_transaction());
  EXPECT_FALSE(capture().bracket().has_value());
  EXPECT_FALSE(capture().ended().back().commit);

  // Runs in autocommit mode with a bracket of its own. The note belongs to the connection and not
  // to the lost bracket, so this recipe carries it as its context.
  ASSERT_TRUE(exec("INSERT INTO t(k) VALUES ('b')"));
  ASSERT_EQ(capture().commits().size(), 1u);
  EXPECT_EQ(capture().commits()[0].context(), connection_->context_note());
}

TEST_F(CapturedExecutionTest, ReplayGuardRefusesACommitBeforeTheRecipeEnds) {
  // With the guard up, the commit at the end of the autocommit INSERT is refused. The flag also
  // shows in the log, as set_replay_guard(true).
  connection_->hook_state().replay_guard = true;
  auto refused = exec("INSERT INTO t(k) VALUES ('a')");
  // Lowered before the first ASSERT, which could leave the test early.
  connection_->hook_state().replay_guard = false;

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(capture().calls(),
            concat(recording("INSERT INTO t(k) VALUES ('a')", true, true),
                   {"transaction_signaled", "complete_statement(NonReplayable)", "end(rollback)"}));
  const auto entry = capture().ended().back().bracket.outcomes.outcomes().value().back();
  const auto* outcome = std::get_if<StatementOutcome::NonReplayable>(&entry->value);
  ASSERT_NE(outcome, nullptr);
  // The refusal reaches the caller as an SQLite error, while the outcome entry names the guard as
  // the cause. The bracket ends with rollback, so there is no recipe and no row.
  EXPECT_EQ(outcome->reason, "replay commit guard rejected a nonterminal commit");
  EXPECT_TRUE(capture().commits().empty());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(CapturedExecutionTest, LegacyReplayRecordsStatementsWithoutOutcomes) {
  // In this mode the statement goes in through record() instead of record_checked_under(); the
  // rest of the sequence is that of an ordinary autocommit INSERT. The resulting recipe reports
  // is_checked() as false.
  connection_->set_legacy_replay(true);
  ASSERT_TRUE(exec("INSERT INTO t(k) VALUES ('a')"));
  connection_->set_legacy_replay(false);

  EXPECT_EQ(capture().calls(),
            (Calls{"active", "begin", "record(INSERT INTO t(k) VALUES ('a'))",
                   "set_replay_guard(false)", "set_rollback_observer", "set_commit_observer",
                   "transaction_signaled", "end(commit)"}));
  ASSERT_EQ(capture().commits().size(), 1u);
  EXPECT_FALSE(capture().commits()[0].is_checked());
}

TEST_F(CapturedExecutionTest, AcceptedSettingsTravelWithTheRecipe) {
  given("PRAGMA foreign_keys=ON");
  ASSERT_TRUE(exec("INSERT INTO t(k) VALUES ('a')"));
  ASSERT_EQ(capture().commits().size(), 1u);
  EXPECT_EQ(capture().commits()[0].settings(),
            std::vector<std::string>{"PRAGMA foreign_keys='ON'"});
}

TEST_F(CapturedExecutionTest, BracketThatDisagreesWithSqliteIsReportedAndNothingIsRecorded) {
  // Opens a bracket behind the connection's back: capture believes in a transaction while SQLite
  // is in autocommit mode. The "active" query alone reveals this, so it is the one call logged
  // before the refusal.
  ASSERT_TRUE(capture().begin());
  capture().clear_calls();
  auto refused = exec("INSERT INTO t(k) VALUES ('a')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InternalFailure);
  EXPECT_EQ(refused.error().message(), "SQLite transaction and capture bracket disagree");
  EXPECT_EQ(capture().calls(), Calls{"active"});
  EXPECT_TRUE(capture().bracket()->statements.empty());
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(CapturedExecutionTest, CaptureRefusalAfterTheStatementWinsAndMakesTheBracketRollbackOnly) {
  given("BEGIN");
  // Armed after BEGIN, because BEGIN makes a complete_statement call too and would use up the
  // failure.
  capture().fail_next("complete_statement", QuillmereRuntimeError(ErrorKind::ContractViolation,
                                                                  "invalid statement completion"));
  auto refused = exec("INSERT INTO t(k) VALUES ('a')");
  ASSERT_FALSE(refused);
  // The INSERT itself went through in SQLite, yet the caller sees the capture's error. The
  // transaction stays open, but its bracket can no longer commit.
  EXPECT_EQ(refused.error().message(), "invalid statement completion");
  EXPECT_EQ(capture().calls(),
            concat(recording("INSERT INTO t(k) VALUES ('a')", false),
                   {"transaction_signaled", "complete_statement(Observed)", "mark_rollback_only"}));
  EXPECT_TRUE(vfs_.rollback_only());
  EXPECT_TRUE(sqlite_in_transaction());
}

TEST_F(CapturedExecutionTest, PrefetchSeesEveryBoundStatementWithItsPlan) {
  // Created with run() before prefetch is switched on, so it adds no hint.
  run(*connection_, "CREATE INDEX t_v ON t(v)");
  vfs_.set_prefetch(true);
  ASSERT_TRUE(exec("BEGIN"));
  ASSERT_TRUE(exec(" \n SELECT k FROM t WHERE v = ?1 \t", positional({SqliteValue::text("x")})));
  ASSERT_TRUE(exec("INSERT INTO t(k) VALUES ('a')"));
  ASSERT_TRUE(exec("COMMIT"));
  // A statement that never bound was never handed over.
  ASSERT_FALSE(exec("SELECT * FROM missing"));

  const auto& hints = vfs_.prefetch_hints();
  ASSERT_EQ(hints.size(), 4u);
  EXPECT_EQ(hints[0].text, "BEGIN");
  EXPECT_TRUE(hints[0].plan.empty());
  // The hint's text has lost the white space around the statement. Its plan is a single line
  // naming index t_v, while BEGIN has no plan at all.
  EXPECT_EQ(hints[1].text, "SELECT k FROM t WHERE v = ?1");
  EXPECT_TRUE(hints[1].read_only);
  ASSERT_EQ(hints[1].plan.size(), 1u);
  EXPECT_NE(hints[1].plan[0].find("t_v"), std::string::npos) << hints[1].plan[0];
  EXPECT_FALSE(hints[2].read_only);
  // One end per hint, in the same order. The flag is true for the INSERT and false for the three
  // read-only statements.
  EXPECT_EQ(vfs_.prefetch_ends(), (std::vector<bool>{false, false, true, false}));
  // The SELECT that failed after the COMMIT produced no recipe.
  EXPECT_EQ(capture().commits().size(), 1u);
}

// The plan of a text is probed once while the schema stands; after each change the hint of the
// same text carries the plan the changed schema gives.
TEST_F(CapturedExecutionTest, PrefetchNeverSeesAPlanOfASchemaThatChanged) {
  // Changes made through this connection bypass exec(), so the captured connection can notice them
  // only through the database.
  SqliteConnection other = open();
  struct Case {
    std::string name;
    bool indexed_before;
    std::function<void(const std::string& index, const std::string& table)> change;
  };
  const std::vector<Case> cases = {
      {"an index created in the open transaction", false,
       [&](const std::string& index, const std::string& table) {
         // The index is created inside a transaction that stays open while the query runs again;
         // the end of the loop commits it.
         given("BEGIN");
         given("CREATE INDEX " + index + " ON " + table + "(v)");
       }},
      {"an index dropped", true,
       [&](const std::string& index, const std::string&) { given("DROP INDEX " + index); }},
      {"an index another connection created", false,
       [&](const std::string& index, const std::string& table) {
         run(other, "CREATE INDEX " + index + " ON " + table + "(v)");
       }},
      {"an index another connection dropped", true,
       [&](const std::string& index, const std::string&) { run(other, "DROP INDEX " + index); }},
  };
  vfs_.set_prefetch(true);
  // Each case has its own table and index, c0 with c0_v up to c3 with c3_v, so no query text, and
  // no plan kept for one, is shared between cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string table = "c" + std::to_string(i);
    const std::string index = table + "_v";
    run(*connection_, "CREATE TABLE " + table + "(k TEXT, v TEXT)");
    if (c.indexed_before) run(*connection_, "CREATE INDEX " + index + " ON " + table + "(v)");
    const std::string query = "SELECT k FROM " + table + " WHERE v = ?1";
    // Runs the query and tells whether the newest hint's plan names the index. For case 0 the plan
    // has no c0_v in it before the change and mentions c0_v after it.
    const auto next_plan_names_index = [&] {
      EXPECT_TRUE(exec(query, positional({SqliteValue::text("x")})));
      const std::vector<std::string>& plan = vfs_.prefetch_hints().back().plan;
      EXPECT_EQ(plan.size(), 1u) << c.name;
      return !plan.empty() && plan[0].find(index) != std::string::npos;
    };
    EXPECT_EQ(next_plan_names_index(), c.indexed_before) << c.name;
    // The same query again with the schema unchanged: a plan that is reused must give the same
    // answer as the one just probed.
    EXPECT_EQ(next_plan_names_index(), c.indexed_before) << c.name;
    c.change(index, table);
    // A connection learns of another's change when it next reads the database, as a fresh
    // preparation would.
    (void)next_plan_names_index();
    // Each change either adds or drops the index, so the answer must now be the opposite of the
    // one before.
    EXPECT_EQ(next_plan_names_index(), !c.indexed_before) << c.name;
    if (sqlite_in_transaction()) given("COMMIT");
  }
}

// A LIKE pattern bound to the statement chooses its plan, so no plan stands for the text.
TEST_F(CapturedExecutionTest, PrefetchSeesThePlanOfEachBoundPattern) {
  // LIKE ignores case by default, so SQLite can use an index for it only if the column collates as
  // NOCASE.
  run(*connection_, "CREATE TABLE words(w TEXT COLLATE NOCASE)");
  run(*connection_, "CREATE INDEX words_w ON words(w)");
  vfs_.set_prefetch(true);
  // A pattern such as ab% fixes a prefix and allows an index search; %ab fixes none and forces a
  // scan. The two alternate, so a plan kept from the previous run would be wrong every time.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"ab%", "SEARCH"}, {"%ab", "SCAN"}, {"ab%", "SEARCH"}, {"%ab", "SCAN"}};
  for (const auto& [pattern, access] : runs) {
    ASSERT_TRUE(exec("SELECT w FROM words WHERE w LIKE ?1", positional({SqliteValue::text(pattern)})));
    const std::vector<std::string>& plan = vfs_.prefetch_hints().back().plan;
    ASSERT_EQ(plan.size(), 1u) << pattern;
    // rfind(access, 0) can match at position 0 only, so this asks whether the plan line starts
    // with SEARCH or SCAN.
    EXPECT_EQ(plan[0].rfind(access, 0), 0u) << pattern << ": " << plan[0];
  }
}

TEST_F(CapturedExecutionTest, PrefetchRefusalStopsTheStatementBeforeItSteps) {
  vfs_.set_prefetch(true);
  // Makes the hand-over of the next statement fail. That comes before the step, so the INSERT adds
  // no row.
  vfs_.fail_next_prefetch_begin(
      QuillmereRuntimeError(ErrorKind::Unavailable, "native prefetch runtime is closed"));
  auto refused = exec("INSERT INTO t(k) VALUES ('a')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "native prefetch runtime is closed");
  // The autocommit INSERT had already opened a bracket and been recorded. The refusal ends that
  // bracket, and the entry stays in it as NonReplayable, its reason prefixed with "host: ".
  const auto entry = capture().ended().back().bracket.outcomes.outcomes().value().back();
  const auto* outcome = std::get_if<StatementOutcome::NonReplayable>(&entry->value);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->reason, "host: native prefetch runtime is closed");
  // It was handed over all the same, so its end is reported.
  EXPECT_EQ(vfs_.prefetch_ends(), std::vector<bool>{true});
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(CapturedExecutionTest, RollbackCapturedEndsTheBracketWithoutRecordingTheRollback) {
  given("BEGIN");
  given("INSERT INTO t(k) VALUES ('a')");
  ASSERT_TRUE(rollback_captured(*connection_, vfs_));
  // There is no record call: the bracket is marked, rolled back and ended, which leaves just the
  // BEGIN and the INSERT among its statements.
  EXPECT_EQ(capture().calls(), (Calls{"active", "mark_rollback_only", "active", "end(rollback)"}));
  EXPECT_EQ(capture().ended().back().bracket.statements.size(), 2u);
  EXPECT_FALSE(sqlite_in_transaction());
  EXPECT_EQ(count_rows(), 0);

  // Without a transaction to roll back the ROLLBACK fails, and the bracket it opened is ended.
  capture().clear_calls();
  auto nothing = rollback_captured(*connection_, vfs_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), ErrorKind::Sqlite);
  // The same sequence with a begin in front, since no bracket was open. The end is logged although
  // SQLite refused the ROLLBACK.
  EXPECT_EQ(capture().calls(),
            (Calls{"active", "begin", "mark_rollback_only", "active", "end(rollback)"}));
  EXPECT_FALSE(capture().bracket().has_value());
}

TEST_F(CapturedExecutionTest, TransactRecordsBatchStatementsAndCommitsThemAsOneRecipe) {
  auto rows = transact_captured(
      *connection_, vfs_,
      {{"INSERT INTO t(k) VALUES ('a')", no_bindings()}, {"SELECT k FROM t", no_bindings()}},
      TransactionMode::Immediate);
  ASSERT_TRUE(rows) << error_message(rows);
  // The result is that of the SELECT, the last statement of the batch.
  EXPECT_EQ(rows->columns, std::vector<std::string>{"k"});
  ASSERT_EQ(capture().commits().size(), 1u);
  std::vector<std::string> sql;
  for (const Statement& statement : capture().commits()[0].statements())
    sql.push_back(statement.sql.str());
  // The transaction statements are recorded like the batch's own, with the mode spelled out in the
  // BEGIN.
  EXPECT_EQ(sql, (std::vector<std::string>{"BEGIN IMMEDIATE", "INSERT INTO t(k) VALUES ('a')",
                                           "SELECT k FROM t", "COMMIT"}));
}

TEST_F(CapturedExecutionTest, TransactWithAFailingStatementRollsBackUnderCapture) {
  given("INSERT INTO t(k) VALUES ('a')");
  // The second statement repeats the 'a' committed above and breaks the UNIQUE constraint, so the
  // third is not reached.
  auto failed = transact_captured(*connection_, vfs_,
                                  {{"INSERT INTO t(k) VALUES ('b')", no_bindings()},
                                   {"INSERT INTO t(k) VALUES ('a')", no_bindings()},
                                   {"INSERT INTO t(k) VALUES ('c')", no_bindings()}},
                                  TransactionMode::Deferred);
  ASSERT_FALSE(failed);
  ASSERT_NE(detail_of(failed.error()), nullptr);
  EXPECT_EQ(detail_of(failed.error())->extended_code, 2067);

  const auto& ended = capture().ended().back();
  EXPECT_FALSE(ended.commit);
  std::vector<std::string> sql;
  for (const Statement& statement : ended.bracket.statements) sql.push_back(statement.sql.str());
  // The batch's ROLLBACK is recorded as a statement here, unlike one made through
  // rollback_captured(), and 'c' is absent.
  EXPECT_EQ(sql, (std::vector<std::string>{"BEGIN DEFERRED", "INSERT INTO t(k) VALUES ('b')",
                                           "INSERT INTO t(k) VALUES ('a')", "ROLLBACK"}));
  EXPECT_FALSE(sqlite_in_transaction());
  // The row committed beforehand survives; 'b' is undone with the batch.
  EXPECT_EQ(count_rows(), 1);
  EXPECT_EQ(capture().commits().size(), 1u);  // only the given INSERT
}

// A batch repeats one text call after call, and what its text alone decides is judged once for
// the run of calls that share it: a call with another text must be judged as itself. Judged as
// the INSERT before it, VACUUM would reach SQLite, and ROLLBACK would leave the bracket unmarked
// (each case marks it once: the refused VACUUM through the batch's own rollback).
TEST_F(CapturedExecutionTest, TransactJudgesACallWhoseTextDiffersFromTheOneBefore) {
  // Sent twice in each batch, so the last call follows a run of calls that share one text.
  const std::string insert = "INSERT INTO t(k) VALUES (?)";
  struct Case {
    std::string last;
    std::string message;
  };
  // VACUUM is refused in either letter case. ROLLBACK is allowed and succeeds, which ends the
  // transaction early, so it is the batch's closing COMMIT that fails, with SQLite's message.
  const std::vector<Case> cases{
      {"VACUUM", "VACUUM is outside the single-main-database profile"},
      {"vacuum", "VACUUM is outside the single-main-database profile"},
      {"ROLLBACK",
       "execute SQLite statement failed with SQLite code 1: cannot commit - no transaction is "
       "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    // The count of marks below is per case, so calls from the case before must go.
    capture().clear_calls();
    auto failed = transact_captured(*connection_, vfs_,
                                    {{insert, positional({SqliteValue::text("a")})},
                                     {insert, positional({SqliteValue::text("b")})},
                                     {c.last, no_bindings()}},
                                    TransactionMode::Immediate);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    const Calls& calls = capture().calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "mark_rollback_only"), 1);
    EXPECT_FALSE(sqlite_in_transaction());
    // Both inserts are undone in each case, which also lets the next one insert 'a' and 'b' again
    // despite the UNIQUE constraint.
    EXPECT_EQ(count_rows(), 0);
  }
}

TEST_F(CapturedExecutionTest, TransactInsideATransactionIsRefusedBeforeAnythingRuns) {
  given("BEGIN");
  // The mode is checked before the capture is even asked whether a bracket is active, so the log
  // stays empty, and the caller's transaction is not touched.
  auto refused = transact_captured(*connection_, vfs_, {{"SELECT 1", no_bindings()}},
                                   TransactionMode::Deferred);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(refused.error().message(), "managed transact requires SQLite autocommit mode");
  EXPECT_TRUE(capture().calls().empty());
}

TEST_F(CapturedExecutionTest, InspectionLeavesNoTraceUnlessItFailsOrChangesASettingInATransaction) {
  auto info =
      statement_info_captured(*connection_, vfs_, "INSERT INTO t(k) VALUES (?1)", no_bindings());
  ASSERT_TRUE(info) << error_message(info);
  EXPECT_EQ(info->parameter_count, 1u);
  EXPECT_FALSE(info->readonly);
  // An inspection is recorded while it runs and withdrawn when it succeeds. It sets neither the
  // replay guard nor the observers, so recording() does not describe it. The bracket it opened
  // ends with commit but is left empty.
  EXPECT_EQ(capture().calls(),
            (Calls{"active", "begin", "record_checked_under(INSERT INTO t(k) VALUES (?1))",
                   "transaction_signaled", "unrecord_last(INSERT INTO t(k) VALUES (?1))",
                   "end(commit)"}));
  EXPECT_FALSE(capture().bracket().has_value());

  given("BEGIN");
  ASSERT_TRUE(statement_metadata_captured(*connection_, vfs_, "SELECT k, v FROM t", no_bindings()));
  // Inside a transaction the withdrawal leaves the bracket with its BEGIN alone.
  EXPECT_EQ(capture().bracket()->statements.size(), 1u);

  ASSERT_TRUE(
      statement_info_captured(*connection_, vfs_, "PRAGMA recursive_triggers=1", no_bindings()));
  ASSERT_EQ(capture().bracket()->statements.size(), 2u);
  const auto last = open_entries().back();
  const auto* changed = std::get_if<StatementOutcome::NonReplayable>(&last->value);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(
      changed->reason,
      "metadata preparation for \"PRAGMA recursive_triggers=1\" changed a connection setting");
  // Closes the transaction so that the failing inspection below starts in autocommit mode and
  // opens a bracket of its own.
  given("ROLLBACK");

  capture().clear_calls();
  auto failed = statement_info_captured(*connection_, vfs_, "SELECT * FROM missing", no_bindings());
  ASSERT_FALSE(failed);
  // A failed inspection is completed, not withdrawn, and the bracket it opened ends with rollback.
  // Its reason quotes the SQL and ends with the error the caller received.
  EXPECT_EQ(capture().calls(),
            (Calls{"active", "begin", "record_checked_under(SELECT * FROM missing)",
                   "transaction_signaled", "complete_statement(NonReplayable)", "end(rollback)"}));
  const auto entry = capture().ended().back().bracket.outcomes.outcomes().value().back();
  const auto* outcome = std::get_if<StatementOutcome::NonReplayable>(&entry->value);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(outcome->reason, "metadata preparation for \"SELECT * FROM missing\" failed: " +
                                 failed.error().message());
}

// Inside one bracket an entry whose text equals the latest entry's shares that entry's block;
// any other text, even one as long or one the latest text begins, gets its own, and a text that
// is not UTF-8 is refused even right after a valid text it starts like.
TEST_F(CapturedExecutionTest, EntriesOfTheLatestTextShareItsBlockAndNoOtherTextDoes) {
  const std::string first = "INSERT INTO t(k) VALUES (?1)";
  // Differs from first in one letter, k against v, so comparing lengths alone would take the two
  // for the same text.
  const std::string same_length = "INSERT INTO t(v) VALUES (?1)";
  const std::string longer = first + " ";
  given("BEGIN");
  // Positions 1 and 5 repeat the text just before them and share its block. Position 3 equals
  // position 0, but same_length lies between, so it gets a block of its own; position 4 begins
  // with the whole of position 3 and is still a different text.
  const std::vector<std::string> texts = {first, first, same_length, first, longer, longer};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The values k0 to k5 differ, so the UNIQUE constraint on k is not hit, and each entry can be
    // told by its parameters even where the SQL is shared.
    const auto rows = exec(texts[i], positional({SqliteValue::text("k" + std::to_string(i))}));
    ASSERT_TRUE(rows) << error_message(rows);
  }
  // Cuts "1) " off the latest text and puts the byte E9 and a parenthesis in its place. E9 opens a
  // three-byte UTF-8 sequence, which ")" cannot continue, so the text is invalid only near its
  // end.
  const auto refused = exec(longer.substr(0, longer.size() - 3) + "\xE9)",
                            positional({SqliteValue::text("bad")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SQL text is not UTF-8");

  const std::vector<Statement>& entries = capture().bracket().value().statements;
  ASSERT_EQ(entries.size(), texts.size() + 1);  // BEGIN first
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Entry 0 is the BEGIN, so texts[i] sits at i + 1 and the entry before it at i.
    const Statement& entry = entries[i + 1];
    const Statement& before = entries[i];
    EXPECT_EQ(entry.sql.view(), texts[i]);
    EXPECT_EQ(entry.params.to_vector(),
              encoded(positional({SqliteValue::text("k" + std::to_string(i))})));
    const bool repeats = i > 0 && texts[i] == texts[i - 1];
    // Compares addresses, not contents: equal pointers mean that the two entries share one block.
    EXPECT_EQ(entry.sql.data() == before.sql.data(), repeats);
  }
  given("COMMIT");
  ASSERT_EQ(capture().commits().size(), 1u);
  // The six texts plus BEGIN and COMMIT; the refused text added nothing.
  EXPECT_EQ(capture().commits()[0].statements().size(), texts.size() + 2);
}

// A recipe's statements are stored as text that must read back, so a statement whose SQL or
// bound text is not UTF-8 is refused before anything is recorded or run.
TEST_F(CapturedExecutionTest, TextThatIsNotUtf8IsRefusedBeforeTheStatementIsRecorded) {
  // Ends in E9, the first byte of a three-byte UTF-8 sequence, with nothing after it.
  const std::string bad = "caf\xE9";
  struct Case {
    std::string what;
    std::string sql;
    SqliteBindings bindings;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SQL", "INSERT INTO t(k) VALUES ('" + bad + "')", no_bindings(),
       "SQL text is not UTF-8"},
      // Failing to prepare after a context change, it would have become the connection's context.
      {"SQL of a context note", "CREATE TEMP TABLE x AS SELECT * FROM missing -- " + bad,
       no_bindings(), "SQL text is not UTF-8"},
      {"binding", "INSERT INTO t(k) VALUES (?1)", positional({SqliteValue::text(bad)}),
       "SQLite binding text is not UTF-8"},
  };
  using Run = std::function<Status(const Case&)>;
  // The three entry points return different result types; this keeps the error and drops the
  // value, so that one table of runs can hold them all.
  const auto status_of = [](const auto& result) -> Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  const std::vector<std::pair<std::string, Run>> runs = {
      {"execute", [&](const Case& c) { return status_of(exec(c.sql, c.bindings)); }},
      {"inspect",
       [&](const Case& c) {
         return status_of(statement_info_captured(*connection_, vfs_, c.sql, c.bindings));
       }},
      {"transact",
       [&](const Case& c) {
         return status_of(transact_captured(*connection_, vfs_, {{c.sql, c.bindings}},
                                            TransactionMode::Deferred));
       }},
  };
  for (const auto& [name, run] : runs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ", " + c.what);
      capture().clear_calls();
      const Status refused = run(c);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
      EXPECT_EQ(refused.error().message(), c.message);
      // Rules out just the calls that mention the refused statement; the log as a whole need not
      // be empty.
      for (const std::string& call : capture().calls()) {
        EXPECT_EQ(call.find(c.sql), std::string::npos) << call;
      }
      EXPECT_FALSE(capture().bracket().has_value());
      EXPECT_FALSE(sqlite_in_transaction());
      EXPECT_EQ(count_rows(), 0);
    }
  }
  EXPECT_TRUE(capture().commits().empty());
  EXPECT_FALSE(connection_->context_note().has_value());
  // The connection goes on.
  given("INSERT INTO t(k) VALUES ('caf\xC3\xA9')");
  EXPECT_EQ(capture().commits().size(), 1u);
}

TEST(QuotedSql, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string sql;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", "\"SELECT 1\""},        {"SELECT \"a\\b\"", "\"SELECT \\\"a\\\\b\\\"\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""}, {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},   {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(captured_execution::quoted_sql(c.sql), c.quoted);
}

}  // namespace
}  // namespace quillmere::captured_execution_test
