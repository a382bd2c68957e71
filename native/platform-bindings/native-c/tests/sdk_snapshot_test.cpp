// Snapshots over real sessions on a directory bucket: a revision read while the database moves
// on, writes refused, close and status after it, the directory the open created removed at close
// (and on a failed open) while one it found, or one put in its place, stays, the local storage's
// lock keeping a failed open away from a directory another open holds, the remote's close refused
// while a snapshot reads it, and status racing close.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "application_sdk/integrator/session.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/snapshot.hpp"
#include "application_sdk/sync_result.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_snapshot_test {
namespace {

namespace fs = std::filesystem;
using integrator::Bindings;
using integrator::SqlValue;

// The tests compare the whole error with this value, so a change to its message, code, remedy or
// category makes them fail.
const QuillmereError kSnapshotClosed{"snapshot is closed", code::kSnapshotClosed,
                                     "Open the revision again before querying it.",
                                     ErrorCategory::ChangeRequired};
using testing::failure;
using testing::kRemoteClosed;
using testing::kRemoteShared;
using testing::manual_open_options;

// A database on the remote that publishes one revision per call of `publish`.
class Writer {
 public:
  // root_ is declared before database_, so its path is ready when the database opens, and the
  // database is destroyed first. The check inside is an EXPECT because GoogleTest's ASSERT macros
  // cannot be used in a constructor.
  explicit Writer(const std::shared_ptr<Remote>& remote)
      : database_(testing::must_open_database(root_.path(), manual_open_options(), remote)) {
    EXPECT_TRUE(database_ && database_->execute("CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT)",
                                                Bindings::positional()));
  }

  // Inserts a row and publishes; the revision published.
  RevisionDigest publish(int id) {
    auto inserted = database_->execute(
        "INSERT INTO items(id, label) VALUES (?, ?)",
        Bindings::positional({SqlValue::integer(id), SqlValue::text("row " + std::to_string(id))}));
    EXPECT_TRUE(inserted) << inserted.error().message;
    // The insert is only local until this sync, which sends what is pending to the remote. The
    // first publish therefore carries the CREATE TABLE as well as its row.
    auto synced = database_->sync();
    EXPECT_TRUE(synced) << synced.error().message;
    // Checks the kind and the optional before it is dereferenced. A function that returns a value
    // cannot use ASSERT, so the failure is recorded and a blank digest returned.
    if (!synced || synced->kind != SyncResultKind::Published || !synced->revision) {
      ADD_FAILURE() << "nothing published";
      return RevisionDigest{};
    }
    return *synced->revision;
  }

 private:
  testing::TempDirectory root_{"sdk-snapshot-writer"};
  std::unique_ptr<Database> database_;
};

// A remote on a directory bucket with a first revision of one row.
class SnapshotTest : public ::testing::Test {
 protected:
  // The order is fixed: the writer needs an open remote, and first_ needs the writer. A failed
  // remote stops here, before the writer would use it.
  void SetUp() override {
    remote_ = testing::must_open_directory_remote(base_.path() / "bucket");
    ASSERT_TRUE(remote_);
    writer_.emplace(remote_);
    first_ = writer_->publish(1);
  }

  std::unique_ptr<Snapshot> must_open(const fs::path& path, const RevisionDigest& revision,
                                      OpenOptions options = manual_open_options()) {
    // The snapshot reads through the fixture's shared remote. A failed open is recorded here and
    // returned as null, so callers assert the pointer before they use it.
    auto snapshot = open_revision_with_options(path.string(), revision, remote_, std::move(options));
    EXPECT_TRUE(snapshot) << snapshot.error().message;
    return snapshot ? std::move(*snapshot) : nullptr;
  }

  // Returns -1 when the query fails or the result is not a single integer. No real count is
  // negative, so the caller's comparison then fails too.
  static std::int64_t count_items(Snapshot& snapshot) {
    auto rows = snapshot.query_with_engine("SELECT count(*) FROM items", Bindings::positional(),
                                           QueryEngine::Sqlite);
    EXPECT_TRUE(rows) << rows.error().message;
    // The shape is checked first, because value(0, 0) needs a row and a column to read.
    if (!rows || rows->size() != 1 || rows->value_count(0) != 1) return -1;
    const auto count = rows->value(0, 0);
    return count.kind == integrator::SqlValueView::Kind::Integer ? count.integer : -1;
  }

  // Members are destroyed in reverse order: the writer first, then this reference to the remote,
  // and last the directory that holds the bucket.
  testing::TempDirectory base_{"sdk-snapshot"};
  std::shared_ptr<Remote> remote_;
  // An optional for two reasons: the writer can be built only once the remote is open, and some
  // tests reset it so that it no longer uses the remote they want to close.
  std::optional<Writer> writer_;
  RevisionDigest first_{};
};

TEST_F(SnapshotTest, ReadsItsRevisionWhileTheDatabaseMovesOn) {
  // Neither level exists yet, so the open has to make the parents as well as the snapshot's
  // directory. Close must later remove just the last of the three.
  const fs::path parents = base_.path() / "made" / "below";
  const fs::path path = parents / "snapshot";
  // Without prefetch, pieces become resident only as a query reads them.
  OpenOptions no_prefetch = manual_open_options();
  no_prefetch.connection_options.prefetch_mode = PrefetchMode::Disabled;
  auto older = must_open(path, first_, no_prefetch);
  ASSERT_TRUE(older);
  EXPECT_TRUE(fs::is_directory(path));
  // A baseline taken before any query. What the count reads afterwards must raise resident_bytes
  // above it.
  auto unread = older->status();
  ASSERT_TRUE(unread) << unread.error().message;
  EXPECT_EQ(count_items(*older), 1);
  auto open_status = older->status();
  ASSERT_TRUE(open_status) << open_status.error().message;
  EXPECT_FALSE(open_status->closed);
  EXPECT_EQ(open_status->revision, first_);
  EXPECT_GT(open_status->resident_bytes, 0U);
  EXPECT_GT(open_status->resident_bytes, unread->resident_bytes) << "the query fetched nothing";
  // Resident bytes are counted in whole units of 65536: 131072 would pass here, 100000 would not.
  EXPECT_EQ(open_status->resident_bytes % 65536, 0U);

  // Published while the older snapshot is open. That snapshot must go on counting one row while a
  // snapshot of the new revision counts two.
  const RevisionDigest second = writer_->publish(2);
  ASSERT_NE(second, first_);
  auto newer = must_open(base_.path() / "newer", second);
  ASSERT_TRUE(newer);
  EXPECT_EQ(count_items(*newer), 2);
  EXPECT_EQ(count_items(*older), 1) << "a later revision shows in the older snapshot";

  // The pinned session refuses to inspect a write before the query's own classification runs.
  auto write = older->query_with_engine("INSERT INTO items(id, label) VALUES (9, 'x')",
                                        Bindings::positional(), QueryEngine::Sqlite);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, code::kReadOnlySnapshot) << write.error().message;
  // The refused insert must leave no trace, so the count is still one.
  EXPECT_EQ(count_items(*older), 1);

  // Kept for the comparison after close, since queries have changed the figure since the last
  // status.
  auto before_close = older->status();
  ASSERT_TRUE(before_close);
  ASSERT_TRUE(older->close());
  EXPECT_FALSE(fs::exists(path)) << "the directory the open made stays after close";
  EXPECT_TRUE(fs::is_directory(parents)) << "the parents go with it";
  ASSERT_TRUE(older->close()) << "a second close succeeds";

  auto closed_status = older->status();
  ASSERT_TRUE(closed_status) << closed_status.error().message;
  // A closed snapshot still answers status: it reports itself closed and keeps its revision and
  // the last resident size. Only queries are refused.
  EXPECT_EQ(*closed_status, (SnapshotStatus{true, first_, before_close->resident_bytes}));
  EXPECT_EQ(failure(older->query_with_engine("SELECT 1", Bindings::positional(),
                                             QueryEngine::Sqlite)),
            kSnapshotClosed);
  // The analytical engine gets the same answer as SQLite, so the closed state decides the outcome
  // whichever engine is asked for.
  EXPECT_EQ(failure(older->query_with_engine("SELECT 1", Bindings::positional(),
                                             QueryEngine::Analytical)),
            kSnapshotClosed);
  ASSERT_TRUE(newer->close());
}

#if defined(QUILLMERE_TEST_DUCKDB_LIBRARY)  // not under ThreadSanitizer (see cmake/Targets.cmake)
// The row limit and the analytical library come from the open options.
TEST_F(SnapshotTest, QueriesFollowTheOpenOptions) {
  // A second row is needed so that an unfiltered SELECT yields two rows and passes the limit of
  // one set below.
  const RevisionDigest second = writer_->publish(2);
  OpenOptions options = manual_open_options();
  options.connection_options.maximum_rows = 1;
  options.analytical_engine = QUILLMERE_TEST_DUCKDB_LIBRARY;
  auto snapshot = must_open(base_.path() / "options", second, options);
  ASSERT_TRUE(snapshot);

  auto limited = snapshot->query_with_engine("SELECT id FROM items ORDER BY id",
                                             Bindings::positional(), QueryEngine::Sqlite);
  ASSERT_FALSE(limited);
  // Too many rows are an error; the result is not cut down to the first one.
  EXPECT_EQ(limited.error().code, code::kResultLimitExceeded);

  // The filter leaves a single row, which fits the limit of one, so this query can succeed with
  // the same options that made the last one fail.
  auto analytical = snapshot->query_with_engine(
      "SELECT label FROM items WHERE id = ?", Bindings::positional({SqlValue::integer(2)}),
      QueryEngine::Analytical);
  ASSERT_TRUE(analytical) << analytical.error().message;
  ASSERT_EQ(analytical->size(), 1U);
  EXPECT_EQ(analytical->values(0), (std::vector<SqlValue>{SqlValue::text("row 2")}));
  ASSERT_TRUE(snapshot->close());
}
#endif

TEST_F(SnapshotTest, ADirectoryTheOpenFoundStays) {
  const fs::path path = base_.path() / "existing";
  // Made before the open, so the snapshot finds the directory and does not own it. That alone
  // decides whether close may remove it.
  fs::create_directory(path);
  auto snapshot = must_open(path, first_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(count_items(*snapshot), 1);
  ASSERT_TRUE(snapshot->close());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(SnapshotTest, ADirectoryPutInItsPlaceStays) {
  const fs::path path = base_.path() / "replaced";
  auto snapshot = must_open(path, first_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(count_items(*snapshot), 1);
  // Moves the directory away under the open snapshot and puts another at the same path. A close
  // that went by the path alone would delete the newcomer with its file.
  fs::rename(path, base_.path() / "moved");
  fs::create_directory(path);
  std::ofstream(path / "keep") << "kept";
  // Finding a different directory at the path is no failure: close succeeds and removes neither of
  // the two.
  ASSERT_TRUE(snapshot->close());
  EXPECT_TRUE(fs::exists(path / "keep"));
  EXPECT_TRUE(fs::is_directory(base_.path() / "moved")) << "only the path is ever removed";
}

// Links are removed as entries and never followed, whether planted inside the directory or put
// in the directory's own place.
TEST_F(SnapshotTest, CloseNeverRemovesThroughALink) {
  const fs::path outside = base_.path() / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "precious") << "data";

  const fs::path inner = base_.path() / "inner-link";
  auto with_link = must_open(inner, first_);
  ASSERT_TRUE(with_link);
  // A link planted inside a directory that close is going to remove. Following it would delete the
  // contents of outside; removing it as an entry leaves them alone.
  fs::create_directory_symlink(outside, inner / "outside");
  ASSERT_TRUE(with_link->close());
  // symlink_status looks at the entry itself, so a leftover link at this path would count as
  // existing even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(inner)));

  const fs::path swapped = base_.path() / "swapped";
  auto with_swap = must_open(swapped, first_);
  ASSERT_TRUE(with_swap);
  // The second variant: the snapshot's own path becomes a link to outside. It is not the directory
  // the open made, so the link must survive as well as its target.
  fs::rename(swapped, base_.path() / "swapped-away");
  fs::create_directory_symlink(outside, swapped);
  ASSERT_TRUE(with_swap->close());

  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::is_symlink(swapped));
}

TEST_F(SnapshotTest, DroppedWithoutCloseRemovesNothing) {
  const fs::path path = base_.path() / "dropped";
  auto snapshot = must_open(path, first_);
  ASSERT_TRUE(snapshot);
  // Destroying the object is not the same as closing it: the session ends, but the directory stays
  // although this open made it.
  snapshot.reset();
  EXPECT_TRUE(fs::is_directory(path));
  // The session was closed: the directory opens again.
  auto again = must_open(path, first_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->close());
}

TEST_F(SnapshotTest, AFailedOpenRemovesTheDirectoryItMade) {
  RevisionDigest unknown{};
  // A digest no publish here has returned, so the open must fail when it looks for that revision.
  unknown.fill(0x5a);
  OpenOptions bad_identity = manual_open_options();
  // A client id of 200 characters is refused as an invalid argument.
  bad_identity.client_id = std::string(200, 'x');
  struct Case {
    std::string name;
    RevisionDigest revision;
    OpenOptions options;
    std::optional<std::string_view> code;  // none: any runtime failure
  };
  // The two cases fail for different reasons, one over the options and one over the revision, and
  // both must clean up alike. The second checks no code, only that the open fails.
  const std::vector<Case> cases = {
      {"identity", first_, bad_identity, code::kInvalidArgument},
      {"revision", unknown, manual_open_options(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path parent = base_.path() / ("failed-" + c.name);
    const fs::path path = parent / "snapshot";
    auto opened = open_revision_with_options(path.string(), c.revision, remote_, c.options);
    ASSERT_FALSE(opened);
    if (c.code) {
      EXPECT_EQ(opened.error().code, *c.code) << opened.error().message;
    }
    EXPECT_FALSE(fs::exists(path));
    // Nothing else creates this parent, so its presence shows that the open had begun making
    // directories before it failed, and that the cleanup stops at the last level.
    EXPECT_TRUE(fs::is_directory(parent));
  }
}

TEST_F(SnapshotTest, RefusalsBeforeTheDirectoryIsMade) {
  OpenOptions invalid = manual_open_options();
  // An option value of zero that is refused before the file system is touched, unlike the overlong
  // client id of the test above.
  invalid.local_compaction_bytes = 0;
  auto empty = open_revision_with_options("", first_, remote_, manual_open_options());
  EXPECT_EQ(failure(empty), (QuillmereError{"database path is empty", code::kInvalidArgument,
                                            "Pass a nonempty local path and retry.",
                                            ErrorCategory::ChangeRequired}));
  // The parent does not exist either. If "never" is still missing at the end, neither of the
  // refused opens on this path made even the first level.
  const fs::path path = base_.path() / "never" / "snapshot";
  auto refused = open_revision_with_options(path.string(), first_, remote_, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, code::kInvalidArgument);

  // The writer's database uses the remote, so it has to go before the remote can be closed.
  writer_.reset();
  ASSERT_TRUE(remote_->close());
  EXPECT_EQ(
      failure(open_revision_with_options(path.string(), first_, remote_, manual_open_options())),
      kRemoteClosed);
  EXPECT_FALSE(fs::exists(base_.path() / "never"));
}

TEST_F(SnapshotTest, TheRemoteStaysOpenWhileASnapshotReadsIt) {
  // Leaves the snapshot as the only user of the remote, so the refusal below can be put down to it
  // alone.
  writer_.reset();
  auto snapshot = must_open(base_.path() / "borrowing", first_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(failure(remote_->close()), kRemoteShared);
  // The refused close must have changed nothing: the snapshot still reads through the remote.
  EXPECT_EQ(count_items(*snapshot), 1);
  ASSERT_TRUE(snapshot->close());
  // The same call that was refused succeeds once the snapshot is closed.
  ASSERT_TRUE(remote_->close());
}

// The default policy is automatic; a session pinned to a revision is unbound, so no driver runs
// and the hook never hears of a sync.
TEST_F(SnapshotTest, AnAutomaticPolicyWithAHookStartsNoDriver) {
  // Atomic because a driver, if one did start, could call the hook from another thread. It is
  // declared before the options whose hook refers to it, so it outlives them.
  std::atomic<int> heard{0};
  OpenOptions automatic;
  automatic.sync_hook = std::make_shared<SyncHook>([&heard](const SyncResult&) { ++heard; });
  auto snapshot = must_open(base_.path() / "automatic", first_, automatic);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(count_items(*snapshot), 1);
  ASSERT_TRUE(snapshot->close());

  // The session a snapshot opens, with the same options, seen from inside.
  auto exchange = remote_->share_exchange();
  ASSERT_TRUE(exchange) << exchange.error().message;
  testing::TempDirectory root{"sdk-snapshot-pinned"};
  // A snapshot does not expose its session, so the test opens one directly, pinned to the same
  // revision and with the same options, to look at its sync state and driver handle.
  auto session = integrator::Session::open_sparse_selected(
      root.path().string(), "client-pinned", first_, runtime_options(automatic, true), *exchange);
  ASSERT_TRUE(session) << session.error().message;
  auto sync = (*session)->sync_status();
  ASSERT_TRUE(sync) << sync.error().message;
  EXPECT_EQ(sync->state, integrator::SyncState::Unbound);
  EXPECT_FALSE((*session)->driver_handle());
  ASSERT_TRUE((*session)->close());
  // Read only after both the snapshot and the session are closed, so a sync reported during either
  // close would be counted too.
  EXPECT_EQ(heard.load(), 0);
}

// ---- The local storage's lock ---------------------------------------------------------------

TEST_F(SnapshotTest, AFailedOpenLeavesADirectoryAnotherOpenHolds) {
  const fs::path path = base_.path() / "held";
  // The claim makes the directory and records its identity. Without an identity the removals below
  // would have nothing to show that the directory is the claim's own.
  auto claim = claim_directory(path);
  ASSERT_TRUE(claim && claim->identity);
  // A database opened the directory after the claim made it.
  auto database = testing::must_open_database(path);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->execute("CREATE TABLE kept(x)", Bindings::positional()));

  // The claim did make this directory, but the database now holds its lock, and that outweighs the
  // claim: both files must stay.
  remove_unless_held(*claim);
  EXPECT_TRUE(fs::exists(path / FilesystemLocalStorage::kLockFileName));
  EXPECT_TRUE(fs::exists(path / FilesystemLocalStorage::kContainerFileName));
  // Files that still exist could have been damaged, so a query shows that the open database still
  // works on them.
  auto rows = database->query_with_engine("SELECT count(*) FROM kept", Bindings::positional(),
                                          QueryEngine::Sqlite);
  ASSERT_TRUE(rows) << rows.error().message;

  // A snapshot open over the held directory is refused by the storage, and removes nothing.
  auto refused = open_revision_with_options(path.string(), first_, remote_, manual_open_options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, code::kTemporarilyUnavailable);
  EXPECT_EQ(refused.error().message,
            "local directory is already open by another database or snapshot");
  EXPECT_EQ(refused.error().shown_remedy(),
            "Close the other database or snapshot open on " + path.string() +
                ", or wait until it is closed, then retry.");
  EXPECT_TRUE(fs::exists(path / FilesystemLocalStorage::kContainerFileName));

  ASSERT_TRUE(database->close());
  // The same claim as before, now with the lock free. This time the directory goes, including the
  // files the database left in it.
  remove_unless_held(*claim);
  EXPECT_FALSE(fs::exists(path)) << "a free directory the claim made goes";
}

// Failing snapshot opens keep making and removing one directory while a database keeps opening
// it: whatever the interleaving, a database that got the directory keeps its files.
TEST_F(SnapshotTest, FailingOpensNeverRemoveADatabaseOpenedMeanwhile) {
  const fs::path path = base_.path() / "contested";
  OpenOptions bad_identity = manual_open_options();
  bad_identity.client_id = std::string(200, 'x');
  std::atomic<bool> done{false};
  // The overlong client id makes every one of these opens fail, so this thread only makes, finds
  // or cleans up the directory and does not keep it.
  std::thread opener([&] {
    while (!done.load()) {
      (void)open_revision_with_options(path.string(), first_, remote_, bad_identity);
    }
  });
  int held = 0;
  for (int round = 0; round < 40; ++round) {
    auto database = open_with_options(path.string(), nullptr, manual_open_options());
    // The other thread may hold the directory at this moment. A refused open is expected, and the
    // round is skipped.
    if (!database) continue;
    ++held;
    auto created = (*database)->execute("CREATE TABLE IF NOT EXISTS kept(x)",
                                        Bindings::positional());
    // These are EXPECTs because a fatal check would leave the test with the thread still running,
    // and destroying a joinable std::thread ends the process.
    EXPECT_TRUE(created) << created.error().message;
    // Gives the other thread a chance to try its cleanup while the database is open, just before
    // the files are checked.
    std::this_thread::yield();
    EXPECT_TRUE(fs::exists(path / FilesystemLocalStorage::kContainerFileName)) << round;
    EXPECT_TRUE(fs::exists(path / FilesystemLocalStorage::kLockFileName)) << round;
    EXPECT_TRUE((*database)->close());
    std::error_code ignored;
    // Clears the path so that a later round can start with a missing directory again. The other
    // thread may be working in it at the same time, so errors are ignored, and CREATE TABLE IF NOT
    // EXISTS copes with what is left over.
    fs::remove_all(path, ignored);
  }
  done.store(true);
  opener.join();
  // If all forty opens had been refused, the checks in the loop would not have run and the test
  // would prove nothing.
  EXPECT_GT(held, 0);
}

// ---- Status against close -------------------------------------------------------------------

TEST_F(SnapshotTest, StatusRacingCloseSeesOneSnapshot) {
  auto snapshot = must_open(base_.path() / "raced", first_);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(count_items(*snapshot), 1);
  std::atomic<bool> closed{false};
  std::vector<std::thread> readers;
  // One list per reader, sized before the threads start and not resized afterwards, so the readers
  // need no lock among themselves.
  std::vector<std::vector<SnapshotStatus>> seen(3);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value; the loop changes i while the threads are already running.
    readers.emplace_back([&, i] {
      bool after = false;
      while (!after) {
        // The flag is read before the status, not after it. A reader that sees it set therefore
        // takes one more status, which is sure to come after the close, and then stops.
        after = closed.load();
        auto status = snapshot->status();
        ASSERT_TRUE(status) << status.error().message;
        seen[i].push_back(*status);
      }
    });
  }
  // Lets the readers collect some statuses before the close, so that they can meet it halfway.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(snapshot->close());
  // Set only after close has returned; set any earlier, a reader's last status could still show an
  // open snapshot.
  closed.store(true);
  // The lists may be read only after the joins, which make the threads' writes visible here.
  for (auto& reader : readers) reader.join();

  auto last = snapshot->status();
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->closed);
  for (const auto& statuses : seen) {
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), *last) << "a status after close reports the close";
    // Goes through one reader's statuses in the order they were taken: open, open, closed, closed
    // is fine, while open, closed, open fails. The revision has to be the same throughout.
    bool was_closed = false;
    for (const SnapshotStatus& status : statuses) {
      EXPECT_EQ(status.revision, first_);
      EXPECT_FALSE(was_closed && !status.closed) << "closed, then open again";
      was_closed = status.closed;
    }
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_snapshot_test
