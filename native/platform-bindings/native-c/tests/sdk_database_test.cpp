// The database object on real sessions: the open's order of checks, the status of a local
// database while open and after close, connections, the sync policy, and close that fails and is
// tried again.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/open.hpp"
#include "counted_exports.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_database_test {
namespace {

using integrator::ScopedRuntimeExports;
using integrator::SqlValue;
using testing::empty_bindings;
using testing::manual_open_options;
using testing::must_open_database;

// One day in milliseconds, 24 * 60 * 60 * 1000. It is the longest timeout accepted, so kDay + 1 is
// the smallest value that is refused.
constexpr std::uint64_t kDay = 86'400'000;

// One refused open. The edit is a plain function pointer, so its lambdas cannot capture, and
// refusal is compared as a whole error, remedy and category included.
struct OpenCase {
  const char* name;
  std::string path;  // relative to the test's directory; empty stays empty
  void (*edit)(OpenOptions&);
  QuillmereError refusal;
  bool creates_directory;
};

// The order of checks shows only when several faults are present at once. The first case has all
// three and must report the path, the second has two and must report the options, and the third
// has the identity fault alone.
TEST(OpenWithOptions, ChecksThePathThenTheOptionsThenTheIdentity) {
  testing::TempDirectory directory{"sdk-open"};
  const auto blocked = directory.path() / "file";
  // The temporary stream closes at the end of this statement, which leaves a regular file. A path
  // below it can never become a directory, and the last open of this test relies on that.
  std::ofstream(blocked) << "not a directory";
  const QuillmereError empty{"database path is empty", code::kInvalidArgument,
                             "Pass a nonempty local path and retry.",
                             ErrorCategory::ChangeRequired};
  const QuillmereError bounds{
      "connection timeout or result limit is outside the supported bounds", code::kInvalidArgument,
      "Use a timeout up to one day and a positive maximum_rows.", ErrorCategory::ChangeRequired};
  const QuillmereError portable{
      "client_id is not a portable quillmere identity", code::kInvalidArgument,
      "Use a nonempty portable identity up to 128 bytes.", ErrorCategory::ChangeRequired};
  // Breaks the options and the identity together, while the path fault comes from the case itself.
  const auto bad_everything = [](OpenOptions& o) {
    o.connection_options.maximum_rows = 0;
    o.client_id = "-not portable";
  };
  const OpenCase cases[] = {
      {"an empty path first", "", bad_everything, empty, false},
      {"the options before the identity", "db", bad_everything, bounds, false},
      {"the identity before the session", "db", [](OpenOptions& o) { o.client_id = "has space"; },
       portable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = manual_open_options();
    c.edit(options);
    // An empty path must not be joined to the directory, because that would give the directory's
    // own nonempty path and the first check would never be reached.
    const std::string path = c.path.empty() ? "" : (directory.path() / c.path).string();
    auto opened = open_with_options(path, nullptr, options);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.refusal);
    // A refusal found before the session opens must leave nothing on disk, so the database
    // directory may not exist afterwards. The empty path names nothing to look for.
    if (!c.path.empty()) {
      EXPECT_EQ(std::filesystem::exists(path), c.creates_directory);
    }
  }

  // A directory that cannot be made.
  auto unwritable = open_with_options((blocked / "db").string(), nullptr, manual_open_options());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().remedy, "Use a writable local database path and retry.");
}

TEST(OpenWithOptions, ASessionThatFailsToOpenLeavesTheIdentityFile) {
  testing::TempDirectory directory{"sdk-open-key"};
  auto keyed = manual_open_options();
  // The bytes after the first three are zero. Both keyed opens use this same array, so the last
  // one presents the key the database was created with.
  keyed.encryption_key = std::array<std::uint8_t, 32>{1, 2, 3};
  keyed.client_id = "writer-1";
  {
    // The inner scope closes and destroys this database before the same directory is opened again.
    auto database = must_open_database(directory.path(), keyed);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
    ASSERT_TRUE(database->close());
  }
  auto unkeyed = open_with_options(directory.path().string(), nullptr, manual_open_options());
  ASSERT_FALSE(unkeyed);
  // The runtime's refusal, translated.
  EXPECT_EQ(unkeyed.error().code, code::kInvalidState) << unkeyed.error().message;
  EXPECT_TRUE(unkeyed.error().message.starts_with("durable identity mismatch"));
  EXPECT_TRUE(std::filesystem::exists(directory.path() / ".quillmere-client-id"));
  // With the key the stored identity is read back, not a new one generated.
  keyed.client_id.reset();
  auto reopened = must_open_database(directory.path(), keyed);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(
      reopened->query_with_engine("SELECT x FROM t", empty_bindings(), QueryEngine::Sqlite));
}

TEST(DatabaseStatus, ALocalDatabaseIsUnboundAndCountsItsPendingCommits) {
  testing::TempDirectory directory{"sdk-status"};
  OpenOptions options;  // automatic sync, but no remote to sync with
  options.local_budget_bytes = 64ULL << 20;
  auto database = must_open_database(directory.path(), options);
  ASSERT_TRUE(database);
  EXPECT_FALSE(database->has_remote());
  ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
  auto created = database->status();
  ASSERT_TRUE(created) << created.error().message;
  // Only a lower bound is checked here. The exact count becomes the baseline, and the two inserts
  // below must add one commit each.
  EXPECT_GE(created->pending_commits, 1U);
  ASSERT_TRUE(database->execute("INSERT INTO t VALUES (1)", empty_bindings()));
  ASSERT_TRUE(database->execute("INSERT INTO t VALUES (2)", empty_bindings()));

  auto open = database->status();
  ASSERT_TRUE(open) << open.error().message;
  EXPECT_EQ(open->sync_state, "unbound");
  EXPECT_EQ(open->pending_commits, created->pending_commits + 2);
  EXPECT_EQ(open->local_budget_bytes, 64ULL << 20);
  EXPECT_GT(open->resident_piece_bytes, 0U);
  EXPECT_GE(open->connection_count, 1U);
  // Nothing has been exchanged with a remote, so there is neither a base nor a conflicting
  // revision to report.
  EXPECT_FALSE(open->base_revision);
  EXPECT_FALSE(open->conflict_revision);
  EXPECT_FALSE(open->closed);

  // Setting the policy returns a full status, which serves below as the last known state before
  // close.
  auto manual = database->set_sync_policy(SyncPolicy::manual());
  ASSERT_TRUE(manual) << manual.error().message;
  // Without a remote there is nothing to schedule, whatever the mode.
  EXPECT_EQ(manual->sync_state, "unbound");
  EXPECT_EQ(manual->pending_commits, open->pending_commits);

  ASSERT_TRUE(database->close());
  auto closed = database->status();
  ASSERT_TRUE(closed);
  // A closed database reports its last open status with four fields changed. Pending commits,
  // budget and resident bytes keep their values, and comparing the whole struct would catch any
  // other difference.
  DatabaseStatus expected = *manual;
  expected.sync_state = "closed";
  expected.next_sync_delay_ms.reset();
  expected.connection_count = 0;
  expected.closed = true;
  EXPECT_EQ(*closed, expected);

  // Closed for good: a second close does nothing, the policy is refused.
  ASSERT_TRUE(database->close());
  EXPECT_EQ(database->status(), closed);
  EXPECT_EQ(database->set_sync_policy(SyncPolicy::manual()).error(), database_closed());
}

TEST(DatabaseClose, AFailedCloseLeavesTheDatabaseOpenForAnotherTry) {
  using SessionClose = QUILLMERE_COUNTED(session_close);
  using BranchStatus = QUILLMERE_COUNTED(session_branch_status);
  // The counters and failure budgets are static, so whatever an earlier test left in them has to
  // be cleared first.
  SessionClose::reset();
  BranchStatus::reset();
  // Starts from the library's real table and replaces two entries, so every other call still
  // reaches the real runtime.
  auto table = integrator::library_exports();
  table.session_close = &SessionClose::call;
  table.session_branch_status = &BranchStatus::call;
  // Declared before the database and therefore destroyed after it, so the database's own teardown
  // still runs with the replaced table in force.
  ScopedRuntimeExports scope(table);

  testing::TempDirectory directory{"sdk-close"};
  auto database = must_open_database(directory.path());
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));

  // A budget of one makes the next session close fail and lets the one after it through. The
  // insert and the status in between show that the failed close did not mark the database closed.
  SessionClose::failures = 1;
  auto failed = database->close();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, code::kTemporarilyUnavailable);
  EXPECT_TRUE(database->execute("INSERT INTO t VALUES (1)", empty_bindings()));
  auto still_open = database->status();
  ASSERT_TRUE(still_open);
  EXPECT_FALSE(still_open->closed);

  // A status that fails during close records none; the close goes on.
  BranchStatus::failures = 1;
  ASSERT_TRUE(database->close());
  auto closed = database->status();
  ASSERT_TRUE(closed);
  // With no status captured, the closed one falls back to default fields. The commits made by the
  // CREATE and the INSERT are therefore not counted, unlike after an ordinary close.
  EXPECT_EQ(*closed, (DatabaseStatus{.sync_state = "closed", .closed = true}));
}

TEST(DatabaseConnect, ChecksTheLimitsBeforeTheClosedStateAndNeverPrefetchesLocally) {
  testing::TempDirectory directory{"sdk-connect"};
  auto database = must_open_database(directory.path());
  ASSERT_TRUE(database);

  auto before = database->status();
  ASSERT_TRUE(before);
  ConnectionOptions prefetching;
  // Prefetch is requested explicitly, so the false reported below comes from the database being
  // local and not from a default.
  prefetching.prefetch_mode = PrefetchMode::Automatic;
  auto connection = database->connect_with_options(prefetching);
  ASSERT_TRUE(connection) << connection.error().message;
  auto status = (*connection)->status();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_FALSE(status->prefetch);
  EXPECT_TRUE(status->checkpoint);
  EXPECT_FALSE(status->in_transaction);
  auto counted = database->status();
  ASSERT_TRUE(counted);
  // Compared with the count taken before connecting, since an open database may already hold
  // connections of its own.
  EXPECT_EQ(counted->connection_count, before->connection_count + 1);
  ASSERT_TRUE((*connection)->close());

  ASSERT_TRUE(database->close());
  ConnectionOptions too_patient;
  // This call has two faults, a timeout of 86,400,001 ms and a closed database. Getting the limits
  // message proves they are checked first, and the valid options after it reach the closed
  // refusal.
  too_patient.timeout_ms = kDay + 1;
  EXPECT_EQ(database->connect_with_options(too_patient).error().message,
            "connection timeout or result limit is outside the supported bounds");
  EXPECT_EQ(database->connect_with_options(ConnectionOptions{}).error(), database_closed());
}

TEST(DatabaseSyncHook, ALocalDatabaseNeverCallsIt) {
  testing::TempDirectory directory{"sdk-hook"};
  // The hook holds its own reference to the counter, so the counter outlives any late call, and
  // the atomic allows an increment from another thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  OpenOptions options;
  // The policy has to be automatic here, because under a manual one a count of zero would prove
  // little.
  options.sync_policy = *SyncPolicy::automatic_with(1, 1, 1, 1, 1);
  options.sync_hook = std::make_shared<SyncHook>([calls](const SyncResult&) { ++*calls; });
  auto database = must_open_database(directory.path(), options);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->execute("CREATE TABLE t(x)", empty_bindings()));
  ASSERT_TRUE(database->execute("INSERT INTO t VALUES (1)", empty_bindings()));
  ASSERT_TRUE(database->close());
  // Read after close, so a call made while closing would be counted too.
  EXPECT_EQ(*calls, 0);
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_database_test
