// The steps every SDK object takes before an operation, on real sessions: settling an abandoned
// transaction, the busy timeout that reaches the runtime once, and the operation lock that an
// exception poisons for its own object only.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/operation_lock.hpp"
#include "counted_exports.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_operation_lock_test {
namespace {

using integrator::Bindings;
using integrator::RuntimeExports;
using integrator::ScopedRuntimeExports;
using integrator::SqlValue;
using testing::empty_bindings;
using testing::must_open_database;

using BusyTimeout = QUILLMERE_COUNTED(session_initialize_busy_timeout);
using TransactionState = QUILLMERE_COUNTED(session_transaction_state);
using SessionExecute = QUILLMERE_COUNTED(session_execute);
using SessionMutation = QUILLMERE_COUNTED(session_mutation_unless_readonly);
using ConnectionMutation = QUILLMERE_COUNTED(connection_mutation_unless_readonly);

// The counters are static and outlive a test, so they are reset before the table is built. Each
// test installs the result through a `ScopedRuntimeExports` and then reads the counters or arms
// failures on them.
RuntimeExports counted_exports() {
  BusyTimeout::reset();
  TransactionState::reset();
  SessionExecute::reset();
  SessionMutation::reset();
  ConnectionMutation::reset();
  // Starting from the library's own table leaves every entry that is not replaced below working as
  // usual, so the tests run on real sessions.
  RuntimeExports table = integrator::library_exports();
  table.session_initialize_busy_timeout = &BusyTimeout::call;
  table.session_transaction_state = &TransactionState::call;
  table.session_execute = &SessionExecute::call;
  table.session_mutation_unless_readonly = &SessionMutation::call;
  table.connection_mutation_unless_readonly = &ConnectionMutation::call;
  return table;
}

std::int64_t count_rows(integrator::Session& session) {
  auto rows = session.execute("SELECT count(*) FROM t", Bindings::positional());
  EXPECT_TRUE(rows) << rows.error().message;
  // A failed query gives -1, which no count can equal, so the caller's comparison fails as well
  // instead of reading a missing row.
  return rows ? std::get<std::int64_t>(rows->rows.at(0).at(0).value) : -1;
}

// Opens a real session with an empty table `t` for each test. SetUp runs before the test body
// installs its counting table, so neither the open nor the CREATE TABLE shows up in the counters.
class SettleOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    integrator::SessionOptions options;
    options.sync_policy.manual = true;
    auto session = integrator::Session::open(directory_.path().string(), "client-1", options);
    ASSERT_TRUE(session) << session.error().message;
    session_ = *session;
    ASSERT_TRUE(session_->execute("CREATE TABLE t(x)", Bindings::positional()));
  }
  void TearDown() override { ASSERT_TRUE(session_->close()); }

  // An open transaction holding one row that a rollback removes.
  void abandon_a_transaction() {
    // No COMMIT or ROLLBACK follows, so the session is left as an interrupted caller would leave
    // it.
    ASSERT_TRUE(session_->execute("BEGIN", Bindings::positional()));
    ASSERT_TRUE(session_->execute("INSERT INTO t VALUES (1)", Bindings::positional()));
  }

  // Declared before the session, so it is destroyed after it and the files outlast their user.
  testing::TempDirectory directory_{"sdk-settle"};
  std::shared_ptr<integrator::Session> session_;
};

TEST_F(SettleOwner, RollsBackOnlyWhatSqliteStillHolds) {
  ScopedRuntimeExports scope(counted_exports());
  std::atomic<bool> unsettled{false};

  // Nothing marked: the owner is not asked anything.
  ASSERT_TRUE(settle_owner(*session_, unsettled));
  // Zero calls shows that an unset mark ends the settle before the runtime is reached, so the
  // usual case costs no call.
  EXPECT_EQ(TransactionState::calls, 0);

  // Marked without a transaction: asked, the mark cleared, no statement.
  unsettled = true;
  ASSERT_TRUE(settle_owner(*session_, unsettled));
  EXPECT_FALSE(unsettled);
  // The count is cumulative: the first settle added nothing and this one added the single
  // question.
  EXPECT_EQ(TransactionState::calls, 1);
  EXPECT_EQ(SessionExecute::calls, 0);

  // Marked inside a transaction: "ROLLBACK" runs and the row is gone.
  abandon_a_transaction();
  // Zeroed after the helper has run its BEGIN and INSERT, so the 1 expected below can only be the
  // rollback.
  SessionExecute::calls = 0;
  unsettled = true;
  ASSERT_TRUE(settle_owner(*session_, unsettled));
  EXPECT_FALSE(unsettled);
  EXPECT_EQ(SessionExecute::calls, 1);
  EXPECT_EQ(session_->in_transaction(), false);
  // The table was created outside the transaction, so it survives the rollback and only the
  // inserted row is gone.
  EXPECT_EQ(count_rows(*session_), 0);
}

TEST_F(SettleOwner, AFailedQuestionOrRollbackKeepsTheMark) {
  ScopedRuntimeExports scope(counted_exports());
  abandon_a_transaction();
  std::atomic<bool> unsettled{true};

  // Arms one failure, which the next transaction-state call uses up. The settle must pass that
  // error on unchanged and leave the mark set, because it has not learned whether a transaction is
  // open.
  TransactionState::failures = 1;
  auto failed = settle_owner(*session_, unsettled);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kTemporarilyUnavailable);
  EXPECT_EQ(failed.error().message, testing::kInjectedFailure);
  EXPECT_TRUE(unsettled);

  // Now the question is answered and the ROLLBACK is what fails. The transaction is still open, so
  // clearing the mark here would let the next operation run inside it.
  SessionExecute::failures = 1;
  ASSERT_FALSE(settle_owner(*session_, unsettled));
  EXPECT_TRUE(unsettled);
  EXPECT_EQ(session_->in_transaction(), true);

  // The next settle finishes the job.
  ASSERT_TRUE(settle_owner(*session_, unsettled));
  EXPECT_FALSE(unsettled);
  // Zero rows shows that the retry really rolled back rather than merely clearing the mark.
  EXPECT_EQ(count_rows(*session_), 0);
}

TEST(PendingBusyTimeout, ReachesTheRuntimeOnceAtTheFirstSqlNotAtOpen) {
  // Installed before the open, so that a timeout call made while opening would be counted too.
  ScopedRuntimeExports scope(counted_exports());
  testing::TempDirectory directory{"sdk-busy"};
  auto options = testing::manual_open_options();
  // SQLite's own default is 0, so reading 1234 back at the end shows that this option arrived.
  options.connection_options.timeout_ms = 1234;
  auto database = must_open_database(directory.path(), options);
  ASSERT_TRUE(database);
  EXPECT_EQ(BusyTimeout::calls, 0);

  // A failed setting fails the operation before its statement, and stays pending.
  BusyTimeout::failures = 1;
  auto failed = database->execute("CREATE TABLE t(x)", empty_bindings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kTemporarilyUnavailable);
  // The timeout is set before the statement is handed over, so its failure leaves the mutation
  // count at zero.
  EXPECT_EQ(SessionMutation::calls, 0);
  EXPECT_EQ(BusyTimeout::calls, 1);

  // The same CREATE TABLE succeeds now, which it could not if the failed attempt had created the
  // table. The timeout is tried again, taking the count from 1 to 2.
  ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
  EXPECT_EQ(BusyTimeout::calls, 2);
  ASSERT_TRUE(database->execute("INSERT INTO t VALUES (1)", empty_bindings()));
  ASSERT_TRUE(
      database->query_with_engine("SELECT x FROM t", empty_bindings(), QueryEngine::Sqlite));
  // A write and a query have run since, and the count is still 2: once the setting succeeds, it is
  // no longer pending.
  EXPECT_EQ(BusyTimeout::calls, 2);

  // SQLite got the value: the connection reports it.
  auto timeout =
      database->query_with_engine("PRAGMA busy_timeout", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(timeout) << timeout.error().message;
  EXPECT_EQ(timeout->values(0).at(0), SqlValue::integer(1234));
}

TEST(OperationLock, AnExceptionInsideAnOperationPoisonsThatObjectOnly) {
  ScopedRuntimeExports scope(counted_exports());
  testing::TempDirectory first_directory{"sdk-poison-a"};
  testing::TempDirectory second_directory{"sdk-poison-b"};
  auto first = must_open_database(first_directory.path());
  auto second = must_open_database(second_directory.path());
  ASSERT_TRUE(first && second);
  // Raw pointers, because the elements of an initializer list are const and a `unique_ptr` could
  // not be moved out of it.
  for (auto* database : {first.get(), second.get()}) {
    ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
  }
  auto first_connection = first->connect_with_options(ConnectionOptions{});
  auto second_connection = second->connect_with_options(ConnectionOptions{});
  ASSERT_TRUE(first_connection && second_connection);

  // Arms one exception for the next session mutation. It passes through `execute` to the caller,
  // and the operation it cuts short leaves the database's lock poisoned.
  SessionMutation::throws = 1;
  EXPECT_THROW((void)first->execute("INSERT INTO t VALUES (1)", empty_bindings()),
               std::runtime_error);

  // Compared as a whole below, so message, code, remedy and category must all match for every
  // refused operation.
  const QuillmereError poisoned{"quillmere operation lock is poisoned", code::kInternalFailure,
                                remedy::kReportFailure, ErrorCategory::Internal};
  // Taken after the throw, so the later comparison does not depend on whether the throwing call
  // was itself counted.
  const int mutations = SessionMutation::calls;
  EXPECT_EQ(first->execute("INSERT INTO t VALUES (2)", empty_bindings()).error(), poisoned);
  EXPECT_EQ(first->query_with_engine("SELECT 1", empty_bindings(), QueryEngine::Sqlite).error(),
            poisoned);
  EXPECT_EQ(first->set_sync_policy(SyncPolicy::manual()).error(), poisoned);
  // Even close needs the operation lock, so `first` cannot be closed explicitly any more and is
  // left to its destructor at the end of the test.
  EXPECT_EQ(first->close().error(), poisoned);
  EXPECT_EQ(SessionMutation::calls, mutations);  // refused before any runtime call
  // What takes no operation lock still answers; other objects carry on.
  EXPECT_TRUE(first->status());
  // This connection belongs to the poisoned database and can still write, which shows that it does
  // not share the database's lock.
  EXPECT_TRUE((*first_connection)->execute("INSERT INTO t VALUES (3)", empty_bindings()));
  EXPECT_TRUE(second->execute("INSERT INTO t VALUES (4)", empty_bindings()));

  // The same on a connection: only that connection is poisoned.
  ConnectionMutation::throws = 1;
  // A connection's writes go through their own export, so the exception is armed on that counter
  // instead of the session's.
  EXPECT_THROW((void)(*second_connection)->execute("INSERT INTO t VALUES (5)", empty_bindings()),
               std::runtime_error);
  EXPECT_EQ((*second_connection)->execute("INSERT INTO t VALUES (6)", empty_bindings()).error(),
            poisoned);
  EXPECT_EQ((*second_connection)->close().error(), poisoned);
  EXPECT_TRUE((*second_connection)->status());
  // Poison does not travel upwards either: the connection's parent database still writes.
  EXPECT_TRUE(second->execute("INSERT INTO t VALUES (7)", empty_bindings()));
  // A healthy connection can close even though its database no longer can.
  ASSERT_TRUE((*first_connection)->close());
  // A poisoned connection cannot close; dropping it gives its runtime connection back.
  second_connection->reset();
  auto closed = second->close();
  ASSERT_TRUE(closed) << closed.error().message;
}

TEST(OperationLock, AClosedDatabaseRefusesWithoutTouchingTheRuntime) {
  ScopedRuntimeExports scope(counted_exports());
  testing::TempDirectory directory{"sdk-closed"};
  auto database = must_open_database(directory.path());
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->close());
  // Opening and closing may already have reached this export, so only a change from here on would
  // count against the refusals.
  const int busy = BusyTimeout::calls;
  const auto closed = database_closed();
  // The error's content is spelled out once here; the checks below then only compare with
  // `closed`.
  EXPECT_EQ(closed, (QuillmereError{"database is closed", code::kDatabaseClosed,
                                    "Open the database again before using it.",
                                    ErrorCategory::ChangeRequired}));
  EXPECT_EQ(database->execute("INSERT INTO t VALUES (1)", empty_bindings()).error(), closed);
  EXPECT_EQ(database->query_with_engine("SELECT 1", empty_bindings(), QueryEngine::Sqlite).error(),
            closed);
  EXPECT_EQ(database->set_sync_policy(SyncPolicy::manual()).error(), closed);
  // Counted from before the open, so this zero covers the open and the close as well as the three
  // refused operations.
  EXPECT_EQ(TransactionState::calls + SessionExecute::calls + SessionMutation::calls, 0);
  EXPECT_EQ(BusyTimeout::calls, busy);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_operation_lock_test
