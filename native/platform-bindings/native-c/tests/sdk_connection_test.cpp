// Explicit application connections on real sessions: the busy timeout given on the first
// operation, refusals after close without runtime calls, status, statement inspection and a
// close that fails and is tried again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "application_sdk/connection.hpp"
#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "counted_exports.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_connection_test {
namespace {

using integrator::Bindings;
using integrator::RuntimeExports;
using integrator::ScopedRuntimeExports;
using integrator::SqlValue;
using testing::empty_bindings;

using BusyTimeout = QUILLMERE_COUNTED(connection_initialize_busy_timeout);
using TransactionState = QUILLMERE_COUNTED(connection_transaction_state);
using Execute = QUILLMERE_COUNTED(connection_execute);
using Mutation = QUILLMERE_COUNTED(connection_execute_mutation);
using Readonly = QUILLMERE_COUNTED(connection_statement_readonly);
using Info = QUILLMERE_COUNTED(connection_statement_info);
using Pragma = QUILLMERE_COUNTED(connection_statement_pragma);
using Metadata = QUILLMERE_COUNTED(connection_statement_metadata);
using Checkpoint = QUILLMERE_COUNTED(connection_checkpoint);
using CheckpointStatus = QUILLMERE_COUNTED(connection_checkpoint_status);
using PrefetchStatus = QUILLMERE_COUNTED(connection_prefetch_status);
using Close = QUILLMERE_COUNTED(connection_close);

// Adds up all the counters, so two equal readings show that none of these exports was called in
// between. A newly counted export has to be added here as well as to the resets and the table
// below.
int connection_calls() {
  return BusyTimeout::calls + TransactionState::calls + Execute::calls + Mutation::calls +
         Readonly::calls + Info::calls + Pragma::calls + Metadata::calls + Checkpoint::calls +
         CheckpointStatus::calls + PrefetchStatus::calls + Close::calls;
}

// The counters are static and outlive a single test, so they are cleared before each table is
// built; otherwise the checks for exact counts would depend on which tests ran earlier.
RuntimeExports counted_exports() {
  BusyTimeout::reset();
  TransactionState::reset();
  Execute::reset();
  Mutation::reset();
  Readonly::reset();
  Info::reset();
  Pragma::reset();
  Metadata::reset();
  Checkpoint::reset();
  CheckpointStatus::reset();
  PrefetchStatus::reset();
  Close::reset();
  // Starts from the library's own exports and replaces just the counted ones, so everything else
  // goes to the runtime directly.
  RuntimeExports table = integrator::library_exports();
  table.connection_initialize_busy_timeout = &BusyTimeout::call;
  table.connection_transaction_state = &TransactionState::call;
  table.connection_execute = &Execute::call;
  table.connection_execute_mutation = &Mutation::call;
  table.connection_statement_readonly = &Readonly::call;
  table.connection_statement_info = &Info::call;
  table.connection_statement_pragma = &Pragma::call;
  table.connection_statement_metadata = &Metadata::call;
  table.connection_checkpoint = &Checkpoint::call;
  table.connection_checkpoint_status = &CheckpointStatus::call;
  table.connection_prefetch_status = &PrefetchStatus::call;
  table.connection_close = &Close::call;
  return table;
}

// Gives each test its own database with an empty table t, opened while the counted exports are in
// place.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = testing::must_open_database(directory_.path());
    ASSERT_TRUE(database_);
    // The database runs this on its own connection. It does not add to the busy timeout counter,
    // which the first test still finds at zero.
    ASSERT_TRUE(
        database_->execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)", empty_bindings()));
  }
  // A failed connect is recorded here but does not stop the test. The caller gets null and has to
  // assert on it before using the connection.
  std::unique_ptr<Connection> connect(ConnectionOptions options = {}) {
    auto connection = database_->connect_with_options(options);
    EXPECT_TRUE(connection) << connection.error().message;
    return connection ? std::move(*connection) : nullptr;
  }

  // The order of these members matters. The exports are set up first and released last, so the
  // database still finds them while it is destroyed, and the directory outlives the database whose
  // files it holds.
  ScopedRuntimeExports scope_{counted_exports()};
  testing::TempDirectory directory_{"sdk-connection"};
  std::unique_ptr<Database> database_;
};

TEST_F(ConnectionTest, TheBusyTimeoutReachesTheRuntimeOnTheFirstOperationOnly) {
  ConnectionOptions options;
  // Differs from the database's 5000, so the values read back show which setting each connection
  // uses.
  options.timeout_ms = 4321;
  auto connection = connect(options);
  ASSERT_TRUE(connection);
  EXPECT_EQ(BusyTimeout::calls, 0);
  // Status neither settles nor applies it.
  ASSERT_TRUE(connection->status());
  EXPECT_EQ(BusyTimeout::calls, 0);

  auto timeout =
      connection->query_with_engine("PRAGMA busy_timeout", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(timeout) << timeout.error().message;
  EXPECT_EQ(timeout->values(0).at(0), SqlValue::integer(4321));
  ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (1, 'a')", empty_bindings()));
  ASSERT_TRUE(connection->checkpoint());
  // The query, the insert and the checkpoint together needed a single call.
  EXPECT_EQ(BusyTimeout::calls, 1);

  // The database's own timeout is separate: its connection keeps the open's 5000.
  auto database_timeout =
      database_->query_with_engine("PRAGMA busy_timeout", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(database_timeout);
  EXPECT_EQ(database_timeout->values(0).at(0), SqlValue::integer(5000));
  ASSERT_TRUE(connection->close());
}

TEST_F(ConnectionTest, AfterCloseEveryOperationIsRefusedWithoutARuntimeCall) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->close());
  // Taken after the close, which is itself counted. The test compares with this reading rather
  // than with zero.
  const int calls = connection_calls();

  // The complete error is compared each time, so every operation must refuse with the same
  // message, code, remedy and category.
  const QuillmereError closed{"connection is closed", code::kConnectionClosed,
                              "Open another connection and retry.", ErrorCategory::ChangeRequired};
  EXPECT_EQ(connection_closed(), closed);
  EXPECT_EQ(connection->checkpoint().error(), closed);
  EXPECT_EQ(
      connection->query_with_engine("SELECT 1", empty_bindings(), QueryEngine::Sqlite).error(),
      closed);
  EXPECT_EQ(connection->execute("INSERT INTO t VALUES (1, 'a')", empty_bindings()).error(), closed);
  EXPECT_EQ(connection->application_statement_info("SELECT 1").error(), closed);
  EXPECT_EQ(connection->application_statement_kind("SELECT 1").error(), closed);
  EXPECT_EQ(connection->application_statement_metadata("SELECT 1").error(), closed);
  EXPECT_EQ(connection->application_statement_admission("SELECT 1").error(), closed);
  // Closing again succeeds and does not reach the runtime a second time.
  EXPECT_TRUE(connection->close());
  auto status = connection->status();
  ASSERT_TRUE(status);
  // A closed connection still answers status, with every field other than closed at its default.
  EXPECT_EQ(*status, (ConnectionStatus{.closed = true}));
  // Covers everything since the reading: the refusals, the second close and the status.
  EXPECT_EQ(connection_calls(), calls);
}

// Shows the order in which status asks the runtime: transaction state, then checkpoint status,
// then prefetch status. A failure at one step keeps the later ones from being called.
TEST_F(ConnectionTest, StatusStopsAtTheFirstFailingRuntimeCall) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  // Makes one call fail; the calls after it go through again.
  TransactionState::failures = 1;
  auto failed = connection->status();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kTemporarilyUnavailable);
  EXPECT_EQ(CheckpointStatus::calls + PrefetchStatus::calls, 0);

  // The earlier failure is used up, so status now gets past the transaction state and stops at its
  // second step.
  CheckpointStatus::failures = 1;
  ASSERT_FALSE(connection->status());
  EXPECT_EQ(PrefetchStatus::calls, 0);

  // Both failures are spent. The same connection now gives a full status, so a failed one leaves
  // nothing behind that blocks the next.
  auto status = connection->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->closed);
  EXPECT_FALSE(status->in_transaction);
  ASSERT_TRUE(connection->close());
}

TEST_F(ConnectionTest, WithoutCheckpointLimitsStatusHasNoCheckpointReport) {
  ConnectionOptions options;
  // Turning checkpoints off must leave the report empty and not make status fail.
  options.checkpoint_mode = CheckpointMode::Disabled;
  auto connection = connect(options);
  ASSERT_TRUE(connection);
  auto status = connection->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->checkpoint);
  EXPECT_FALSE(status->prefetch);
  ASSERT_TRUE(connection->close());
}

TEST_F(ConnectionTest, StatementInspectionAndSqlRunOnTheConnection) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto info = connection->application_statement_info("SELECT * FROM t WHERE id = ? OR name = ?");
  ASSERT_TRUE(info) << info.error().message;
  // The statement only reads and has two parameters, one for each question mark.
  EXPECT_EQ(*info, (StatementInfo{true, 2}));
  // Compared with false and not tested for failure: the result must hold the answer "not
  // read-only", which is different from holding an error.
  EXPECT_EQ(connection->application_statement_kind("DELETE FROM t"), false);
  auto metadata = connection->application_statement_metadata("SELECT name AS n FROM t");
  ASSERT_TRUE(metadata);
  // The column carries its alias n and not the name from the table.
  EXPECT_EQ(metadata->rows.columns, std::vector<std::string>{"n"});
  auto admission = connection->application_statement_admission("PRAGMA user_version = 1");
  ASSERT_TRUE(admission);
  EXPECT_TRUE(std::holds_alternative<SpecialMutatingIntent>(*admission));
  // Transaction control gets an error where other statements get an answer, even though it is only
  // being inspected here.
  EXPECT_EQ(connection->application_statement_kind("BEGIN").error().code,
            code::kTransactionControlSql);

  auto inserted = connection->execute("INSERT INTO t(name) VALUES (?)",
                                      Bindings::positional({SqlValue::text("x")}));
  ASSERT_TRUE(inserted) << inserted.error().message;
  // One row changed, and since the table was empty and no id was given, SQLite assigns the id 1.
  EXPECT_EQ(*inserted, (ExecuteResult{1, 1}));
  // Committed, so the database's own connection sees it.
  auto seen =
      database_->query_with_engine("SELECT name FROM t", empty_bindings(), QueryEngine::Sqlite);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->values(0).at(0), SqlValue::text("x"));
  auto counts = connection->checkpoint();
  ASSERT_TRUE(counts) << counts.error().message;
  // A checkpoint may copy fewer frames than the log holds, so only the relation between the two
  // counts is fixed.
  EXPECT_GE(counts->log_frames, counts->checkpointed_frames);
  ASSERT_TRUE(connection->close());
}

// A close that fails must not mark the connection closed. If it did, later operations would be
// refused and a second close would succeed without reaching the runtime.
TEST_F(ConnectionTest, AFailedCloseLeavesTheConnectionUsable) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  Close::failures = 1;
  auto failed = connection->close();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kTemporarilyUnavailable);
  auto status = connection->status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->closed);
  // Goes further than the status: the session itself still accepts a write after the failed close.
  EXPECT_TRUE(connection->execute("INSERT INTO t VALUES (7, 'g')", empty_bindings()));
  // The injected failure is used up, so the second attempt closes the connection, as the status
  // confirms.
  ASSERT_TRUE(connection->close());
  EXPECT_TRUE(connection->status()->closed);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_connection_test
