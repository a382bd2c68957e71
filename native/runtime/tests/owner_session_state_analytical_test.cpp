// Analytical readers against a real branch: read-only connections of a session that pin a snapshot
// with the jobs the analytical bridge submits, read it through statements and cursors while the
// session's writers go on committing, and give it back.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_owner_jobs.hpp"
#include "owner_session_state.hpp"
#include "session_state_fixtures.hpp"
#include "wal_session.hpp"

namespace quillmere::owner_session_state_analytical_test {
namespace {

using testing::integers;
using testing::StateOwner;
using testing::StateSession;

// An empty positional binding list for the two helpers below. The statements passed to them carry
// their values as literals, so nothing has to be bound.
const SqliteBindings kNone = SqliteBindings::positional();

// Works on a copy of the session's options, so the writer that starts from the same session keeps
// its own writable settings. Both flags change together: the connection is read-only and is also
// marked as one that may not write. Replay on attach is switched off as well, so attaching the
// reader does not ask for a replay.
SharedConnectionOptions reader_options(const StateSession& session) {
  SharedConnectionOptions options = session.options();
  options.read_only = true;
  options.may_write = false;
  options.resume_replay_on_attach = false;
  return options;
}

// A session whose table t holds the rows 1 to `rows`, written by `writer`.
struct ReaderSession {
  // The initializers run in the order the members are declared. The writer has therefore created
  // and filled t before the reader attaches, and the reader never meets an empty branch.
  explicit ReaderSession(std::int64_t rows,
                         SqliteEngineProfile profile = SqliteEngineProfile::WalExclusiveV1)
      : session(profile),
        writer(populated(session, rows)),
        reader(StateOwner::must_start(reader_options(session))) {}

  // Returns an empty optional if the writer does not start, which is why the tests assert `writer
  // && reader` before using either. The table and each row are written by separate statements
  // outside an explicit transaction, so each commits by itself. With rows = 3 the table ends up
  // holding 1, 2 and 3.
  static std::optional<StateOwner> populated(const StateSession& session, std::int64_t rows) {
    auto writer = StateOwner::must_start(session.options());
    if (!writer) return writer;
    writer->must("CREATE TABLE t(x INTEGER PRIMARY KEY)");
    for (std::int64_t x = 1; x <= rows; ++x) {
      writer->must("INSERT INTO t VALUES (?)",
                   SqliteBindings::positional({SqliteValue::integer(x)}));
    }
    return writer;
  }

  // The declaration order matters in both directions. The session is built first and destroyed
  // last, so it outlives the two owners started from its options.
  StateSession session;
  std::optional<StateOwner> writer;
  std::optional<StateOwner> reader;
};

// The job takes the SQL text by move and owns it, so it does not depend on a string of the caller
// while it runs on the owner. The result carries all rows at once, unlike the cursor path below.
Result<SqliteRows> analytical(StateOwner& reader, std::string sql) {
  return reader.run([sql = std::move(sql)](SqliteSessionState& state) {
    return state.execute_analytical(sql, kNone);
  });
}

// Returns the id of the new cursor. The cursor stays inside the reader's state, and the caller
// names it by this id in later cursor_batch and cursor_close jobs.
Result<std::uint64_t> open_cursor(StateOwner& reader, std::string sql) {
  return reader.run([sql = std::move(sql)](SqliteSessionState& state) {
    return state.open_analytical_cursor(sql, kNone);
  });
}

// Every value of a cursor's first column, read in batches of `size`, and the batch sizes.
std::vector<std::int64_t> read_all(StateOwner& reader, std::uint64_t id, std::size_t size,
                                   std::vector<std::size_t>* batches = nullptr) {
  // The loop ends on the batch's done flag, not on a short batch. Three rows read with size 2 give
  // batches of 2 and 1, and the second one sets done. If a batch fails, the failure is recorded
  // and the values read so far are returned, so the loop cannot spin on a broken cursor.
  std::vector<std::int64_t> values;
  for (;;) {
    auto batch = reader.run(connection_owner_jobs::cursor_batch(id, size));
    EXPECT_TRUE(batch.has_value()) << batch.error().debug_string();
    if (!batch) return values;
    for (const SqliteRow& row : batch->rows) {
      // A row without an integer in its first column adds no value. A wrong type therefore shows
      // up as a missing entry when the caller compares the list.
      if (!row.empty() && row.front().as_integer() != nullptr) {
        values.push_back(*row.front().as_integer());
      }
    }
    // The size counts rows as delivered, including any that added no value above, and is recorded
    // before the check that ends the loop.
    if (batches != nullptr) batches->push_back(batch->rows.size());
    if (batch->done) return values;
  }
}

// The assertion must come first, because error() may not be read from a result that holds a value.
// A fatal failure here leaves only this helper, and the calling test goes on. The parameter is
// generic so that both Status and Result of any type can be checked.
void expect_error(const auto& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

TEST(SessionStateAnalytical, APinnedReaderKeepsItsSnapshotWhileAWriterCommits) {
  ReaderSession fixture(3);
  ASSERT_TRUE(fixture.writer && fixture.reader);
  StateOwner& reader = *fixture.reader;
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));

  // Read after the pin, so the count covers what the writer does while the snapshot is held. The
  // INSERT and the DELETE commit separately, hence commits + 2.
  const std::uint64_t commits = fixture.session.pending_commits();
  fixture.writer->must("INSERT INTO t VALUES (4)");
  fixture.writer->must("DELETE FROM t WHERE x = 1");
  EXPECT_EQ(fixture.session.pending_commits(), commits + 2);
  EXPECT_EQ(integers(fixture.writer->must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{2, 3, 4}));

  // The snapshot dates from before both writes, so the deleted row 1 is still there and row 4 is
  // not. A plain statement and a cursor have to agree on this.
  auto rows = analytical(reader, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(integers(*rows), (std::vector<std::int64_t>{1, 2, 3}));
  auto cursor = open_cursor(reader, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(cursor.has_value()) << cursor.error().debug_string();
  std::vector<std::size_t> batches;
  EXPECT_EQ(read_all(reader, *cursor, 2, &batches), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(batches, (std::vector<std::size_t>{2, 1}));
  // Read to its end, the cursor is gone.
  expect_error(reader.run(connection_owner_jobs::cursor_batch(*cursor, 2)),
               ErrorKind::StorageUnavailable, "analytical cursor is closed");

  // The reader recorded nothing a commit could carry, and holds no writer back.
  EXPECT_EQ(fixture.session.pending_commits(), commits + 2);
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));
  EXPECT_TRUE(reader.run([](SqliteSessionState& state) { return state.require_quiescent(); }));
  // A new pin takes the state of the branch at that moment, so the same query now returns the
  // writer's 2, 3 and 4.
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));
  rows = analytical(reader, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(integers(*rows), (std::vector<std::int64_t>{2, 3, 4}));
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));
}

TEST(SessionStateAnalytical, CursorsAreNumberedFromOneAndAtMostSixtyFourStayOpen) {
  ReaderSession fixture(2);
  ASSERT_TRUE(fixture.writer && fixture.reader);
  StateOwner& reader = *fixture.reader;
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));

  // None of these cursors is read, so all 64 stay open and use up the limit for the calls that
  // follow.
  for (std::uint64_t expected = 1; expected <= 64; ++expected) {
    auto id = open_cursor(reader, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(id.has_value()) << expected << ": " << id.error().debug_string();
    EXPECT_EQ(*id, expected);
  }
  // The refused open takes no number: the next cursor that does open gets 65, not 66.
  expect_error(open_cursor(reader, "SELECT x FROM t"), ErrorKind::ContractViolation,
               "analytical reader permits at most 64 open cursors");
  expect_error(analytical(reader, "SELECT 1"), ErrorKind::ContractViolation,
               "analytical reader cannot execute while its cursors are open");

  // A closed id frees its place, and is never handed out again.
  ASSERT_TRUE(reader.run(connection_owner_jobs::cursor_close(7)));
  ASSERT_TRUE(reader.run(connection_owner_jobs::cursor_close(7)));  // already closed: success
  EXPECT_EQ(open_cursor(reader, "SELECT x FROM t"), Result<std::uint64_t>(65));
  expect_error(reader.run(connection_owner_jobs::cursor_batch(7, 1)),
               ErrorKind::StorageUnavailable, "analytical cursor is closed");
  // Cursor 8 was opened before its neighbour 7 was closed and still returns both rows. Reading it
  // to the end closes it, and 65536 is the largest batch size accepted.
  EXPECT_EQ(read_all(reader, 8, 65'536), (std::vector<std::int64_t>{1, 2}));

  // Released with the snapshot; the numbering goes on.
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));
  // At this point 63 cursors had been left open: 64 and one more opened, 7 closed and 8 read to
  // its end. The release has to drop them all.
  auto open = reader.run([](SqliteSessionState& state) -> Result<std::size_t> {
    return state.analytical_cursors().size();
  });
  EXPECT_EQ(open, Result<std::size_t>(0));
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));
  EXPECT_EQ(open_cursor(reader, "SELECT x FROM t"), Result<std::uint64_t>(66));
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));
}

TEST(SessionStateAnalytical, AReaderRefusesWhatWouldWriteOrEndItsSnapshot) {
  ReaderSession fixture(1);
  ASSERT_TRUE(fixture.writer && fixture.reader);
  StateOwner& reader = *fixture.reader;
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));
  const std::string read_only = "analytical reader accepts read-only statements only";
  // Writes to the main database the reader's authorizer already refuses while preparing them.
  const std::string exact = "exact-revision session cannot write the main database";
  // The two messages come from different checks. Transaction control and the temporary table pass
  // the authorizer and are refused as not read-only, while writes to the main database already
  // fail in preparation. The kind is ReadOnlyRevision in both cases.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"BEGIN", read_only},
      {"COMMIT", read_only},
      {"END", read_only},
      {"ROLLBACK", read_only},
      {"SAVEPOINT s", read_only},
      {"CREATE TEMP TABLE u(x)", read_only},
      {"INSERT INTO t VALUES (9)", exact},
      {"DELETE FROM t", exact},
      {"CREATE TABLE u(x)", exact},
  };
  // Each statement goes through both entry points, since a plain execution and a cursor must
  // refuse the same things.
  for (const auto& [sql, message] : refused) {
    SCOPED_TRACE(sql);
    expect_error(analytical(reader, sql), ErrorKind::ReadOnlyRevision, message);
    expect_error(open_cursor(reader, sql), ErrorKind::ReadOnlyRevision, message);
  }
  // Still inside the same snapshot.
  EXPECT_TRUE(reader.run(
      [](SqliteSessionState& state) { return state.require_active_analytical_snapshot(); }));
  auto rows = analytical(reader, "SELECT count(*) FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(integers(*rows), std::vector<std::int64_t>{1});

  // The two sizes lie just outside the accepted range of 1 to 65536. A refused size must not
  // consume the cursor, so it is then read to its end, which also closes it before the next round.
  for (const std::size_t size : {std::size_t{0}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    auto id = open_cursor(reader, "SELECT x FROM t");
    ASSERT_TRUE(id.has_value()) << id.error().debug_string();
    expect_error(reader.run(connection_owner_jobs::cursor_batch(*id, size)),
                 ErrorKind::ContractViolation,
                 "analytical batch size must be between 1 and 65536");
    EXPECT_EQ(read_all(reader, *id, 65'536), std::vector<std::int64_t>{1});  // still open
  }
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));

  // Without a pinned snapshot there is nothing to read from.
  const std::string lost = "analytical reader lost its pinned snapshot";
  expect_error(reader.run([](SqliteSessionState& state) {
                 return state.require_active_analytical_snapshot();
               }),
               ErrorKind::InternalFailure, lost);
  expect_error(open_cursor(reader, "SELECT x FROM t"), ErrorKind::InternalFailure, lost);
  // The statement ran in a transaction of its own, which it could not be withdrawn from.
  EXPECT_FALSE(analytical(reader, "SELECT x FROM t").has_value());
  // The failed statement must not leave a transaction behind on the reader.
  EXPECT_TRUE(reader.run([](SqliteSessionState& state) { return state.require_quiescent(); }));
}

TEST(SessionStateAnalytical, SnapshotJobsRefuseAWritableConnection) {
  // The fixture's writer stands in for the wrong kind of connection. Pin and release both check
  // for read-only before they touch a transaction.
  ReaderSession fixture(1);
  ASSERT_TRUE(fixture.writer);
  const std::string message = "analytical reader is not read-only";
  expect_error(fixture.writer->run(connection_owner_jobs::snapshot_pin()),
               ErrorKind::InternalFailure, message);
  expect_error(fixture.writer->run(connection_owner_jobs::snapshot_release()),
               ErrorKind::InternalFailure, message);
  // Nothing was opened on the writer.
  EXPECT_TRUE(
      fixture.writer->run([](SqliteSessionState& state) { return state.require_quiescent(); }));
}

TEST(SessionStateAnalytical, AReleaseWithoutSqliteStillClosesTheCursors) {
  ReaderSession fixture(3);
  ASSERT_TRUE(fixture.writer && fixture.reader);
  StateOwner& reader = *fixture.reader;
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));
  ASSERT_TRUE(open_cursor(reader, "SELECT x FROM t").has_value());
  ASSERT_TRUE(open_cursor(reader, "SELECT x FROM t").has_value());

  // Carries the results out of the job. A Status starts as success, so a batch that wrongly
  // succeeds leaves it that way and fails the check below.
  struct Outcome {
    Status release;
    std::size_t cursors = 0;
    Status batch;
  };
  // SQLite is closed underneath the state, and the release and the batch are called directly on it
  // within the same job, so no other job can run in between.
  auto outcome = reader.run([](SqliteSessionState& state) -> Result<Outcome> {
    QM_TRY_STATUS(state.connection()->close());
    Outcome outcome;
    // The release is expected to fail, so its status is stored instead of returned early. The
    // cursor count is read afterwards to show that the cursors went despite the failure.
    outcome.release = connection_owner_jobs::snapshot_release()(state);
    outcome.cursors = state.analytical_cursors().size();
    // Id 1 was a valid cursor until the release. The error still names the closed reader and not
    // the closed cursor, so the connection is checked first.
    auto batch = connection_owner_jobs::cursor_batch(1, 1)(state);
    if (!batch) outcome.batch = std::unexpected(batch.error());
    return outcome;
  });
  ASSERT_TRUE(outcome.has_value()) << outcome.error().debug_string();
  expect_error(outcome->release, ErrorKind::StorageUnavailable, "analytical reader is closed");
  EXPECT_EQ(outcome->cursors, 0u);
  expect_error(outcome->batch, ErrorKind::StorageUnavailable, "analytical reader is closed");
  expect_error(analytical(reader, "SELECT 1"), ErrorKind::StorageUnavailable,
               "analytical reader is closed");
}

TEST(SessionStateAnalytical, ARollbackJournalReaderPinsAndReleasesToo) {
  ReaderSession fixture(2, SqliteEngineProfile::RollbackV1);
  ASSERT_TRUE(fixture.writer && fixture.reader);
  StateOwner& reader = *fixture.reader;
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));
  // Descending order with batches of one row shows that the cursor keeps its place between jobs in
  // this profile too.
  auto id = open_cursor(reader, "SELECT x FROM t ORDER BY x DESC");
  ASSERT_TRUE(id.has_value()) << id.error().debug_string();
  EXPECT_EQ(read_all(reader, *id, 1), (std::vector<std::int64_t>{2, 1}));
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));
  // With the snapshot given back, the writer commits again.
  fixture.writer->must("INSERT INTO t VALUES (3)");
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_pin()));
  // The two original rows and the one written between the pins make 3.
  auto rows = analytical(reader, "SELECT count(*) FROM t");
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_string();
  EXPECT_EQ(integers(*rows), std::vector<std::int64_t>{3});
  ASSERT_TRUE(reader.run(connection_owner_jobs::snapshot_release()));
}

}  // namespace
}  // namespace quillmere::owner_session_state_analytical_test
