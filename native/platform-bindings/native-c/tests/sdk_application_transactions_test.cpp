// Application transactions on both SQL owners, a database's default connection and an explicit
// connection, on real sessions: the statement each operation runs (seen through the runtime's
// execute export), the settling of an abandoned transaction, SQLite ending a transaction by
// itself, failed ends, closed owners, a commit whose automatic-sync wake fails, and the database's
// statement inspection.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application_sdk/application_transactions.hpp"
#include "application_sdk/connection.hpp"
#include "application_sdk/database.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/remote.hpp"
#include "counted_exports.hpp"
#include "scripted_sql_exports.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_application_transactions_test {
namespace {

using integrator::Bindings;
using integrator::SqlValue;
using testing::empty_bindings;
using testing::ScriptedFailure;
using testing::ScriptedSql;
using Texts = std::vector<std::string>;

// Runs each transaction scenario twice, once through a database's default connection and once
// through an explicit connection. The fixture opens a fresh database, picks the owner from the
// test parameter, and reads the committed state through a separate observer. Tests replace the
// runtime's export table for a limited scope, which lets them record statement texts, script
// failures or count calls while real SQLite does the work. A second fixture binds the database to
// a directory remote and makes the driver's wake fail during a commit. Expectations compare what
// the owner answers with what was sent and with the rows left behind.
enum class OwnerKind { Database, Connection };

// Supplies the suffix of each instantiated test's name, so a failure reads as "Database" or
// "Connection" instead of a parameter index.
std::string owner_name(const ::testing::TestParamInfo<OwnerKind>& info) {
  return info.param == OwnerKind::Database ? "Database" : "Connection";
}

// Checks that a result failed with the given code. The fatal assertion leaves only this helper, so
// error() is never read on a success, and the calling test carries on after a mismatch.
template <typename T>
void expect_code(const SdkResult<T>& result, std::string_view code) {
  ASSERT_FALSE(result.has_value()) << "expected " << code;
  EXPECT_EQ(result.error().code, code) << result.error().message;
}

// The order matches the two placeholders of "INSERT INTO t VALUES (?, ?)": the id first, then the
// text.
Bindings row(std::int64_t id, std::string value) {
  return Bindings::positional({SqlValue::integer(id), SqlValue::text(std::move(value))});
}

// One owner of the parameter's kind on a fresh database with table t, and an observer connection
// that reads what is committed.
class ApplicationTransactions : public ::testing::TestWithParam<OwnerKind> {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body but still run TearDown, which is
  // why TearDown checks its pointers before closing.
  void SetUp() override {
    database_ = testing::must_open_database(root_.path());
    ASSERT_TRUE(database_);
    ASSERT_TRUE(database_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                                   empty_bindings()));
    // For the Database kind connection_ stays null, and on_owner relies on that to choose its
    // target.
    if (GetParam() == OwnerKind::Connection) {
      auto connection = database_->connect_with_options(ConnectionOptions{});
      ASSERT_TRUE(connection) << connection.error().message;
      connection_ = std::move(*connection);
    }
    auto observer = database_->connect_with_options(ConnectionOptions{});
    ASSERT_TRUE(observer) << observer.error().message;
    observer_ = std::move(*observer);
    // Comes last, so whatever was scripted or recorded earlier does not leak into the test body.
    ScriptedSql::reset();
  }

  // The export scope goes first, so the closes below run on the exports that were in force before
  // it. Close results are ignored because a test may already have closed the same connection.
  void TearDown() override {
    scope_.reset();
    if (connection_) (void)connection_->close();
    if (observer_) (void)observer_->close();
  }

  // Both branches are compiled for every call, so a lambda passed here must accept a Connection
  // and a Database alike and return the same type for both.
  template <typename Call>
  decltype(auto) on_owner(Call&& call) {
    if (connection_) return call(*connection_);
    return call(*database_);
  }

  // Rows of t as a reader outside the owner's transaction sees them.
  std::size_t committed_rows() {
    // Pinned to the SQLite engine on the observer connection. A failed read returns 0, but it has
    // already failed the test, so it cannot pass for an empty table.
    auto rows = observer_->query_with_engine("SELECT id FROM t", empty_bindings(),
                                             QueryEngine::Sqlite);
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? rows->size() : 0;
  }

  // Hands back the whole result, so a test can compare it with true or false or check the error
  // code of a failed question.
  SdkResult<bool> active() {
    return on_owner([](auto& owner) { return owner.application_transaction_active(); });
  }

  // The texts the runtime's execute exports received from now on.
  void watch() {
    // emplace ends an earlier scope before building the new one, so watch() may be called
    // repeatedly, as the loop over the modes does. The reset then drops texts recorded before this
    // point.
    scope_.emplace(testing::scripted_sql_exports());
    ScriptedSql::reset();
  }

  // Members are destroyed in reverse order: the export scope first, then the connections, then the
  // database, and the directory holding its files last.
  testing::TempDirectory root_{"sdk-app-transactions"};
  std::unique_ptr<Database> database_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Connection> observer_;
  std::optional<integrator::ScopedRuntimeExports> scope_;
};

INSTANTIATE_TEST_SUITE_P(Owners, ApplicationTransactions,
                         ::testing::Values(OwnerKind::Database, OwnerKind::Connection),
                         owner_name);

TEST_P(ApplicationTransactions, BeginRunsExactlyTheStatementOfItsMode) {
  for (TransactionMode mode :
       {TransactionMode::Deferred, TransactionMode::Immediate, TransactionMode::Exclusive}) {
    // A fresh watch per mode keeps the previous round's BEGIN and ROLLBACK out of this round's
    // list.
    watch();
    ASSERT_TRUE(on_owner([&](auto& owner) { return owner.application_transaction_begin(mode); }));
    EXPECT_EQ(ScriptedSql::texts(), Texts{std::string(begin_statement(mode))});
    EXPECT_EQ(active(), true);
    ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_rollback(); }));
    // The list was not cleared after the begin, so it holds both statements: for Immediate, "BEGIN
    // IMMEDIATE" followed by "ROLLBACK".
    EXPECT_EQ(ScriptedSql::texts(),
              (Texts{std::string(begin_statement(mode)), "ROLLBACK"}));
    EXPECT_EQ(active(), false);
  }
  // The loop takes its expected text from begin_statement, so it would not notice a wrong spelling
  // there. This comparison fixes the literal texts and their order.
  EXPECT_EQ(kBeginStatements,
            (std::array<std::string_view, 3>{"BEGIN DEFERRED", "BEGIN IMMEDIATE",
                                             "BEGIN EXCLUSIVE"}));
}

TEST_P(ApplicationTransactions, ACommittedTransactionIsVisibleOnlyAfterItsCommit) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Immediate);
  }));
  for (int id = 1; id <= 3; ++id) {
    auto inserted = on_owner([&](auto& owner) {
      return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)", row(id, "a"));
    });
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_EQ(inserted->changes, 1u);
    // id is an INTEGER PRIMARY KEY, which SQLite treats as an alias of the rowid, so the ids 1, 2
    // and 3 come back as the last inserted rowids.
    EXPECT_EQ(inserted->last_insert_rowid, id);
  }
  auto inside = on_owner([](auto& owner) {
    return owner.application_transaction_query("SELECT count(*) FROM t", empty_bindings(),
                                               QueryEngine::Sqlite);
  });
  ASSERT_TRUE(inside) << inside.error().message;
  // The same three rows at the same moment: the owner counts 3 inside its transaction while the
  // observer still reads 0.
  EXPECT_EQ(inside->values(0)[0], SqlValue::integer(3));
  EXPECT_EQ(committed_rows(), 0u);
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_commit(); }));
  EXPECT_EQ(active(), false);
  EXPECT_EQ(committed_rows(), 3u);
}

TEST_P(ApplicationTransactions, ABeginInsideATransactionIsRefusedBelowAndRecordsNothing) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Deferred);
  }));
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)", row(1, "kept"));
  }));
  auto again = on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Immediate);
  });
  // SQLite itself refuses a BEGIN inside a transaction. The refusal must leave the first
  // transaction as it was, which the active state and the commit of row 1 below confirm.
  expect_code(again, code::kSqliteError);
  EXPECT_EQ(active(), true);
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_commit(); }));
  EXPECT_EQ(committed_rows(), 1u);
}

TEST_P(ApplicationTransactions, AnAbandonedTransactionRollsBackBeforeTheNextBegin) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Immediate);
  }));
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)", row(1, "lost"));
  }));
  // Starts after the begin and the insert, so the list holds only what the settling itself sends.
  watch();
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_unsettled(); }));
  EXPECT_EQ(active(), true);  // marked: answered without asking
  EXPECT_TRUE(ScriptedSql::texts().empty());
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Deferred);
  }));
  // The rollback has to come first, because SQLite would refuse the new BEGIN while the abandoned
  // transaction is still open.
  EXPECT_EQ(ScriptedSql::texts(), (Texts{"ROLLBACK", "BEGIN DEFERRED"}));
  auto inside = on_owner([](auto& owner) {
    return owner.application_transaction_query("SELECT id FROM t", empty_bindings(),
                                               QueryEngine::Sqlite);
  });
  ASSERT_TRUE(inside) << inside.error().message;
  // Row 1 belonged to the abandoned transaction, so the new one must not see it.
  EXPECT_TRUE(inside->empty());
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_commit(); }));

  // Marked while SQLite holds nothing: the mark goes without a statement.
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_unsettled(); }));
  // Drops the texts of the first half. The commit above already ended the transaction, so a
  // ROLLBACK in the new list would mean the mark alone had triggered it.
  ScriptedSql::reset();
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Deferred);
  }));
  EXPECT_EQ(ScriptedSql::texts(), Texts{"BEGIN DEFERRED"});
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_rollback(); }));
}

TEST_P(ApplicationTransactions, AStatementAfterWhichSQLiteRollsBackEndsTheTransaction) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.execute("INSERT INTO t VALUES (?, ?)", row(1, "committed"));
  }));
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Deferred);
  }));
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)", row(2, "lost"));
  }));
  // Row 1 is already committed, so the key collides, and OR ROLLBACK makes SQLite undo the whole
  // transaction, not just this statement. Row 2 is lost with it.
  auto clash = on_owner([](auto& owner) {
    return owner.application_transaction_execute("INSERT OR ROLLBACK INTO t VALUES (?, ?)",
                                                 row(1, "clash"));
  });
  expect_code(clash, code::kSqliteConstraint);
  EXPECT_EQ(active(), false);
  // There is no transaction left to end, so the commit must report SQLite's refusal and not a
  // success that would hide the lost row 2.
  expect_code(on_owner([](auto& owner) { return owner.application_transaction_commit(); }),
              code::kSqliteError);
  EXPECT_EQ(committed_rows(), 1u);
  // The owner's own operations run again.
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.execute("INSERT INTO t VALUES (?, ?)", row(3, "after"));
  }));
  // Rows 1 and 3 are there: the ended transaction left nothing behind that blocks the owner's
  // ordinary execute.
  EXPECT_EQ(committed_rows(), 2u);
}

// The same statements on the owner in one trip each and, on a twin owner over a database of its
// own, with the state asked before and after: the answers, the states and the rows committed are
// the same, and a statement the trip can take costs one runtime call and no state question.
TEST_P(ApplicationTransactions, OneTripAnswersWhatTheSeparateQuestionsWould) {
  // The twin lives in its own directory, so neither owner's locks or rows can influence the
  // other's answers.
  auto twin_database = testing::must_open_database(root_.path() / "twin");
  ASSERT_TRUE(twin_database);
  ASSERT_TRUE(twin_database->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                                     empty_bindings()));
  std::unique_ptr<Connection> twin_connection;
  if (GetParam() == OwnerKind::Connection) {
    auto connection = twin_database->connect_with_options(ConnectionOptions{});
    ASSERT_TRUE(connection) << connection.error().message;
    twin_connection = std::move(*connection);
  }
  const auto on_twin = [&](auto&& call) {
    return twin_connection ? call(*twin_connection) : call(*twin_database);
  };
  // Begins on both sides together, because the comparison only holds while both owners are in the
  // same state. An assertion failing in here leaves just the lambda.
  const auto begin_both = [&] {
    ASSERT_TRUE(on_owner([](auto& owner) {
      return owner.application_transaction_begin(TransactionMode::Deferred);
    }));
    ASSERT_TRUE(on_twin([](auto& owner) {
      return owner.application_transaction_begin(TransactionMode::Deferred);
    }));
  };
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.execute("INSERT INTO t VALUES (?, ?)", row(1, "committed"));
  }));
  ASSERT_TRUE(on_twin([](auto& owner) {
    return owner.execute("INSERT INTO t VALUES (?, ?)", row(1, "committed"));
  }));

  using Trips = QUILLMERE_COUNTED(session_transaction_mutation);
  using ConnectionTrips = QUILLMERE_COUNTED(connection_transaction_mutation);
  using States = QUILLMERE_COUNTED(session_transaction_state);
  using ConnectionStates = QUILLMERE_COUNTED(connection_transaction_state);
  // Starts from the library's own table and replaces four entries, the session and the connection
  // variants of the mutation and of the state question. All other exports keep the library's
  // functions.
  auto table = integrator::library_exports();
  table.session_transaction_mutation = &Trips::call;
  table.connection_transaction_mutation = &ConnectionTrips::call;
  table.session_transaction_state = &States::call;
  table.connection_transaction_state = &ConnectionStates::call;
  scope_.emplace(table);

  struct Case {
    std::string sql;
    Bindings bindings;
    bool one_trip;  // false: the statement needs the separate questions
  };
  // The order matters, because the cases share one running transaction. Rows 2 and 3 and the
  // updates are undone by the OR ROLLBACK case. Row 4 meets an ended transaction and is not
  // stored, row 5 is inserted and deleted in the next one, and row 6 stays.
  const Case cases[] = {
      {"INSERT INTO t VALUES (?, ?)", row(2, "two"), true},
      {"INSERT INTO t(v) VALUES ('three') RETURNING id", empty_bindings(), true},
      {"UPDATE t SET v = 'none' WHERE id = 99", empty_bindings(), true},
      {"UPDATE t SET v = 'all'", empty_bindings(), true},
      {"SELECT id FROM t", empty_bindings(), true},
      {"INSERT INTO missing VALUES (1)", empty_bindings(), true},
      {"PRAGMA user_version = 7", empty_bindings(), false},
      {"EXPLAIN SELECT 1", empty_bindings(), false},
      {"COMMIT", empty_bindings(), false},
      // SQLite rolls the transaction back itself: both owners learn it the same way.
      {"INSERT OR ROLLBACK INTO t VALUES (?, ?)", row(1, "clash"), true},
      {"INSERT INTO t VALUES (?, ?)", row(4, "after the end"), true},
      {"INSERT INTO t VALUES (?, ?)", row(5, "in the next transaction"), true},
      {"DELETE FROM t WHERE id = 5", empty_bindings(), true},
      {"INSERT INTO t VALUES (?, ?)", row(6, "kept"), true},
  };
  begin_both();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The twin's calls pass through the same counted exports, so the counters are zeroed each
    // round and read before the twin is asked anything.
    for (auto* counter : {&Trips::calls, &ConnectionTrips::calls, &States::calls,
                          &ConnectionStates::calls}) {
      *counter = 0;
    }
    auto trip = on_owner([&](auto& owner) {
      return owner.application_transaction_execute_in_one_trip(c.sql, c.bindings);
    });
    ASSERT_EQ(trip.has_value(), c.one_trip);
    if (c.one_trip) {
      // The sum covers both kinds of owner, so the test need not know which of the two exports the
      // owner uses.
      EXPECT_EQ(Trips::calls + ConnectionTrips::calls, 1);
      EXPECT_EQ(States::calls + ConnectionStates::calls, 0);
    }
    auto before = on_twin([](auto& owner) { return owner.application_transaction_active(); });
    ASSERT_TRUE(before);
    if (!c.one_trip) continue;
    // The trip reports by itself what the twin has to ask for. After the OR ROLLBACK case, the
    // insert of row 4 finds ended_before true and the twin inactive.
    EXPECT_EQ(trip->ended_before, !*before);
    // The twin does not run this statement, and the trip stored nothing for it, so a new
    // transaction on both sides brings them level for the following cases.
    if (!*before) {
      begin_both();
      continue;
    }
    auto separate = on_twin([&](auto& owner) {
      return owner.application_transaction_execute(c.sql, c.bindings);
    });
    auto after = on_twin([](auto& owner) { return owner.application_transaction_active(); });
    ASSERT_TRUE(after);
    EXPECT_EQ(trip->result.has_value(), separate.has_value());
    // Successes must agree in the whole result. Failures, such as the SELECT or the missing table,
    // must agree in both code and message.
    if (separate) {
      EXPECT_EQ(*trip->result, *separate);
    } else if (!trip->result) {
      EXPECT_EQ(trip->result.error().code, separate.error().code);
      EXPECT_EQ(trip->result.error().message, separate.error().message);
    }
    // A failed trip leaves the question after it to the caller.
    if (trip->result || trip->inside_after) {
      EXPECT_EQ(trip->inside_after, *after);
    }
  }
  // Puts the previous exports back before the closing commits and reads, which are no longer
  // counted.
  scope_.reset();
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_commit(); }));
  ASSERT_TRUE(on_twin([](auto& owner) { return owner.application_transaction_commit(); }));
  // Takes any reader with query_with_engine and orders by id, so the two lists can be compared
  // position by position. A failed read gives an empty list and a recorded failure.
  const auto rows_of = [](auto& reader) {
    auto rows = reader.query_with_engine("SELECT id, v FROM t ORDER BY id", empty_bindings(),
                                         QueryEngine::Sqlite);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::vector<integrator::SqlValue>> values;
    for (std::size_t i = 0; rows && i < rows->size(); ++i) values.push_back(rows->values(i));
    return values;
  };
  EXPECT_EQ(rows_of(*database_), rows_of(*twin_database));
  // Equality alone would also hold for two equally wrong tables. The expected rows are 1,
  // committed before the loop, and 6, from the second transaction.
  EXPECT_EQ(rows_of(*database_).size(), 2u);
  if (twin_connection) (void)twin_connection->close();
}

TEST_P(ApplicationTransactions, QueryAndExecuteKeepTheirRefusalsInsideATransaction) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Deferred);
  }));
  // Each refusal must come without running the statement or ending the transaction. Had this
  // INSERT run, row 1 would exist and the later insert of row 1 would collide on the primary key.
  expect_code(on_owner([](auto& owner) {
                return owner.application_transaction_query("INSERT INTO t VALUES (1, 'x')",
                                                           empty_bindings(), QueryEngine::Sqlite);
              }),
              code::kWriteInQuery);
  expect_code(on_owner([](auto& owner) {
                return owner.application_transaction_execute("COMMIT", empty_bindings());
              }),
              code::kTransactionControlSql);
  expect_code(on_owner([](auto& owner) {
                return owner.application_transaction_execute("SELECT 1", empty_bindings());
              }),
              code::kReadInExecute);
  EXPECT_EQ(active(), true);
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)", row(1, "in"));
  }));
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_commit(); }));
  EXPECT_EQ(committed_rows(), 1u);
}

TEST_P(ApplicationTransactions, EndsWithoutATransactionAreSQLitesRefusalAlone) {
  watch();
  expect_code(on_owner([](auto& owner) { return owner.application_transaction_commit(); }),
              code::kSqliteError);
  expect_code(on_owner([](auto& owner) { return owner.application_transaction_rollback(); }),
              code::kSqliteError);
  // Each call sends its one statement even though nothing is open, and a commit refused this way
  // is not followed by a rollback of its own.
  EXPECT_EQ(ScriptedSql::texts(), (Texts{"COMMIT", "ROLLBACK"}));
}

TEST_P(ApplicationTransactions, AFailedCommitLeavingSQLiteInsideIsEndedByARollback) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Immediate);
  }));
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)", row(1, "x"));
  }));
  watch();
  // The scripted refusal replaces the COMMIT's outcome, so SQLite is still inside the transaction
  // afterwards, unlike the OR ROLLBACK case, where SQLite had already left it.
  ScriptedSql::fail_next("COMMIT", ScriptedFailure::Refuse);
  expect_code(on_owner([](auto& owner) { return owner.application_transaction_commit(); }),
              code::kTemporarilyUnavailable);
  // The failed commit does not roll back on its own. The caller still holds an open transaction
  // and has to end it.
  EXPECT_EQ(active(), true);
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_rollback(); }));
  EXPECT_EQ(active(), false);
  EXPECT_EQ(committed_rows(), 0u);
}

TEST_P(ApplicationTransactions, AFailedActivityQuestionIsReturnedAndChangesNothing) {
  ASSERT_TRUE(on_owner([](auto& owner) {
    return owner.application_transaction_begin(TransactionMode::Deferred);
  }));
  watch();
  // Only one question fails, so the second active() call gets a real answer and shows that the
  // failure changed no state.
  ScriptedSql::fail_state_questions(1);
  expect_code(active(), code::kTemporarilyUnavailable);
  EXPECT_EQ(active(), true);
  // State questions do not appear among the recorded texts, so an empty list means that neither
  // call sent a statement.
  EXPECT_TRUE(ScriptedSql::texts().empty());
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_rollback(); }));
}

TEST_P(ApplicationTransactions, AClosedOwnerRefusesEverythingButTheMark) {
  const std::string_view closed_code =
      GetParam() == OwnerKind::Database ? code::kDatabaseClosed : code::kConnectionClosed;
  if (connection_) {
    ASSERT_TRUE(connection_->close());
  } else {
    // The observer is a connection of this database and is closed first, so the database closes
    // with no connection left open.
    ASSERT_TRUE(observer_->close());
    ASSERT_TRUE(database_->close());
  }
  watch();
  expect_code(on_owner([](auto& owner) {
                return owner.application_transaction_begin(TransactionMode::Deferred);
              }),
              closed_code);
  expect_code(on_owner([](auto& owner) {
                return owner.application_transaction_execute("INSERT INTO t VALUES (1, 'x')",
                                                             empty_bindings());
              }),
              closed_code);
  expect_code(on_owner([](auto& owner) {
                return owner.application_transaction_query("SELECT 1", empty_bindings(),
                                                           QueryEngine::Sqlite);
              }),
              closed_code);
  expect_code(on_owner([](auto& owner) { return owner.application_transaction_commit(); }),
              closed_code);
  expect_code(on_owner([](auto& owner) { return owner.application_transaction_rollback(); }),
              closed_code);
  expect_code(active(), closed_code);
  // Marking needs no open owner. Once marked, active() answers true even though it refused just
  // above, so the mark is consulted before the closed state.
  ASSERT_TRUE(on_owner([](auto& owner) { return owner.application_transaction_unsettled(); }));
  EXPECT_EQ(active(), true);
  // None of the refused calls got as far as the execute exports.
  EXPECT_TRUE(ScriptedSql::texts().empty());
}

// What the classifier answers, asked of each owner without running the statement.
TEST_P(ApplicationTransactions, StatementInspectionAnswersWithoutRunningTheStatement) {
  struct Case {
    std::string_view sql;
    bool is_query;
    std::uint32_t parameters;
    bool special;
    std::vector<std::string> columns;
  };
  // Positional and named placeholders count alike: "id = ?" and "v = :v" each give 1, and "VALUES
  // (?, ?)" gives 2. Only the SELECT has result columns.
  const Case cases[] = {
      {"SELECT id, v FROM t WHERE id = ?", true, 1, false, {"id", "v"}},
      {"INSERT INTO t VALUES (?, ?)", false, 2, false, {}},
      {"PRAGMA user_version = 3", false, 0, true, {}},
      {"UPDATE t SET v = :v", false, 1, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    auto kind = on_owner([&](auto& owner) { return owner.application_statement_kind(c.sql); });
    ASSERT_TRUE(kind) << kind.error().message;
    EXPECT_EQ(*kind, c.is_query);
    auto admission =
        on_owner([&](auto& owner) { return owner.application_statement_admission(c.sql); });
    ASSERT_TRUE(admission) << admission.error().message;
    EXPECT_EQ(std::holds_alternative<SpecialMutatingIntent>(*admission), c.special);
    // For the special statement the test stops at kind and admission and expects nothing of its
    // info or metadata.
    if (c.special) continue;
    auto info = on_owner([&](auto& owner) { return owner.application_statement_info(c.sql); });
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(*info, (StatementInfo{c.is_query, c.parameters}));
    auto metadata =
        on_owner([&](auto& owner) { return owner.application_statement_metadata(c.sql); });
    ASSERT_TRUE(metadata) << metadata.error().message;
    EXPECT_EQ(metadata->rows.columns, c.columns);
    EXPECT_TRUE(metadata->rows.rows.empty());
  }
  expect_code(on_owner([](auto& owner) { return owner.application_statement_kind("BEGIN"); }),
              code::kTransactionControlSql);
  // Special by its text, and refused as execute refuses it.
  expect_code(on_owner([](auto& owner) {
                return owner.application_statement_admission("ATTACH DATABASE 'other.db' AS other");
              }),
              code::kStatementNotAccepted);
  // Had the INSERT case really run with its parameters unbound, SQLite would have assigned an id
  // and stored a row of NULL text, and this count would be 1.
  EXPECT_EQ(committed_rows(), 0u);
}

// SELECT 1 is acceptable to an open database, so the closed code can only come from the database's
// state and not from the statement.
TEST(DatabaseStatementInspection, AClosedDatabaseRefusesWithoutARuntimeCall) {
  testing::TempDirectory root("sdk-db-inspection");
  auto database = testing::must_open_database(root.path());
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->close());
  expect_code(database->application_statement_info("SELECT 1"), code::kDatabaseClosed);
  expect_code(database->application_statement_kind("SELECT 1"), code::kDatabaseClosed);
  expect_code(database->application_statement_metadata("SELECT 1"), code::kDatabaseClosed);
  expect_code(database->application_statement_admission("SELECT 1"), code::kDatabaseClosed);
}

// A database on a remote with automatic sync, whose driver is woken after every statement. The
// wake fails; the COMMIT has run and is durable, so it is a commit.
class SdkCommitWithFailingWake : public ::testing::TestWithParam<OwnerKind> {
 protected:
  void SetUp() override {
    remote_ = testing::must_open_directory_remote(bucket_.path() / "bucket");
    ASSERT_TRUE(remote_);
    // The database under test opens on this remote later, so the revision has to be in the bucket
    // before the test body starts.
    publish_empty_revision();
  }

  // A first revision, so that a database can open on the remote.
  void publish_empty_revision() {
    auto exchange = remote_->share_exchange();
    ASSERT_TRUE(exchange) << exchange.error().message;
    integrator::SessionOptions options;
    // Manual, so the writer publishes only at the explicit sync call below and no driver of its
    // own touches the bucket.
    options.sync_policy.manual = true;
    auto writer = integrator::Session::open(writer_.path().string(), "client-writer", options);
    ASSERT_TRUE(writer) << writer.error().message;
    // This table reaches the reader through the remote. The test inserts into t without ever
    // creating it there.
    ASSERT_TRUE((*writer)->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)",
                                   Bindings::positional()));
    auto synced = (*writer)->sync_with_uploads(**exchange, std::nullopt);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE((*writer)->close());
  }

  // Keeps the other manual test options and swaps only the sync policy. If the policy is rejected,
  // the failure is recorded and the options stay manual.
  OpenOptions automatic_options() {
    OpenOptions options = testing::manual_open_options();
    // Timers long enough that no sync runs during the test; the driver still starts.
    auto policy = SyncPolicy::automatic_with(600'000, 600'000, 600'000, 600'000, 600'000);
    EXPECT_TRUE(policy) << policy.error().message;
    if (policy) options.sync_policy = *policy;
    return options;
  }

  // Separate directories for the bucket, the publishing session and the database under test, so
  // the latter two share data only through the remote.
  testing::TempDirectory bucket_{"sdk-wake-bucket"};
  testing::TempDirectory writer_{"sdk-wake-writer"};
  testing::TempDirectory reader_{"sdk-wake-reader"};
  std::shared_ptr<Remote> remote_;
};

INSTANTIATE_TEST_SUITE_P(Owners, SdkCommitWithFailingWake,
                         ::testing::Values(OwnerKind::Database, OwnerKind::Connection),
                         owner_name);

TEST_P(SdkCommitWithFailingWake, TheCommitSucceedsAndItsRowsSurviveAReopen) {
  using Wake = QUILLMERE_COUNTED(driver_wake);
  {
    auto database = testing::must_open_database(reader_.path(), automatic_options(), remote_);
    ASSERT_TRUE(database);
    std::unique_ptr<Connection> connection;
    if (GetParam() == OwnerKind::Connection) {
      auto opened = database->connect_with_options(ConnectionOptions{});
      ASSERT_TRUE(opened) << opened.error().message;
      connection = std::move(*opened);
    }
    auto on_owner = [&](auto&& call) {
      return connection ? call(*connection) : call(*database);
    };
    ASSERT_TRUE(on_owner([](auto& owner) {
      return owner.application_transaction_begin(TransactionMode::Immediate);
    }));
    ASSERT_TRUE(on_owner([](auto& owner) {
      return owner.application_transaction_execute("INSERT INTO t VALUES (?, ?)",
                                                   row(1, "durable"));
    }));
    // Installed after the begin and the insert, so the commit is the operation that meets the
    // failing wake.
    auto table = integrator::library_exports();
    table.driver_wake = &Wake::call;
    Wake::reset();
    // Far more failures than one commit is expected to use up, so a repeated wake would fail as
    // well.
    Wake::failures = 1'000;
    {
      // The inner block restores the exports before the connection and the database are closed, so
      // closing does not run into the scripted failures.
      integrator::ScopedRuntimeExports scope(table);
      auto committed = on_owner([](auto& owner) { return owner.application_transaction_commit(); });
      ASSERT_TRUE(committed) << committed.error().message;
      EXPECT_GE(Wake::calls.load(), 1);  // the wake was tried, and failed
      EXPECT_EQ(on_owner([](auto& owner) { return owner.application_transaction_active(); }),
                false);
    }
    if (connection) {
      ASSERT_TRUE(connection->close());
    }
    ASSERT_TRUE(database->close());
  }
  // The first database is closed and its block has ended, so the row must come from what the
  // commit stored in the same directory. Manual options keep automatic sync out of this second
  // opening.
  auto reopened = testing::must_open_database(reader_.path(), testing::manual_open_options(),
                                              remote_);
  ASSERT_TRUE(reopened);
  auto rows = reopened->query_with_engine("SELECT v FROM t", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(rows) << rows.error().message;
  // Exactly one row: the commit was neither lost nor applied twice.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->values(0)[0], SqlValue::text("durable"));
  ASSERT_TRUE(reopened->close());
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_application_transactions_test
