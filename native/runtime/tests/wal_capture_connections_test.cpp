// Connections of one write-ahead-log session, each on its own thread, running real SQL through
// captured execution on the WAL capture VFS.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wal_capture.hpp"
#include "wal_session.hpp"
#include "wal_vfs.hpp"

namespace quillmere::wal_capture_connections_test {
namespace {

using testing::integers;
using testing::WalConnectionThread;
using testing::WalTestConnection;
using testing::WalTestSession;

SqliteBindings bound(std::vector<SqliteValue> values) {
  return SqliteBindings::positional(std::move(values));
}

// Answers a copy taken inside the database's read call, so a test can keep it and compare it with
// the WAL after later statements.
std::vector<std::uint8_t> shared_wal(const WalTestSession& session) {
  return session.database->read([](const WalDatabaseState& state) { return state.wal; });
}

// The part of the shared state that says how far the WAL has been turned into commits. A rollback
// has to bring back these values together, so the defaulted equality compares the four fields at
// once.
struct Cursor {
  std::optional<wal_format::HeaderBytes> header;
  std::uint64_t committed_frames = 0;
  std::uint64_t frame_checksum = 0;
  // A byte offset into the WAL, unlike committed_frames, which counts frames. It is zero once the
  // last connection has closed.
  std::uint64_t bookmark = 0;
  bool operator==(const Cursor&) const = default;
};

// Takes the four fields in a single read call, so they belong to one moment even while connection
// threads are running.
Cursor cursor(const WalTestSession& session) {
  return session.database->read([](const WalDatabaseState& state) {
    return Cursor{state.validated_header, state.committed_frames, state.frame_checksum,
                  state.bookmark};
  });
}

// Whether every connection opened; the first open's error otherwise.
::testing::AssertionResult all_opened(std::initializer_list<WalConnectionThread*> connections) {
  for (WalConnectionThread* connection : connections) {
    // The loop stops at the first connection that failed to open. A test asserts on this before it
    // sends SQL, so a failed open shows its own error instead of a later statement's.
    const Status opened = connection->opened();
    if (!opened) return ::testing::AssertionFailure() << opened.error().debug_string();
  }
  return ::testing::AssertionSuccess();
}

// Runs a checkpoint on the connection's thread: whether it succeeded, its error otherwise.
::testing::AssertionResult checkpointed(WalConnectionThread& connection) {
  const auto checkpoint = connection.run([](WalTestConnection& c) { return c.checkpoint(); });
  if (!checkpoint) return ::testing::AssertionFailure() << checkpoint.error().debug_string();
  return ::testing::AssertionSuccess();
}

// A bootstrapped session over `kind` of branch.
template <typename Base>
class WalConnectionsFixture : public Base {
 protected:
  explicit WalConnectionsFixture(testing::BranchKind kind) : session_(kind) {}

  void SetUp() override {
    const Status booted = session_.bootstrap();
    ASSERT_TRUE(booted.has_value()) << booted.error().debug_string();
    // Bootstrapping leaves commits of its own in the branch. Their number is kept so that tests
    // can count from zero and can index past them.
    bootstrap_commits_ = session_.commits().size();
  }

  std::size_t new_commits() const { return session_.commits().size() - bootstrap_commits_; }

  WalTestSession session_;
  std::size_t bootstrap_commits_ = 0;
};

// Over the branch double, whose view and failures a test can look at and script.
class WalConnections : public WalConnectionsFixture<::testing::Test> {
 protected:
  WalConnections() : WalConnectionsFixture(testing::BranchKind::Double) {}
};

// Over the double and over the real branch on the directory store alike.
class WalConnectionsOnBranch
    : public WalConnectionsFixture<::testing::TestWithParam<testing::BranchKind>> {
 protected:
  WalConnectionsOnBranch() : WalConnectionsFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Branches, WalConnectionsOnBranch,
                         ::testing::Values(testing::BranchKind::Double, testing::BranchKind::Real),
                         [](const auto& info) { return testing::branch_kind_name(info.param); });

// Data crosses in both directions: the writer's row is read by the reader, and then the reader's
// own insert is read by the writer.
TEST_P(WalConnectionsOnBranch, RowCommittedOnOneThreadIsVisibleOnTheOther) {
  WalConnectionThread writer(session_);
  WalConnectionThread reader(session_);
  ASSERT_TRUE(all_opened({&writer, &reader}));

  writer.must("CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)");
  writer.must("INSERT INTO items(id, label) VALUES (?, ?)",
              bound({SqliteValue::integer(7), SqliteValue::text("seven")}));
  EXPECT_EQ(integers(reader.must("SELECT id FROM items")), std::vector<std::int64_t>{7});

  reader.must("INSERT INTO items(id, label) VALUES (8, 'eight')");
  EXPECT_EQ(integers(writer.must("SELECT id FROM items ORDER BY id")),
            (std::vector<std::int64_t>{7, 8}));

  // Each committed transaction became exactly one local commit of this profile, in order, with
  // the statement that made it as its recipe.
  const std::vector<LocalCommit> commits = session_.commits();
  // The CREATE and the first INSERT came from the writer and the second INSERT from the reader,
  // which makes three. The SELECTs add none.
  ASSERT_EQ(new_commits(), 3u);
  const std::vector<std::string> expected = {
      "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)",
      "INSERT INTO items(id, label) VALUES (?, ?)", "INSERT INTO items(id, label) VALUES (8, 'eight')"};
  for (std::size_t k = 0; k < expected.size(); ++k) {
    // The list still begins with the bootstrap's commits, so the k-th new commit sits that many
    // places further on.
    const LocalCommit& commit = commits[bootstrap_commits_ + k];
    EXPECT_EQ(commit.profile(), SqliteEngineProfile::WalExclusiveV1);
    ASSERT_EQ(commit.recipe().statements().size(), 1u);
    EXPECT_EQ(commit.recipe().statements()[0].sql, expected[k]);
    EXPECT_EQ(commit.recipe().transaction_id(), commit.transaction_id());
    ASSERT_TRUE(commit.recipe().is_checked());
    // The last outcome is the physical commit, as the statement ran outside an explicit
    // transaction and its own sync made it durable.
    EXPECT_TRUE(commit.recipe().outcomes()->back().is_physical_commit());
  }
  // Each capture counts the transactions of its own connection: two for the writer and one for the
  // reader, together the three commits in the branch.
  EXPECT_EQ(writer.run([](WalTestConnection& c) { return c.capture().committed_transactions(); }), 2u);
  EXPECT_EQ(reader.run([](WalTestConnection& c) { return c.capture().committed_transactions(); }), 1u);
}

// Inside BEGIN and COMMIT nothing reaches the branch until the COMMIT. Then a single commit
// carries the four statements in order, BEGIN and COMMIT included.
TEST_P(WalConnectionsOnBranch, ExplicitTransactionBecomesOneCommitWithEveryStatement) {
  WalConnectionThread connection(session_);
  ASSERT_TRUE(all_opened({&connection}));
  connection.must("CREATE TABLE t(x)");
  const std::size_t before = new_commits();

  connection.must("BEGIN");
  connection.must("INSERT INTO t VALUES (1)");
  connection.must("INSERT INTO t VALUES (2)");
  // Both inserts have run by now, yet the number of commits has not moved.
  EXPECT_EQ(new_commits(), before);
  connection.must("COMMIT");

  ASSERT_EQ(new_commits(), before + 1);
  const LocalCommit commit = session_.commits().back();
  std::vector<std::string> statements;
  for (const Statement& statement : commit.recipe().statements()) {
    statements.push_back(statement.sql.str());
  }
  EXPECT_EQ(statements, (std::vector<std::string>{"BEGIN", "INSERT INTO t VALUES (1)",
                                                  "INSERT INTO t VALUES (2)", "COMMIT"}));
  EXPECT_TRUE(commit.recipe().outcomes()->back().is_physical_commit());
}

// Every commit is in the branch at the WAL's sync, checkpointed or not: closed and opened again
// from its storage, the branch holds the same commits and serves the same database.
TEST_P(WalConnectionsOnBranch, CommittedTransactionsSurviveAReopenOfTheBranch) {
  {
    // The inner block ends both connections before the branch is reopened, so what is read
    // afterwards comes from the branch's storage and not from a live session.
    WalConnectionThread writer(session_);
    WalConnectionThread other(session_);
    ASSERT_TRUE(all_opened({&writer, &other}));
    writer.must("CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB)");
    for (int i = 0; i < 10; ++i) {
      writer.must("INSERT INTO notes(body) VALUES (randomblob(20000))");
    }
    // The checkpoint runs on the other connection and in the middle of the history, so some
    // commits are checkpointed before the reopen and the last two are made after it.
    ASSERT_TRUE(checkpointed(other));
    other.must("UPDATE notes SET body = zeroblob(10) WHERE id % 2 = 0");
    writer.must("DELETE FROM notes WHERE id = 3");
  }
  const std::vector<LocalCommit> commits = session_.commits();
  // One CREATE, ten INSERTs, one UPDATE and one DELETE make 13. The checkpoint adds no commit.
  ASSERT_EQ(new_commits(), 13u);
  const std::vector<std::string> sizes =
      session_.query_branch_image("SELECT length(body) FROM notes ORDER BY id");
  // Ten rows were inserted and row 3 was deleted.
  ASSERT_EQ(sizes.size(), 9u);

  session_.under_test->reopen();
  EXPECT_EQ(session_.commits(), commits);
  EXPECT_EQ(session_.query_branch_image("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(session_.query_branch_image("SELECT length(body) FROM notes ORDER BY id"), sizes);

  WalConnectionThread later(session_);
  ASSERT_TRUE(all_opened({&later}));
  EXPECT_EQ(integers(later.must("SELECT count(*) FROM notes")), std::vector<std::int64_t>{9});
  later.must("INSERT INTO notes(body) VALUES (zeroblob(1))");
  // Sequence numbers go on across the reopen without a gap or a restart.
  EXPECT_EQ(session_.commits().back().sequence(), commits.back().sequence() + 1);
}

// A transaction large enough to write into the WAL before its end is rolled back. The WAL's bytes,
// the cursor and the number of commits must then equal the copies taken before BEGIN.
TEST_P(WalConnectionsOnBranch, RolledBackTransactionLeavesWalAndCursorAsTheyWere) {
  WalConnectionThread writer(session_);
  WalConnectionThread other(session_);
  ASSERT_TRUE(all_opened({&writer, &other}));
  writer.must("CREATE TABLE blobs(id INTEGER PRIMARY KEY, body BLOB)");
  writer.must("INSERT INTO blobs VALUES (1, zeroblob(100))");
  // Limits the page cache to eight pages, so that the forty large rows below cannot stay in memory
  // until the end of the transaction.
  writer.must("PRAGMA cache_size=8");
  const std::vector<std::uint8_t> wal_before = shared_wal(session_);
  const Cursor cursor_before = cursor(session_);
  const std::size_t commits_before = new_commits();
  // A header must already be validated here. Otherwise the comparison after the rollback could
  // pass with an empty cursor on both sides.
  ASSERT_TRUE(cursor_before.header.has_value());

  writer.must("BEGIN");
  // More pages than the writer's cache holds, so the transaction spills frames into the WAL.
  for (int row = 2; row < 42; ++row) {
    // A row of 60,000 bytes nearly fills a page of 65,536, so the forty rows need about forty
    // pages against a cache of eight.
    writer.must("INSERT INTO blobs VALUES (?, zeroblob(60000))", bound({SqliteValue::integer(row)}));
  }
  // Shows that frames did spill. Without this, the rollback would have nothing to take back and
  // the checks below would prove nothing.
  EXPECT_GT(shared_wal(session_).size(), wal_before.size());
  writer.must("ROLLBACK");

  EXPECT_EQ(shared_wal(session_), wal_before);
  EXPECT_EQ(cursor(session_), cursor_before);
  EXPECT_EQ(new_commits(), commits_before);
  // The other connection reads too, as the rollback has to hold for the shared WAL and not just
  // for the writer's own view.
  EXPECT_EQ(integers(other.must("SELECT id FROM blobs")), std::vector<std::int64_t>{1});
  EXPECT_EQ(integers(writer.must("SELECT count(*) FROM blobs")), std::vector<std::int64_t>{1});

  // The WAL keeps working after the rollback.
  writer.must("INSERT INTO blobs VALUES (2, zeroblob(10))");
  EXPECT_EQ(integers(other.must("SELECT id FROM blobs ORDER BY id")),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(new_commits(), commits_before + 1);
}

// The database's contents live in the session and the branch. The files at the session's path stay
// at zero bytes or do not exist, through commits, a checkpoint and the close of both connections.
TEST_P(WalConnectionsOnBranch, PlaceholderFilesStayEmpty) {
  {
    WalConnectionThread first(session_);
    WalConnectionThread second(session_);
    ASSERT_TRUE(all_opened({&first, &second}));
    first.must("CREATE TABLE t(x)");
    // A blob of 200,000 bytes spans several pages, so a write that slipped through to the real
    // files would show in their size.
    second.must("INSERT INTO t VALUES (randomblob(200000))");
    ASSERT_TRUE(checkpointed(first));
    second.must("INSERT INTO t VALUES (1)");

    namespace fs = std::filesystem;
    EXPECT_EQ(fs::file_size(session_.path), 0u);
    EXPECT_EQ(fs::file_size(session_.path + "-wal"), 0u);
    EXPECT_FALSE(fs::exists(session_.path + "-shm"));
    EXPECT_FALSE(fs::exists(session_.path + "-journal"));
  }
  // Checked again after both threads have ended, because closing a connection is another moment at
  // which SQLite works on its files.
  EXPECT_EQ(std::filesystem::file_size(session_.path), 0u);
  EXPECT_FALSE(std::filesystem::exists(session_.path + "-shm"));
}

TEST_P(WalConnectionsOnBranch, CompetingWriterIsTurnedAwayBusy) {
  WalConnectionThread holder(session_);
  // With a zero busy timeout the competitor fails at once instead of waiting for the holder, which
  // this test lets go only later.
  WalConnectionThread competitor(session_, WalTestConnection::Options{.busy_timeout_ms = 0});
  ASSERT_TRUE(all_opened({&holder, &competitor}));
  holder.must("CREATE TABLE t(x)");
  // Takes SQLite's write lock straight away, before the holder has changed a page.
  holder.must("BEGIN IMMEDIATE");

  const auto refused = competitor.run(
      [](WalTestConnection& c) { return c.execute("INSERT INTO t VALUES (1)"); });
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), ErrorKind::Sqlite);
  const auto* detail = std::get_if<SqliteDetail>(&refused.error().detail());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->primary_code, SQLITE_BUSY);

  holder.must("INSERT INTO t VALUES (0)");
  holder.must("COMMIT");
  // The refusal does no lasting harm: the same connection and statement succeed once the holder
  // has committed.
  competitor.must("INSERT INTO t VALUES (1)");
  EXPECT_EQ(integers(holder.must("SELECT x FROM t ORDER BY x")), (std::vector<std::int64_t>{0, 1}));
}

// A checkpoint empties the shared WAL and leaves the branch's commits alone. Afterwards the view
// pushed to the branch has to agree page for page with the branch's own manifest.
TEST_F(WalConnections, CheckpointMovesCommittedPagesIntoTheMainFile) {
  WalConnectionThread writer(session_);
  WalConnectionThread reader(session_);
  ASSERT_TRUE(all_opened({&writer, &reader}));
  writer.must("CREATE TABLE t(x)");
  for (int k = 0; k < 5; ++k) {
    writer.must("INSERT INTO t VALUES (?)", bound({SqliteValue::integer(k)}));
  }
  // Guards the later check for an empty WAL, which would mean nothing if the WAL had been empty
  // before the checkpoint.
  ASSERT_GT(shared_wal(session_).size(), 0u);

  ASSERT_TRUE(checkpointed(writer));
  EXPECT_EQ(shared_wal(session_).size(), 0u);
  EXPECT_GT(writer.run([](WalTestConnection& c) { return c.capture().checkpoint_writes(); }), 0u);
  EXPECT_GT(writer.run([](WalTestConnection& c) { return c.capture().checkpoint_syncs(); }), 0u);

  // The main file is the branch's image again, and no transaction was added by the checkpoint.
  const auto manifest = session_.branch->freeze_manifest();
  ASSERT_TRUE(manifest.has_value());
  const std::optional<WalView> view = session_.branch->wal_view();
  ASSERT_TRUE(view.has_value());
  // Asserted, not expected, since the loop below indexes the manifest by the view's size.
  ASSERT_EQ(view->size(), (*manifest)->size());
  for (std::size_t page = 0; page < view->size(); ++page) EXPECT_EQ((*view)[page], (**manifest)[page]);
  // One CREATE and five INSERTs.
  EXPECT_EQ(new_commits(), 6u);

  EXPECT_EQ(integers(reader.must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  writer.must("INSERT INTO t VALUES (5)");
  EXPECT_EQ(integers(reader.must("SELECT count(*) FROM t")), std::vector<std::int64_t>{6});
}

// The checkpoint's work is done when pushing the view fails, so the caller gets the error but the
// WAL must not stay owned. Writes from both connections go through afterwards.
TEST_F(WalConnections, CheckpointWhoseViewPushFailsHoldsNoConnectionUp) {
  WalConnectionThread writer(session_);
  WalConnectionThread other(session_);
  ASSERT_TRUE(all_opened({&writer, &other}));
  writer.must("CREATE TABLE t(x)");
  writer.must("INSERT INTO t VALUES (1)");

  // Scripted after the setup statements, so the failure is left for the push that the checkpoint
  // makes.
  session_.branch->fail_next(testing::BranchOperation::SetWalView,
                             QuillmereRuntimeError(ErrorKind::StorageUnavailable, "view refused"));
  const auto checkpoint = writer.run([](WalTestConnection& c) { return c.checkpoint(); });
  ASSERT_FALSE(checkpoint.has_value());
  EXPECT_EQ(checkpoint.error().message(), "view refused");

  // Both connections go on writing, and the view catches up with the rebuilt main file.
  const auto next = writer.run(
      [](WalTestConnection& c) { return c.execute("INSERT INTO t VALUES (2)"); });
  ASSERT_TRUE(next.has_value()) << next.error().debug_string();
  other.must("INSERT INTO t VALUES (3)");
  EXPECT_EQ(integers(other.must("SELECT x FROM t ORDER BY x")),
            (std::vector<std::int64_t>{1, 2, 3}));
  const auto main = session_.database->read([](const WalDatabaseState& state) { return state.main; });
  ASSERT_NE(main, nullptr);
  const std::optional<WalView> view = session_.branch->wal_view();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->size(), main->page_count);
  // Compares the view with the shared main file, page by page, to show that the refused push was
  // made up for later.
  for (std::uint64_t page = 0; page < main->page_count; ++page) {
    EXPECT_EQ((*view)[page], main->digest(page));
  }
}

// The last close drops the shared WAL, the cursor, the branch's view and the coordinator's
// regions. Row 42 survives because its commit was already in the branch.
TEST_F(WalConnections, LastCloseEmptiesTheSharedWalAndALaterConnectionReadsTheBranch) {
  {
    WalConnectionThread writer(session_);
    ASSERT_TRUE(all_opened({&writer}));
    writer.must("CREATE TABLE t(x)");
    writer.must("INSERT INTO t VALUES (42)");
    ASSERT_GT(shared_wal(session_).size(), 0u);
  }
  EXPECT_EQ(shared_wal(session_).size(), 0u);
  EXPECT_FALSE(cursor(session_).header.has_value());
  EXPECT_EQ(cursor(session_).bookmark, 0u);
  EXPECT_FALSE(session_.branch->wal_view().has_value());
  EXPECT_FALSE(session_.coordinator->has_regions().value());

  WalConnectionThread later(session_);
  ASSERT_TRUE(all_opened({&later}));
  EXPECT_EQ(integers(later.must("SELECT x FROM t")), std::vector<std::int64_t>{42});
}

TEST_P(WalConnectionsOnBranch, LastCloseWhileAnotherConnectionOpensLosesNoCommit) {
  // Held by pointer so that the hook below can close this connection while the other one is still
  // opening.
  auto first = std::make_unique<WalConnectionThread>(session_);
  ASSERT_TRUE(all_opened({first.get()}));
  first->must("CREATE TABLE t(x)");
  first->must("INSERT INTO t VALUES (1)");

  // While the second connection opens, the first commits row 2 and closes, the last one out: its
  // close empties the shared WAL that held row 2.
  bool fired = false;
  session_.database->set_attach_hook([&] {
    // Sets the flag and tests its old value, so the body runs once even if the hook is called
    // again.
    if (std::exchange(fired, true)) return;
    first->must("INSERT INTO t VALUES (2)");
    // Destroying the thread object closes the connection, which is the last one attached at this
    // moment.
    first.reset();
  });
  WalConnectionThread second(session_);
  // The hook refers to locals of this test and has done its work, so it is taken out before
  // anything else attaches.
  session_.database->set_attach_hook(nullptr);
  // Without this the test could pass though the two connections never overlapped.
  ASSERT_TRUE(fired);
  ASSERT_TRUE(all_opened({&second}));

  // Row 2 was only in the WAL that the close emptied, besides the branch. Reading it here shows
  // that the opening connection took its state from the branch after that close.
  EXPECT_EQ(integers(second.must("SELECT x FROM t ORDER BY x")), (std::vector<std::int64_t>{1, 2}));
  second.must("INSERT INTO t VALUES (3)");
  EXPECT_EQ(session_.query_branch_image("SELECT x FROM t ORDER BY x"),
            (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace quillmere::wal_capture_connections_test
