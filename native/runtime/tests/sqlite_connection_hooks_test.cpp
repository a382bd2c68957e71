// Commit and rollback hooks, managed transactions, read cursors, the busy timeout, the initializer
// mark and the TRUNCATE checkpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "sqlite_connection.hpp"
#include "support/sqlite_test_db.hpp"

namespace quillmere::sqlite_connection_hooks_test {
namespace {

using testing::error_message;
using testing::no_bindings;
using testing::positional;
using testing::SqliteDatabaseTest;

// Drives one SQLite connection through refused and accepted commits, managed batches, read cursors
// and lock conflicts, checking the returned error together with the state the connection keeps.
// The hook state is shared: a test sets its flags, and the connection records there whether a
// commit or a rollback was observed, so those records are read before another statement replaces
// them. The fixture supplies an empty table t, and a second connection appears where a test needs
// a foreign schema change or a held lock. The checkpoint test opens its own connection because it
// needs a write-ahead log.
constexpr SqliteDetail kCommitHookRefusal{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_COMMITHOOK};

class SqliteHooksTest : public SqliteDatabaseTest {
 protected:
  // Replaces the base class's SetUp without calling it. connection_ is already open here, since
  // member initializers run during construction.
  void SetUp() override { run(connection_, "CREATE TABLE t(a)"); }

  std::int64_t count_rows() { return row_count(connection_, "t"); }

  // open() runs once the base class is constructed but before any SetUp, so it can rely only on
  // what the base constructor prepared.
  SqliteConnection connection_ = open();
};

TEST_F(SqliteHooksTest, CommitIsRefusedWhileTheReplayGuardOrRollbackOnlyIsSet) {
  HookState& hooks = connection_.hook_state();
  // Both flags refuse the commit with the same SQLite code; guard_refused_commit alone tells them
  // apart. The guard pass comes first, so the second pass also shows that a true left by the first
  // does not linger.
  for (bool guard : {true, false}) {
    SCOPED_TRACE(guard ? "replay guard" : "rollback only");
    // The explicit transaction makes COMMIT the statement that is refused. In autocommit mode the
    // INSERT would commit by itself and fail instead.
    run(connection_, "BEGIN");
    run(connection_, "INSERT INTO t VALUES (1)");
    (guard ? hooks.replay_guard : hooks.rollback_only) = true;
    auto committed = connection_.execute("COMMIT", no_bindings());
    // Both flags are cleared here so that the next pass runs with just one of them set and the
    // INSERT after the loop can commit.
    hooks.replay_guard = false;
    hooks.rollback_only = false;
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().detail(), ErrorDetail(kCommitHookRefusal));
    EXPECT_EQ(hooks.guard_refused_commit, guard);
    // SQLite turns a refused COMMIT into a rollback, so the rollback is observed, the transaction
    // is over and no separate ROLLBACK is needed.
    EXPECT_TRUE(hooks.rollback_observed->load());
    EXPECT_FALSE(hooks.commit_observed->load());
    EXPECT_EQ(connection_.in_transaction().value(), false);
    EXPECT_EQ(count_rows(), 0);
  }
  // An autocommit INSERT is its own transaction. Its outcome replaces the records of the two
  // refused commits: commit observed, rollback not.
  run(connection_, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(hooks.commit_observed->load());
  EXPECT_FALSE(hooks.rollback_observed->load());
  EXPECT_EQ(count_rows(), 1);
}

TEST_F(SqliteHooksTest, CommitCallbackDecidesAndRollbackCallbackHearsTheRollback) {
  int rollbacks = 0;
  // The callback holds a reference to a local of the test body, while connection_ lives until the
  // fixture is destroyed. The callback must therefore be removed before the body ends.
  ASSERT_TRUE(connection_.set_rollback_hook([&] { ++rollbacks; }));
  ASSERT_TRUE(connection_.set_commit_hook([] { return SqliteCommitDecision::Rollback; }));
  // Without BEGIN the commit callback is asked at the end of the INSERT, so the INSERT itself
  // carries the refusal, with the same detail as a refusal by the connection's own flags.
  auto refused = connection_.execute("INSERT INTO t VALUES (1)", no_bindings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), ErrorDetail(kCommitHookRefusal));
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(count_rows(), 0);

  // Setting a callback replaces the one before it. The rollback callback stays in place and is not
  // called by the commit that follows.
  ASSERT_TRUE(connection_.set_commit_hook([] { return SqliteCommitDecision::Commit; }));
  run(connection_, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(connection_.hook_state().commit_observed->load());
  EXPECT_EQ(count_rows(), 1);

  // Removing the callbacks leaves plain commits.
  ASSERT_TRUE(connection_.set_commit_hook(nullptr));
  ASSERT_TRUE(connection_.set_rollback_hook(nullptr));
  // A real rollback with no callback left: the count stays at the 1 reached by the refused INSERT.
  run(connection_, "BEGIN");
  run(connection_, "ROLLBACK");
  EXPECT_EQ(rollbacks, 1);
}

TEST_F(SqliteHooksTest, RollbackOfAnAttemptDiscardedForAStaleSchemaIsNotTheStatements) {
  // Declared before stale, so the counter outlives the connection whose callback refers to it.
  int rollbacks = 0;
  SqliteConnection stale = open();
  // Reading t makes this connection load the schema. The index created next by the other
  // connection then leaves that loaded copy out of date.
  run(stale, "SELECT count(*) FROM t");
  run(connection_, "CREATE INDEX i ON t(a)");
  ASSERT_TRUE(stale.set_rollback_hook([&] { ++rollbacks; }));
  HookState& hooks = stale.hook_state();

  // SQLite rolled back its first attempt, prepared the statement again and found nothing to do.
  run(stale, "CREATE INDEX IF NOT EXISTS i ON t(a)");
  // The callback hears each rollback SQLite makes, including that of the discarded attempt, while
  // rollback_observed speaks for the statement's final outcome. Hence one call but a false flag.
  EXPECT_EQ(rollbacks, 1);
  EXPECT_FALSE(hooks.rollback_observed->load());
  EXPECT_FALSE(hooks.commit_observed->load());

  // A statement prepared again whose own commit is refused still reports the rollback.
  run(connection_, "CREATE TABLE u(b)");
  // The new table u has made the schema of stale out of date once more, so the next statement
  // meets both a discarded attempt and a refused commit.
  ASSERT_TRUE(stale.set_commit_hook([] { return SqliteCommitDecision::Rollback; }));
  auto refused = stale.execute("CREATE INDEX j ON t(a)", no_bindings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), ErrorDetail(kCommitHookRefusal));
  // One call came from the earlier statement, one from the discarded attempt here and one from the
  // refused commit: 1 + 1 + 1 = 3.
  EXPECT_EQ(rollbacks, 3);
  EXPECT_TRUE(hooks.rollback_observed->load());
  EXPECT_FALSE(hooks.commit_observed->load());
}

TEST_F(SqliteHooksTest, ThrowingCallbacksAreCaughtAndReportedByTheStatement) {
  // A C++ exception must not unwind through SQLite's C frames, so it has to be caught inside the
  // hook and handed back later as the statement's error.
  ASSERT_TRUE(connection_.set_commit_hook(
      []() -> SqliteCommitDecision { throw std::runtime_error("commit callback broke"); }));
  ASSERT_TRUE(
      connection_.set_rollback_hook([] { throw std::runtime_error("rollback callback broke"); }));
  run(connection_, "BEGIN");
  run(connection_, "INSERT INTO t VALUES (1)");
  auto committed = connection_.execute("COMMIT", no_bindings());
  ASSERT_FALSE(committed);
  // The rollback callback also failed as SQLite rolled back, but the first failure is kept.
  EXPECT_EQ(committed.error().kind(), ErrorKind::InternalFailure);
  // The message is a fixed text; what the exception itself said does not appear in it. The same
  // text is kept as the callback part of the uncertainty.
  EXPECT_EQ(committed.error().message(), "application SQLite commit hook panicked");
  EXPECT_EQ(connection_.uncertainty().callback, "application SQLite commit hook panicked");
  // A commit callback that throws counts as a refusal: the transaction is rolled back and the row
  // is gone.
  EXPECT_EQ(connection_.in_transaction().value(), false);
  EXPECT_EQ(count_rows(), 0);

  // Only the commit callback goes. The throwing rollback callback stays, so this time its own
  // failure is the first one and gets reported.
  ASSERT_TRUE(connection_.set_commit_hook(nullptr));
  run(connection_, "BEGIN");
  auto rolled_back = connection_.execute("ROLLBACK", no_bindings());
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().message(), "application SQLite rollback hook panicked");
  // A rollback callback cannot stop a rollback. The statement reports an error although the
  // transaction has ended.
  EXPECT_EQ(connection_.in_transaction().value(), false);
}

TEST_F(SqliteHooksTest, TransactRunsTheBatchInOneTransaction) {
  for (TransactionMode mode :
       {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
    // The query stands between two INSERTs, so its columns must survive a later statement that
    // returns none.
    auto rows =
        connection_.transact({{"INSERT INTO t VALUES (?)", positional({SqliteValue::integer(1)})},
                              {"SELECT a AS first FROM t", no_bindings()},
                              {"INSERT INTO t VALUES (2)", no_bindings()}},
                             mode);
    ASSERT_TRUE(rows) << error_message(rows);
    EXPECT_EQ(rows->columns, std::vector<std::string>{"first"});
    EXPECT_EQ(connection_.in_transaction().value(), false);
    // Empties the table so that the next mode starts from the same state.
    run(connection_, "DELETE FROM t");
  }
}

TEST_F(SqliteHooksTest, TransactRollsBackOnFailureAndRefusesAnOpenTransaction) {
  // A failing statement: its error comes back and nothing of the batch stays.
  auto failed = connection_.transact({{"INSERT INTO t VALUES (1)", no_bindings()},
                                      {"INSERT INTO missing VALUES (1)", no_bindings()}},
                                     TransactionMode::Immediate);
  EXPECT_EQ(error_message(failed),
            "prepare SQLite statement failed with SQLite code 1: no such table: missing");
  // The INSERT into t was valid, yet the missing table in the second statement undoes the whole
  // batch.
  EXPECT_EQ(connection_.in_transaction().value(), false);
  EXPECT_EQ(count_rows(), 0);

  // A COMMIT that fails while the transaction stays open is followed by a ROLLBACK.
  run(connection_, "PRAGMA foreign_keys=ON");
  run(connection_, "CREATE TABLE parent(id INTEGER PRIMARY KEY)");
  run(connection_, "CREATE TABLE child(p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  // Both INSERTs succeed, because a deferred foreign key is checked only at COMMIT. Value 7 has no
  // parent row, so COMMIT fails and SQLite leaves the transaction open for transact to end.
  auto uncommitted = connection_.transact({{"INSERT INTO child VALUES (7)", no_bindings()},
                                           {"INSERT INTO t VALUES (1)", no_bindings()}},
                                          TransactionMode::Deferred);
  ASSERT_FALSE(uncommitted);
  EXPECT_EQ(uncommitted.error().detail(),
            ErrorDetail(SqliteDetail{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_FOREIGNKEY}));
  EXPECT_EQ(connection_.in_transaction().value(), false);
  EXPECT_EQ(count_rows(), 0);

  run(connection_, "BEGIN");
  auto nested = connection_.transact({{"INSERT INTO t VALUES (1)", no_bindings()}},
                                     TransactionMode::Deferred);
  EXPECT_EQ(error_message(nested), "managed transact requires SQLite autocommit mode");
  // The refusal comes before any statement of the batch runs and leaves the caller's own
  // transaction open, so ending it remains the caller's task.
  EXPECT_EQ(connection_.in_transaction().value(), true);
  EXPECT_EQ(count_rows(), 0);
}

// SAVEPOINT counts as Begin because it opens a transaction when none is active. ROLLBACK TO counts
// as None because it returns to a savepoint and leaves the transaction open.
TEST(TransactionCommand, ClassifiesByLeadingKeywords) {
  struct Case {
    const char* sql;
    TransactionCommand command;
  };
  // Case, white space, comments and leading semicolons do not affect the answer, but a keyword
  // must match as a whole word. After ROLLBACK the scan has to go on, past an optional TRANSACTION
  // and comments, to see whether TO follows.
  const Case cases[] = {
      {"BEGIN", TransactionCommand::Begin},
      {"  /* c */ begin immediate", TransactionCommand::Begin},
      {"savepoint s1", TransactionCommand::Begin},
      {"COMMIT", TransactionCommand::Commit},
      {"end transaction", TransactionCommand::Commit},
      {"ROLLBACK", TransactionCommand::Rollback},
      {"rollback transaction", TransactionCommand::Rollback},
      {"ROLLBACK TO s1", TransactionCommand::None},
      {"rollback transaction to savepoint s1", TransactionCommand::None},
      {"; rollback -- undo\n /* to where */ TO s1", TransactionCommand::None},
      {"INSERT INTO rollback_log VALUES (1)", TransactionCommand::None},
      // Words that only begin like a command are none.
      {"BEGINS", TransactionCommand::None},
      {"committed", TransactionCommand::None},
      {"endx", TransactionCommand::None},
      {"rollbacks", TransactionCommand::None},
      {"savepoin s1", TransactionCommand::None},
      {"CoMmIt;", TransactionCommand::Commit},
      {"RELEASE s1", TransactionCommand::None},
      {"SELECT 1", TransactionCommand::None},
      {"", TransactionCommand::None},
      {";;", TransactionCommand::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transaction_command(c.sql), c.command) << c.sql;
  }
}

TEST_F(SqliteHooksTest, ReadCursorReadsInBatchesAndRefusesUseAfterClose) {
  for (int i = 1; i <= 5; ++i) {
    run(connection_, "INSERT INTO t VALUES (?)", positional({SqliteValue::integer(i)}));
  }
  // sizes and done run in parallel, with one entry for each expected read.
  struct Case {
    std::size_t batch;
    std::vector<std::size_t> sizes;
    std::vector<bool> done;
  };
  // done means that the end was reached during that read. With five rows, a batch of 5 fills up
  // before the end is seen and needs a second, empty read, while a batch of 6 meets the end in its
  // first.
  const Case cases[] = {
      {2, {2, 2, 1}, {false, false, true}},
      {5, {5, 0}, {false, true}},
      {6, {5}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    // The bound text is longer than any in-place string buffer and the caller's copy is gone by
    // the time the cursor steps: the cursor must hold its own.
    auto cursor =
        connection_.open_read_cursor("SELECT a FROM t WHERE ? <> '' ORDER BY a",
                                     positional({SqliteValue::text(std::string(100, 'x'))}));
    ASSERT_TRUE(cursor) << error_message(cursor);
    std::vector<SqliteRow> seen;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto batch = connection_.read_cursor_batch(*cursor, c.batch);
      ASSERT_TRUE(batch) << error_message(batch);
      EXPECT_EQ(batch->rows.size(), c.sizes[i]);
      EXPECT_EQ(batch->done, c.done[i]);
      seen.insert(seen.end(), batch->rows.begin(), batch->rows.end());
    }
    // Reaching the end closes the cursor without a call to finish, and calling finish afterwards
    // still succeeds.
    EXPECT_FALSE(cursor->is_open());
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.back(), SqliteRow{SqliteValue::integer(5)});
    auto after = connection_.read_cursor_batch(*cursor, c.batch);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), ErrorKind::StorageUnavailable);
    EXPECT_EQ(after.error().message(), "SQLite read cursor is closed");
    EXPECT_TRUE(cursor->finish());
  }

  auto cursor = connection_.open_read_cursor("SELECT a FROM t", no_bindings());
  ASSERT_TRUE(cursor);
  // A batch size of zero is refused without closing the cursor, as the successful read of one row
  // after it shows.
  EXPECT_EQ(error_message(connection_.read_cursor_batch(*cursor, 0)),
            "read cursor batch size must be positive");
  ASSERT_TRUE(connection_.read_cursor_batch(*cursor, 1));
  // Four of the five rows are still unread here; finish closes the cursor early.
  EXPECT_TRUE(cursor->finish());
  EXPECT_FALSE(cursor->is_open());
  EXPECT_EQ(error_message(connection_.read_cursor_batch(*cursor, 1)),
            "SQLite read cursor is closed");
}

TEST_F(SqliteHooksTest, ReadCursorNeedsAReadOnlyStatementOrAnExplain) {
  auto insert = connection_.open_read_cursor("INSERT INTO t VALUES (1)", no_bindings());
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(insert.error().message(), "read cursor requires a read-only SQLite statement");

  // EXPLAIN lists the program of the INSERT without running it, so it is accepted although the
  // statement it explains would write.
  auto explain = connection_.open_read_cursor("EXPLAIN INSERT INTO t VALUES (1)", no_bindings());
  ASSERT_TRUE(explain) << error_message(explain);
  auto batch = connection_.read_cursor_batch(*explain, 1000);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->done);
  EXPECT_FALSE(batch->rows.empty());
  EXPECT_EQ(count_rows(), 0);

  // A wrong number of bindings is reported on opening, not at the first batch.
  auto unbound = connection_.open_read_cursor("SELECT ?", no_bindings());
  EXPECT_EQ(error_message(unbound), "SQLite statement requires 1 positional bindings, received 0");
}

TEST_F(SqliteHooksTest, InitializerMarkCannotBeTakenTwice) {
  // Nothing in this test releases the mark, so the second call finds it still set.
  ASSERT_TRUE(connection_.begin_initializer());
  EXPECT_TRUE(connection_.authorizer_state().initializer_active);
  auto again = connection_.begin_initializer();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(again.error().message(), "connection initializer is already active");
}

TEST_F(SqliteHooksTest, BusyStatementIsAnOrdinarySqliteError) {
  auto other = SqliteConnection::open_with_access(config(), false, false);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, and other stays alive to the end of the test, so
  // the lock is held while connection_ tries to write.
  ASSERT_TRUE(other->execute("BEGIN IMMEDIATE", no_bindings()));
  // A timeout of zero makes SQLite return the busy code immediately instead of waiting for the
  // lock.
  ASSERT_TRUE(connection_.set_busy_timeout(0));
  auto busy = connection_.execute("INSERT INTO t VALUES (1)", no_bindings());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().detail(), ErrorDetail(SqliteDetail{SQLITE_BUSY, SQLITE_BUSY}));
  // Compiling the INSERT does not need the write lock, so the conflict first shows when the
  // statement is stepped.
  EXPECT_EQ(connection_.observation().phase, ExecutionPhase::Step);
  EXPECT_EQ(connection_.observation().primary, SQLITE_BUSY);
}

// Has its own fixture because the connection of SqliteHooksTest is opened without asking for a
// write-ahead log.
class SqliteCheckpointTest : public SqliteDatabaseTest {};

TEST_F(SqliteCheckpointTest, TruncateEmptiesTheWalOutsideATransactionOnly) {
  SqliteConnection connection = open(/*wal=*/true);
  run(connection, "CREATE TABLE t(a)");
  run(connection, "INSERT INTO t VALUES (1)");
  const std::filesystem::path wal = config().path + "-wal";
  // The log must hold something first, or the size of zero checked at the end would prove nothing.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  // A plain BEGIN takes no lock yet, so the refusal rests on the transaction being open rather
  // than on a lock conflict.
  run(connection, "BEGIN");
  auto refused = connection.checkpoint_truncate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(refused.error().message(), "checkpoint requires no open transaction");
  run(connection, "COMMIT");

  auto frames = connection.checkpoint_truncate();
  ASSERT_TRUE(frames) << error_message(frames);
  // After a successful TRUNCATE checkpoint SQLite reports zero for both counts, because the log
  // has already been emptied. It does not mean that nothing was copied.
  EXPECT_EQ(*frames, (WalCheckpointFrames{0, 0}));
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // With the log empty, the row can only come from the main database file.
  EXPECT_EQ(run(connection, "SELECT a FROM t").rows,
            (std::vector<SqliteRow>{{SqliteValue::integer(1)}}));
}

}  // namespace
}  // namespace quillmere::sqlite_connection_hooks_test
