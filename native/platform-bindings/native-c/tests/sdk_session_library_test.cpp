// The session and connection clients against the real library: SQL with bindings, the statement
// methods, statement classification on both kinds of owner, status and close.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "application_sdk/integrator/connection.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/statement_classification.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::integrator::sdk_session_library_test {
namespace {

// GoogleTest builds a new fixture object per test, so the tests can reuse table names such as t
// without meeting rows from another one.
class SessionLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    SessionOptions options;
    options.sync_policy.manual = true;
    // These limits, 64 MiB and 128 MiB, differ on purpose from the 1 MiB and 2 MiB that one test
    // gives its own connection, so a status shows which pair is in force.
    options.checkpoint = {true, 64ULL << 20, 128ULL << 20};
    auto session = Session::open(directory_.path().string(), "client-1", options);
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // session_ without a null check.
    ASSERT_TRUE(session) << session.error().message;
    session_ = *session;
  }

  // Declared before session_ and so destroyed after it: the fixture lets go of the session while
  // the directory object still exists.
  testing::TempDirectory directory_{"sdk-session"};
  std::shared_ptr<Session> session_;
};

TEST_F(SessionLibrary, StatementsRunWithTheirBindingsAndResults) {
  ASSERT_TRUE(session_->initialize_busy_timeout(250));
  ASSERT_TRUE(session_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)",
                                Bindings::positional()));
  // The insert names no id. An INTEGER PRIMARY KEY column is the rowid itself, so the first row of
  // the empty table gets 1.
  auto inserted = session_->execute_mutation(
      "INSERT INTO t(name, data) VALUES (?, ?)",
      Bindings::positional({SqlValue::text("ada"), SqlValue::blob({1, 2, 3})}));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->changes, 1U);
  EXPECT_EQ(inserted->last_insert_rowid, 1);
  // An explicit id of 40 instead of the next free 2 shows that last_insert_rowid follows the row
  // stored. The statement leaves out data, which the later read must return as null.
  inserted = session_->execute_mutation(
      "INSERT INTO t(id, name) VALUES (:id, :name)",
      Bindings::named({{":id", SqlValue::integer(40)}, {":name", SqlValue::text("bo")}}));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->last_insert_rowid, 40);

  // ORDER BY fixes the order the indexed checks rely on: rows[0] is id 1 and rows[1] is id 40.
  auto rows = session_->execute("SELECT id, name, data FROM t WHERE id >= ? ORDER BY id",
                                Bindings::positional({SqlValue::integer(1)}));
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "data"}));
  ASSERT_EQ(rows->rows.size(), 2U);
  EXPECT_EQ(rows->rows[0], (std::vector<SqlValue>{SqlValue::integer(1), SqlValue::text("ada"),
                                                  SqlValue::blob({1, 2, 3})}));
  EXPECT_EQ(rows->rows[1][2], SqlValue::null());

  auto info = session_->statement_info("SELECT * FROM t WHERE id = ? AND name = ?");
  ASSERT_TRUE(info);
  // Two question marks give the 2, and a plain SELECT gives the true.
  EXPECT_EQ(*info, (StatementInfo{2, true}));
  // Asking about a DELETE must not run it: the insert of id 1 at the end of the test fails only
  // because row 1 is still there.
  EXPECT_EQ(session_->statement_readonly("DELETE FROM t"), false);
  auto metadata = session_->statement_metadata("SELECT name AS n FROM t");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->rows.columns, (std::vector<std::string>{"n"}));
  // The table holds two rows by now, so an empty list shows that metadata describes the columns
  // without fetching anything.
  EXPECT_TRUE(metadata->rows.rows.empty());
  auto no_pragma = session_->statement_pragma("SELECT 1");
  ASSERT_TRUE(no_pragma);
  EXPECT_FALSE(*no_pragma);
  auto pragma = session_->statement_pragma("PRAGMA user_version = 3");
  ASSERT_TRUE(pragma && *pragma);
  EXPECT_EQ(**pragma, (PragmaProbe{"user_version", true}));

  EXPECT_EQ(session_->in_transaction(), false);
  ASSERT_TRUE(session_->execute("BEGIN", Bindings::positional()));
  EXPECT_EQ(session_->in_transaction(), true);
  // Ends the transaction, so that the failing insert below runs in autocommit mode and leaves
  // nothing open.
  ASSERT_TRUE(session_->execute("ROLLBACK", Bindings::positional()));

  // A runtime failure keeps its status and SQLite's codes.
  auto failed = session_->execute("INSERT INTO t(id) VALUES (1)", Bindings::positional());
  // Row 1 was committed before the BEGIN, so the ROLLBACK did not take it away and its id is still
  // in use.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 20U);
  EXPECT_EQ(failed.error().detail[0], 19U);  // a constraint
}

TEST_F(SessionLibrary, AConnectionSeesTheSessionsCommitsAndChecksItsOwnState) {
  ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings::positional()));
  // Taken as a baseline, so the later checks compare with it (one more after connecting, the same
  // again after closing) and do not depend on how many connections a session starts with.
  const auto count = session_->connection_count();  // the default connection among them
  ASSERT_TRUE(count);
  auto connection = session_->connect_with_options({{true, 1 << 20, 2 << 20}, std::nullopt});
  ASSERT_TRUE(connection) << connection.error().message;
  EXPECT_EQ(session_->connection_count(), *count + 1);

  // Written through the connection and read back through the session, which works only if the
  // autocommit write is visible across the two. The column has no declared type, so 1.5 comes back
  // as the same real.
  auto inserted = connection->execute_mutation("INSERT INTO t VALUES (?)",
                                               Bindings::positional({SqlValue::real(1.5)}));
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->changes, 1U);
  auto rows = session_->execute("SELECT v FROM t", Bindings::positional());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::real(1.5)}}));

  ASSERT_TRUE(connection->initialize_busy_timeout(100));
  EXPECT_EQ(connection->in_transaction(), false);
  auto checkpoint = connection->checkpoint();
  ASSERT_TRUE(checkpoint) << checkpoint.error().message;
  auto checkpoint_status = connection->checkpoint_status();
  ASSERT_TRUE(checkpoint_status && *checkpoint_status);
  // 1 << 20 is 1048576 bytes. The session was opened with 64 MiB, so this value can only come from
  // the connection's own options.
  EXPECT_EQ((*checkpoint_status)->values[0], 1U << 20);  // the soft limit it was given
  EXPECT_EQ((*checkpoint_status)->values[1], 2U << 20);
  // A local session does not prefetch.
  auto prefetch = connection->prefetch_status();
  ASSERT_TRUE(prefetch);
  // The call succeeds and the optional in it is empty, so having no prefetch is an answer here and
  // not an error.
  EXPECT_FALSE(*prefetch);

  ASSERT_TRUE(connection->close());
  EXPECT_EQ(connection->handle(), 0U);
  // Closing the connection gives back its place in the count, and the session that made it goes on
  // answering.
  EXPECT_EQ(session_->connection_count(), *count);
}

TEST_F(SessionLibrary, ClassificationAgreesOnASessionAndAConnection) {
  // SQLite resolves table names while it prepares a statement, so t has to exist before statements
  // on it can be classified.
  ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings::positional()));
  auto connection = session_->connect_with_options({});
  ASSERT_TRUE(connection);
  struct Case {
    const char* sql;
    const char* kind;  // "query", "mutation" or an error code
  };
  // SQLite's read-only flag alone would not give these answers: it counts BEGIN and ATTACH as
  // read-only and treats EXPLAIN DELETE like the DELETE itself. The two user_version lines differ
  // just in the assignment, and the commit with leading blanks in lower case shows that spacing
  // and case do not matter.
  const Case cases[] = {
      {"SELECT v FROM t", "query"},
      {"INSERT INTO t VALUES (1)", "mutation"},
      {"EXPLAIN DELETE FROM t", "query"},
      {"PRAGMA user_version", "query"},
      {"PRAGMA user_version = 3", "mutation"},
      {"PRAGMA table_info(t)", "query"},
      {"ATTACH 'x.db' AS x", "mutation"},
      {"BEGIN", "transaction_control_sql"},
      {"  commit", "transaction_control_sql"},
      {"SELEC 1", "sqlite_error"},
  };
  // Both owners are reached through their common base, so the same table of cases runs against
  // each. The pointers borrow: session_ and connection outlive the loop.
  for (SqlOwner* owner : {static_cast<SqlOwner*>(session_.get()),
                          static_cast<SqlOwner*>(&*connection)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      auto is_query = statement_is_query(*owner, c.sql);
      // Folds the three possible outcomes into one string: true becomes "query", false "mutation",
      // and a failure its error code, so that one comparison covers them all.
      const std::string kind = is_query ? (*is_query ? "query" : "mutation")
                                        : std::string(is_query.error().code);
      EXPECT_EQ(kind, c.kind);
    }
  }
}

// The one-trip mutation calls, in autocommit mode and inside a transaction, hand back what the
// statement yielded: its rows and their column names with a RETURNING clause (the names also when
// no row matched), no columns and no rows for a plain write.
TEST_F(SessionLibrary, OneTripMutationsHandBackTheRowsTheStatementYielded) {
  ASSERT_TRUE(session_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                                Bindings::positional()));
  auto connection = session_->connect_with_options({});
  ASSERT_TRUE(connection) << connection.error().message;
  // Builds the expected result of RETURNING id. ids({}) still carries the column name but has no
  // rows, which is what an UPDATE that matches nothing must yield.
  const auto ids = [](std::vector<std::int64_t> values) {
    SqliteRows rows{{"id"}, {}};
    for (std::int64_t value : values) rows.rows.push_back({SqlValue::integer(value)});
    return rows;
  };
  struct Case {
    std::string sql;
    MutationOutcome outcome;
  };
  std::int64_t base = 0;
  for (SqlOwner* owner : {static_cast<SqlOwner*>(session_.get()),
                          static_cast<SqlOwner*>(&*connection)}) {
    // Gives the owners separate ids in the table they share: 101 and 102 for the session, 201 and
    // 202 for the connection. Row 101 survives the session's autocommit run, so a common base
    // would make the connection's first insert collide with it.
    base += 100;
    const std::string first = std::to_string(base + 1);
    const std::string second = std::to_string(base + 2);
    // The order matters, since later cases use the rows of earlier ones: the second UPDATE returns
    // both inserted ids, and the DELETE then removes the second. Only the inserts expect a last
    // rowid; updates and deletes expect none.
    const Case cases[] = {
        {"INSERT INTO t(id, v) VALUES (" + first + ", 'a')", {SqliteRows{}, 1, base + 1}},
        {"INSERT INTO t(id, v) VALUES (" + second + ", 'b') RETURNING id, v",
         {SqliteRows{{"id", "v"}, {{SqlValue::integer(base + 2), SqlValue::text("b")}}}, 1,
          base + 2}},
        {"UPDATE t SET v = 'x' WHERE id = -1 RETURNING id", {ids({}), 0, std::nullopt}},
        {"UPDATE t SET v = 'y' WHERE id >= " + first + " RETURNING id",
         {ids({base + 1, base + 2}), 2, std::nullopt}},
        {"DELETE FROM t WHERE id = " + second, {SqliteRows{}, 1, std::nullopt}},
    };
    // Inside a transaction first, rolled back, so that the same statements run again after it.
    ASSERT_TRUE(owner->execute_raw("BEGIN", Bindings::positional()));
    for (const Case& c : cases) {
      SCOPED_TRACE("in a transaction: " + c.sql);
      auto mutated = owner->execute_mutation_in_transaction_raw(c.sql, Bindings::positional());
      ASSERT_TRUE(mutated) << mutated.error().message;
      // The outcome is the same one the autocommit run expects, so both paths are held to a single
      // table of results.
      EXPECT_EQ(*mutated, (TransactionMutation{true, c.outcome, true}));
    }
    // Takes back both inserts. Without it the second loop would insert the same primary keys again
    // and fail at its first case.
    ASSERT_TRUE(owner->execute_raw("ROLLBACK", Bindings::positional()));
    for (const Case& c : cases) {
      SCOPED_TRACE("in autocommit mode: " + c.sql);
      auto mutated = owner->execute_mutation_unless_readonly_raw(c.sql, Bindings::positional());
      ASSERT_TRUE(mutated) << mutated.error().message;
      EXPECT_EQ(*mutated, c.outcome);
    }
  }
}

TEST_F(SessionLibrary, StatusCountsLocalCommitsAndCloseEndsTheSession) {
  ASSERT_TRUE(session_->execute("CREATE TABLE t(v)", Bindings::positional()));
  // Read after the CREATE TABLE, so that its commit is already in the baseline and the difference
  // below comes from the inserts alone.
  auto before = session_->status();
  ASSERT_TRUE(before) << before.error().message;
  for (int i = 0; i < 3; ++i) {
    // Outside a transaction every insert commits by itself, so three turns of the loop add three
    // pending commits.
    ASSERT_TRUE(session_->execute_mutation("INSERT INTO t VALUES (?)",
                                           Bindings::positional({SqlValue::integer(i)})));
  }
  auto after = session_->status();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->branch.pending_commits, before->branch.pending_commits + 3);
  EXPECT_EQ(after->branch.engine_profile, 2U);
  EXPECT_EQ(after->flags, (SessionFlags{true, false, false}));
  // Without a remote the session is unbound, whatever its policy.
  EXPECT_EQ(after->sync.state, SyncState::Unbound);
  EXPECT_TRUE(after->sync.policy.manual);
  EXPECT_EQ(after->connection_count, 1U);  // the default connection

  // A local session cannot run automatically: the runtime reports it unbound.
  SyncPolicy automatic;
  auto set = session_->set_sync_policy(automatic);
  ASSERT_TRUE(set) << set.error().message;
  // Setting the policy succeeds even so; the refusal to run shows only in the state handed back.
  EXPECT_EQ(set->state, SyncState::Unbound);

  ASSERT_TRUE(session_->close());
  EXPECT_EQ(session_->handle(), 0U);
  // Close can be repeated: the handle is already 0 and the second call still reports success.
  EXPECT_TRUE(session_->close());
  // A call after close comes back as an error with a fixed message.
  EXPECT_EQ(session_->status().error().message, "quillmere Runtime session is closed");
}

}  // namespace
}  // namespace quillmere::application_sdk::integrator::sdk_session_library_test
