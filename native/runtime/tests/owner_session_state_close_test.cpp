// Closing a connection's state against a real branch: a transaction still open is rolled back
// before the capture lets go of it, whichever way the state ends; a WAL connection checkpoints
// through its capture as it closes; a failed step does not stop the others.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "owner_session_state.hpp"
#include "session_state_fixtures.hpp"
#include "sqlite3.h"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_close_test {
namespace {

using testing::error_kind;
using testing::error_message;
using testing::integers;
using testing::registered_capture_vfs_names;
using testing::StateOwner;
using testing::StateSession;

constexpr SqliteEngineProfile kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr SqliteEngineProfile kRollback = SqliteEngineProfile::RollbackV1;

// Callers use this after an ending to check that the rollback also removed any commit already
// prepared on the branch.
bool has_prepared_commit(const StateSession& session) {
  return session.on_branch(
      [](LocalBranch& branch) -> Result<bool> { return branch.prepared().has_value(); });
}

// ---- A transaction open at close
// ------------------------------------------------------------------

enum class Ending { Close, CloseSqliteOnly, Drop };

struct EndingCase {
  SqliteEngineProfile profile;
  Ending ending;
};

// Builds the readable suffix of each parameterized test: {kWal, Ending::Drop} becomes "WalDrop".
// Names must stay unique within the suite and use only characters GoogleTest accepts, so a new
// Ending needs its own case here.
std::string case_name(const ::testing::TestParamInfo<EndingCase>& info) {
  const std::string profile = info.param.profile == kWal ? "Wal" : "Rollback";
  switch (info.param.ending) {
    case Ending::Close:
      return profile + "Close";
    case Ending::CloseSqliteOnly:
      return profile + "CloseSqliteOnly";
    case Ending::Drop:
      return profile + "Drop";
  }
  // Reached only if the value matches no enumerator; a new Ending without a case would end up here
  // and share the bare profile name.
  return profile;
}

class SessionStateOpenTransactionAtClose : public ::testing::TestWithParam<EndingCase> {};

// SQLite rolls back first, reading the journal (or WAL) the capture still holds, and only then does
// the capture end its bracket: the transaction leaves nothing behind, nothing fails.
TEST_P(SessionStateOpenTransactionAtClose, IsRolledBackBeforeTheCaptureLetsGo) {
  StateSession session(GetParam().profile);
  // Taken before the owner starts, so the comparison at the end shows whether the owner's own
  // registration is gone.
  const std::vector<std::string> registered = registered_capture_vfs_names();
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x INTEGER PRIMARY KEY, payload BLOB)");
  owner->must("INSERT INTO t VALUES (1, randomblob(100))");
  // Baseline after the two autocommitted statements and before BEGIN, so any growth seen later
  // would come from the open transaction.
  const std::uint64_t commits = session.pending_commits();
  // Enough to change several 64 KiB pages, so the rollback has pages to put back.
  owner->must("BEGIN");
  // 300000 bytes is over four and a half pages of 64 KiB, so row 2 must spread over several pages.
  owner->must("INSERT INTO t VALUES (2, randomblob(300000))");
  // Changes a row that is already committed: a lost rollback would show as a length of 200 instead
  // of 100, even if row 2 were gone.
  owner->must("UPDATE t SET payload = randomblob(200) WHERE x = 1");

  switch (GetParam().ending) {
    case Ending::Close: {
      const Status closed = owner->close();
      EXPECT_TRUE(closed.has_value()) << closed.error().debug_string();
      break;
    }
    case Ending::CloseSqliteOnly: {
      // Closes SQLite and opens it again within the same state, so the new connection has to read
      // what the rollback left in the storage that stayed in place.
      auto closed = owner->run([](SqliteSessionState& state) -> Status {
        QM_TRY_STATUS(state.close_connection_only());
        return state.open_captured_connection();
      });
      ASSERT_TRUE(closed.has_value()) << closed.error().debug_string();
      // Row 2 belonged to the open transaction, so the reopened connection must see row 1 alone.
      EXPECT_EQ(integers(owner->must("SELECT x FROM t")), std::vector<std::int64_t>{1});
      ASSERT_TRUE(owner->close());
      break;
    }
    // No close is called on this path, so the rollback has to happen as the state itself is torn
    // down.
    case Ending::Drop:
      ASSERT_TRUE(owner->abandon());
      break;
  }
  // The owner must be gone before the checks below, since the list of registered VFS names is
  // compared with the one from before it started.
  owner.reset();

  EXPECT_EQ(registered_capture_vfs_names(), registered);
  EXPECT_EQ(session.pending_commits(), commits);
  EXPECT_FALSE(has_prepared_commit(session));
  EXPECT_EQ(session.query_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // A single "100" covers both changes: the update of row 1 to 200 bytes is undone and row 2 is
  // absent.
  EXPECT_EQ(session.query_image("SELECT length(payload) FROM t ORDER BY x"),
            std::vector<std::string>{"100"});

  // The branch takes the next transaction: no prepared commit is left standing in its way.
  auto next = StateOwner::must_start(session.options());
  ASSERT_TRUE(next);
  next->must("INSERT INTO t VALUES (3, NULL)");
  // Row 3 joins row 1, while 2 stays missing. The single autocommitted insert then accounts for
  // exactly one more pending commit.
  EXPECT_EQ(integers(next->must("SELECT x FROM t ORDER BY x")), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(session.pending_commits(), commits + 1);
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionStateOpenTransactionAtClose,
                         ::testing::Values(EndingCase{kRollback, Ending::Close},
                                           EndingCase{kRollback, Ending::CloseSqliteOnly},
                                           EndingCase{kRollback, Ending::Drop},
                                           EndingCase{kWal, Ending::Close},
                                           EndingCase{kWal, Ending::CloseSqliteOnly},
                                           EndingCase{kWal, Ending::Drop}),
                         case_name);

// ---- WAL close ------------------------------------------------------------------------------

TEST(SessionStateClose, AWalConnectionCheckpointsThroughItsCaptureAsItCloses) {
  StateSession session(kWal);
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x)");
  owner->must("INSERT INTO t VALUES (1)");
  owner->must("INSERT INTO t VALUES (2)");
  const std::uint64_t commits = session.pending_commits();
  owner->must("BEGIN");
  // Row 99 stays uncommitted, so the close has to discard it and still checkpoint rows 1 and 2.
  owner->must("INSERT INTO t VALUES (99)");

  // Carries the capture's figures out of the owner's callback so they can be checked outside it.
  // bracket_after starts as true, so the check for an ended bracket cannot pass on the default.
  struct Seen {
    std::uint64_t committed_before = 0;
    std::uint64_t committed_after = 0;
    std::uint64_t writes_before = 0;
    std::uint64_t writes_after = 0;
    std::uint64_t wal_bytes_after = 0;
    bool bracket_after = true;
  };
  auto seen = owner->run([](SqliteSessionState& state) -> Result<Seen> {
    // This reference is read again after SQLite closes, which relies on close_connection_only
    // leaving the storage and its capture alive.
    WalCapture& capture = state.storage().wal()->capture();
    Seen s;
    // Earlier work may already have moved these counters, so only the difference across the close
    // counts.
    s.committed_before = capture.committed_transactions();
    s.writes_before = capture.checkpoint_writes();
    QM_TRY_STATUS(state.close_connection_only());
    s.committed_after = capture.committed_transactions();
    s.writes_after = capture.checkpoint_writes();
    s.wal_bytes_after = capture.status().wal_bytes;
    s.bracket_after = capture.active();
    return s;
  });
  ASSERT_TRUE(seen.has_value()) << seen.error().debug_string();
  EXPECT_EQ(seen->committed_after, seen->committed_before);  // the rollback committed nothing
  EXPECT_GT(seen->writes_after, seen->writes_before);        // the close checkpointed
  EXPECT_EQ(seen->wal_bytes_after, 0u);
  EXPECT_FALSE(seen->bracket_after);
  // A checkpoint moves committed pages out of the WAL; it must not appear on the branch as another
  // commit.
  EXPECT_EQ(session.pending_commits(), commits);

  // SQLite is already closed here, so the full close must also succeed on a state with no open
  // connection.
  ASSERT_TRUE(owner->close());
  EXPECT_EQ(session.query_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(session.query_image("SELECT x FROM t ORDER BY x"),
            (std::vector<std::string>{"1", "2"}));
}

TEST(SessionStateClose, ABracketLeftOpenIsReportedAndStillEnded) {
  StateSession session(kWal);
  const std::vector<std::string> registered = registered_capture_vfs_names();
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  owner->must("CREATE TABLE t(x)");

  auto closed = owner->run([](SqliteSessionState& state) -> Result<bool> {
    WalCapture& capture = state.storage().wal()->capture();
    // Opens the bracket directly on the capture, with no SQL transaction behind it.
    QM_TRY_STATUS(capture.begin());
    // The status is kept rather than passed on with QM_TRY_STATUS, because failure is the expected
    // result and the state must be inspected afterwards.
    const Status result = state.close();
    EXPECT_EQ(error_kind(result), ErrorKind::InternalFailure);
    EXPECT_EQ(error_message(result), "WAL capture bracket remained active before close checkpoint");
    // SQLite stayed open, so the capture VFS stays registered with it.
    return !capture.active() && state.connection()->handle() != nullptr;
  });
  ASSERT_TRUE(closed.has_value()) << closed.error().debug_string();
  EXPECT_TRUE(*closed);
  EXPECT_NE(registered_capture_vfs_names(), registered);

  // The owner's own final close fails the same way; dropping the state then releases SQLite and
  // the capture VFS, leaving nothing behind (the sanitizer's leak check watches this).
  ASSERT_TRUE(owner->run(
      [](SqliteSessionState& state) { return state.storage().wal()->capture().begin(); }));
  // The failed close had already ended the first bracket, so this one fails only because a second
  // was opened just above.
  EXPECT_EQ(error_message(owner->close()),
            "WAL capture bracket remained active before close checkpoint");
  owner.reset();
  EXPECT_EQ(registered_capture_vfs_names(), registered);
  EXPECT_EQ(session.query_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// ---- Cursors --------------------------------------------------------------------------------

// Steps the open statement whose text is `sql` once, so that its finalization reports the step's
// failure.
void step_statement(sqlite3* handle, const std::string& sql) {
  // Passing nullptr yields the connection's first statement, and passing a statement yields the
  // one after it, until nullptr ends the walk.
  for (sqlite3_stmt* statement = sqlite3_next_stmt(handle, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(handle, statement)) {
    // Matches on the exact text given to SQLite, so the cursor must have been opened with the same
    // string.
    if (sql == sqlite3_sql(statement)) {
      EXPECT_EQ(sqlite3_step(statement), SQLITE_ERROR) << sql;
      return;
    }
  }
  ADD_FAILURE() << "no open statement " << sql;
}

TEST(SessionStateClose, EveryCursorIsFinishedAndTheFirstFailureReported) {
  StateSession session(kRollback);
  auto owner = StateOwner::must_start(session.options());
  ASSERT_TRUE(owner);
  // The smallest 64-bit integer, -9223372036854775808, has no positive counterpart, so abs()
  // fails. Both failing queries still prepare; the error appears only when they are stepped.
  const std::vector<std::string> queries = {
      "SELECT 1",
      "SELECT abs(-9223372036854775807 - 1)",  // fails with an integer overflow
      "SELECT json('{')",                      // fails with malformed JSON
  };
  auto closed = owner->run([&](SqliteSessionState& state) -> Result<bool> {
    SqliteConnection& connection = *state.connection();
    std::uint64_t id = 1;
    for (const std::string& sql : queries) {
      auto cursor = connection.open_read_cursor(sql, SqliteBindings::positional());
      if (!cursor) return std::unexpected(std::move(cursor).error());
      state.analytical_cursors().emplace(id++, AnalyticalCursorState{std::move(*cursor)});
    }
    // The first cursor is never stepped and so finishes without error, leaving cursors 2 and 3 as
    // the failing ones.
    step_statement(connection.handle(), queries[1]);
    step_statement(connection.handle(), queries[2]);
    const Status finished = state.close_analytical_cursors();
    // Cursor 2's overflow must be reported, not the malformed JSON of cursor 3 that follows it.
    EXPECT_NE(error_message(finished).find("integer overflow"), std::string::npos)
        << error_message(finished);
    // An empty container alone would not prove the statements were finalized, so SQLite is asked
    // too: none may remain, including the one after the first failure.
    return state.analytical_cursors().empty() &&
           sqlite3_next_stmt(connection.handle(), nullptr) == nullptr;
  });
  ASSERT_TRUE(closed.has_value()) << closed.error().debug_string();
  EXPECT_TRUE(*closed);
  owner->must("SELECT 1");
}

TEST(SessionStateClose, ClosingSqliteOfANeverAttachedStateOnlyClosesItsCursors) {
  StateSession session(kWal);
  SharedConnectionOptions options = session.options();
  options.lazy_attach = true;
  auto owner = StateOwner::must_start(std::move(options));
  ASSERT_TRUE(owner);
  auto pending = owner->run([](SqliteSessionState& state) -> Result<bool> {
    // With attachment still pending there is no SQLite connection to close; the call must succeed
    // and leave the state able to attach later.
    QM_TRY_STATUS(state.close_connection_only());
    return std::holds_alternative<AttachmentPending>(state.attachment());
  });
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(*pending);
  owner->must("CREATE TABLE t(x)");
  // The first statement triggers the delayed attachment: one commit for the WAL bootstrap and one
  // for CREATE TABLE.
  EXPECT_EQ(session.pending_commits(), 2u);
}

TEST(SessionStateClose, RollbackOfAnOpenBracketWithoutATransaction) {
  for (const SqliteEngineProfile profile : {kWal, kRollback}) {
    SCOPED_TRACE(profile.name());
    StateSession session(profile);
    auto owner = StateOwner::must_start(session.options());
    ASSERT_TRUE(owner);
    auto rolled_back = owner->run([](SqliteSessionState& state) -> Result<bool> {
      OwnedLocalStorage& storage = state.storage();
      // wal() is null under the rollback profile, so the same helper opens a bracket on whichever
      // capture the storage holds.
      auto begin = [&]() -> Status {
        if (RegisteredWalVfs* wal = storage.wal()) return wal->capture().begin();
        return storage.rollback()->capture().begin();
      };
      // Nothing open: nothing to do.
      QM_TRY_STATUS(owner::rollback_active_connection(*state.connection(), storage));
      QM_TRY_STATUS(begin());
      // SQLite has no transaction to roll back here, so the bracket must be ended even though no
      // SQL rollback would do it.
      QM_TRY_STATUS(owner::rollback_active_connection(*state.connection(), storage));
      return !storage.capture_active();
    });
    ASSERT_TRUE(rolled_back.has_value()) << rolled_back.error().debug_string();
    EXPECT_TRUE(*rolled_back);
    // An ordinary write must still work afterwards, showing that the ended bracket left the
    // connection usable.
    owner->must("CREATE TABLE t(x)");
  }
}

}  // namespace
}  // namespace quillmere::owner_session_state_close_test
