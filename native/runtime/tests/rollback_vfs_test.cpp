/*
 * Drives a real SQLite connection through a VFS that keeps the main database's pages in a branch
 * instead of in the file, and checks what the branch then holds. A statement goes through captured
 * execution into SQLite, SQLite calls the VFS, and the capture turns a commit into a prepared and
 * then promoted branch commit with a recipe of the statements run. The fixtures share one
 * temporary database path and one branch per test, so several connections can meet on the same
 * data. Capture, VFS and connection are built in that order, and the connection has to close
 * before its VFS.
 */
#include "rollback_vfs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "branch_double.hpp"
#include "branch_under_test.hpp"
#include "captured_execution.hpp"
#include "defective_vfs.hpp"
#include "replay_runner.hpp"
#include "sqlite3.h"
#include "sqlite_connection.hpp"
#include "temp_directory.hpp"

namespace quillmere::rollback_vfs_test {
namespace {

using testing::BranchKind;
using testing::BranchOperation;
using testing::BranchUnderTest;
using testing::branch_kind_name;
using testing::DefectiveDefaultVfs;
using testing::DirectBranchAccess;
using testing::OwnerThreadBranchAccess;
using testing::refuse_full_path;
using testing::TestLocalBranch;

// Turns image sizes into page counts. The tests that use it count pages from zero, whereas SQLite
// numbers them from one.
constexpr std::uint64_t kPage = kDatabasePageBytes;

SqliteValue text(std::string value) { return SqliteValue::text(std::move(value)); }

SqliteBindings bound(std::vector<SqliteValue> values) {
  return SqliteBindings::positional(std::move(values));
}

// Builds the observation expected in a recipe for a statement that reached its step inside an open
// transaction. The primary code is the low byte of the extended one: SQLITE_CONSTRAINT_UNIQUE is
// 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT. The defaults describe a writing statement, so a
// caller expecting a read-only one such as BEGIN has to set readonly itself.
ExecutionObservation step_observation(std::int32_t extended) {
  ExecutionObservation observation;
  observation.phase = ExecutionPhase::Step;
  observation.primary = extended & 0xFF;
  observation.extended = extended;
  observation.step_entered = true;
  observation.readonly = false;
  observation.in_transaction = true;
  return observation;
}

// One connection as a session opens it: a capture over the branch, its VFS registered on this
// thread, SQLite opened on that VFS under the rollback profile, statements run under captured
// execution. Closed as a session closes it: bracket ended, SQLite closed, then the VFS.
class CapturedConnection {
 public:
  // Builds the three layers from the bottom up and returns null after a recorded test failure if
  // one of them cannot be had, so a caller has to check the pointer before using it. The
  // exact-revision flag is set on the capture before registration, because register_vfs takes the
  // capture over and SQLite starts reading as soon as it opens.
  static std::unique_ptr<CapturedConnection> open(const std::string& path,
                                                  std::unique_ptr<BranchAccess> access,
                                                  bool exact_revision = false) {
    auto capture = RollbackCapture::with_shared_branch(std::move(access));
    // The streamed error() is evaluated only when the expectation fails, so it is not touched on a
    // result that holds a value. The same form recurs throughout these tests.
    EXPECT_TRUE(capture.has_value()) << capture.error().debug_string();
    if (!capture) return nullptr;
    (*capture)->set_exact_revision(exact_revision);
    auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), path);
    EXPECT_TRUE(vfs.has_value()) << vfs.error().debug_string();
    if (!vfs) return nullptr;
    // The generated VFS name is what ties SQLite to this capture: SQLite looks the VFS up by name,
    // so the registration has to be in place before the open and has to stay until the connection
    // is closed.
    auto connection = SqliteConnection::open_with_access(
        SqliteConfig{path, std::string(vfs->name())}, false, false);
    EXPECT_TRUE(connection.has_value()) << connection.error().debug_string();
    if (!connection) return nullptr;
    return std::unique_ptr<CapturedConnection>(
        new CapturedConnection(std::move(*vfs), std::move(*connection)));
  }

  // Closes in an order that matters. A bracket is still active here when a test left its
  // transaction open, and it is ended without a commit first. SQLite then closes its files through
  // the VFS, which is why the VFS goes last. A failed close shows up as a test failure, not as a
  // silent leak.
  ~CapturedConnection() {
    RollbackCapture& capture = vfs_.capture();
    if (capture.active()) (void)capture.end(false);
    EXPECT_TRUE(connection_.close());
    EXPECT_TRUE(vfs_.close());
  }

  // Goes through execute_captured and hands its result back untouched, so tests that expect a
  // refusal can look at the error. Statements sent straight to the connection would run without a
  // bracket around them.
  Result<SqliteRows> execute(std::string_view sql,
                             const SqliteBindings& bindings = SqliteBindings::positional()) {
    return execute_captured(connection_, vfs_, sql, bindings);
  }

  // Runs a statement that must succeed and returns its rows.
  std::vector<SqliteRow> must(std::string_view sql,
                              const SqliteBindings& bindings = SqliteBindings::positional()) {
    // A failure is recorded but does not stop the test, because EXPECT does not return from the
    // caller. The empty result usually makes a later comparison fail too, and the SQL in the
    // message tells which statement was first.
    auto rows = execute(sql, bindings);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().debug_string();
    if (!rows) return {};
    return std::move(*rows).into_rows();
  }

  RegisteredRollbackVfs& vfs() { return vfs_; }
  RollbackCapture& capture() { return vfs_.capture(); }
  SqliteConnection& connection() { return connection_; }

 private:
  CapturedConnection(RegisteredRollbackVfs vfs, SqliteConnection connection)
      : vfs_(std::move(vfs)), connection_(std::move(connection)) {}

  // Declared before the connection on purpose: members are destroyed in reverse order, so the
  // connection goes before the VFS it was opened on, in line with the explicit closes in the
  // destructor.
  RegisteredRollbackVfs vfs_;
  SqliteConnection connection_;
};

// Rows of a plain SQLite database file, read on the default VFS.
std::vector<std::vector<std::string>> plain_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    // SQLite usually hands out a handle even when the open fails, and that handle carries the
    // message and still has to be closed. Closing a null handle does nothing.
    sqlite3_close_v2(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const unsigned char* value = sqlite3_column_text(statement, column);
        row.emplace_back(value == nullptr ? "NULL" : reinterpret_cast<const char*>(value));
      }
      rows.push_back(std::move(row));
    }
  }
  // Reached after a failed prepare as well, where the statement is null and finalizing it is a
  // no-op. It comes before the close so that no statement holds the database handle open.
  sqlite3_finalize(statement);
  sqlite3_close_v2(db);
  return rows;
}

// The same rows as read back through a captured connection, as texts.
std::vector<std::vector<std::string>> as_texts(const std::vector<SqliteRow>& rows) {
  std::vector<std::vector<std::string>> texts;
  for (const SqliteRow& row : rows) {
    std::vector<std::string> line;
    for (const SqliteValue& value : row) {
      switch (value.kind()) {
        case SqliteValueKind::Null:
          line.emplace_back("NULL");
          break;
        case SqliteValueKind::Integer:
          line.push_back(std::to_string(*value.as_integer()));
          break;
        case SqliteValueKind::Text:
          line.push_back(*value.as_text());
          break;
        default:
          line.emplace_back("?");
          break;
      }
    }
    texts.push_back(std::move(line));
  }
  return texts;
}

// Opens a transaction on table t(payload) larger than a two-page cache, so SQLite writes pages
// into the main file before any COMMIT.
void begin_spilling_transaction(CapturedConnection& db) {
  db.must("PRAGMA cache_size=2");
  db.must("BEGIN");
  for (int i = 0; i < 12; ++i) db.must("INSERT INTO t(payload) VALUES (zeroblob(150000))");
}

// The main database file SQLite holds open for the connection; null when it cannot be had.
sqlite3_file* main_file_of(CapturedConnection& db) {
  sqlite3_file* main = nullptr;
  const int found =
      sqlite3_file_control(db.connection().handle(), "main", SQLITE_FCNTL_FILE_POINTER, &main);
  EXPECT_EQ(found, SQLITE_OK);
  return found == SQLITE_OK ? main : nullptr;
}

// Truncates what was there, so an image shorter than an earlier file leaves no old pages behind
// its end.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// What every fixture of this file shares: a database path and connections over its branch.
template <typename Base>
class RollbackVfsFixture : public Base {
 protected:
  virtual std::unique_ptr<BranchAccess> access() = 0;
  virtual std::vector<std::uint8_t> branch_image() = 0;

  // A second call opens a second connection with its own capture and VFS, on the same path and the
  // same branch. Tests use this to play a writer against a reader or to reopen after a close.
  std::unique_ptr<CapturedConnection> connect(bool exact_revision = false) {
    return CapturedConnection::open(database, access(), exact_revision);
  }

  // A connection whose table t(id, payload) holds the single row 1, committed.
  std::unique_ptr<CapturedConnection> connect_with_one_row() {
    auto db = connect();
    if (db == nullptr) return nullptr;
    db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB)");
    db->must("INSERT INTO t(id, payload) VALUES (1, zeroblob(1000))");
    return db;
  }

  // After a rolled-back transaction: no bracket open, the branch image as it was, the one row.
  void expect_only_the_committed_row(CapturedConnection& db,
                                     const std::vector<std::uint8_t>& image_before) {
    EXPECT_FALSE(db.capture().active());
    EXPECT_EQ(branch_image(), image_before);
    EXPECT_EQ(as_texts(db.must("SELECT count(*) FROM t")),
              (std::vector<std::vector<std::string>>{{"1"}}));
  }

  // Declared before the path, because the path's initializer calls it and members are initialized
  // in declaration order.
  testing::TempDirectory dir{"rollback"};
  std::string database = dir.file("engine");
};

// Over the branch double, whose failures a test can script.
class RollbackVfsTest : public RollbackVfsFixture<::testing::Test> {
 protected:
  // Each connection reaches the shared branch through its own owner thread, as a session's do.
  std::unique_ptr<BranchAccess> access() override {
    return std::make_unique<OwnerThreadBranchAccess>(branch);
  }
  std::vector<std::uint8_t> branch_image() override { return branch->image(); }

  // Shared ownership lets the test script failures and inspect commits while connections use the
  // branch, and lets the branch outlive a connection that is closed in mid-test.
  std::shared_ptr<TestLocalBranch> branch = std::make_shared<TestLocalBranch>();
};

// Over the double and over the real branch on the directory store alike.
class RollbackVfsOnBranchTest : public RollbackVfsFixture<::testing::TestWithParam<BranchKind>> {
 protected:
  std::unique_ptr<BranchAccess> access() override { return branch->access(); }
  std::vector<std::uint8_t> branch_image() override { return branch->image(); }

  // The kind comes from the test parameter, so the tests written against this fixture run once per
  // kind. They can use what both kinds offer but not the failure scripting of the double.
  std::unique_ptr<BranchUnderTest> branch =
      BranchUnderTest::create(GetParam(), SqliteEngineProfile::RollbackV1);
};

INSTANTIATE_TEST_SUITE_P(Branches, RollbackVfsOnBranchTest,
                         ::testing::Values(BranchKind::Double, BranchKind::Real),
                         [](const auto& info) { return branch_kind_name(info.param); });

// ---- Registration ---------------------------------------------------------------------------

TEST_F(RollbackVfsTest, RegistrationsGetFreshNamesAndNeverBecomeTheDefault) {
  auto first = RegisteredRollbackVfs::register_vfs(
      *RollbackCapture::with_shared_branch(std::make_unique<DirectBranchAccess>(branch)), database);
  auto second = RegisteredRollbackVfs::register_vfs(
      *RollbackCapture::with_shared_branch(std::make_unique<DirectBranchAccess>(branch)), database);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  const std::string first_name = first->name();
  const std::string second_name = second->name();
  EXPECT_THAT(first_name, ::testing::MatchesRegex("quillmere_runtime-rollback-[0-9]+"));
  // Reads the digits after the last hyphen, since the prefix contains hyphens of its own. The
  // second number being exactly one higher relies on no other registration happening between the
  // two above.
  const auto number = [](const std::string& name) {
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  EXPECT_EQ(number(second_name), number(first_name) + 1);
  EXPECT_EQ(sqlite3_vfs_find(first_name.c_str()), sqlite3_vfs_find(first_name.c_str()));
  EXPECT_NE(sqlite3_vfs_find(first_name.c_str()), nullptr);
  // A null name asks SQLite for its default VFS, so this says that the new one did not take that
  // place.
  EXPECT_NE(sqlite3_vfs_find(nullptr), sqlite3_vfs_find(first_name.c_str()));

  ASSERT_TRUE(first->close());
  // Closing takes the name out of SQLite's list, and the second registration, checked further
  // down, is not affected by it.
  EXPECT_EQ(sqlite3_vfs_find(first_name.c_str()), nullptr);
  EXPECT_TRUE(first->capture().closed());
  ASSERT_TRUE(first->close());  // a second close runs the capture's close again, harmlessly
  EXPECT_NE(sqlite3_vfs_find(second_name.c_str()), nullptr);
}

// SQLite takes names as C strings, so a name with a NUL inside would be cut off there and refer to
// another file. The explicit length 7 matters: without it the view would end at the NUL and hold
// just "eng", which is a valid name.
TEST_F(RollbackVfsTest, DatabaseNameWithNulIsRefused) {
  auto capture = RollbackCapture::with_shared_branch(std::make_unique<DirectBranchAccess>(branch));
  ASSERT_TRUE(capture.has_value());
  auto vfs =
      RegisteredRollbackVfs::register_vfs(std::move(*capture), std::string_view("eng\0ine", 7));
  ASSERT_FALSE(vfs.has_value());
  EXPECT_EQ(vfs.error(),
            QuillmereRuntimeError(ErrorKind::ContractViolation,
                                  "SQLite database name contains an embedded NUL byte"));
  // The refused registration released the capture, which closed the branch it held.
  EXPECT_TRUE(branch->closed());
}

// The shim builds on the process's default VFS and takes its file size, path limit and path
// resolution from it, so bad values there have to be caught at registration instead of becoming a
// wrong allocation or a wrong path later. Each case damages one property and expects the message
// for that property.
TEST_F(RollbackVfsTest, DefectiveDefaultVfsIsRefused) {
  struct Case {
    std::string name;
    std::function<void(sqlite3_vfs&)> defect;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"file size", [](sqlite3_vfs& v) { v.szOsFile = 0; },
       "default SQLite VFS has an invalid file size"},
      {"path limit", [](sqlite3_vfs& v) { v.mxPathname = -1; },
       "default SQLite VFS has an invalid path limit"},
      {"path limit overflow", [](sqlite3_vfs& v) { v.mxPathname = INT_MAX; },
       "default SQLite VFS path limit is too large"},
      {"path resolution", [](sqlite3_vfs& v) { v.xFullPathname = refuse_full_path; },
       "resolve managed database path failed with SQLite code 14"},
      {"no path resolution", [](sqlite3_vfs& v) { v.xFullPathname = nullptr; },
       "resolve managed database path failed with SQLite code 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a branch of its own, because a refused registration closes the branch it was
    // given, as the test of the NUL name shows.
    auto capture = RollbackCapture::with_shared_branch(
        std::make_unique<DirectBranchAccess>(std::make_shared<TestLocalBranch>()));
    ASSERT_TRUE(capture.has_value());
    // Created after the capture and destroyed at the end of the loop pass, so the damage is in
    // place for this registration and does not reach the next case.
    DefectiveDefaultVfs defective(c.defect);
    auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), database);
    ASSERT_FALSE(vfs.has_value());
    EXPECT_EQ(vfs.error(), QuillmereRuntimeError(ErrorKind::InternalFailure, c.message));
  }
}

// ---- Transactions through real SQLite -----------------------------------------------------------

TEST_P(RollbackVfsOnBranchTest, AutocommitInsertBecomesOneLocalCommit) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  ASSERT_EQ(branch->commits().size(), 1u);
  // Taken after CREATE TABLE, which made a commit of its own. The checks below compare
  // differences, so the INSERT is counted apart from it.
  const auto before = db->capture().counters();

  db->must("INSERT INTO t(name) VALUES (?)", bound({text("first")}));

  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), 2u);
  const LocalCommit& commit = commits[1];
  // With no identifier armed beforehand, the capture supplies one of 32 hexadecimal digits, and a
  // new one for each of the two commits compared here.
  EXPECT_THAT(commit.transaction_id(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(commit.transaction_id(), commits[0].transaction_id());
  ASSERT_EQ(commit.recipe().statements().size(), 1u);
  EXPECT_EQ(commit.recipe().statements()[0].sql, "INSERT INTO t(name) VALUES (?)");
  // Parameters are kept in encoded form, so the expected value passes through the same encoder
  // instead of being compared as a list of values.
  EXPECT_EQ(commit.recipe().statements()[0].params, *encode_bindings(bound({text("first")})));
  // The statement that made the commit has no ordinary step observation; its outcome says that it
  // ended in a physical commit. For an autocommit statement, that is the INSERT itself.
  EXPECT_EQ(*commit.recipe().outcomes(),
            std::vector<StatementOutcome>{StatementOutcome::physical_commit()});
  EXPECT_EQ(commit.profile(), SqliteEngineProfile::RollbackV1);

  const auto after = db->capture().counters();
  EXPECT_EQ(after.prepared_commits - before.prepared_commits, 1u);
  EXPECT_EQ(after.promoted_commits - before.promoted_commits, 1u);
  EXPECT_EQ(after.aborted_commits, 0u);
  EXPECT_FALSE(db->capture().active());
  // Promotion uses up the prepared commit. One left behind would block the next preparation.
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  // The placeholder files never receive data.
  EXPECT_EQ(std::filesystem::file_size(database), 0u);
  EXPECT_FALSE(std::filesystem::exists(database + "-journal"));
}

// A failed statement is part of what happened in the transaction, so the recipe has to keep it,
// with its error code, in its place between the statements that worked. Leaving it out would give
// a replay a different sequence.
TEST_P(RollbackVfsOnBranchTest, TransactionWithAFailingStatementRecordsOutcomesInOrder) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE)");
  db->must("BEGIN");
  db->must("INSERT INTO t(name) VALUES ('a')");
  // Breaking a UNIQUE constraint undoes just this statement under SQLite's default conflict
  // handling. The transaction stays open, so the bracket stays active and is not marked
  // rollback-only.
  auto duplicate = db->execute("INSERT INTO t(name) VALUES ('a')");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::Sqlite);
  EXPECT_TRUE(db->capture().active());
  EXPECT_FALSE(db->capture().rollback_only());
  db->must("INSERT INTO t(name) VALUES ('b')");
  EXPECT_EQ(branch->commits().size(), 1u);  // nothing reaches the branch before COMMIT
  db->must("COMMIT");

  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), 2u);
  const Recipe& recipe = commits[1].recipe();
  std::vector<std::string> sql;
  for (const Statement& statement : recipe.statements()) sql.push_back(statement.sql.str());
  EXPECT_EQ(sql, (std::vector<std::string>{"BEGIN", "INSERT INTO t(name) VALUES ('a')",
                                           "INSERT INTO t(name) VALUES ('a')",
                                           "INSERT INTO t(name) VALUES ('b')", "COMMIT"}));
  ExecutionObservation begin_observed = step_observation(0);
  begin_observed.readonly = true;  // BEGIN itself writes nothing
  // The outcomes run parallel to the statements: five statements, five outcomes, with the
  // duplicate's constraint code third and the physical commit on the COMMIT.
  EXPECT_EQ(*recipe.outcomes(),
            (std::vector<StatementOutcome>{
                StatementOutcome::observed(begin_observed),
                StatementOutcome::observed(step_observation(0)),
                StatementOutcome::observed(step_observation(SQLITE_CONSTRAINT_UNIQUE)),
                StatementOutcome::observed(step_observation(0)),
                StatementOutcome::physical_commit(),
            }));
  EXPECT_EQ(as_texts(db->must("SELECT name FROM t ORDER BY id")),
            (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

// Pages written to the main file before COMMIT are held by the capture, not by the branch. A
// ROLLBACK after such writes must leave no trace in the branch, even though the write counter
// shows that the callbacks did run.
TEST_P(RollbackVfsOnBranchTest, RollbackGivesNoCommitEvenAfterSpilledPages) {
  auto db = connect_with_one_row();
  ASSERT_NE(db, nullptr);
  const auto image_before = branch->image();
  const auto writes_before = db->capture().counters().main_writes;

  begin_spilling_transaction(*db);
  EXPECT_GT(db->capture().counters().main_writes, writes_before);  // the cache spilled
  db->must("ROLLBACK");

  // The two commits are the ones connect_with_one_row made.
  EXPECT_EQ(branch->commits().size(), 2u);
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  expect_only_the_committed_row(*db, image_before);
}

// A sync of the main file is normally the sign that a commit is being made durable. This case
// produces a sync during a rollback, so it shows that the sync alone must not prepare anything.
TEST_P(RollbackVfsOnBranchTest, StatementThatRollsBackAfterSpilledPagesPreparesNothing) {
  auto db = connect_with_one_row();
  ASSERT_NE(db, nullptr);
  const auto image_before = branch->image();
  const auto before = db->capture().counters();

  begin_spilling_transaction(*db);
  // The conflict rolls the whole transaction back; SQLite plays its journal back into the main
  // file and syncs it while its commit hook has not run.
  auto conflict = db->execute("INSERT OR ROLLBACK INTO t(id, payload) VALUES (1, zeroblob(10))");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), ErrorKind::Sqlite);

  const auto after = db->capture().counters();
  // Proves that the case was really exercised: the sync did happen while the prepared and aborted
  // counts stood still.
  EXPECT_GT(after.main_syncs, before.main_syncs);
  EXPECT_EQ(after.prepared_commits, before.prepared_commits);
  EXPECT_EQ(after.aborted_commits, before.aborted_commits);
  expect_only_the_committed_row(*db, image_before);
}

// Promotion is the second of two steps, so when it fails a prepared commit already exists. The
// capture has to withdraw it, and SQLite has to undo its own side, so that neither believes in a
// row the other lacks.
TEST_F(RollbackVfsTest, RefusedPromotionGivesNoCommitAndWithdrawsThePreparedOne) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
  const QuillmereRuntimeError refusal(ErrorKind::StorageUnavailable, "local storage went away");
  branch->fail_next(BranchOperation::PromotePrepared, refusal);

  auto inserted = db->execute("INSERT INTO t(name) VALUES ('lost')");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error(), refusal);  // the branch's failure, not SQLite's I/O error

  EXPECT_EQ(branch->commits().size(), 1u);
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  EXPECT_EQ(db->capture().counters().aborted_commits, 1u);
  EXPECT_FALSE(db->capture().active());
  // A count of zero shows that SQLite rolled its side back as well. The insert after it succeeds
  // because nothing prepared is left in the way and the scripted failure applied once.
  EXPECT_EQ(as_texts(db->must("SELECT count(*) FROM t")),
            (std::vector<std::vector<std::string>>{{"0"}}));
  db->must("INSERT INTO t(name) VALUES ('kept')");
  EXPECT_EQ(branch->commits().size(), 2u);
}

// A prepared commit whose withdrawal failed stays in the branch, where it refuses every other
// preparation. The capture keeps its identifier and withdraws it at the next bracket or at close.
TEST_F(RollbackVfsTest, FailedWithdrawalIsRetriedByTheNextStatementOrByClose) {
  const QuillmereRuntimeError promotion(ErrorKind::StorageUnavailable, "local storage went away");
  const QuillmereRuntimeError withdrawal(ErrorKind::StorageUnavailable, "database owner is busy");
  enum class Then { NextStatement, NextStatementFailsOnce, Close };
  struct Case {
    std::string name;
    Then then;
  };
  const std::vector<Case> cases = {
      {"next statement", Then::NextStatement},
      {"next statement, withdrawal fails again", Then::NextStatementFailsOnce},
      {"close", Then::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = connect();
    ASSERT_NE(db, nullptr);
    // The branch is shared by the cases, so from the second pass on the table exists already and
    // this statement changes nothing. The commit count is therefore read afterwards, not assumed.
    db->must("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT)");
    const std::size_t commits_before = branch->commits().size();
    branch->fail_next(BranchOperation::PromotePrepared, promotion);
    // Both failures are scripted ahead of the one statement: the promotion fails, and then so does
    // the withdrawal that answers it. The caller sees the promotion's error, because that is what
    // lost the row.
    branch->fail_next(BranchOperation::AbortPrepared, withdrawal);

    auto lost = db->execute("INSERT INTO t(name) VALUES ('lost')");
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), promotion);
    EXPECT_FALSE(db->capture().active());
    // The leftover this test is about. The bracket has ended all the same, so the connection is
    // not stuck in a transaction.
    ASSERT_TRUE(branch->prepared_transaction().has_value());

    if (c.then == Then::Close) {
      // Destroying the connection closes the VFS and with it the capture, which withdraws the
      // leftover. The branch itself stays open for the new connection.
      db.reset();
      EXPECT_FALSE(branch->prepared_transaction().has_value());
      db = connect();
      ASSERT_NE(db, nullptr);
    }
    if (c.then == Then::NextStatementFailsOnce) {
      branch->fail_next(BranchOperation::AbortPrepared, withdrawal);
      // The withdrawal is retried before the statement gets to run, so its error is the one
      // reported and the INSERT leaves no row behind. The leftover is still there afterwards for
      // another try.
      auto refused = db->execute("INSERT INTO t(name) VALUES ('refused')");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), withdrawal);
      EXPECT_FALSE(db->capture().active());
      ASSERT_TRUE(branch->prepared_transaction().has_value());
    }
    db->must("INSERT INTO t(name) VALUES ('kept')");
    EXPECT_FALSE(branch->prepared_transaction().has_value());
    const auto commits = branch->commits();
    // One commit more than before, whichever way was taken: neither the lost nor the refused
    // insert left a commit, and closing and reconnecting added none.
    ASSERT_EQ(commits.size(), commits_before + 1);
    EXPECT_EQ(commits.back().recipe().statements().front().sql, "INSERT INTO t(name) VALUES ('kept')");
    EXPECT_EQ(as_texts(db->must("SELECT name FROM t")),
              (std::vector<std::vector<std::string>>{{"kept"}}));
    // Empties the shared table so that the next case again expects the single row 'kept'. The
    // commit this makes is covered by the count taken at the start of the next pass.
    db->must("DELETE FROM t");
  }
}

// The branch fails for a moment right after it promoted an INSERT's commit. The INSERT did commit,
// and the connection goes on: the branch's trouble shows only where the branch is needed again.
TEST_F(RollbackVfsTest, BranchFailureAfterTheDurableCommitLeavesTheCommitReportedAndTheBracketEnded) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
  const std::size_t commits_before = branch->commits().size();
  const QuillmereRuntimeError transient(ErrorKind::StorageUnavailable, "database owner is busy");
  // The page-count failure is armed by the promotion itself, so it cannot disturb the work that
  // leads up to the commit.
  branch->fail_after(BranchOperation::PromotePrepared, BranchOperation::PageCount, transient);

  auto inserted = db->execute("INSERT INTO t(name) VALUES ('committed')");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().debug_string();
  EXPECT_FALSE(db->capture().active());
  ASSERT_EQ(branch->commits().size(), commits_before + 1);
  EXPECT_EQ(branch->commits().back().recipe().statements().front().sql,
            "INSERT INTO t(name) VALUES ('committed')");

  // The next statement needs the branch first and reports its failure; nothing is left open.
  auto refused = db->execute("SELECT name FROM t");
  ASSERT_FALSE(refused.has_value());
  // The refused SELECT uses the failure up, and the same query then finds the committed row.
  EXPECT_EQ(refused.error(), transient);
  EXPECT_FALSE(db->capture().active());
  EXPECT_EQ(as_texts(db->must("SELECT name FROM t")),
            (std::vector<std::vector<std::string>>{{"committed"}}));
  db->must("INSERT INTO t(name) VALUES ('next')");
  EXPECT_EQ(branch->commits().size(), commits_before + 2);
}

// Separates two kinds of refusal at the prepare step. Both lose the statement and leave no commit,
// but a storage failure also puts a note on the connection, which then travels in the recipes of
// its later commits.
TEST_F(RollbackVfsTest, RefusedPreparationNotesLostContextUnlessOnlyCapacityRanOut) {
  struct Case {
    std::string name;
    QuillmereRuntimeError refusal;
    bool context_lost;
  };
  const std::vector<Case> cases = {
      // Running out of room says nothing about what the connection holds.
      {"capacity", {ErrorKind::WriteCapacityExceeded, "local storage budget exhausted"}, false},
      {"storage", {ErrorKind::StorageUnavailable, "local storage went away"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since the note belongs to the connection and one left by
    // an earlier case would spoil the expectation of having none.
    auto db = connect();
    ASSERT_NE(db, nullptr);
    db->must("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT)");
    const std::size_t commits_before = branch->commits().size();
    branch->fail_next(BranchOperation::PrepareCommit, c.refusal);

    auto inserted = db->execute("INSERT INTO t(name) VALUES ('lost')");
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error(), c.refusal);  // the branch's refusal, not SQLite's I/O error
    EXPECT_FALSE(db->capture().active());
    EXPECT_FALSE(branch->prepared_transaction().has_value());
    EXPECT_EQ(branch->commits().size(), commits_before);

    // For the storage case this is "capture/storage failure: local storage went away". The same
    // text is expected on the connection and then in the context of the next recipe.
    const std::optional<std::string> lost =
        "capture/storage failure: " + std::string(c.refusal.message());
    EXPECT_EQ(db->connection().context_note(), c.context_lost ? lost : std::nullopt);
    // Later recipes carry what the connection lost.
    db->must("INSERT INTO t(name) VALUES ('kept')");
    const auto commits = branch->commits();
    ASSERT_EQ(commits.size(), commits_before + 1);
    EXPECT_EQ(commits.back().recipe().context(), c.context_lost ? lost : std::nullopt);
  }
}

// SQLite can pass on just a numeric I/O error from a failed read callback. The branch's own error,
// with its kind and message, has to be kept aside and put in its place, so a caller can tell
// damaged data from storage that is unavailable or data that must be fetched.
TEST_F(RollbackVfsTest, ReadFailureSurfacesAsTheBranchFailure) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
  db->must("INSERT INTO t(name) VALUES ('x')");
  // The index of the last page, counted from zero: an image of two pages has 131072 bytes, and
  // 131072 / 65536 - 1 is 1. Page 0 holds the header and the schema.
  const std::uint64_t table_page = branch->image().size() / kPage - 1;

  struct Case {
    std::string name;
    QuillmereRuntimeError error;
  };
  const std::vector<Case> cases = {
      {"integrity", {ErrorKind::Integrity, "piece bytes disagree with their digest"}},
      {"storage", {ErrorKind::StorageUnavailable, "local branch is closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another connection changes the database, so this one must read the table page again.
    auto other = connect();
    other->must("INSERT INTO t(name) VALUES ('y')");
    other.reset();
    // This failure lasts until it is cleared, unlike fail_next. It targets the table's page alone,
    // so the header and schema can still be read and the error comes from the query's own data.
    branch->fail_reads_of(table_page, c.error);
    auto read = db->execute("SELECT name FROM t");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);  // not SQLite's I/O error
    EXPECT_FALSE(db->capture().active());
    branch->clear_read_failures();
    EXPECT_FALSE(db->must("SELECT name FROM t").empty());
  }

  // A page held only remotely, with no sparse remote to fetch it, fails as remote-read-required.
  auto other = connect();
  other->must("INSERT INTO t(name) VALUES ('z')");
  other.reset();
  branch->mark_remote(table_page);
  auto remote = db->execute("SELECT name FROM t");
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().kind(), ErrorKind::RemoteReadRequired);
  ASSERT_NE(std::get_if<RemoteReadDetail>(&remote.error().detail()), nullptr);
  // The detail names the page by the same zero-based index, which tells a caller what to fetch.
  EXPECT_EQ(std::get<RemoteReadDetail>(remote.error().detail()).index, table_page);
}

// Checks the stored pages from outside: the branch's image, written to a file, must pass SQLite's
// own integrity check and give the same rows without the capture. The workload mixes inserts, an
// index, updates, deletes, growth and shrinking, so that pages are added, rewritten and dropped.
TEST_P(RollbackVfsOnBranchTest, PagesAssembleIntoADatabasePlainSqliteReads) {
  // The branch answers from another thread, as the database owner does.
  auto db = connect();
  ASSERT_NE(db, nullptr);
  // Has to come before the first table, since SQLite takes the change from no auto-vacuum to full
  // without a VACUUM only while the database has no tables.
  db->must("PRAGMA auto_vacuum=FULL");
  db->must("CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT)");
  db->must("CREATE INDEX people_name ON people(name)");
  for (int i = 0; i < 40; ++i) {
    db->must("INSERT INTO people(name, note) VALUES (?, ?)",
             bound({text("person-" + std::to_string(i)), text(std::string(3000, 'a' + i % 26))}));
  }
  db->must("BEGIN IMMEDIATE");
  db->must("UPDATE people SET note = 'changed' WHERE id % 3 = 0");
  db->must("DELETE FROM people WHERE id > 30");
  db->must("COMMIT");
  db->must("CREATE TABLE blobs(id INTEGER PRIMARY KEY, body BLOB)");
  // A body of 400000 bytes needs more than six pages of 65536 bytes, so dropping the table leaves
  // whole pages to give back.
  db->must("INSERT INTO blobs(body) VALUES (zeroblob(400000))");
  const std::uint64_t grown = branch->image().size() / kPage;
  db->must("DROP TABLE blobs");  // auto-vacuum shrinks the file at this commit
  const std::uint64_t shrunk = branch->image().size() / kPage;
  // The branch has to follow a truncation too. If it kept the old tail, the image would be longer
  // than the page count in the database header says.
  EXPECT_LT(shrunk, grown);

  const std::string query = "SELECT id, name, note FROM people ORDER BY id";
  const auto captured_rows = as_texts(db->must(query));
  // Forty rows went in with ids 1 to 40, and the DELETE removed those above 30.
  ASSERT_EQ(captured_rows.size(), 30u);

  const std::string copy = dir.file("assembled.db");
  write_file(copy, branch->image());
  EXPECT_EQ(plain_rows(copy, "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(plain_rows(copy, "PRAGMA page_size"),
            (std::vector<std::vector<std::string>>{{"65536"}}));
  // Compares SQLite's page count with the size of the image after the shrink, so extra or missing
  // pages at the end would show.
  EXPECT_EQ(plain_rows(copy, "PRAGMA page_count"),
            (std::vector<std::vector<std::string>>{{std::to_string(shrunk)}}));
  EXPECT_EQ(plain_rows(copy, query), captured_rows);

  // A fresh connection on a fresh VFS serves the same image from the branch.
  db.reset();
  auto reopened = connect();
  EXPECT_EQ(as_texts(reopened->must(query)), captured_rows);
}

// What the connections committed is what the branch keeps: closed and opened again from its
// storage, it holds the same commits and serves the same database.
TEST_P(RollbackVfsOnBranchTest, CommittedTransactionsSurviveAReopenOfTheBranch) {
  const std::string query = "SELECT id, body FROM notes ORDER BY id";
  std::vector<std::vector<std::string>> rows;
  {
    auto db = connect();
    ASSERT_NE(db, nullptr);
    db->must("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
    db->must("BEGIN");
    for (int i = 0; i < 30; ++i) {
      db->must("INSERT INTO notes(body) VALUES (?)", bound({text(std::string(5000, 'a' + i % 26))}));
    }
    db->must("COMMIT");
    db->must("UPDATE notes SET body = 'short' WHERE id % 2 = 0");
    rows = as_texts(db->must(query));
  }
  const std::vector<LocalCommit> commits = branch->commits();
  // CREATE TABLE, the explicit transaction and the UPDATE make one commit each; the thirty inserts
  // share the second.
  ASSERT_EQ(commits.size(), 3u);
  const std::vector<std::uint8_t> image = branch->image();

  branch->reopen();
  // Compares whole commits, so identifiers, recipes and order have to come back as they were, not
  // just their number.
  EXPECT_EQ(branch->commits(), commits);
  EXPECT_EQ(branch->image(), image);
  const std::string copy = dir.file("reopened.db");
  write_file(copy, image);
  EXPECT_EQ(plain_rows(copy, "PRAGMA integrity_check"),
            (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(plain_rows(copy, query), rows);

  auto db = connect();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(as_texts(db->must(query)), rows);
  db->must("DELETE FROM notes WHERE id > 10");
  const std::vector<LocalCommit> after = branch->commits();
  ASSERT_EQ(after.size(), 4u);
  // Numbering goes on from the last stored commit instead of starting again after the reopen.
  EXPECT_EQ(after.back().sequence(), commits.back().sequence() + 1);
}

// Both connections open the same empty placeholder path, so the reader can learn of the writer's
// commits from the branch alone. It is opened before the table exists and queried after each
// change, which makes it notice twice that its view is out of date.
TEST_P(RollbackVfsOnBranchTest, SecondConnectionSeesCommittedPagesThroughTheBranch) {
  auto writer = connect();
  auto reader = connect();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  EXPECT_STRNE(writer->vfs().name(), reader->vfs().name());
  writer->must("CREATE TABLE t(v INTEGER)");
  EXPECT_EQ(as_texts(reader->must("SELECT count(*) FROM t")),
            (std::vector<std::vector<std::string>>{{"0"}}));
  writer->must("INSERT INTO t VALUES (7)");
  EXPECT_EQ(as_texts(reader->must("SELECT v FROM t")),
            (std::vector<std::vector<std::string>>{{"7"}}));
}

// A connection pinned to an exact revision can read but not write. The refusal has to come from
// SQLite as SQLITE_READONLY, before a commit is prepared, and not as a contract violation from the
// capture.
TEST_P(RollbackVfsOnBranchTest, ExactRevisionConnectionReadsButSqliteRefusesWrites) {
  {
    auto db = connect();
    db->must("CREATE TABLE t(v INTEGER)");
    db->must("INSERT INTO t VALUES (1)");
  }
  auto pinned = connect(true);
  ASSERT_NE(pinned, nullptr);
  EXPECT_EQ(as_texts(pinned->must("SELECT v FROM t")),
            (std::vector<std::vector<std::string>>{{"1"}}));
  auto write = pinned->execute("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write.has_value());
  ASSERT_EQ(write.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(std::get<SqliteDetail>(write.error().detail()).primary_code, SQLITE_READONLY);
  // The two commits are those of the setup; the refused insert added none.
  EXPECT_EQ(branch->commits().size(), 2u);
}

// Once a callback has failed, the captured pages may be incomplete, so a doomed bracket must not
// commit even if SQLite is willing to. COMMIT is refused, and SQLite's transaction has to be
// rolled back with it, or the connection would stay inside a transaction without a bracket.
TEST_P(RollbackVfsOnBranchTest, CommitOfARollbackOnlyBracketRollsSqliteBackAndLeavesTheBranchAlone) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, payload BLOB)");
  const auto image_before = branch->image();
  const std::size_t commits_before = branch->commits().size();
  const auto before = db->capture().counters();

  begin_spilling_transaction(*db);
  EXPECT_GT(db->capture().counters().main_writes, before.main_writes);  // the cache spilled
  // What the shim does to the bracket after a failed callback.
  ASSERT_TRUE(db->capture().mark_rollback_only());

  auto commit = db->execute("COMMIT");
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error(), QuillmereRuntimeError(ErrorKind::ContractViolation,
                                                  "rollback-only transaction cannot commit"));
  EXPECT_FALSE(db->connection().in_transaction().value());
  EXPECT_FALSE(db->capture().active());
  // The refusal comes before the prepare step, so there is nothing to withdraw.
  EXPECT_EQ(db->capture().counters().prepared_commits, before.prepared_commits);
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  EXPECT_EQ(branch->commits().size(), commits_before);
  EXPECT_EQ(branch->image(), image_before);

  // The connection and its capture go on as before.
  EXPECT_EQ(as_texts(db->must("SELECT count(*) FROM t")),
            (std::vector<std::vector<std::string>>{{"0"}}));
  db->must("INSERT INTO t(payload) VALUES (zeroblob(10))");
  EXPECT_EQ(branch->commits().size(), commits_before + 1);
}

// Covers the two other ways into the capture. Asking about a statement must not run it or leave a
// bracket open, and a batch must become a single commit whose recipe includes the BEGIN and COMMIT
// put around it.
TEST_P(RollbackVfsOnBranchTest, InspectionsAndBatchesRunThroughTheCapture) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)");
  const std::size_t commits_before = branch->commits().size();
  const SqliteBindings none = SqliteBindings::positional();

  auto info = statement_info_captured(db->connection(), db->vfs(),
                                      "INSERT INTO t(name) VALUES (?1)", none);
  ASSERT_TRUE(info.has_value()) << info.error().debug_string();
  EXPECT_EQ(info->parameter_count, 1u);
  EXPECT_FALSE(info->readonly);
  EXPECT_FALSE(db->capture().active());
  EXPECT_EQ(branch->commits().size(), commits_before);

  // The batch is given without transaction statements; the mode decides which BEGIN is added. The
  // SELECT stands last because its rows are the ones checked in the result.
  auto rows = transact_captured(db->connection(), db->vfs(),
                                {{"INSERT INTO t(name) VALUES ('a')", none},
                                 {"INSERT INTO t(name) VALUES ('b')", none},
                                 {"SELECT name FROM t ORDER BY id", none}},
                                TransactionMode::Immediate);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(as_texts(rows->rows), (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), commits_before + 1);
  const Recipe& recipe = commits.back().recipe();
  std::vector<std::string> sql;
  for (const Statement& statement : recipe.statements()) sql.push_back(statement.sql.str());
  // The SELECT is recorded too, although it changes nothing, so the recipe shows the transaction
  // in full.
  EXPECT_EQ(sql, (std::vector<std::string>{"BEGIN IMMEDIATE", "INSERT INTO t(name) VALUES ('a')",
                                           "INSERT INTO t(name) VALUES ('b')",
                                           "SELECT name FROM t ORDER BY id", "COMMIT"}));
  ASSERT_TRUE(recipe.outcomes().has_value());
  EXPECT_EQ(recipe.outcomes()->back(), StatementOutcome::physical_commit());
  EXPECT_FALSE(db->capture().active());
}

// A session closes SQLite, then the VFS under it. A read cursor still open at that point must not
// keep SQLite's files, which live in the VFS, open past it.
TEST_P(RollbackVfsOnBranchTest, CursorLeftOpenDoesNotOutliveTheConnectionOrItsVfs) {
  auto capture =
      RollbackCapture::with_shared_branch(this->access());
  ASSERT_TRUE(capture.has_value());
  auto registered = RegisteredRollbackVfs::register_vfs(std::move(*capture), database);
  ASSERT_TRUE(registered.has_value()) << registered.error().debug_string();
  // Held in an optional so that it can be destroyed in mid-test, while the connection object still
  // exists.
  std::optional<RegisteredRollbackVfs> vfs(std::move(*registered));
  auto connection =
      SqliteConnection::open_with_access(SqliteConfig{database, std::string(vfs->name())}, false,
                                         false);
  ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
  const SqliteBindings none = SqliteBindings::positional();
  for (const char* sql : {"CREATE TABLE t(v INTEGER)", "INSERT INTO t VALUES (1), (2), (3)"}) {
    auto ran = execute_captured(*connection, *vfs, sql, none);
    ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().debug_string();
  }
  auto cursor = connection->open_read_cursor("SELECT v FROM t", none);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().debug_string();
  // Takes one of three rows, so the statement behind the cursor is still in progress when the
  // connection closes. With the rows used up there would be nothing left to hold the files open.
  auto first = connection->read_cursor_batch(*cursor, 1);
  ASSERT_TRUE(first.has_value()) << first.error().debug_string();
  ASSERT_FALSE(first->done);

  // This close has to finish the cursor's statement itself; otherwise SQLite would keep the file
  // open and call into a VFS that the next two lines close and destroy.
  ASSERT_TRUE(connection->close());
  ASSERT_TRUE(vfs->close());
  vfs.reset();

  // The cursor object survives as a closed handle: reading gives an error instead of touching the
  // freed statement, and finishing it still succeeds.
  auto after = connection->read_cursor_batch(*cursor, 1);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "SQLite connection is closed");
  EXPECT_FALSE(cursor->is_open());
  EXPECT_TRUE(cursor->finish());
}

// During a replay the commit is meant to come from the terminal statement. An earlier autocommit
// statement that committed would use up the armed identity too soon, so with the guard raised its
// commit is refused and nothing is prepared.
TEST_P(RollbackVfsOnBranchTest, ReplayGuardKeepsANonterminalStatementFromCommittingUnderItsArmedIdentity) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(v INTEGER)");
  const std::size_t commits_before = branch->commits().size();
  const TransactionId replayed = *TransactionId::parse("replayed-1");

  ASSERT_TRUE(db->capture().arm_transaction_id(replayed));
  db->connection().hook_state().replay_guard = true;
  auto refused = db->execute("INSERT INTO t VALUES (1)");
  // Lowered straight after the one guarded statement, before the checks, because the same
  // connection has to commit further down.
  db->connection().hook_state().replay_guard = false;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(branch->commits().size(), commits_before);
  EXPECT_FALSE(branch->prepared_transaction().has_value());
  EXPECT_FALSE(db->capture().active());

  // The bracket's end dropped the armed identity; armed again, the statement commits under it.
  ASSERT_TRUE(db->capture().arm_transaction_id(replayed));
  db->must("INSERT INTO t VALUES (1)");
  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), commits_before + 1);
  // The armed identity replaces the 32-digit one the capture would otherwise make up.
  EXPECT_EQ(commits.back().transaction_id(), "replayed-1");
  EXPECT_EQ(as_texts(db->must("SELECT v FROM t")), (std::vector<std::vector<std::string>>{{"1"}}));
}

// What a session does once for a new database of the WAL profile: open unconfigured on a rollback
// capture, then apply the WAL profile inside one bracket with every statement recorded.
TEST_P(RollbackVfsOnBranchTest, ProfileConfigurationCommitsThroughTheCaptureAsAnUncheckedRecipe) {
  auto capture =
      RollbackCapture::with_shared_branch(this->access());
  ASSERT_TRUE(capture.has_value());
  auto vfs = RegisteredRollbackVfs::register_vfs(std::move(*capture), database);
  ASSERT_TRUE(vfs.has_value()) << vfs.error().debug_string();
  {
    auto connection = SqliteConnection::open_unconfigured_with_access(
        SqliteConfig{database, std::string(vfs->name())}, false);
    ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
    const std::vector<std::uint8_t> params = *encode_bindings(SqliteBindings::positional());
    // The bracket is opened and ended by hand here, because configure_with does not go through
    // execute_captured. It gets the capture and the encoded empty parameters to record its
    // statements with, and end(true) closes the bracket as a success.
    ASSERT_TRUE(vfs->capture().begin());
    auto configured = connection->configure_with(true, &vfs->capture(), params);
    ASSERT_TRUE(configured.has_value()) << configured.error().debug_string();
    ASSERT_TRUE(vfs->capture().end(true));
    ASSERT_TRUE(connection->close());
  }
  ASSERT_TRUE(vfs->close());

  const auto commits = branch->commits();
  ASSERT_EQ(commits.size(), 1u);
  const Recipe& recipe = commits[0].recipe();
  // An unchecked recipe still lists its statements, which is why the checks below look at the SQL
  // and the parameters and not at outcomes.
  EXPECT_FALSE(recipe.is_checked());
  ASSERT_GE(recipe.statements().size(), 2u);
  // The page size has to come first, since SQLite does not change it once the database is in WAL
  // mode.
  EXPECT_EQ(recipe.statements()[0].sql, "PRAGMA page_size=65536");
  EXPECT_EQ(recipe.statements()[1].sql, "PRAGMA journal_mode=WAL");
  for (const Statement& statement : recipe.statements()) {
    EXPECT_EQ(statement.params, *encode_bindings(SqliteBindings::positional())) << statement.sql;
  }
  // A replay finds nothing in it that the profile does not already set.
  EXPECT_TRUE(owned_profile_recipe(recipe));

  const std::vector<std::uint8_t> image = branch->image();
  // Setting the profile creates no tables, so the image is the single page with the header and an
  // empty schema.
  ASSERT_EQ(image.size(), kPage);
  // The field is a two-byte big-endian number, and 65536 is one more than the largest value it can
  // hold. The bytes 00 01 read as 1, which the file format reserves for this size.
  EXPECT_EQ(image[16], 0x00);  // page size 65,536 is stored as 1
  EXPECT_EQ(image[17], 0x01);
  EXPECT_EQ(image[18], 2);  // file format versions of a WAL database
  EXPECT_EQ(image[19], 2);
}

// ---- Callback discipline ----------------------------------------------------------------------

TEST_F(RollbackVfsTest, WalFileIsRefusedUnderTheRollbackProfile) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  sqlite3_vfs* vfs = sqlite3_vfs_find(db->vfs().name());
  ASSERT_NE(vfs, nullptr);
  // xOpen fills storage supplied by its caller, so the buffer needs the size the VFS announces,
  // not that of sqlite3_file. It starts zeroed.
  std::vector<std::uint8_t> file(static_cast<std::size_t>(vfs->szOsFile));
  auto* handle = reinterpret_cast<sqlite3_file*>(file.data());
  const std::string wal = database + "-wal";
  int out_flags = 0;
  EXPECT_EQ(vfs->xOpen(vfs, wal.c_str(), handle,
                       SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out_flags),
            SQLITE_IOERR);
  // SQLite calls xClose after a failed open if pMethods is set, so leaving it null says there is
  // nothing to close.
  EXPECT_EQ(handle->pMethods, nullptr);
  // A contract violation is not a read failure, and the VFS keeps the two apart.
  EXPECT_FALSE(db->vfs().failed_only_reading());
  EXPECT_EQ(db->vfs().take_error(),
            QuillmereRuntimeError(ErrorKind::ContractViolation,
                                  "WAL opened under the rollback capture profile"));
  EXPECT_FALSE(std::filesystem::exists(wal));

  // Deleting the managed main file is refused too; the placeholder stays.
  EXPECT_EQ(vfs->xDelete(vfs, database.c_str(), 0), SQLITE_IOERR);
  EXPECT_EQ(db->vfs().take_error(),
            QuillmereRuntimeError(ErrorKind::ContractViolation,
                                  "SQLite attempted to delete the managed main database"));
  EXPECT_TRUE(std::filesystem::exists(database));
}

// Checks what the file callbacks record, since SQLite learns nothing more than the code. Each
// take_error call removes the recorded failure, which is how the steps below stay separate.
TEST_F(RollbackVfsTest, ManagedReadArgumentsAndShortCapturesAreRecorded) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(v INTEGER)");
  sqlite3_file* main = main_file_of(*db);
  ASSERT_NE(main, nullptr);
  const sqlite3_io_methods* methods = main->pMethods;

  // Reading zero bytes is valid even with a null buffer and records nothing. The next read asks
  // for ten bytes into the same null buffer and is refused.
  EXPECT_EQ(methods->xRead(main, nullptr, 0, 0), SQLITE_OK);
  EXPECT_FALSE(db->vfs().take_error().has_value());
  EXPECT_EQ(methods->xRead(main, nullptr, 10, 0), SQLITE_IOERR);
  EXPECT_FALSE(db->vfs().failed_only_reading());
  EXPECT_EQ(db->vfs().take_error(), QuillmereRuntimeError(ErrorKind::ContractViolation,
                                                          "SQLite issued an invalid file read"));
  EXPECT_EQ(methods->xTruncate(main, -1), SQLITE_IOERR);
  EXPECT_EQ(db->vfs().take_error()->message(), "SQLite issued a negative file truncate");

  // A failed capture read is a read failure, and only the first failure is kept.
  branch->fail_reads_of(0, QuillmereRuntimeError(ErrorKind::Integrity, "first"));
  char buffer[100];
  EXPECT_EQ(methods->xRead(main, buffer, 100, 0), SQLITE_IOERR);
  // Replaces the scripted error without taking the recorded one, so two failures meet. The first
  // is kept because it is nearest to the cause; later ones are often just its consequences.
  branch->fail_reads_of(0, QuillmereRuntimeError(ErrorKind::Integrity, "second"));
  EXPECT_EQ(methods->xRead(main, buffer, 100, 0), SQLITE_IOERR);
  EXPECT_TRUE(db->vfs().failed_only_reading());
  EXPECT_EQ(db->vfs().take_error()->message(), "first");
  // Taking the error resets this as well, so an old read failure does not colour the judgement of
  // a later one.
  EXPECT_FALSE(db->vfs().failed_only_reading());

  EXPECT_EQ(methods->xSectorSize(main), 4096);
  EXPECT_EQ(methods->xDeviceCharacteristics(main), SQLITE_IOCAP_POWERSAFE_OVERWRITE);

  // A failure inside an open bracket dooms its transaction.
  branch->clear_read_failures();
  db->must("BEGIN");
  // A plain BEGIN starts no read by itself; the SELECT makes SQLite begin its work inside the
  // bracket.
  db->must("SELECT * FROM t");
  EXPECT_FALSE(db->capture().rollback_only());
  branch->fail_reads_of(0, QuillmereRuntimeError(ErrorKind::Integrity, "third"));
  EXPECT_EQ(methods->xRead(main, buffer, 100, 0), SQLITE_IOERR);
  // The same failed read outside a transaction left no such mark to clear. Here the open bracket
  // may no longer commit.
  EXPECT_TRUE(db->vfs().rollback_only());
  db->vfs().clear_error();
  EXPECT_FALSE(db->vfs().take_error().has_value());
  // Reads work again before the ROLLBACK, which then ends the bracket and takes the rollback-only
  // mark with it.
  branch->clear_read_failures();
  db->must("ROLLBACK");
  EXPECT_FALSE(db->capture().rollback_only());
}

// WAL normally shares its index between processes through a -shm file. Here it is memory of one
// connection, which the callbacks still have to serve by SQLite's rules for mapping, locking and
// unmapping.
TEST_F(RollbackVfsTest, WalIndexMemoryIsPrivateToTheConnection) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(v INTEGER)");
  sqlite3_file* main = main_file_of(*db);
  ASSERT_NE(main, nullptr);
  const sqlite3_io_methods* methods = main->pMethods;
  sqlite3_vfs* vfs = sqlite3_vfs_find(db->vfs().name());
  const std::string shm = database + "-shm";
  auto shm_exists = [&] {
    // Starts at -1 so that a callback returning OK without writing its answer would be noticed.
    int exists = -1;
    EXPECT_EQ(vfs->xAccess(vfs, shm.c_str(), SQLITE_ACCESS_EXISTS, &exists), SQLITE_OK);
    return exists;
  };

  // Deliberately not null, to show that the call itself stores null when the region does not exist
  // and it may not create one. That is a normal answer with SQLITE_OK, not an error.
  void volatile* region = reinterpret_cast<void*>(1);
  EXPECT_EQ(methods->xShmMap(main, 0, 32768, 0, &region), SQLITE_OK);
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(shm_exists(), 0);
  // Asking for region 3 with the extend flag creates the regions below it as well, so region 0 can
  // then be mapped without the flag.
  EXPECT_EQ(methods->xShmMap(main, 3, 32768, 1, &region), SQLITE_OK);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(shm_exists(), 1);
  void volatile* first = nullptr;
  ASSERT_EQ(methods->xShmMap(main, 0, 32768, 0, &first), SQLITE_OK);
  ASSERT_NE(first, nullptr);
  const auto* bytes = static_cast<const volatile std::uint8_t*>(first);
  // SQLite expects new regions to be zeroed; the first and last of the 32768 bytes stand for the
  // whole.
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[32767], 0);
  EXPECT_EQ(db->vfs().take_error(), std::nullopt);

  struct Case {
    std::string name;
    std::function<int()> call;
    int code;
    std::optional<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"region size changed", [&] { return methods->xShmMap(main, 0, 16384, 0, &region); },
       SQLITE_IOERR, "SQLite changed the WAL-index region size"},
      {"inconsistent extension", [&] { return methods->xShmMap(main, 5, 16384, 1, &region); },
       SQLITE_IOERR, "WAL-index regions have inconsistent sizes"},
      {"negative region", [&] { return methods->xShmMap(main, -1, 32768, 1, &region); },
       SQLITE_IOERR, "SQLite requested an invalid WAL-index region"},
      {"exclusive",
       [&] { return methods->xShmLock(main, 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE); },
       SQLITE_OK, std::nullopt},
      {"exclusive again",
       [&] { return methods->xShmLock(main, 0, 2, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE); },
       SQLITE_OK, std::nullopt},
      {"unlock",
       [&] { return methods->xShmLock(main, 0, 2, SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED); },
       SQLITE_OK, std::nullopt},
      {"past the slots",
       [&] { return methods->xShmLock(main, 6, 3, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED); },
       SQLITE_IOERR, "SQLite requested an invalid WAL-index lock"},
      {"lock and unlock",
       [&] {
         return methods->xShmLock(main, 1, 1,
                                  SQLITE_SHM_LOCK | SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED);
       },
       SQLITE_IOERR, "SQLite requested an invalid WAL-index lock"},
      {"shared and exclusive",
       [&] {
         return methods->xShmLock(main, 1, 1,
                                  SQLITE_SHM_LOCK | SQLITE_SHM_SHARED | SQLITE_SHM_EXCLUSIVE);
       },
       SQLITE_IOERR, "SQLite requested an invalid WAL-index lock"},
      {"count of zero",
       [&] { return methods->xShmLock(main, 1, 0, SQLITE_SHM_LOCK | SQLITE_SHM_SHARED); },
       SQLITE_IOERR, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.code);
    // Taken in each pass, so that an error from one case cannot be mistaken for that of the next.
    const std::optional<QuillmereRuntimeError> recorded = db->vfs().take_error();
    EXPECT_EQ(recorded.has_value(), c.recorded.has_value());
    if (recorded && c.recorded) {
      EXPECT_EQ(recorded->message(), *c.recorded);
    }
  }

  EXPECT_EQ(methods->xShmUnmap(main, 0), SQLITE_OK);  // frees the regions whatever the flag says
  EXPECT_EQ(shm_exists(), 0);
  // A size refused earlier is accepted now, because unmapping dropped the regions and the size
  // fixed along with them.
  ASSERT_EQ(methods->xShmMap(main, 0, 16384, 1, &region), SQLITE_OK);
  EXPECT_NE(region, nullptr);
  EXPECT_EQ(methods->xShmUnmap(main, 1), SQLITE_OK);
}

// The shim's state belongs to the thread that registered it. A callback from another thread must
// be turned away before it touches the error slot, the bracket or the branch, because recording
// the refusal would itself be a cross-thread write and would doom a healthy transaction.
TEST_F(RollbackVfsTest, ForeignThreadCallbacksAreRefusedAndRecordNothing) {
  auto db = connect();
  ASSERT_NE(db, nullptr);
  db->must("CREATE TABLE t(v INTEGER)");
  db->must("INSERT INTO t VALUES (1)");
  sqlite3_file* main = main_file_of(*db);
  ASSERT_NE(main, nullptr);
  sqlite3_vfs* vfs = sqlite3_vfs_find(db->vfs().name());
  ASSERT_NE(vfs, nullptr);
  const std::vector<std::uint8_t> image_before = branch->image();

  // Inside an open bracket, so a recorded failure would doom the transaction.
  db->must("BEGIN");
  db->must("SELECT * FROM t");
  // Clears the branch's call log after the setup, so that calls found later can come from the
  // foreign thread alone.
  branch->forget_calls();

  // Every result starts at -1, a value none of the checks expects, so a call that was not made
  // cannot pass for one that returned 0.
  struct Results {
    int read = -1, write = -1, size = -1, sync = -1, sector = -1, characteristics = -1;
    int access = -1, full_path = -1, randomness = -1, open = -1, open_db = -1, close = -1;
  } results;
  std::thread foreign([&] {
    const sqlite3_io_methods* methods = main->pMethods;
    std::vector<char> page(kPage, 'x');
    results.read = methods->xRead(main, page.data(), static_cast<int>(kPage), 0);
    // A page of 'x' at offset 0 would overwrite the database header, so if it were accepted the
    // later reads would fail.
    results.write = methods->xWrite(main, page.data(), static_cast<int>(kPage), 0);
    sqlite3_int64 size = 0;
    results.size = methods->xFileSize(main, &size);
    results.sync = methods->xSync(main, SQLITE_SYNC_NORMAL);
    results.sector = methods->xSectorSize(main);
    results.characteristics = methods->xDeviceCharacteristics(main);
    int exists = 0;
    results.access = vfs->xAccess(vfs, database.c_str(), SQLITE_ACCESS_EXISTS, &exists);
    std::vector<char> path(static_cast<std::size_t>(vfs->mxPathname) + 1);
    results.full_path = vfs->xFullPathname(vfs, "x", vfs->mxPathname + 1, path.data());
    char random[8] = {};
    results.randomness = vfs->xRandomness(vfs, 8, random);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(vfs->szOsFile), 0);
    int out_flags = 0;
    results.open = vfs->xOpen(vfs, database.c_str(), reinterpret_cast<sqlite3_file*>(file.data()),
                              SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, &out_flags);
    sqlite3* other = nullptr;
    // Goes through SQLite itself, using the VFS by name as another thread's code might. The handle
    // is closed whether or not the open worked.
    results.open_db = sqlite3_open_v2(database.c_str(), &other, SQLITE_OPEN_READWRITE, vfs->zName);
    sqlite3_close_v2(other);
    // A refused close must leave the file usable, since the owning connection goes on with it
    // after the thread ends.
    results.close = methods->xClose(main);
  });
  // The owning thread waits here and does not use the connection in the meantime; the join also
  // makes the results readable without a lock.
  foreign.join();

  EXPECT_EQ(results.read, SQLITE_IOERR);
  EXPECT_EQ(results.write, SQLITE_IOERR);
  EXPECT_EQ(results.size, SQLITE_IOERR);
  EXPECT_EQ(results.sync, SQLITE_IOERR);
  // These callbacks return a value, not a status, so they have no error code to give and answer 0.
  // On the owning thread the sector size is 4096.
  EXPECT_EQ(results.sector, 0);
  EXPECT_EQ(results.characteristics, 0);
  EXPECT_EQ(results.access, SQLITE_IOERR);
  EXPECT_EQ(results.full_path, SQLITE_IOERR);
  // xRandomness returns the number of bytes it produced, so 0 means that the buffer was left
  // alone.
  EXPECT_EQ(results.randomness, 0);
  EXPECT_EQ(results.open, SQLITE_IOERR);
  EXPECT_NE(results.open_db, SQLITE_OK);
  EXPECT_EQ(results.close, SQLITE_IOERR);

  EXPECT_FALSE(db->vfs().take_error().has_value());
  EXPECT_FALSE(db->capture().rollback_only());
  EXPECT_TRUE(branch->calls().empty());  // the capture was never reached
  // The transaction opened before the thread ran still writes and commits, which shows that the
  // refused calls changed nothing in it.
  db->must("INSERT INTO t VALUES (2)");
  db->must("COMMIT");
  EXPECT_EQ(as_texts(db->must("SELECT v FROM t ORDER BY v")),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  EXPECT_NE(branch->image(), image_before);
}

}  // namespace
}  // namespace quillmere::rollback_vfs_test
