// The connection exports through the application interface: the status record read byte by byte
// at its offsets (open, inside a transaction, after a checkpoint, closed), the refusals while a
// transaction is active, close and release with the database's count of open connections, the
// output checks that come before anything else, the execute result, and the close refused inside
// a host storage callback.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "application_calls.hpp"
#include "lib.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_connection_exports_test {
namespace {

using test::bytes;
using test::ErrorRecord;
using test::Failure;
using test::outcome;

using StatusBytes = std::array<unsigned char, 328>;

// Copies four bytes out in the machine's own byte order; memcpy makes this valid at an unaligned
// offset. Nothing checks the offset, so it must be at most 324 in the 328-byte record.
std::uint32_t u32_at(const StatusBytes& record, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// The eight-byte counterpart of u32_at; the last offset it can read is 320.
std::uint64_t u64_at(const StatusBytes& record, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// Every byte in [from, to) is zero.
bool zero_between(const StatusBytes& record, std::size_t from, std::size_t to) {
  // The range is half open, so neighbouring checks can share a bound: [4, 16) leaves the word at
  // 16 to its own assertion.
  for (std::size_t i = from; i < to; ++i) {
    if (record[i] != 0) return false;
  }
  return true;
}

// The 0xCD fill makes a byte that the call leaves unwritten show up as nonzero, so later zero
// checks also show that the call wrote there. The record stays readable after a failure, which the
// blank-record test relies on.
Failure read_status(std::uint64_t connection, StatusBytes& record) {
  record.fill(0xCD);
  ErrorRecord error;
  return outcome(quillmere_connection_status_v1(
                     connection, reinterpret_cast<QuillmereConnectionStatusV1*>(record.data()),
                     static_cast<std::uint32_t>(record.size()), error.get()),
                 error);
}

// The headers of the status and of its two embedded blocks, whatever the connection's state.
void expect_headers(const StatusBytes& record) {
  // The sizes chain together: the first block starts at 24 and takes 112 bytes, which ends at 136,
  // where the second starts; its 192 bytes end at 328, the size of the whole record. Changing one
  // block's size moves the offsets behind it.
  EXPECT_EQ(u32_at(record, 0), 328u);
  EXPECT_EQ(u32_at(record, 20), 0u);
  EXPECT_EQ(u32_at(record, 24), 112u);
  EXPECT_EQ(u32_at(record, 28), 1u);
  EXPECT_EQ(u32_at(record, 44), 0u);
  EXPECT_EQ(u32_at(record, 136), 192u);
  EXPECT_EQ(u32_at(record, 140), 1u);
}

// Gives a test a database in its own temporary directory, with table t and one open connection. A
// test that closes or releases the database must put live handles back into the members, because
// TearDown expects to close and release the database successfully.
class ConnectionExports : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, possibly with handles
  // that are still 0.
  void SetUp() override {
    database_ = test::open_database_with_table(root_.path() / "db");
    ASSERT_NE(database_, 0u);
    connection_ = test::connect(database_);
    ASSERT_NE(connection_, 0u);
  }

  void TearDown() override {
    (void)test::close_connection(connection_);
    (void)test::release_connection(connection_);
    // The connection has to be closed first, since an open one makes the database refuse to close.
    // The connection's results are ignored because a test may already have closed it, while a
    // failure here means that some connection was left open.
    EXPECT_TRUE(test::ok(test::close_database(database_)));
    EXPECT_TRUE(test::ok(test::release_database(database_)));
  }

  quillmere::testing::TempDirectory root_{"app-connection-exports"};
  std::uint64_t database_ = 0;
  std::uint64_t connection_ = 0;
};

// Takes one connection through four states, new, checkpointed, inside a transaction and closed,
// and reads the raw record in each, so that a moved field fails at its offset.
TEST_F(ConnectionExports, TheStatusRecordHasItsFieldsAtTheirOffsets) {
  StatusBytes record;
  ASSERT_TRUE(test::ok(read_status(connection_, record)));
  expect_headers(record);
  EXPECT_EQ(u32_at(record, 4), 0u);   // in transaction
  EXPECT_EQ(u32_at(record, 8), 1u);   // checkpoint status available
  EXPECT_EQ(u32_at(record, 12), 0u);  // a local database never prefetches
  EXPECT_EQ(u32_at(record, 16), 0u);  // closed
  EXPECT_EQ(u32_at(record, 32), 1u);  // the block's own availability
  // 64 << 20 is 67108864 bytes, and the threshold below is twice that.
  EXPECT_EQ(u64_at(record, 48), 64ull << 20);   // soft limit of the default options
  EXPECT_EQ(u64_at(record, 56), 128ull << 20);  // forced threshold
  EXPECT_EQ(u64_at(record, 88), 0u);            // manual checkpoints
  EXPECT_TRUE(zero_between(record, 144, 328));  // no prefetch: header only

  // The insert commits a change before the checkpoint; the counter at offset 88, 0 above, must
  // then read 1.
  ASSERT_TRUE(test::ok(test::connection_execute(connection_, "INSERT INTO t VALUES (1, 'a')")));
  QuillmereCheckpointResultV1 checkpoint;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_connection_checkpoint_v1(connection_, &checkpoint, sizeof checkpoint, error.get()),
      error));
  EXPECT_EQ(checkpoint.size, 16u);
  // Compares the two counts with each other and not with fixed numbers, so the test does not
  // depend on how many frames the insert wrote.
  EXPECT_GE(checkpoint.log_frames, checkpoint.checkpointed_frames);
  EXPECT_EQ(checkpoint.reserved, 0u);
  ASSERT_TRUE(test::ok(read_status(connection_, record)));
  EXPECT_EQ(u64_at(record, 88), 1u);            // one manual checkpoint
  EXPECT_EQ(u64_at(record, 96), 1u);            // completed

  std::uint64_t tx = 0;
  ASSERT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(connection_, 2, &tx, error.get()), error));
  ASSERT_TRUE(test::ok(read_status(connection_, record)));
  EXPECT_EQ(u32_at(record, 4), 1u);
  // Releasing the transaction without a commit is enough to end it: the word at offset 4 goes back
  // to 0.
  ASSERT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
  ASSERT_TRUE(test::ok(read_status(connection_, record)));
  EXPECT_EQ(u32_at(record, 4), 0u);

  // Closing does not retire the handle, so the status still answers. Apart from the headers and
  // the closed word at 16, the record is zero, including the checkpoint counters that read 1
  // earlier.
  ASSERT_TRUE(test::ok(test::close_connection(connection_)));
  ASSERT_TRUE(test::ok(read_status(connection_, record)));
  expect_headers(record);
  EXPECT_EQ(u32_at(record, 16), 1u);
  EXPECT_TRUE(zero_between(record, 4, 16));
  EXPECT_TRUE(zero_between(record, 32, 136));
  EXPECT_TRUE(zero_between(record, 144, 328));
}

// The calls pass handle 0 together with a bad output, so the message shows which check came first:
// the output's size and pointer, then the handle.
TEST_F(ConnectionExports, AStatusIsCheckedBeforeTheHandleAndBlankAfterAFailure) {
  StatusBytes record;
  record.fill(0xCD);
  ErrorRecord error;
  EXPECT_EQ(quillmere_connection_status_v1(
                0, reinterpret_cast<QuillmereConnectionStatusV1*>(record.data()), 320, error.get()),
            1u);
  EXPECT_EQ(error.take().message, "connection status output has the wrong structure size");
  // With a wrong size the record is not written at all; its first byte still holds the fill.
  EXPECT_EQ(record[0], 0xCD);
  EXPECT_EQ(quillmere_connection_status_v1(0, nullptr, 328, error.get()), 1u);
  EXPECT_EQ(error.take().message, "connection status output is null");
  // Here the output is valid, so the refused call still writes a blank record: headers in place
  // and the words from 4 to 20 zero, the closed word included.
  EXPECT_EQ(read_status(0, record).message, "connection handle must be nonzero");
  expect_headers(record);
  EXPECT_TRUE(zero_between(record, 4, 20));
}

TEST_F(ConnectionExports, AnActiveTransactionHoldsTheConnectionButNotItsStatus) {
  std::uint64_t tx = 0;
  ErrorRecord error;
  ASSERT_TRUE(test::succeeded(
      quillmere_connection_transaction_begin_v1(connection_, 1, &tx, error.get()), error));
  const std::string busy = "connection has an active transaction";
  EXPECT_EQ(test::connection_execute(connection_, "INSERT INTO t VALUES (1, 'a')").message, busy);
  // Starts at a value other than 0 so that the check below shows the refused query cleared its
  // output.
  std::uint64_t rows = 99;
  EXPECT_EQ(quillmere_connection_query_v1(connection_, bytes("SELECT 1"), 8, nullptr, &rows,
                                          error.get()),
            1u);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(error.take().message, busy);
  QuillmereCheckpointResultV1 checkpoint;
  EXPECT_EQ(quillmere_connection_checkpoint_v1(connection_, &checkpoint, 16, error.get()), 1u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, busy);
  EXPECT_EQ(failure.code, "invalid_state");
  EXPECT_EQ(failure.remedy, "Finish or release the transaction before this operation.");
  EXPECT_EQ(test::close_connection(connection_).message, busy);
  // Release asks whether the connection is closed, not whether it is busy, so its message differs
  // from the one close gives in the same state.
  failure = test::release_connection(connection_);
  EXPECT_EQ(failure.message, "connection must be closed before release");
  EXPECT_EQ(failure.remedy,
            "Finish its transaction and close the connection with quillmere_connection_close_v1, "
            "then retry.");
  StatusBytes record;
  EXPECT_TRUE(test::ok(read_status(connection_, record)));
  EXPECT_EQ(u32_at(record, 4), 1u);
  // The insert refused above succeeds after this, so ending the transaction hands the connection
  // back.
  ASSERT_TRUE(test::succeeded(quillmere_transaction_release_v1(tx, error.get()), error));
  EXPECT_TRUE(test::ok(test::connection_execute(connection_, "INSERT INTO t VALUES (1, 'a')")));
}

// Follows two connections of one database, so that the count of open ones can be seen through
// whether the database agrees to close.
TEST_F(ConnectionExports, CloseCountsTheConnectionOffOnceAndReleaseNeedsAClosedConnection) {
  const std::uint64_t second = test::connect(database_);
  ASSERT_NE(second, 0u);
  // The refused release leaves the handle working, as the insert that follows shows.
  EXPECT_EQ(test::release_connection(second).message, "connection must be closed before release");
  EXPECT_TRUE(test::ok(test::connection_execute(second, "INSERT INTO t VALUES (1, 'a')")));
  ASSERT_TRUE(test::ok(test::close_connection(second)));
  // Were the repeated close counted, the count would reach 0 and the database would close below
  // although connection_ is still open.
  ASSERT_TRUE(test::ok(test::close_connection(second)));  // closing again changes nothing
  const Failure closed = test::connection_execute(second, "INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(closed.message, "connection is closed");
  EXPECT_EQ(closed.code, "connection_closed");
  // The first connection is still open, so the database is still held.
  Failure refused = test::close_database(database_);
  EXPECT_EQ(refused.message, "database still has open connections");
  EXPECT_EQ(refused.code, "invalid_state");
  EXPECT_EQ(refused.remedy,
            "Close every connection from quillmere_database_connect_v1 with "
            "quillmere_connection_close_v1 before closing the database.");
  ASSERT_TRUE(test::ok(test::release_connection(second)));
  // After release the handle is unknown to both release and close, whereas a closed but unreleased
  // one still accepts another close. Handle 0 has a message of its own.
  EXPECT_EQ(test::release_connection(second).message, "connection handle is invalid or released");
  EXPECT_EQ(test::close_connection(second).message, "connection handle is invalid or released");
  EXPECT_EQ(test::release_connection(0).message, "connection handle must be nonzero");

  // The database closes as soon as its last connection is closed; connection_ has not been
  // released yet and does not hold it.
  ASSERT_TRUE(test::ok(test::close_connection(connection_)));
  ASSERT_TRUE(test::ok(test::close_database(database_)));
  // A released database handle is gone for its connections' calls too.
  ASSERT_TRUE(test::ok(test::release_database(database_)));
  EXPECT_EQ(test::release_database(database_).message, "database handle is invalid or released");
  // A closed connection can still be released after its database's handle is gone.
  ASSERT_TRUE(test::ok(test::release_connection(connection_)));
  // Reopening gives TearDown live handles again. The count is 1 because the row with id 1 was
  // committed through the second connection, while the insert of id 2 was refused.
  database_ = test::open_database(root_.path() / "db");
  connection_ = test::connect(database_);
  EXPECT_EQ(test::connection_count_rows(connection_, "SELECT id FROM t"), 1u);
}

TEST_F(ConnectionExports, OutputsAndTheEngineAreCheckedBeforeTheSqlAndTheHandle) {
  std::uint64_t rows = 99;
  ErrorRecord error;
  // The handle, the SQL pointer and the engine are all wrong here. The engine's message wins, and
  // rows is already 0, so the output is cleared even for a refusal this early.
  EXPECT_EQ(quillmere_connection_query_with_engine_v1(0, nullptr, 5, nullptr, 2, &rows,
                                                      error.get()),
            1u);
  EXPECT_EQ(rows, 0u);
  Failure failure = error.take();
  EXPECT_EQ(failure.message, "query engine is unknown");
  EXPECT_EQ(failure.remedy, "Select QUILLMERE_QUERY_SQLITE_V1 or QUILLMERE_QUERY_DUCKDB_V1 and retry.");
  EXPECT_EQ(quillmere_connection_query_v1(0, nullptr, 5, nullptr, nullptr, error.get()), 1u);
  EXPECT_EQ(error.take().message, "rows output is null");

  QuillmereExecuteResultV1 result;
  std::memset(&result, 0xAB, sizeof result);
  // 16 is not the 24 bytes of this record, and a size mismatch must leave the caller's memory
  // alone, so the loop below checks all of its bytes.
  EXPECT_EQ(quillmere_connection_execute_v1(0, nullptr, 5, nullptr, &result, 16, error.get()), 1u);
  EXPECT_EQ(error.take().message, "execute result output has the wrong structure size");
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&result);
  for (std::size_t i = 0; i < sizeof result; ++i) EXPECT_EQ(raw[i], 0xAB) << i;
  // The handle is valid this time and the size is right, yet the null output is reported ahead of
  // the missing SQL.
  EXPECT_EQ(quillmere_connection_execute_v1(connection_, nullptr, 0, nullptr, nullptr, 24,
                                            error.get()),
            1u);
  EXPECT_EQ(error.take().message, "execute result output is null");

  QuillmereCheckpointResultV1 checkpoint;
  std::memset(&checkpoint, 0xAB, sizeof checkpoint);
  EXPECT_EQ(quillmere_connection_checkpoint_v1(0, &checkpoint, 15, error.get()), 1u);
  EXPECT_EQ(error.take().message, "checkpoint result output has the wrong structure size");
  EXPECT_EQ(quillmere_connection_checkpoint_v1(0, nullptr, 16, error.get()), 1u);
  EXPECT_EQ(error.take().message, "checkpoint result output is null");
  // With the output accepted, the handle is the next thing refused. The result is blanked by then:
  // size is 16 and log_frames is 0 instead of the 0xAB fill.
  EXPECT_EQ(quillmere_connection_checkpoint_v1(0, &checkpoint, 16, error.get()), 1u);
  EXPECT_EQ(error.take().message, "connection handle must be nonzero");
  EXPECT_EQ(checkpoint.size, 16u);
  EXPECT_EQ(checkpoint.log_frames, 0);
}

// Runs an insert and then an update into the same result record, so values left over from the
// insert would show.
TEST_F(ConnectionExports, AnExecuteWithoutAnInsertedRowReportsNoRowid) {
  QuillmereExecuteResultV1 result;
  ErrorRecord error;
  const std::string insert = "INSERT INTO t VALUES (7, 'a')";
  ASSERT_TRUE(test::succeeded(quillmere_connection_execute_v1(connection_, bytes(insert),
                                                              insert.size(), nullptr, &result,
                                                              sizeof result, error.get()),
                              error));
  EXPECT_EQ(result.size, 24u);
  EXPECT_EQ(result.last_insert_rowid_present, 1u);
  EXPECT_EQ(result.changes, 1u);
  EXPECT_EQ(result.last_insert_rowid, 7);
  const std::string update = "UPDATE t SET v = 'b'";
  ASSERT_TRUE(test::succeeded(quillmere_connection_execute_v1(connection_, bytes(update),
                                                              update.size(), nullptr, &result,
                                                              sizeof result, error.get()),
                              error));
  // SQLite itself keeps 7 as the connection's last rowid after the update; the result must report
  // it as absent, with 0 in its place, while changes still counts the one updated row.
  EXPECT_EQ(result.last_insert_rowid_present, 0u);
  EXPECT_EQ(result.last_insert_rowid, 0);
  EXPECT_EQ(result.changes, 1u);
  std::uint64_t rows = 0;
  ASSERT_TRUE(test::succeeded(quillmere_connection_query_with_engine_v1(
                                  connection_, bytes("SELECT v FROM t"), 15, nullptr,
                                  QUILLMERE_QUERY_SQLITE_V1, &rows, error.get()),
                              error));
  EXPECT_EQ(test::take_row_count(rows), 1u);
}

TEST_F(ConnectionExports, CloseIsRefusedInsideAStorageCallbackWhateverTheHandle) {
  {
    // Stands in for a running storage callback until the inner block ends, so the insert after the
    // block runs outside it.
    CallbackDepthScope callback;
    // Zero, a live handle and an unknown one get the same refusal, so the callback check comes
    // before the handle is looked at.
    for (std::uint64_t handle : {std::uint64_t{0}, connection_, std::uint64_t{987654321}}) {
      const Failure failure = test::close_connection(handle);
      EXPECT_EQ(failure.message, "recursive close from a storage callback is refused");
      EXPECT_EQ(failure.remedy, "Close the owner after the storage callback returns.");
    }
  }
  // The refused close left the live connection open and usable.
  EXPECT_TRUE(test::ok(test::connection_execute(connection_, "INSERT INTO t VALUES (1, 'a')")));
}

}  // namespace
}  // namespace quillmere::application_abi::application_connection_exports_test
