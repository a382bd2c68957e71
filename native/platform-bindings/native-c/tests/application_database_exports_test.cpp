// The database exports through the C interface: open with and without a remote, SQL on the default
// connection, connections, the sync policy, status, close and release, the refusals of each in
// their order, and the refusal of re-entry from a storage callback or the sync hook.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "application_abi/database_status.hpp"
#include "application_abi/export_frame.hpp"
#include "application_abi/handles.hpp"
#include "application_calls.hpp"
#include "application_errors.hpp"
#include "application_sdk/remote.hpp"
#include "lib.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_database_exports_test {
namespace {

using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using test::Failure;

// The result has no terminator of its own, so callers pass the length beside it, and the text must
// outlive the call.
const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Mode 2 is the manual policy, so a database opened with these options has no automatic
// synchronisation that could change its state during a test.
QuillmereOpenOptionsV1 manual_options() {
  QuillmereOpenOptionsV1 options;
  quillmere_open_options_init_v1(&options);
  options.sync_policy.mode = 2;
  return options;
}

// Gives each test its own directory and short forms of the common calls. Databases are not closed
// by the fixture: a test that opens one ends it itself.
class DatabaseExports : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns one. A failed open is recorded and gives 0, which callers can check for.
  std::uint64_t open(const std::string& name, std::uint64_t remote = 0) {
    const std::string path = directory_.file(name);
    const QuillmereOpenOptionsV1 options = manual_options();
    std::uint64_t database = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_open_v1(bytes(path), path.size(), remote, &options, &database, error.get()),
        error));
    return database;
  }

  // Returns the raw result code without checking it, so the same helper serves calls that should
  // succeed and calls that should be refused. The counts are dropped; tests that need them call
  // the export directly.
  std::uint32_t execute(std::uint64_t database, std::string_view sql, ErrorRecord& error) {
    QuillmereExecuteResultV1 result;
    return quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr, &result,
                                         sizeof(result), error.get());
  }

  std::uint32_t query(std::uint64_t database, std::string_view sql, std::uint64_t& rows,
                      ErrorRecord& error) {
    return quillmere_database_query_v1(database, bytes(sql), sql.size(), nullptr, &rows,
                                       error.get());
  }

  // Reaches the registry entry behind a handle, so tests can look at state the C interface does
  // not report. An unknown handle records a failure and gives null.
  SharedRemote remote_entry(std::uint64_t handle) {
    auto entry = lookup_remote(handle);
    EXPECT_TRUE(entry);
    return entry ? *entry : nullptr;
  }

  // Reads the borrower count under the remote's lock. If the lock cannot be taken, the result is
  // the largest 64-bit value, which matches no count a test expects.
  std::uint64_t borrowers(std::uint64_t remote) {
    auto locked = remote_entry(remote)->lock(kRemoteLock);
    return locked ? (*locked)->borrowers : ~0ull;
  }

  // A remote over a bucket directory, registered as the remote exports will register it.
  std::uint64_t make_remote(const std::string& name) {
    // Builds the remote through the SDK and registers it directly, so the handle works in
    // quillmere_open_v1 without going through an export that opens remotes.
    auto remote = application_sdk::Remote::from_directory_with_options(directory_.file(name), {});
    EXPECT_TRUE(remote) << remote.error().message;
    auto handle = insert_remote(std::move(*remote));
    EXPECT_TRUE(handle);
    return *handle;
  }

  TempDirectory directory_{"application-database"};
};

// Shows the order of the checks by giving a call two faults and seeing which one is reported. The
// path comes before the options, and the options before the remote handle.
TEST_F(DatabaseExports, OpenRefusalsComeInOrder) {
  QuillmereOpenOptionsV1 bad_options = manual_options();
  // The size field no longer matches the structure, which makes these options invalid whatever the
  // other fields hold.
  bad_options.size = 200;
  const std::string path = directory_.file("db");
  struct Case {
    const char* name;
    const std::uint8_t* path;
    std::uint64_t path_len;
    const QuillmereOpenOptionsV1* options;
    std::uint64_t remote;
    std::string_view message;
  };
  // The first row has an empty path and bad options, and the path is reported. The third has bad
  // options and the unknown remote 99, and the options are reported. The last has a good path and
  // default options, so the remote lookup is reached.
  const Case cases[] = {
      {"empty path before the options", bytes(path), 0, &bad_options, 0, "database path is empty"},
      {"null path", nullptr, 3, nullptr, 0, "database path data is null for a nonempty slice"},
      {"options before the remote", bytes(path), path.size(), &bad_options, 99,
       "open options has the wrong structure size"},
      {"unknown remote", bytes(path), path.size(), nullptr, ~0ull - 5,
       "remote handle is invalid or released"},
  };
  for (const Case& c : cases) {
    // Starts at a value that is not 0, so the check below proves that a refused open clears the
    // output.
    std::uint64_t database = 77;
    ErrorRecord error;
    EXPECT_EQ(quillmere_open_v1(c.path, c.path_len, c.remote, c.options, &database, error.get()),
              1u)
        << c.name;
    EXPECT_EQ(database, 0u) << c.name;
    EXPECT_EQ(error.take().message, c.message) << c.name;
  }
  ErrorRecord error;
  // Here the rest of the call is valid, so the null output is the one thing left to refuse.
  EXPECT_EQ(quillmere_open_v1(bytes(path), path.size(), 0, nullptr, nullptr, error.get()), 1u);
  const Failure failure = error.take();
  EXPECT_EQ(failure.message, "database output is null");
  EXPECT_EQ(failure.remedy, "Pass a writable database output and retry.");
}

// Follows one local database from open to release, and checks at each stage what is allowed:
// release is refused before close, status works after close, SQL does not, and nothing works after
// release.
TEST_F(DatabaseExports, LocalDatabaseLifecycle) {
  const std::string path = directory_.file("local");
  std::uint64_t database = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_open_v1(bytes(path), path.size(), 0, nullptr, &database, error.get()), error))
      << "null options are the defaults";
  ASSERT_NE(database, 0u);
  ASSERT_TRUE(test::succeeded(execute(database, "CREATE TABLE t(v)", error), error));

  QuillmereExecuteResultV1 result;
  // Filled with ones, so a field the call failed to write would show up as a huge number instead
  // of a plausible zero.
  std::memset(&result, 0xFF, sizeof(result));
  ASSERT_TRUE(test::succeeded(
      quillmere_database_execute_v1(database, bytes("INSERT INTO t VALUES (1), (2)"), 29, nullptr,
                                    &result, 24, error.get()),
      error));
  EXPECT_EQ(result.size, 24u);
  // Two rows go into an empty table and get rowids 1 and 2, so the changes are 2 and the last
  // rowid is 2.
  EXPECT_EQ(result.changes, 2u);
  EXPECT_EQ(result.last_insert_rowid_present, 1u);
  EXPECT_EQ(result.last_insert_rowid, 2);
  ASSERT_TRUE(
      test::succeeded(quillmere_database_execute_v1(database, bytes("DELETE FROM t WHERE v = 1"),
                                                    25, nullptr, &result, 24, error.get()),
                      error));
  EXPECT_EQ(result.changes, 1u);
  EXPECT_EQ(result.last_insert_rowid_present, 0u) << "a delete reports no inserted row id";
  // The earlier insert left 2 in this same structure, so 0 proves that the delete overwrote it.
  EXPECT_EQ(result.last_insert_rowid, 0);

  std::uint64_t rows = 0;
  ASSERT_TRUE(test::succeeded(query(database, "SELECT v FROM t", rows, error), error));
  std::uint64_t count = 0;
  ASSERT_TRUE(test::succeeded(quillmere_rows_row_count_v1(rows, &count, error.get()), error));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));

  QuillmereDatabaseStatusV1 status;
  ASSERT_TRUE(test::succeeded(
      quillmere_database_status_v1(database, &status, sizeof(status), error.get()), error));
  EXPECT_EQ(status.sync_state, QUILLMERE_SYNC_UNBOUND_V1) << "automatic policy without a remote";
  EXPECT_EQ(status.closed, 0u);

  // The database is still open, so the release is refused and the handle stays valid for the calls
  // that follow.
  EXPECT_EQ(quillmere_database_release_v1(database, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "database must be closed and unborrowed before release");
  EXPECT_EQ(failure.code, "invalid_state");
  EXPECT_EQ(failure.remedy,
            "End its transaction, close its connections and close the database with "
            "quillmere_database_close_v1, then retry.");

  ASSERT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
  ASSERT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error))
      << "a second close does nothing";
  // Filled with ones again, so the zeros expected below must have been written by the status call.
  std::memset(&status, 0xFF, sizeof(status));
  ASSERT_TRUE(test::succeeded(
      quillmere_database_status_v1(database, &status, sizeof(status), error.get()), error));
  // 9 is the closed state, the last of the nine sync states.
  EXPECT_EQ(status.sync_state, 9u);
  EXPECT_EQ(status.closed, 1u);
  EXPECT_EQ(status.connection_count, 0u);
  EXPECT_EQ(status.next_sync_delay_present, 0u);

  // The handle is still registered, so the error is about the closed database and not about an
  // invalid handle.
  EXPECT_EQ(execute(database, "INSERT INTO t VALUES (3)", error), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "database is closed");
  EXPECT_EQ(failure.code, "database_closed");

  ASSERT_TRUE(test::succeeded(quillmere_database_release_v1(database, error.get()), error));
  EXPECT_EQ(quillmere_database_release_v1(database, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database handle is invalid or released");
  EXPECT_EQ(quillmere_database_status_v1(database, &status, sizeof(status), error.get()), 1u);
  EXPECT_EQ(error.take().message, "database handle is invalid or released");
  // Zero is refused with its own message, apart from the one for handles that are unknown or
  // already released.
  EXPECT_EQ(quillmere_database_release_v1(0, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database handle must be nonzero");
}

// Each call passes database handle 0, which would be refused on its own. Getting the error about
// another argument instead proves that this argument is checked before the handle is looked up.
TEST_F(DatabaseExports, OutputChecksComeBeforeTheLookup) {
  ErrorRecord error;
  QuillmereExecuteResultV1 result;
  // The pattern makes a write of even one byte visible. With a wrong size the call cannot know how
  // much room the caller has, so it must write nothing.
  std::memset(&result, 0xAB, sizeof(result));
  const QuillmereExecuteResultV1 before = result;
  EXPECT_EQ(quillmere_database_execute_v1(0, bytes("x"), 1, nullptr, &result, 23, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "execute result output has the wrong structure size");
  EXPECT_EQ(failure.remedy, "Use the matching Application ABI header and retry.");
  EXPECT_EQ(std::memcmp(&result, &before, sizeof(result)), 0) << "left untouched";
  EXPECT_EQ(quillmere_database_execute_v1(0, bytes("x"), 1, nullptr, nullptr, 24, error.get()), 1u);
  EXPECT_EQ(error.take().message, "execute result output is null");

  QuillmereDatabaseStatusV1 status;
  // The size must match exactly: 127 is one byte short of the 128-byte status, and 129 in the
  // policy call below is one too many.
  EXPECT_EQ(quillmere_database_status_v1(0, &status, 127, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database status output has the wrong structure size");
  QuillmereSyncPolicyV1 policy;
  quillmere_sync_policy_init_v1(&policy);
  EXPECT_EQ(quillmere_database_set_sync_policy_v1(0, &policy, &status, 129, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database status output has the wrong structure size");
  // The status output is valid this time, so the check moves on to the null policy, still ahead of
  // the zero handle.
  EXPECT_EQ(quillmere_database_set_sync_policy_v1(0, nullptr, &status, 128, error.get()), 1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "sync policy is null");
  EXPECT_EQ(failure.remedy, "Pass an initialized sync policy and retry.");
  EXPECT_EQ(status.size, 128u) << "the blank status is written first";

  // Starts at 55 to show that the output is set to 0 even though the unknown engine 2 is refused.
  std::uint64_t rows = 55;
  EXPECT_EQ(
      quillmere_database_query_with_engine_v1(0, bytes("x"), 1, nullptr, 2, &rows, error.get()),
      1u);
  failure = error.take();
  EXPECT_EQ(failure.message, "query engine is unknown");
  EXPECT_EQ(failure.remedy,
            "Select QUILLMERE_QUERY_SQLITE_V1 or QUILLMERE_QUERY_DUCKDB_V1 and retry.");
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(quillmere_database_query_v1(0, bytes("x"), 1, nullptr, nullptr, error.get()), 1u);
  EXPECT_EQ(error.take().message, "rows output is null");
  std::uint64_t connection = 9;
  QuillmereConnectionOptionsV1 options;
  quillmere_connection_options_init_v1(&options);
  // Zero rows is outside the allowed range, so the options are refused before the zero handle is
  // noticed.
  options.maximum_rows = 0;
  EXPECT_EQ(quillmere_database_connect_v1(0, &options, &connection, error.get()), 1u);
  EXPECT_EQ(error.take().message,
            "connection timeout or result limit is outside the supported bounds");
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(quillmere_database_connect_v1(0, nullptr, nullptr, error.get()), 1u);
  EXPECT_EQ(error.take().message, "connection output is null");
}

// While a transaction is active, a query and a close are refused but status still answers. The
// transaction is only marked in the entry, so no real one has to be begun or ended.
TEST_F(DatabaseExports, ActiveTransactionRefusesOperationsButNotStatus) {
  const std::uint64_t database = open("tx");
  auto entry = lookup_database(database);
  ASSERT_TRUE(entry);
  {
    // The lock is held in its own block so that it is released before the query below, which needs
    // the same lock.
    auto locked = (*entry)->lock(kDatabaseLock);
    ASSERT_TRUE(locked);
    (*locked)->transaction = 12345;  // as a begun transaction leaves its owner
  }
  ErrorRecord error;
  std::uint64_t rows = 0;
  EXPECT_EQ(query(database, "SELECT 1", rows, error), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "database has an active transaction");
  EXPECT_EQ(failure.code, "invalid_state");
  EXPECT_EQ(failure.remedy, "Finish or release the transaction before this operation.");
  EXPECT_EQ(quillmere_database_close_v1(database, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database has an active transaction");
  QuillmereDatabaseStatusV1 status;
  EXPECT_TRUE(test::succeeded(
      quillmere_database_status_v1(database, &status, sizeof(status), error.get()), error));
  {
    // The mark is removed so that the database can be closed again when the test ends.
    auto locked = (*entry)->lock(kDatabaseLock);
    (*locked)->transaction.reset();
  }
  test::end_database(database);
}

// An open connection blocks both close and release of its database. Once the connection is closed
// and the count is back to 0, the database can be ended normally.
TEST_F(DatabaseExports, OpenConnectionsKeepTheDatabaseOpen) {
  const std::uint64_t database = open("connected");
  ErrorRecord error;
  std::uint64_t connection = 0;
  ASSERT_TRUE(test::succeeded(
      quillmere_database_connect_v1(database, nullptr, &connection, error.get()), error));
  EXPECT_NE(connection, 0u);
  // The two kinds of handle share one number sequence, so a lookup has to check the kind as well
  // as the number.
  EXPECT_FALSE(lookup_database(connection)) << "a connection handle is no database handle";
  auto connection_entry = lookup_connection(connection);
  ASSERT_TRUE(connection_entry);

  EXPECT_EQ(quillmere_database_close_v1(database, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "database still has open connections");
  EXPECT_EQ(failure.remedy,
            "Close every connection from quillmere_database_connect_v1 with "
            "quillmere_connection_close_v1 before closing the database.");
  EXPECT_EQ(quillmere_database_release_v1(database, error.get()), 1u);
  EXPECT_EQ(error.take().message, "database must be closed and unborrowed before release");

  // The connection's close as its export runs it: the connection, then its database's count.
  {
    // The connection is locked first and its database second, while the first lock is still held.
    // Code that takes both must keep to this order, or two threads could each wait for the other's
    // lock.
    auto locked = (*connection_entry)->lock(kConnectionLock);
    ASSERT_TRUE(locked);
    ASSERT_TRUE((*locked)->connection->close());
    (*locked)->closed = true;
    auto owner = (*locked)->database->lock(kDatabaseLock);
    ASSERT_TRUE(owner);
    EXPECT_EQ((*owner)->connections, 1u);
    // Without this step the count would stay at 1 and the database could not be closed.
    --(*owner)->connections;
  }
  test::end_database(database);
}

// The status written by the call must describe the new policy, not the one before it. The database
// starts as manual, goes to automatic, back to manual, and then gets a policy that is refused.
TEST_F(DatabaseExports, SetSyncPolicyAnswersTheNewStatus) {
  const std::uint64_t remote = make_remote("policy-bucket");
  const std::uint64_t database = open("policy", remote);
  QuillmereSyncPolicyV1 policy;
  quillmere_sync_policy_init_v1(&policy);
  QuillmereDatabaseStatusV1 status;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(quillmere_database_set_sync_policy_v1(database, &policy, &status,
                                                                    sizeof(status), error.get()),
                              error));
  EXPECT_NE(status.sync_state, 0u);
  EXPECT_NE(status.sync_state, QUILLMERE_SYNC_MANUAL_V1) << "the automatic policy runs";
  policy.mode = 2;
  ASSERT_TRUE(test::succeeded(quillmere_database_set_sync_policy_v1(database, &policy, &status,
                                                                    sizeof(status), error.get()),
                              error));
  EXPECT_EQ(status.sync_state, QUILLMERE_SYNC_MANUAL_V1);
  policy.mode = 1;
  // A maximum of 1 ms is below the initial delay that the initialiser set, so the policy
  // contradicts itself and is refused.
  policy.retry_max_ms = 1;
  EXPECT_EQ(quillmere_database_set_sync_policy_v1(database, &policy, &status, sizeof(status),
                                                  error.get()),
            1u);
  EXPECT_EQ(error.take().message, "retry_max_ms must be at least retry_initial_ms");
  // 0 is none of the nine states, so a caller can tell a blank status from a real one.
  EXPECT_EQ(status.sync_state, 0u) << "a failed call leaves the blank status";
  test::end_database(database);
}

// Opening a database against a remote adds one borrower and the first close takes it away. A
// second close must not subtract again, as an unsigned count of 0 would wrap to a huge number.
TEST_F(DatabaseExports, RemoteBorrowsFollowOpenAndClose) {
  const std::uint64_t remote = make_remote("bucket");
  const std::uint64_t database = open("sparse", remote);
  ASSERT_NE(database, 0u);
  EXPECT_EQ(borrowers(remote), 1u);
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
  EXPECT_EQ(borrowers(remote), 0u);
  ASSERT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
  EXPECT_EQ(borrowers(remote), 0u) << "a second close returns nothing";
  ASSERT_TRUE(test::succeeded(quillmere_database_release_v1(database, error.get()), error));

  // A closed remote and a released one are refused, and nothing is borrowed.
  {
    // Closes the remote and marks its entry by hand, in a block that frees the lock before the
    // open below needs it.
    auto locked = remote_entry(remote)->lock(kRemoteLock);
    ASSERT_TRUE((*locked)->remote->close());
    (*locked)->closed = true;
  }
  const std::string path = directory_.file("refused");
  std::uint64_t refused = 0;
  EXPECT_EQ(quillmere_open_v1(bytes(path), path.size(), remote, nullptr, &refused, error.get()),
            1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.code, "remote_closed");
  EXPECT_EQ(failure.message, "remote is closed");
  EXPECT_EQ(borrowers(remote), 0u);
  {
    auto locked = remote_entry(remote)->lock(kRemoteLock);
    (*locked)->released = true;
  }
  // The remote is now both closed and released, and the message names the release, so that check
  // comes first.
  EXPECT_EQ(quillmere_open_v1(bytes(path), path.size(), remote, nullptr, &refused, error.get()),
            1u);
  EXPECT_EQ(error.take().message, "remote is released");
  EXPECT_EQ(refused, 0u);
}

// A call made from inside a callback or hook must be refused before it tries to lock the database.
// Otherwise a callback that runs while its own thread holds that lock would wait for ever.
TEST_F(DatabaseExports, ReentryIsRefusedWithoutTakingTheEntryLock) {
  const std::uint64_t database = open("guarded");
  std::uint64_t rows = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(query(database, "SELECT 1 AS one", rows, error), error));

  auto entry = lookup_database(database);
  ASSERT_TRUE(entry);
  // Another thread holds the entry lock: a call that waited for it would not come back.
  std::promise<void> locked_promise;
  // The first promise tells the test that the lock is held, the second tells the holder to let it
  // go. Waiting on the first is needed, or the calls might run before the lock is taken.
  std::promise<void> release_promise;
  std::thread holder([&] {
    auto locked = (*entry)->lock(kDatabaseLock);
    locked_promise.set_value();
    release_promise.get_future().wait();
  });
  locked_promise.get_future().wait();

  // Pass 0 acts as a storage callback and pass 1 as the sync hook.
  for (int mark = 0; mark < 2; ++mark) {
    auto refused = std::async(std::launch::async, [&] {
      std::optional<CallbackDepthScope> callback;
      std::optional<SyncHookScope> hook;
      // The mark is set on the thread that makes the calls, and it is cleared when the lambda
      // returns.
      if (mark == 0) callback.emplace();
      if (mark == 1) hook.emplace();
      ErrorRecord inner;
      std::uint64_t more = 0;
      const std::uint32_t result =
          quillmere_database_query_v1(database, bytes("SELECT 1"), 8, nullptr, &more, inner.get());
      Failure failure = inner.take();

      // What a callback or hook may still do: read rows and release its records.
      std::uint64_t count = 0;
      // Reading rows works even now, with the mark set and the database lock held by another
      // thread.
      EXPECT_EQ(quillmere_rows_row_count_v1(rows, &count, inner.get()), 0u);
      EXPECT_EQ(count, 1u);
      QuillmereErrorV1 record;
      EXPECT_EQ(quillmere_database_status_v1(database, nullptr, 0, &record), 1u);
      EXPECT_EQ(quillmere_error_release_v1(&record), 0u);
      std::uint32_t close = quillmere_database_close_v1(database, inner.get());
      Failure close_failure = inner.take();
      return std::tuple{result, failure, close, close_failure};
    });
    // The time limit turns a call that is stuck on the lock into a test failure.
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the refused call waited for the entry lock";
    auto [result, failure, close, close_failure] = refused.get();
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(failure.message, "recursive Application ABI entry is refused");
    EXPECT_EQ(failure.code, "invalid_state");
    EXPECT_EQ(failure.remedy, "Call quillmere after the storage callback or sync hook returns.");
    EXPECT_EQ(close, 1u);
    // Close has its own message for a storage callback but shares the general one for the sync
    // hook.
    EXPECT_EQ(close_failure.message, mark == 0
                                         ? "recursive close from a storage callback is refused"
                                         : "recursive Application ABI entry is refused");
  }
  release_promise.set_value();
  holder.join();
  ASSERT_TRUE(test::succeeded(quillmere_rows_release_v1(rows, error.get()), error));
  test::end_database(database);
}

// Checks the byte layout that C callers rely on, then the number given to each state name, then
// the refusal of an unknown name. Distinct values in the fields make a swapped pair visible.
TEST(DatabaseStatusRecord, EveryFieldAtItsOffset) {
  application_sdk::DatabaseStatus status;
  status.next_sync_delay_ms = 0x1122334455667788ull;
  status.sync_state = "backoff";
  status.pending_commits = 3;
  status.resident_piece_bytes = 4;
  status.local_budget_bytes = 5;
  status.connection_count = 6;
  status.base_revision.emplace();
  status.base_revision->fill(0xBA);
  status.conflict_revision.emplace();
  status.conflict_revision->fill(0xC0);
  auto record = database_status(status);
  ASSERT_TRUE(record);
  // The record is read as raw bytes, so the test depends on the offsets and not on the field names
  // of the structure.
  std::uint8_t raw[128];
  std::memcpy(raw, &*record, sizeof(raw));
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    // memcpy reads the number from the byte array without breaking the alignment or aliasing
    // rules.
    std::memcpy(&v, raw + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, raw + at, 8);
    return v;
  };
  EXPECT_EQ(u32(0), 128u);
  EXPECT_EQ(u32(4), 1u);
  EXPECT_EQ(raw[8], 0xBA);
  // The base revision takes 32 bytes, from 8 to 39, so checking both ends shows its start and its
  // length; the next field follows at 40.
  EXPECT_EQ(raw[39], 0xBA);
  EXPECT_EQ(u64(40), 3u);
  EXPECT_EQ(u64(48), 4u);
  EXPECT_EQ(u64(56), 5u);
  EXPECT_EQ(u64(64), 6u);
  EXPECT_EQ(u32(72), 6u) << "backoff";
  // The flag at 76 says that the delay at 80 is present. It keeps a delay of 0 apart from no delay
  // at all.
  EXPECT_EQ(u32(76), 1u);
  EXPECT_EQ(u64(80), 0x1122334455667788ull);
  EXPECT_EQ(u32(88), 1u);
  EXPECT_EQ(u32(92), 0u);
  EXPECT_EQ(raw[96], 0xC0);
  // The conflict revision fills bytes 96 to 127, the last of the 128.
  EXPECT_EQ(raw[127], 0xC0);

  // The order matters: a name's number is its index plus one, so "manual" is 1 and "closed" is 9.
  // Zero stays free for the blank status.
  const char* states[] = {"manual",  "unbound",  "scheduled", "synchronizing", "idle",
                          "backoff", "conflict", "failed",    "closed"};
  for (std::uint32_t i = 0; i < 9; ++i) {
    application_sdk::DatabaseStatus plain;
    plain.sync_state = states[i];
    // The closed flag is a field of its own beside the state name, so the last pass sets both.
    plain.closed = i == 8;
    auto written = database_status(plain);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->sync_state, i + 1);
    EXPECT_EQ(written->base_revision_present, 0u);
    EXPECT_EQ(written->closed, i == 8 ? 1u : 0u);
    EXPECT_EQ(written->next_sync_delay_present, 0u);
  }
  application_sdk::DatabaseStatus unknown;
  // Names are matched with their case, so "Idle" is unknown although "idle" is valid. An unknown
  // name is an internal error and is not turned into some default number.
  unknown.sync_state = "Idle";
  auto refused = database_status(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "application returned an unknown sync state");
  EXPECT_EQ(refused.error().code, "internal_failure");
  EXPECT_EQ(refused.error().category, ErrorCategory::Internal);
}

}  // namespace
}  // namespace quillmere::application_abi::application_database_exports_test
