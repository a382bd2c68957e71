// The snapshot exports through the C interface: a revision published by a database opened as a
// snapshot, its queries, status, close and release, the refusals of each in their order, and the
// borrow that keeps the remote open while a snapshot reads it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "application_abi/handles.hpp"
#include "application_errors.hpp"
#include "application_sdk/database.hpp"
#include "quillmere_quillmere.h"
#include "temp_directory.hpp"

namespace quillmere::application_abi::application_snapshot_exports_test {
namespace {

using quillmere::testing::TempDirectory;
using test::ErrorRecord;
using test::Failure;
using Revision = std::array<std::uint8_t, 32>;

// Points into the caller's text without copying it, so the text must outlive the call. No
// terminating null is promised either: the size always goes along as a separate argument.
const std::uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Returns the error even when the result was not 1, since EXPECT does not stop. A call that
// wrongly succeeds therefore shows up here and again in the caller's message checks.
Failure must_fail(std::uint32_t result, ErrorRecord& error) {
  EXPECT_EQ(result, 1u);
  return error.take();
}

// Each test gets a directory of its own with a bucket, a remote on it, and one published revision
// that holds two rows.
class SnapshotExports : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bucket = directory_.file("bucket");
    ErrorRecord error;
    // A fatal failure here leaves SetUp at once. GoogleTest then skips the test body but still
    // runs TearDown, which reports failures of its own for the zero handle.
    ASSERT_TRUE(test::succeeded(quillmere_remote_from_directory_v1(bytes(bucket), bucket.size(),
                                                                   nullptr, &remote_, error.get()),
                                error));
    // Has to follow the remote's creation, because the writing database is opened on `remote_`.
    revision_ = publish();
  }

  // The remote refuses to close while a database or snapshot on it is open. Each test must
  // therefore close its snapshots, and a borrow that is not given back fails here even if the test
  // body passed.
  void TearDown() override {
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(quillmere_remote_close_v1(remote_, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_remote_release_v1(remote_, error.get()), error));
  }

  // A database on the remote creates a table with two rows and publishes it; the revision.
  Revision publish() {
    const std::string path = directory_.file("writer");
    QuillmereOpenOptionsV1 options;
    quillmere_open_options_init_v1(&options);
    options.sync_policy.mode = 2;
    std::uint64_t database = 0;
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_open_v1(bytes(path), path.size(), remote_, &options, &database, error.get()),
        error));
    for (std::string_view sql :
         {"CREATE TABLE items(id INTEGER PRIMARY KEY)", "INSERT INTO items(id) VALUES (1), (2)"}) {
      QuillmereExecuteResultV1 result;
      EXPECT_TRUE(
          test::succeeded(quillmere_database_execute_v1(database, bytes(sql), sql.size(), nullptr,
                                                        &result, sizeof(result), error.get()),
                          error));
    }
    Revision revision{};
    {
      // The C++ object behind the handle is reached directly so the test can sync at a known
      // moment and read the revision. The inner block ends the lock before the database is closed
      // and released.
      auto entry = lookup_database(database);
      EXPECT_TRUE(entry);
      auto locked = (*entry)->lock(kDatabaseLock);
      auto synced = (*locked)->database->sync();
      EXPECT_TRUE(synced && synced->kind == application_sdk::SyncResultKind::Published &&
                  synced->revision);
      // Guarded again because the EXPECT above does not stop. After a failed sync the function
      // returns a zeroed revision, with the failure already recorded.
      if (synced && synced->revision) revision = *synced->revision;
    }
    // The writer has to go before the tests begin, or it would keep the remote from closing in
    // TearDown.
    EXPECT_TRUE(test::succeeded(quillmere_database_close_v1(database, error.get()), error));
    EXPECT_TRUE(test::succeeded(quillmere_database_release_v1(database, error.get()), error));
    return revision;
  }

  // Opens the published revision on the remote with default options. On failure it records the
  // error and returns the handle as the call left it, so a caller that goes on to use it should
  // check for 0.
  std::uint64_t open_snapshot(const std::string& path) {
    std::uint64_t snapshot = 0;
    ErrorRecord error;
    EXPECT_TRUE(
        test::succeeded(quillmere_open_revision_v1(bytes(path), path.size(), revision_.data(),
                                                   remote_, nullptr, &snapshot, error.get()),
                        error));
    return snapshot;
  }

  QuillmereSnapshotStatusV1 status(std::uint64_t snapshot) {
    QuillmereSnapshotStatusV1 record;
    // Filled with a pattern first, so a field the call does not write cannot pass for a 0 that
    // happened to be in memory.
    std::memset(&record, 0xAB, sizeof(record));
    ErrorRecord error;
    EXPECT_TRUE(test::succeeded(
        quillmere_snapshot_status_v1(snapshot, &record, sizeof(record), error.get()), error));
    return record;
  }

  // The same query goes through either of the two query exports, and callers compare the counts to
  // show that both read the same rows.
  std::uint64_t count_rows(std::uint64_t snapshot, bool with_engine) {
    const std::string_view sql = "SELECT id FROM items";
    std::uint64_t rows = 0;
    ErrorRecord error;
    const std::uint32_t result =
        with_engine
            ? quillmere_snapshot_query_with_engine_v1(snapshot, bytes(sql), sql.size(), nullptr,
                                                      QUILLMERE_QUERY_SQLITE_V1, &rows, error.get())
            : quillmere_snapshot_query_v1(snapshot, bytes(sql), sql.size(), nullptr, &rows,
                                          error.get());
    EXPECT_TRUE(test::succeeded(result, error));
    std::uint64_t count = 0;
    // These two calls pass no error record, so their result code is the only thing checked.
    EXPECT_EQ(quillmere_rows_row_count_v1(rows, &count, nullptr), 0u);
    EXPECT_EQ(quillmere_rows_release_v1(rows, nullptr), 0u);
    return count;
  }

  TempDirectory directory_{"application-snapshot-exports"};
  std::uint64_t remote_ = 0;
  Revision revision_{};
};

TEST_F(SnapshotExports, OpenQueryCloseAndReleaseWhileTheRemoteWaits) {
  const std::string path = directory_.file("views/first");
  const std::uint64_t snapshot = open_snapshot(path);
  // Fatal, since everything after it needs a usable handle.
  ASSERT_NE(snapshot, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  // Two is the number of rows publish() inserted, with ids 1 and 2.
  EXPECT_EQ(count_rows(snapshot, false), 2u);
  EXPECT_EQ(count_rows(snapshot, true), 2u);

  // Writes are refused on a snapshot.
  const std::string_view insert = "INSERT INTO items(id) VALUES (3)";
  // Starts at 5, so the 0 expected after the refusal proves that the call cleared it.
  std::uint64_t rows = 5;
  ErrorRecord error;
  must_fail(quillmere_snapshot_query_v1(snapshot, bytes(insert), insert.size(), nullptr, &rows,
                                        error.get()),
            error);
  EXPECT_EQ(rows, 0u);

  // Kept for the end of the test, where the status after the close is compared with this one.
  const QuillmereSnapshotStatusV1 open_status = status(snapshot);
  // 48 is also the structure size the status export insists on: the refusals test passes 48 where
  // only the pointer is bad, and 40 to be refused for the size.
  EXPECT_EQ(open_status.size, 48u);
  EXPECT_EQ(open_status.closed, 0u);
  EXPECT_EQ(std::memcmp(open_status.revision, revision_.data(), 32), 0);
  // Pages the queries fetched are installed by a job of their own, which may not have run yet:
  // the resident bytes can only grow until the close.

  // The remote stays open while its snapshot is, and release needs a closed snapshot.
  Failure failure = must_fail(quillmere_remote_close_v1(remote_, error.get()), error);
  EXPECT_EQ(failure.message, "remote still has open databases or snapshots");
  // This refusal must not use up the handle, because the close that follows needs it to be still
  // valid.
  failure = must_fail(quillmere_snapshot_release_v1(snapshot, error.get()), error);
  EXPECT_EQ(failure.message, "snapshot must be closed before release");
  EXPECT_EQ(failure.code, "invalid_state");
  EXPECT_EQ(failure.remedy, "Close the snapshot with quillmere_snapshot_close_v1 and retry.");

  ASSERT_TRUE(test::succeeded(quillmere_snapshot_close_v1(snapshot, error.get()), error));
  // Closing a second time succeeds too, so a host may repeat a close without tracking whether it
  // has already made one.
  ASSERT_TRUE(test::succeeded(quillmere_snapshot_close_v1(snapshot, error.get()), error));
  EXPECT_FALSE(std::filesystem::exists(path)) << "the directory the open created is gone";
  // The close removes the snapshot's own directory and leaves the parent in place.
  EXPECT_TRUE(std::filesystem::is_directory(directory_.file("views")));
  // The handle outlives the close: status still answers with the same revision until the release.
  const QuillmereSnapshotStatusV1 closed = status(snapshot);
  EXPECT_EQ(closed.closed, 1u);
  EXPECT_EQ(std::memcmp(closed.revision, revision_.data(), 32), 0);
  EXPECT_GE(closed.resident_bytes, open_status.resident_bytes);

  const std::string_view select = "SELECT 1";
  // A closed snapshot is still a known handle, so the query gets the code "snapshot_closed". The
  // complaint about an invalid handle comes only after the release below.
  failure = must_fail(quillmere_snapshot_query_v1(snapshot, bytes(select), select.size(), nullptr,
                                                  &rows, error.get()),
                      error);
  EXPECT_EQ(failure.message, "snapshot is closed");
  EXPECT_EQ(failure.code, "snapshot_closed");
  EXPECT_EQ(failure.remedy, "Open the revision again before querying it.");

  ASSERT_TRUE(test::succeeded(quillmere_snapshot_release_v1(snapshot, error.get()), error));
  // Once released, the handle is unknown to release and close alike, and both say so in the same
  // words. Zero gets a message of its own, as it could never have been a handle.
  failure = must_fail(quillmere_snapshot_release_v1(snapshot, error.get()), error);
  EXPECT_EQ(failure.message, "snapshot handle is invalid or released");
  failure = must_fail(quillmere_snapshot_close_v1(snapshot, error.get()), error);
  EXPECT_EQ(failure.message, "snapshot handle is invalid or released");
  failure = must_fail(quillmere_snapshot_release_v1(0, error.get()), error);
  EXPECT_EQ(failure.message, "snapshot handle must be nonzero");
  // TearDown closes the remote: the snapshot's close gave its borrow back.
}

TEST_F(SnapshotExports, OpenRefusalsComeInTheirOrder) {
  const std::string path = directory_.file("refused");
  // A nonzero start, so that a refused open can be seen to set its output to 0.
  std::uint64_t snapshot = 7;
  QuillmereOpenOptionsV1 bad_options;
  quillmere_open_options_init_v1(&bad_options);
  bad_options.flags = 64;
  // `call` makes the open with one set of bad arguments and takes the error output, so the loop
  // can give each case a new record.
  struct Case {
    const char* name;
    std::function<std::uint32_t(QuillmereErrorV1*)> call;
    const char* message;
    const char* code;
  };
  // The order shows where two arguments are bad at once: the empty path is given along with remote
  // 0, and the message is about the path. The lambdas capture by reference, so they must run while
  // these locals exist.
  const std::vector<Case> cases = {
      {"null revision with a good path",
       [&](auto* e) {
         return quillmere_open_revision_v1(bytes(path), path.size(), nullptr, remote_, nullptr,
                                           &snapshot, e);
       },
       "revision or snapshot output is null", "invalid_argument"},
      {"null output",
       [&](auto* e) {
         return quillmere_open_revision_v1(bytes(path), path.size(), revision_.data(), remote_,
                                           nullptr, nullptr, e);
       },
       "revision or snapshot output is null", "invalid_argument"},
      {"empty path before the remote",
       [&](auto* e) {
         return quillmere_open_revision_v1(bytes(path), 0, revision_.data(), 0, nullptr, &snapshot,
                                           e);
       },
       "snapshot path is empty", "invalid_argument"},
      {"unknown remote",
       [&](auto* e) {
         // 18446744073709551606, a nonzero number that is no handle of this test, so the refusal
         // is the one for unknown handles.
         return quillmere_open_revision_v1(bytes(path), path.size(), revision_.data(), ~0ull - 9,
                                           nullptr, &snapshot, e);
       },
       "remote handle is invalid or released", "invalid_argument"},
      {"options after the remote",
       [&](auto* e) {
         return quillmere_open_revision_v1(bytes(path), path.size(), revision_.data(), remote_,
                                           &bad_options, &snapshot, e);
       },
       "open options contain unknown flags", "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorRecord error;
    // Set again for each case; otherwise the 0 from the case before would hide a call that does
    // not clear its output.
    snapshot = 7;
    const Failure failure = must_fail(c.call(error.get()), error);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, c.code);
    // The "null output" case passes no address, so its `snapshot` stays 7. The exception goes by
    // the case's name, so renaming the case means changing this line as well.
    EXPECT_TRUE(snapshot == 0 || std::string_view(c.name) == "null output");
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "no refused open created its directory";

  // A released remote entry, and a closed one (held by the test so nothing else changes).
  auto entry = lookup_remote(remote_);
  ASSERT_TRUE(entry);
  // One flag is set in each round, released first and then closed, so each refusal is seen without
  // the other state mixed in.
  for (const bool released : {true, false}) {
    {
      // The inner block drops the lock before the open below, whose answer depends on the flag
      // just set.
      auto locked = (*entry)->lock(kRemoteLock);
      (released ? (*locked)->released : (*locked)->closed) = true;
    }
    ErrorRecord error;
    const Failure failure =
        must_fail(quillmere_open_revision_v1(bytes(path), path.size(), revision_.data(), remote_,
                                             nullptr, &snapshot, error.get()),
                  error);
    // The two states differ in code as well: a released remote is an "invalid_argument", a closed
    // one is "remote_closed".
    EXPECT_EQ(failure.message, released ? "remote is released" : "remote is closed");
    EXPECT_EQ(failure.code, released ? "invalid_argument" : "remote_closed");
    // Both flags are put back, so the next round sees only its own and TearDown finds a remote it
    // can still close and release.
    auto locked = (*entry)->lock(kRemoteLock);
    (*locked)->released = false;
    (*locked)->closed = false;
    // A refused open may not leave a borrow behind. A count above 0 here would later stop the
    // remote from closing.
    EXPECT_EQ((*locked)->borrowers, 0u);
  }
}

TEST_F(SnapshotExports, QueryAndStatusRefusals) {
  const std::uint64_t snapshot = open_snapshot(directory_.file("view"));
  // Shared by the query cases as their output and reset to 7 before each one.
  std::uint64_t rows = 7;
  QuillmereSnapshotStatusV1 record;
  struct Case {
    const char* name;
    std::function<std::uint32_t(QuillmereErrorV1*)> call;
    const char* message;
  };
  // Some cases hold two faults to pin down which is reported: with a null SQL pointer and an
  // unknown engine the engine is named, and with a null SQL pointer and handle 0 the SQL is.
  const std::vector<Case> cases = {
      {"null rows output",
       [&](auto* e) {
         // 8 is the length of "SELECT 1". The snapshot handle and the SQL are good, so only the
         // missing output is left to refuse.
         return quillmere_snapshot_query_with_engine_v1(snapshot, bytes("SELECT 1"), 8, nullptr, 0,
                                                        nullptr, e);
       },
       "rows output is null"},
      {"engine before the SQL",
       [&](auto* e) {
         return quillmere_snapshot_query_with_engine_v1(snapshot, nullptr, 8, nullptr, 2, &rows, e);
       },
       "query engine is unknown"},
      {"SQL before the handle",
       [&](auto* e) { return quillmere_snapshot_query_v1(0, nullptr, 8, nullptr, &rows, e); },
       "SQL data is null for a nonempty slice"},
      {"zero handle",
       [&](auto* e) {
         return quillmere_snapshot_query_v1(0, bytes("SELECT 1"), 8, nullptr, &rows, e);
       },
       "snapshot handle must be nonzero"},
      {"null status",
       [&](auto* e) { return quillmere_snapshot_status_v1(snapshot, nullptr, 48, e); },
       "snapshot status output is null"},
      {"status size",
       [&](auto* e) { return quillmere_snapshot_status_v1(snapshot, &record, 40, e); },
       "snapshot status output has the wrong structure size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorRecord error;
    rows = 7;
    const Failure failure = must_fail(c.call(error.get()), error);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.code, "invalid_argument");
    // Only calls that were given `&rows` must clear it. The other cases are excused by the start
    // of their names, so a new case that does not pass `rows` needs its name added here.
    EXPECT_TRUE(rows == 0 || std::string_view(c.name) == "null rows output" ||
                std::string_view(c.name).starts_with("status") ||
                std::string_view(c.name).starts_with("null status"));
  }
  ErrorRecord error;
  // None of the refusals may have harmed the snapshot: it still closes and releases normally,
  // which TearDown needs in order to close the remote.
  ASSERT_TRUE(test::succeeded(quillmere_snapshot_close_v1(snapshot, error.get()), error));
  ASSERT_TRUE(test::succeeded(quillmere_snapshot_release_v1(snapshot, error.get()), error));
}

}  // namespace
}  // namespace quillmere::application_abi::application_snapshot_exports_test
