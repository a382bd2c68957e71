// Transactions through the application interface, on a database's own connection and on an
// explicit connection: the handle's states against every call as one table, the end of a
// transaction against every combination of the end statement's result and SQLite's answer after
// it (played through the runtime's function table), SQLite ending a transaction by itself, a
// release whose rollback fails, the begin refusals, and a commit whose automatic-sync wake fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application_abi/handles.hpp"
#include "application_calls.hpp"
#include "application_sdk/database.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "counted_exports.hpp"
#include "quillmere_quillmere.h"
#include "scripted_sql_exports.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_transaction_exports_test {
namespace {

using quillmere::testing::ScriptedFailure;
using quillmere::testing::ScriptedSql;
using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;

// Drives transaction handles through the exported C calls and compares three views after each
// step: the failure the call answers, the state the handle reports, and whether the owner accepts
// its own statements again. Most tests run twice, with the database or an explicit connection as
// the owner, while a separate observer connection counts committed rows. Tests that need a
// statement or SQLite's answer to go wrong first install a scripted function table, then set the
// failure just before the call under test. The last fixture swaps in a failing driver wake instead
// and reopens the database to see what was kept.
enum class OwnerKind { Database, Connection };

// gtest appends this to the instance name in place of an index; it must be unique per parameter
// and hold only letters, digits and underscores.
std::string owner_name(const ::testing::TestParamInfo<OwnerKind>& info) {
  return info.param == OwnerKind::Database ? "Database" : "Connection";
}

// The answer of execute and query once the handle knows that its transaction has ended, however it
// ended.
constexpr std::string_view kFinished = "transaction is already finished or released";
constexpr std::string_view kEndedWithoutCommit =
    "transaction has already ended without a successful commit";
constexpr std::string_view kAlreadyCommitted = "transaction was already committed";
// Given when the call itself finds SQLite outside the transaction. The statement kind call also
// answers this for a handle that was committed or rolled back normally.
constexpr std::string_view kSqliteEnded = "SQLite has ended the transaction";
constexpr std::string_view kGone = "transaction handle is invalid or released";
// Expected when COMMIT or ROLLBACK reports success although SQLite is still inside the
// transaction; the handle then stays active.
constexpr std::string_view kRemainedActive =
    "SQLite transaction remained active after a successful end";

// Transaction calls on one handle, each answering its failure.
struct Tx {
  static Failure execute(std::uint64_t tx, std::string_view sql) {
    QuillmereExecuteResultV1 result;
    ErrorRecord error;
    return outcome(quillmere_transaction_execute_v1(tx, bytes(sql), sql.size(), nullptr, &result,
                                                    sizeof result, error.get()),
                   error);
  }
  // Any nonzero rows handle is passed to take_row_count, even when the caller wants no count. On a
  // failure without rows, count is left as it was.
  static Failure query(std::uint64_t tx, std::string_view sql, std::uint64_t* count = nullptr) {
    std::uint64_t rows = 0;
    ErrorRecord error;
    Failure failure = outcome(
        quillmere_transaction_query_v1(tx, bytes(sql), sql.size(), nullptr, &rows, error.get()),
        error);
    if (rows != 0) {
      const std::uint64_t n = test::take_row_count(rows);
      if (count != nullptr) *count = n;
    }
    return failure;
  }
  static Failure commit(std::uint64_t tx) {
    ErrorRecord error;
    return outcome(quillmere_transaction_commit_v1(tx, error.get()), error);
  }
  static Failure rollback(std::uint64_t tx) {
    ErrorRecord error;
    return outcome(quillmere_transaction_rollback_v1(tx, error.get()), error);
  }
  static Failure release(std::uint64_t tx) {
    ErrorRecord error;
    return outcome(quillmere_transaction_release_v1(tx, error.get()), error);
  }
  static Failure state(std::uint64_t tx, std::uint32_t* value = nullptr) {
    // The tests expect 0 or 1 from the export, so 77 shows up as a mismatch if a call reports
    // success without writing its output.
    std::uint32_t state = 77;
    ErrorRecord error;
    Failure failure = outcome(quillmere_transaction_state_v1(tx, &state, error.get()), error);
    if (value != nullptr) *value = state;
    return failure;
  }
  static Failure inspect(std::uint64_t tx, std::string_view sql) {
    std::uint32_t kind = 0;
    ErrorRecord error;
    return outcome(quillmere_transaction_statement_kind_v1(tx, bytes(sql), sql.size(), &kind,
                                                           error.get()),
                   error);
  }
};

// A database with table t, the owner of the parameter's kind and an observer connection that
// reads what is committed.
class TransactionExports : public ::testing::TestWithParam<OwnerKind> {
 protected:
  // connection_ stays 0 when the database is the owner, and the helpers below choose between the
  // two sets of exports by that zero.
  void SetUp() override {
    database_ = test::open_database_with_table(root_.path() / "db");
    ASSERT_NE(database_, 0u);
    if (GetParam() == OwnerKind::Connection) {
      connection_ = test::connect(database_);
      ASSERT_NE(connection_, 0u);
    }
    observer_ = test::connect(database_);
    ASSERT_NE(observer_, 0u);
    ScriptedSql::reset();
  }

  void TearDown() override {
    // The scripted table goes first, so that the closes and releases below do not run under it.
    scope_.reset();
    // A zero means the handle was not opened, as connection_ is for a database owner. Connections
    // are closed and released before the database they belong to.
    for (std::uint64_t connection : {connection_, observer_}) {
      if (connection == 0) continue;
      EXPECT_TRUE(test::ok(test::close_connection(connection)));
      EXPECT_TRUE(test::ok(test::release_connection(connection)));
    }
    EXPECT_TRUE(test::ok(test::close_database(database_)));
    EXPECT_TRUE(test::ok(test::release_database(database_)));
  }

  std::uint64_t owner() const { return connection_ != 0 ? connection_ : database_; }
  std::string owner_word() const { return connection_ != 0 ? "connection" : "database"; }

  // Modes 1 to 3 are accepted, and 2 is sent to SQLite as BEGIN IMMEDIATE. A failure is recorded
  // as a test failure and gives 0, which callers check before using the handle where they go on to
  // rely on it.
  std::uint64_t begin(std::uint32_t mode = 1) {
    std::uint64_t tx = 0;
    ErrorRecord error;
    const std::uint32_t result =
        connection_ != 0
            ? quillmere_connection_transaction_begin_v1(connection_, mode, &tx, error.get())
            : quillmere_database_transaction_begin_v1(database_, mode, &tx, error.get());
    EXPECT_TRUE(test::succeeded(result, error));
    return tx;
  }

  Failure owner_execute(std::string_view sql) {
    return connection_ != 0 ? test::connection_execute(connection_, sql)
                            : test::database_execute(database_, sql);
  }

  // Whether the owner's own calls are refused for an active transaction.
  bool owner_busy() {
    // The probe must run a real statement without changing any row counts; the tests insert
    // positive ids only, so this DELETE matches nothing when it is let through.
    const Failure failure = owner_execute("DELETE FROM t WHERE id < 0");
    if (test::ok(failure)) return false;
    // Any other failure is still reported as busy, but this check marks the test as failed, so an
    // unrelated error cannot pass for the expected refusal.
    EXPECT_EQ(failure.message, owner_word() + " has an active transaction");
    return true;
  }

  // Counted through the observer and not the owner, because another connection cannot see rows
  // that the transaction has not committed.
  std::uint64_t committed_rows() { return test::connection_count_rows(observer_, "SELECT id FROM t"); }

  // Ids start at 101 and go up with every call, so these rows do not clash with each other or with
  // the small fixed ids that some tests insert.
  std::string next_insert() { return "INSERT INTO t VALUES (" + std::to_string(++last_id_) + ", 'x')"; }

  void script() {
    // The table is installed on the first call and stays until TearDown; later calls only clear
    // the script. A test that does not call script() runs without the scripted table.
    if (!scope_) scope_.emplace(quillmere::testing::scripted_sql_exports());
    ScriptedSql::reset();
  }

  quillmere::testing::TempDirectory root_{"app-tx-exports"};
  std::uint64_t database_ = 0;
  std::uint64_t connection_ = 0;
  std::uint64_t observer_ = 0;
  int last_id_ = 100;
  std::optional<application_sdk::integrator::ScopedRuntimeExports> scope_;
};

INSTANTIATE_TEST_SUITE_P(Owners, TransactionExports,
                         ::testing::Values(OwnerKind::Database, OwnerKind::Connection), owner_name);

// The two SQLite cases have the same cause, an INSERT OR ROLLBACK that hits a constraint. They
// differ in whether the handle could ask SQLite afterwards and so learn that its transaction is
// gone.
enum class From { Active, Committed, RolledBack, EndedBySqlite, EndedUnnoticed, Released };
enum class Call { Execute, Query, Commit, Rollback, State, Release, Inspect };

const char* from_name(From from) {
  // Indexed by the enumerator's value, so the order must follow From; a new enumerator without a
  // name here would read past the end.
  constexpr const char* kNames[] = {"active", "committed", "rolled back", "ended by SQLite",
                                    "ended by SQLite, not yet noticed", "released"};
  return kNames[static_cast<int>(from)];
}

const char* call_name(Call call) {
  // Follows the order of Call in the same way, since the enumerator is the index.
  constexpr const char* kNames[] = {"execute", "query", "commit", "rollback",
                                    "state", "release", "statement kind"};
  return kNames[static_cast<int>(call)];
}

// Every row starts a fresh transaction, brings it into the row's state, makes one call, then
// checks the message, the state and the owner. The table holds all 42 pairs of six states and
// seven calls; nothing checks that it is complete, so a new state or call needs its rows added by
// hand.
TEST_P(TransactionExports, EveryStateAnswersEveryCallAsTheTableSays) {
  struct Case {
    From from;
    Call call;
    std::string_view message;  // empty: success
    int state_after;           // the state export's answer after the call; -1: the handle is gone
    bool owner_busy_after;
  };
  // Ending twice in the same way succeeds and ending the other way is refused: commit after commit
  // is a success, rollback after commit is not. A transaction that SQLite ended counts as rolled
  // back, so rollback succeeds and commit is refused.
  const Case cases[] = {
      {From::Active, Call::Execute, "", 1, true},
      {From::Active, Call::Query, "", 1, true},
      {From::Active, Call::Commit, "", 0, false},
      {From::Active, Call::Rollback, "", 0, false},
      {From::Active, Call::State, "", 1, true},
      {From::Active, Call::Release, "", -1, false},
      {From::Active, Call::Inspect, "", 1, true},
      {From::Committed, Call::Execute, kFinished, 0, false},
      {From::Committed, Call::Query, kFinished, 0, false},
      {From::Committed, Call::Commit, "", 0, false},
      {From::Committed, Call::Rollback, kAlreadyCommitted, 0, false},
      {From::Committed, Call::State, "", 0, false},
      {From::Committed, Call::Release, "", -1, false},
      {From::Committed, Call::Inspect, kSqliteEnded, 0, false},
      {From::RolledBack, Call::Execute, kFinished, 0, false},
      {From::RolledBack, Call::Query, kFinished, 0, false},
      {From::RolledBack, Call::Commit, kEndedWithoutCommit, 0, false},
      {From::RolledBack, Call::Rollback, "", 0, false},
      {From::RolledBack, Call::State, "", 0, false},
      {From::RolledBack, Call::Release, "", -1, false},
      {From::RolledBack, Call::Inspect, kSqliteEnded, 0, false},
      {From::EndedBySqlite, Call::Execute, kFinished, 0, false},
      {From::EndedBySqlite, Call::Query, kFinished, 0, false},
      {From::EndedBySqlite, Call::Commit, kEndedWithoutCommit, 0, false},
      {From::EndedBySqlite, Call::Rollback, "", 0, false},
      {From::EndedBySqlite, Call::State, "", 0, false},
      {From::EndedBySqlite, Call::Release, "", -1, false},
      {From::EndedBySqlite, Call::Inspect, kSqliteEnded, 0, false},
      // The handle still says active until a call asks SQLite; the owner is still held.
      {From::EndedUnnoticed, Call::Execute, kSqliteEnded, 0, false},
      {From::EndedUnnoticed, Call::Query, kSqliteEnded, 0, false},
      {From::EndedUnnoticed, Call::Commit, kSqliteEnded, 0, false},
      {From::EndedUnnoticed, Call::Rollback, "", 0, false},
      {From::EndedUnnoticed, Call::State, "", 0, false},
      {From::EndedUnnoticed, Call::Release, "", -1, false},
      {From::EndedUnnoticed, Call::Inspect, kSqliteEnded, 0, false},
      {From::Released, Call::Execute, kGone, -1, false},
      {From::Released, Call::Query, kGone, -1, false},
      {From::Released, Call::Commit, kGone, -1, false},
      {From::Released, Call::Rollback, kGone, -1, false},
      {From::Released, Call::State, kGone, -1, false},
      {From::Released, Call::Release, kGone, -1, false},
      {From::Released, Call::Inspect, kGone, -1, false},
  };
  script();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(from_name(c.from)) + " / " + call_name(c.call));
    // Clears what the previous row scripted, in case its call did not use it up.
    ScriptedSql::reset();
    // Row 1 is committed, so that INSERT OR ROLLBACK of id 1 meets a constraint.
    (void)owner_execute("INSERT OR IGNORE INTO t VALUES (1, 'committed')");
    const std::uint64_t tx = begin();
    ASSERT_NE(tx, 0u);
    // Gives the transaction a pending write, so that it has something to commit or to lose in each
    // of the states below.
    ASSERT_TRUE(test::ok(Tx::execute(tx, next_insert())));
    switch (c.from) {
      case From::Active:
        break;
      case From::Committed:
        ASSERT_TRUE(test::ok(Tx::commit(tx)));
        break;
      case From::RolledBack:
        ASSERT_TRUE(test::ok(Tx::rollback(tx)));
        break;
      case From::EndedBySqlite:
      case From::EndedUnnoticed:
        // The question after the statement fails, so the handle cannot notice the end.
        if (c.from == From::EndedUnnoticed) ScriptedSql::fail_state_questions(1, 1);
        // SQLite reports the constraint and rolls back the whole transaction, not just this
        // statement. The code is the same whether or not the handle can notice that end.
        EXPECT_EQ(Tx::execute(tx, "INSERT OR ROLLBACK INTO t VALUES (1, 'clash')").code,
                  "sqlite_constraint");
        break;
      case From::Released:
        ASSERT_TRUE(test::ok(Tx::release(tx)));
        break;
    }
    Failure failure;
    std::uint32_t state = 77;
    switch (c.call) {
      case Call::Execute: failure = Tx::execute(tx, next_insert()); break;
      case Call::Query: failure = Tx::query(tx, "SELECT id FROM t"); break;
      case Call::Commit: failure = Tx::commit(tx); break;
      case Call::Rollback: failure = Tx::rollback(tx); break;
      case Call::State: failure = Tx::state(tx, &state); break;
      case Call::Release: failure = Tx::release(tx); break;
      case Call::Inspect: failure = Tx::inspect(tx, "SELECT 1"); break;
    }
    // Success has an empty message, so one comparison covers both outcomes; the code is printed
    // only to explain a mismatch.
    EXPECT_EQ(failure.message, c.message) << failure.code;
    // The state call's own output counts only if the call succeeded; on a released handle there is
    // no answer to compare with.
    if (c.call == Call::State && c.message.empty()) {
      EXPECT_EQ(state, static_cast<std::uint32_t>(c.state_after));
    }
    if (c.state_after < 0) {
      EXPECT_EQ(Tx::state(tx).message, kGone);
    } else {
      std::uint32_t after = 77;
      EXPECT_TRUE(test::ok(Tx::state(tx, &after)));
      EXPECT_EQ(after, static_cast<std::uint32_t>(c.state_after));
    }
    EXPECT_EQ(owner_busy(), c.owner_busy_after);
    if (c.state_after >= 0) {
      // A row that left the transaction active is cleaned up here, since release rolls it back.
      // Without this the begin of the next row would be refused.
      EXPECT_TRUE(test::ok(Tx::release(tx)));
    }
    EXPECT_FALSE(owner_busy());
  }
}

enum class End { Commit, Rollback };

// Plays every case against both COMMIT and ROLLBACK. After the end call it checks the immediate
// result, then makes further end calls to show which outcome the handle has remembered, and
// finally counts what was really committed.
TEST_P(TransactionExports, TheEndOfATransactionFollowsTheStatementAndSQLitesAnswer) {
  struct Case {
    const char* name;
    // Called just before the end call, so the script meets that statement and not the BEGIN or the
    // insert. It receives the statement's text, which lets one lambda serve both ends.
    std::function<void(std::string_view statement)> play;
    // False also for the case where SQLite is still inside: there the statement reports success,
    // but the transaction did not end and the call fails.
    bool ran;                   // the end statement succeeded
    std::string_view message;  // the end call's failure, empty for success
    std::uint32_t state_after;
    bool owner_busy_after;
  };
  // SQLite's answer decides when there is one; otherwise the statement's result does. With the
  // question failing, a successful end gives state 0 and a free owner, while a failed end gives
  // state 1 and keeps the owner busy, so a transaction that may still be open keeps its handle.
  const Case cases[] = {
      {"succeeded, SQLite outside", [](std::string_view) {}, true, "", 0, false},
      {"succeeded, the question after it failed",
       [](std::string_view) { ScriptedSql::fail_state_questions(1, 1); }, true, "", 0, false},
      {"succeeded, SQLite still inside",
       [](std::string_view statement) {
         // Running SELECT 1 in place of the end statement gives a success that leaves the
         // transaction open.
         ScriptedSql::replace_next(std::string(statement), "SELECT 1");
       },
       false, kRemainedActive, 1, true},
      {"failed, SQLite outside",
       [](std::string_view statement) {
         // The transaction is already gone when the failure is reported, so the handle must end
         // although its call fails.
         ScriptedSql::fail_next(std::string(statement), ScriptedFailure::RollBackThenFail);
       },
       false, quillmere::testing::kScriptedFailure, 0, false},
      {"failed, SQLite still inside",
       [](std::string_view statement) {
         // The statement is refused without ending anything, so the handle stays active and the
         // caller can try again.
         ScriptedSql::fail_next(std::string(statement), ScriptedFailure::Refuse);
       },
       false, quillmere::testing::kScriptedFailure, 1, true},
      {"failed, the question after it failed",
       [](std::string_view statement) {
         ScriptedSql::fail_next(std::string(statement), ScriptedFailure::Refuse);
         ScriptedSql::fail_state_questions(1, 1);
       },
       false, quillmere::testing::kScriptedFailure, 1, true},
  };
  script();
  for (End end : {End::Commit, End::Rollback}) {
    const std::string_view statement = end == End::Commit ? "COMMIT" : "ROLLBACK";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(statement) + ": " + c.name);
      ScriptedSql::reset();
      // Read again in every pass, because the passes that commit leave their rows in the table for
      // the later ones.
      const std::uint64_t before = committed_rows();
      const std::uint64_t tx = begin(2);
      ASSERT_NE(tx, 0u);
      ASSERT_TRUE(test::ok(Tx::execute(tx, next_insert())));
      c.play(statement);
      // For a case such as a refused COMMIT this returns the scripted failure; the state and owner
      // checks below then show whether the handle was kept.
      const Failure failure = end == End::Commit ? Tx::commit(tx) : Tx::rollback(tx);
      EXPECT_EQ(failure.message, c.message) << failure.code;
      std::uint32_t state = 77;
      EXPECT_TRUE(test::ok(Tx::state(tx, &state)));
      EXPECT_EQ(state, c.state_after);
      EXPECT_EQ(owner_busy(), c.owner_busy_after);
      if (c.ran) {
        // Ended as the statement says: repeating it succeeds, the other end is refused.
        EXPECT_TRUE(test::ok(end == End::Commit ? Tx::commit(tx) : Tx::rollback(tx)));
        EXPECT_EQ((end == End::Commit ? Tx::rollback(tx) : Tx::commit(tx)).message,
                  end == End::Commit ? kAlreadyCommitted : kEndedWithoutCommit);
        // A commit adds exactly the one row inserted above, even though it was called twice; a
        // rollback adds none.
        EXPECT_EQ(committed_rows(), before + (end == End::Commit ? 1 : 0));
      } else if (state == 0) {
        // Ended without a successful end of this handle.
        EXPECT_EQ(Tx::commit(tx).message, kEndedWithoutCommit);
        // Nothing is left to roll back, but the call succeeds because the result the caller asked
        // for already holds.
        EXPECT_TRUE(test::ok(Tx::rollback(tx)));
        EXPECT_EQ(committed_rows(), before);
      } else {
        // The script covered one end statement, so this second attempt reaches SQLite. It shows
        // that a failed end leaves a handle that can still be rolled back, even when the failed
        // end was a COMMIT.
        EXPECT_TRUE(test::ok(Tx::rollback(tx)));
        EXPECT_EQ(committed_rows(), before);
      }
      EXPECT_TRUE(test::ok(Tx::release(tx)));
      EXPECT_FALSE(owner_busy());
    }
  }
}

// Runs without the scripted table, so the end comes from SQLite's own conflict handling.
TEST_P(TransactionExports, AStatementAfterWhichSQLiteRollsBackEndsTheHandle) {
  ASSERT_TRUE(test::ok(owner_execute("INSERT INTO t VALUES (1, 'committed')")));
  const std::uint64_t tx = begin();
  ASSERT_TRUE(test::ok(Tx::execute(tx, "INSERT INTO t VALUES (2, 'lost')")));
  const Failure clash = Tx::execute(tx, "INSERT OR ROLLBACK INTO t VALUES (1, 'clash')");
  EXPECT_EQ(clash.code, "sqlite_constraint");
  std::uint32_t state = 77;
  EXPECT_TRUE(test::ok(Tx::state(tx, &state)));
  EXPECT_EQ(state, 0u);
  // The answer is kFinished and not kSqliteEnded, because the handle learned of the end right
  // after the failed insert.
  EXPECT_EQ(Tx::execute(tx, "INSERT INTO t VALUES (3, 'refused')").message, kFinished);
  EXPECT_TRUE(test::ok(owner_execute("INSERT INTO t VALUES (4, 'owner')")));
  // Rows 1 and 4 remain: 2 was lost with the rollback and 3 was refused.
  EXPECT_EQ(committed_rows(), 2u);
  EXPECT_TRUE(test::ok(Tx::release(tx)));
}

// Release reports the failed rollback, yet the handle is gone and cannot be used for a retry. The
// cleanup therefore falls to the owner, which the second half checks.
TEST_P(TransactionExports, AReleaseWhoseRollbackFailsStillRemovesTheHandle) {
  script();
  const std::uint64_t tx = begin(2);
  ASSERT_TRUE(test::ok(Tx::execute(tx, "INSERT INTO t VALUES (1, 'abandoned')")));
  ScriptedSql::fail_next("ROLLBACK", ScriptedFailure::Refuse);
  const Failure released = Tx::release(tx);
  EXPECT_EQ(released.message, quillmere::testing::kScriptedFailure);
  EXPECT_EQ(released.code, "temporarily_unavailable");
  // A braced list is evaluated from left to right, so all five calls have been made before the
  // first message is compared.
  for (const Failure& after : {Tx::state(tx), Tx::execute(tx, "SELECT 1"), Tx::commit(tx),
                               Tx::rollback(tx), Tx::release(tx)}) {
    EXPECT_EQ(after.message, kGone);
  }
  // The owner is free, and its next operation rolls back what SQLite still held.
  ScriptedSql::reset();
  EXPECT_TRUE(test::ok(owner_execute("INSERT INTO t VALUES (2, 'owner')")));
  // front() on an empty vector is undefined, so the test stops here if nothing was recorded.
  ASSERT_FALSE(ScriptedSql::texts().empty());
  // The ROLLBACK must come before the owner's insert; otherwise that insert would join the
  // abandoned transaction and not be committed.
  EXPECT_EQ(ScriptedSql::texts().front(), "ROLLBACK");
  EXPECT_EQ(test::connection_count_rows(observer_, "SELECT id FROM t WHERE id = 1"), 0u);
  // One row in total: row 2 from the owner, without the abandoned row 1.
  EXPECT_EQ(committed_rows(), 1u);
}

// The same path with a rollback that works: release alone is enough to free the owner and to drop
// the pending row, with no earlier rollback call.
TEST_P(TransactionExports, AReleasedActiveTransactionIsRolledBack) {
  const std::uint64_t tx = begin(3);
  ASSERT_TRUE(test::ok(Tx::execute(tx, "INSERT INTO t VALUES (1, 'rolled back')")));
  EXPECT_TRUE(owner_busy());
  EXPECT_TRUE(test::ok(Tx::release(tx)));
  EXPECT_FALSE(owner_busy());
  EXPECT_EQ(committed_rows(), 0u);
  EXPECT_EQ(Tx::query(tx, "SELECT 1").message, kGone);
}

TEST_P(TransactionExports, BeginRefusesBadModesAndASecondTransaction) {
  // The values just outside the accepted range of 1 to 3.
  for (std::uint32_t mode : {0u, 4u}) {
    // Starts nonzero, so that the 0 expected below proves that a refused begin clears its output.
    std::uint64_t tx = 99;
    ErrorRecord error;
    const std::uint32_t result =
        connection_ != 0 ? quillmere_connection_transaction_begin_v1(owner(), mode, &tx, error.get())
                         : quillmere_database_transaction_begin_v1(owner(), mode, &tx, error.get());
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(tx, 0u);
    const Failure failure = error.take();
    EXPECT_EQ(failure.message, "transaction mode is invalid");
    EXPECT_EQ(failure.remedy, "Use deferred, immediate, or exclusive transaction mode.");
  }
  {
    ErrorRecord error;
    const std::uint32_t result =
        connection_ != 0 ? quillmere_connection_transaction_begin_v1(owner(), 1, nullptr, error.get())
                         : quillmere_database_transaction_begin_v1(owner(), 1, nullptr, error.get());
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(error.take().message, "transaction output is null");
  }
  const std::uint64_t tx = begin(1);
  std::uint64_t second = 99;
  ErrorRecord error;
  const std::uint32_t result =
      connection_ != 0 ? quillmere_connection_transaction_begin_v1(owner(), 1, &second, error.get())
                       : quillmere_database_transaction_begin_v1(owner(), 1, &second, error.get());
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(second, 0u);
  // The owner is still held by the first transaction, and the message names the kind of owner that
  // was asked.
  EXPECT_EQ(error.take().message, owner_word() + " has an active transaction");
  // Another connection of the same database has its own transaction.
  std::uint64_t beside = 0;
  EXPECT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(observer_, 1, &beside, error.get()), error));
  // Released while the first transaction is still open, and the commit below still succeeds, so
  // the two handles do not affect each other.
  EXPECT_TRUE(test::ok(Tx::release(beside)));
  EXPECT_TRUE(test::ok(Tx::commit(tx)));
  EXPECT_TRUE(test::ok(Tx::release(tx)));
}

// A begin whose handle cannot be registered rolls back what it began; if even that rollback
// fails, the owner rolls back before its next operation instead of running it inside a
// transaction that no handle can end.
TEST_P(TransactionExports, ABeginThatCannotRegisterLeavesNoTransactionBehind) {
  script();
  for (bool rollback_fails : {false, true}) {
    SCOPED_TRACE(rollback_fails ? "the rollback fails" : "the rollback succeeds");
    // Counted before the reset, so that nothing this query runs can be among the texts compared
    // below.
    const std::uint64_t before = committed_rows();
    ScriptedSql::reset();
    if (rollback_fails) ScriptedSql::fail_next("ROLLBACK", ScriptedFailure::Refuse);
    const std::uint64_t saved = testing::next_handle();
    // With the counter at the largest 64-bit value no further handle can be given out, so
    // registration fails after BEGIN has already run.
    testing::set_next_handle(~0ull);
    std::uint64_t tx = 99;
    ErrorRecord error;
    const std::uint32_t result =
        connection_ != 0 ? quillmere_connection_transaction_begin_v1(owner(), 2, &tx, error.get())
                         : quillmere_database_transaction_begin_v1(owner(), 2, &tx, error.get());
    // Restored right after the call, before anything else in the process needs a new handle.
    testing::set_next_handle(saved);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(tx, 0u);
    EXPECT_EQ(error.take().message, "transaction handle space is exhausted");
    // The same two texts are expected in both passes, since a refused ROLLBACK is recorded too.
    // The difference shows only in the owner's next operation.
    EXPECT_EQ(ScriptedSql::texts(), (std::vector<std::string>{"BEGIN IMMEDIATE", "ROLLBACK"}));
    ScriptedSql::reset();
    EXPECT_TRUE(test::ok(owner_execute(next_insert())));
    const std::vector<std::string> settled = ScriptedSql::texts();
    // The owner's insert is preceded by a ROLLBACK only if the one inside begin was refused. An
    // extra ROLLBACK after a clean begin would fail this check as well.
    EXPECT_EQ(!settled.empty() && settled.front() == "ROLLBACK", rollback_fails);
    // The insert was committed on its own, outside any transaction.
    EXPECT_EQ(committed_rows(), before + 1);
  }
}

// Each block breaks one output or option while the transaction stays active, and the final release
// must still succeed, so a refused call leaves the handle usable.
TEST_P(TransactionExports, OutputsAreCheckedBeforeAnythingElse) {
  const std::uint64_t tx = begin();
  {
    // A wrong size: the SQL (null with a length) is not looked at and the result not touched.
    QuillmereExecuteResultV1 result;
    // A known pattern in every byte, so that a write to any part of the result is found by the
    // memcmp below.
    std::memset(&result, 0xAB, sizeof result);
    ErrorRecord error;
    // Two things are wrong at once, the size 16 and a null SQL pointer with length 5. The message
    // shows which one is checked first.
    EXPECT_EQ(quillmere_transaction_execute_v1(tx, nullptr, 5, nullptr, &result, 16, error.get()),
              1u);
    EXPECT_EQ(error.take().message, "execute result output has the wrong structure size");
    const std::array<unsigned char, sizeof result> untouched = [] {
      std::array<unsigned char, sizeof(QuillmereExecuteResultV1)> filled;
      filled.fill(0xAB);
      return filled;
    }();
    EXPECT_EQ(std::memcmp(&result, untouched.data(), sizeof result), 0);
  }
  {
    std::uint64_t rows = 99;
    ErrorRecord error;
    // Engine 2 is refused while 0 is accepted in the next block. The rows output goes from 99 to
    // 0, so a caller is not left with a stale value that looks like a handle.
    EXPECT_EQ(quillmere_transaction_query_with_engine_v1(tx, bytes("SELECT 1"), 8, nullptr, 2,
                                                         &rows, error.get()),
              1u);
    EXPECT_EQ(rows, 0u);
    EXPECT_EQ(error.take().message, "query engine is unknown");
  }
  {
    std::uint64_t rows = 0;
    ErrorRecord error;
    const std::string_view sql = "SELECT 1 AS one";
    EXPECT_TRUE(test::succeeded(quillmere_transaction_query_with_engine_v1(
                                    tx, bytes(sql), sql.size(), nullptr, 0, &rows, error.get()),
                                error));
    EXPECT_EQ(test::column_names(rows), std::vector<std::string>{"one"});
    EXPECT_EQ(test::take_row_count(rows), 1u);
  }
  {
    ErrorRecord error;
    EXPECT_EQ(quillmere_transaction_state_v1(tx, nullptr, error.get()), 1u);
    EXPECT_EQ(error.take().message, "transaction state output is null");
  }
  EXPECT_TRUE(test::ok(Tx::release(tx)));
}

// Close and release are told apart: a closed owner is still registered and answers with its own
// error code, while a released one is simply an unknown handle. The same error record serves all
// the calls, since take() is called after each failure.
TEST(TransactionOwnerChecks, AClosedOrReleasedConnectionCannotBegin) {
  quillmere::testing::TempDirectory root("app-tx-owner");
  const std::uint64_t database = test::open_database(root.path() / "db");
  const std::uint64_t connection = test::connect(database);
  ASSERT_TRUE(test::ok(test::close_connection(connection)));
  std::uint64_t tx = 0;
  ErrorRecord error;
  EXPECT_EQ(quillmere_connection_transaction_begin_v1(connection, 1, &tx, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "connection is closed");
  EXPECT_EQ(failure.code, "connection_closed");
  ASSERT_TRUE(test::ok(test::release_connection(connection)));
  EXPECT_EQ(quillmere_connection_transaction_begin_v1(connection, 1, &tx, error.get()), 1u);
  EXPECT_EQ(error.take().message, "connection handle is invalid or released");
  ASSERT_TRUE(test::ok(test::close_database(database)));
  EXPECT_EQ(quillmere_database_transaction_begin_v1(database, 1, &tx, error.get()), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "database is closed");
  EXPECT_EQ(failure.code, "database_closed");
  ASSERT_TRUE(test::ok(test::release_database(database)));
}

// A database on a remote with automatic sync, registered as a database handle: its driver is
// woken after every statement, and the wake after the COMMIT fails. The COMMIT ran, so the
// transaction is committed.
class ExportCommitWithFailingWake : public ::testing::TestWithParam<OwnerKind> {
 protected:
  // A separate writer creates table t and uploads it. The reader's directory starts empty and the
  // test does not create t there, so the table it inserts into comes from the remote.
  void SetUp() override {
    auto remote = application_sdk::Remote::from_directory_with_options(
        (bucket_.path() / "bucket").string(), application_sdk::RemoteOptions{});
    ASSERT_TRUE(remote) << remote.error().message;
    remote_ = *remote;
    auto exchange = remote_->share_exchange();
    ASSERT_TRUE(exchange) << exchange.error().message;
    application_sdk::integrator::SessionOptions options;
    // With a manual policy the upload is the explicit sync_with_uploads call below, which has to
    // succeed before the writer closes.
    options.sync_policy.manual = true;
    auto writer = application_sdk::integrator::Session::open(writer_.path().string(),
                                                             "client-writer", options);
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE((*writer)->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                                   application_sdk::integrator::Bindings::positional()));
    ASSERT_TRUE((*writer)->sync_with_uploads(**exchange, std::nullopt));
    ASSERT_TRUE((*writer)->close());
  }

  // Puts a database opened through the C++ interface into the handle table, so that the exported
  // calls can find it. The entry takes over ownership of the database. Returns 0 if the open or
  // the registration fails.
  std::uint64_t register_database(application_sdk::OpenOptions options) {
    auto database = quillmere::testing::must_open_database(reader_.path(), std::move(options),
                                                           remote_);
    if (!database) return 0;
    DatabaseEntry entry;
    entry.database = std::shared_ptr<application_sdk::Database>(std::move(database));
    auto handle = databases().insert(std::make_shared<Guarded<DatabaseEntry>>(std::move(entry)));
    EXPECT_TRUE(handle);
    return handle ? *handle : 0;
  }

  quillmere::testing::TempDirectory bucket_{"app-wake-bucket"};
  quillmere::testing::TempDirectory writer_{"app-wake-writer"};
  quillmere::testing::TempDirectory reader_{"app-wake-reader"};
  std::shared_ptr<application_sdk::Remote> remote_;
};

INSTANTIATE_TEST_SUITE_P(Owners, ExportCommitWithFailingWake,
                         ::testing::Values(OwnerKind::Database, OwnerKind::Connection), owner_name);

TEST_P(ExportCommitWithFailingWake, CommitsTwiceAndTheRowsSurviveAReopen) {
  using Wake = QUILLMERE_COUNTED(driver_wake);
  auto policy = application_sdk::SyncPolicy::automatic_with(600'000, 600'000, 600'000, 600'000,
                                                            600'000);
  ASSERT_TRUE(policy);
  application_sdk::OpenOptions options = quillmere::testing::manual_open_options();
  // Replaces the manual policy that the options start with; a commit has a driver to wake only
  // under an automatic one.
  options.sync_policy = *policy;
  const std::uint64_t database = register_database(std::move(options));
  ASSERT_NE(database, 0u);
  const std::uint64_t connection =
      GetParam() == OwnerKind::Connection ? test::connect(database) : 0;
  std::uint64_t tx = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      connection != 0 ? quillmere_connection_transaction_begin_v1(connection, 2, &tx, error.get())
                      : quillmere_database_transaction_begin_v1(database, 2, &tx, error.get()),
      error));
  // Runs before the failing table is installed, so the wake that follows this insert is not one of
  // the failing ones.
  ASSERT_TRUE(test::ok(Tx::execute(tx, "INSERT INTO t VALUES (1, 'durable')")));
  {
    // A copy of the library's own table with one entry changed, so everything except the wake
    // works as usual.
    auto table = application_sdk::integrator::library_exports();
    table.driver_wake = &Wake::call;
    Wake::reset();
    Wake::failures = 1'000;
    application_sdk::integrator::ScopedRuntimeExports scope(table);
    EXPECT_TRUE(test::ok(Tx::commit(tx)));
    // Proves that the failing wake was reached; without this the test would also pass if commit
    // did not wake the driver at all.
    EXPECT_GE(Wake::calls.load(), 1);
    // Had the failed wake been taken for a failed commit, this repeat would be refused; it
    // succeeds because the handle remembers a commit.
    EXPECT_TRUE(test::ok(Tx::commit(tx)));
    std::uint32_t state = 77;
    EXPECT_TRUE(test::ok(Tx::state(tx, &state)));
    EXPECT_EQ(state, 0u);
  }
  EXPECT_TRUE(test::ok(Tx::release(tx)));
  if (connection != 0) {
    EXPECT_TRUE(test::ok(test::close_connection(connection)));
    EXPECT_TRUE(test::ok(test::release_connection(connection)));
  }
  EXPECT_TRUE(test::ok(test::close_database(database)));
  EXPECT_TRUE(test::ok(test::release_database(database)));

  // Opens the same directory again after the first database was closed and released, so the row
  // has to come from what was stored and not from memory.
  auto reopened = quillmere::testing::must_open_database(
      reader_.path(), quillmere::testing::manual_open_options(), remote_);
  ASSERT_TRUE(reopened);
  auto rows = reopened->query_with_engine("SELECT v FROM t",
                                          application_sdk::integrator::Bindings::positional(),
                                          application_sdk::QueryEngine::Sqlite);
  ASSERT_TRUE(rows) << rows.error().message;
  // Exactly one row: the second commit repeated the answer and not the insert.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->values(0)[0], application_sdk::integrator::SqlValue::text("durable"));
  ASSERT_TRUE(reopened->close());
}

}  // namespace
}  // namespace quillmere::application_abi::application_transaction_exports_test
