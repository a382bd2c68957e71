// The database's sync and conflict resolution against the real library: two databases over one
// directory bucket with a manual policy (an empty remote, a pull, an unchanged head, a publication,
// a conflict and its resolution, a UNIQUE clash kept in quarantine until cleared), the refusals,
// the pause and resume around the work through the runtime function table, the sync hook's
// translation of driver statuses, and a resolution killed once its rebase is staged.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "application_sdk/sync_hook_bridge.hpp"
#include "application_sdk/sync_result.hpp"
#include "forked_child.hpp"
#include "played_driver.hpp"
#include "sdk_databases.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_database_sync_test {
namespace {

using integrator::Bindings;
using integrator::RuntimeExports;
using integrator::ScopedRuntimeExports;
using integrator::SqlValue;
using Digest = std::array<std::uint8_t, 32>;
using testing::labelled_items;
using testing::manual_open_options;
using testing::must_execute;
using testing::must_open_database;
using testing::PlayedDriver;
using testing::played_driver;
using testing::played_driver_exports;
using testing::scheduled_cycle_record;

// An automatic policy whose timers never come due during a test: the driver runs but sleeps.
OpenOptions sleeping_automatic_options() {
  OpenOptions options;
  constexpr std::uint64_t kDay = kMaximumTimerMs;
  // The result is dereferenced unchecked, which relies on the policy accepting the maximum for
  // each of its five timers.
  options.sync_policy = *SyncPolicy::automatic_with(kDay, kDay, kDay, kDay, kDay);
  return options;
}

// Callers choose the ids, so the two databases can be kept apart on the primary key and made to
// clash on the UNIQUE label alone. Each call is one statement and therefore one commit of its own.
void insert(Database& database, std::int64_t id, const std::string& label) {
  must_execute(database, "INSERT INTO items(id, label) VALUES (?, ?)",
               Bindings::positional({SqlValue::integer(id), SqlValue::text(label)}));
}

// An empty result means either that the database has no base or that its status failed; the
// failure is recorded as well, so the test does not pass on it.
std::optional<Digest> base_of(Database& database) {
  auto status = database.status();
  EXPECT_TRUE(status) << status.error().message;
  return status ? status->base_revision : std::nullopt;
}

// A failed sync is recorded and returned as a Failed result, so a caller that compares the kind or
// the whole result fails too instead of reading an absent value.
SyncResult must_sync(Database& database) {
  auto result = database.sync();
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : SyncResult::failed(QuillmereError{});
}

// Calls the table counts; the entries wrap the library's own exports.
struct Counts {
  int prepare_resync = 0;
  int recover = 0;
  int pause = 0;
  int resume = 0;
};
// The table holds plain function pointers, so its lambdas can capture nothing and reach the
// counters through this pointer. It must be set whenever a counting table is in force, since the
// entries dereference it unchecked.
Counts* counts = nullptr;

// The copy starts from the library's own exports and replaces four entries, so the rest of the
// runtime behaves as usual. Each replacement counts before it forwards the call, which means that
// failed calls are counted too.
RuntimeExports counting_exports() {
  RuntimeExports table = integrator::library_exports();
  table.session_prepare_resync = [](std::uint64_t session, std::uint64_t exchange,
                                    std::uint64_t* out, QuillmereRuntimeErrorV1* error) {
    ++counts->prepare_resync;
    return quillmere_runtime_session_prepare_resync_v1(session, exchange, out, error);
  };
  table.session_recover_prepared_rebase = [](std::uint64_t session, std::uint64_t* out,
                                             QuillmereRuntimeErrorV1* error) {
    ++counts->recover;
    return quillmere_runtime_session_recover_prepared_rebase_v1(session, out, error);
  };
  table.driver_pause = [](std::uint64_t driver, QuillmereRuntimeErrorV1* error) {
    ++counts->pause;
    return quillmere_auto_sync_driver_pause_v1(driver, error);
  };
  table.driver_resume = [](std::uint64_t driver, QuillmereRuntimeErrorV1* error) {
    ++counts->resume;
    return quillmere_auto_sync_driver_resume_v1(driver, error);
  };
  return table;
}

// Counts into `seen` through `table` until `end` or the end of its scope, even when a check
// returns early.
class CountedCalls {
 public:
  // The pointer is set before the table goes in force, so no entry can run without counters. Only
  // one instance may be active at a time, because they share that one pointer.
  explicit CountedCalls(Counts& seen, RuntimeExports table = counting_exports()) {
    counts = &seen;
    scope_.emplace(std::move(table));
  }
  // Copying is ruled out because the copy's destructor would clear the shared pointer while the
  // first object is still counting.
  CountedCalls(const CountedCalls&) = delete;
  CountedCalls& operator=(const CountedCalls&) = delete;
  ~CountedCalls() { end(); }

  // The table is withdrawn before the pointer is cleared; the other way round, a call in between
  // would dereference null. A second call does nothing, so the destructor may follow an explicit
  // end.
  void end() {
    scope_.reset();
    counts = nullptr;
  }

 private:
  std::optional<ScopedRuntimeExports> scope_;
};

// Two databases, A and B, over one directory bucket.
class DatabaseSync : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = testing::must_open_directory_remote(bucket_.path());
    ASSERT_TRUE(remote_);
    a_ = must_open_database(root_a_.path(), manual_open_options(), remote_);
    b_ = must_open_database(root_b_.path(), manual_open_options(), remote_);
    ASSERT_TRUE(a_ && b_);
  }

  // A creates the table with item 1 and publishes; B pulls it.
  void seed() {
    // The UNIQUE label is what later lets two commits with different ids contradict each other.
    must_execute(*a_, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    insert(*a_, 1, "a1");
    // A has to publish before B syncs. Afterwards both databases stand on the same base with
    // nothing pending, which is the starting point the race needs.
    ASSERT_EQ(must_sync(*a_).kind, SyncResultKind::Published);
    ASSERT_EQ(must_sync(*b_).kind, SyncResultKind::Pulled);
  }

  // A publishes `a_label` as item 2 while B commits `b_label` as item 3 locally; B's sync then
  // loses the race.
  SyncResult race(const std::string& a_label, const std::string& b_label) {
    // The order makes the conflict: A moves the remote head first, while B still stands on the old
    // base and then commits on top of it. Different labels, as in race("a2", "b3"), can be
    // replayed later; equal ones end in quarantine.
    insert(*a_, 2, a_label);
    EXPECT_EQ(must_sync(*a_).kind, SyncResultKind::Published);
    insert(*b_, 3, b_label);
    return must_sync(*b_);
  }

  // Members are destroyed in reverse order, so the databases go first, then the remote, and the
  // directories they use last.
  testing::TempDirectory bucket_{"sdk-sync-bucket"};
  testing::TempDirectory root_a_{"sdk-sync-a"};
  testing::TempDirectory root_b_{"sdk-sync-b"};
  std::shared_ptr<Remote> remote_;
  std::unique_ptr<Database> a_;
  std::unique_ptr<Database> b_;
};

TEST_F(DatabaseSync, AnEmptyRemoteLeavesANewDatabaseUpToDateWithoutABase) {
  const SyncResult result = must_sync(*a_);
  // With no commits of its own and no head on the remote, the database has nothing to publish or
  // pull, and there is no revision to name as a base.
  EXPECT_EQ(result, SyncResult::up_to_date(std::nullopt));
}

TEST_F(DatabaseSync, PublishesThenPullsThenFindsNothingToDo) {
  must_execute(*a_, "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
  insert(*a_, 1, "a1");
  const SyncResult published = must_sync(*a_);
  ASSERT_EQ(published.kind, SyncResultKind::Published);
  ASSERT_TRUE(published.revision);
  // A publication moves the publisher's own base to the new revision and leaves no commit pending.
  EXPECT_EQ(base_of(*a_), published.revision);
  EXPECT_EQ(a_->status()->pending_commits, 0U);

  // B has no base under a remote head: it pulls, and the new base is A's publication.
  const SyncResult pulled = must_sync(*b_);
  // Both transaction lists are empty because B had no local commits that the pull would have to
  // replay or quarantine.
  EXPECT_EQ(pulled, SyncResult::pulled({}, {}, *published.revision));
  EXPECT_EQ(labelled_items(*b_), (std::vector<std::pair<std::int64_t, std::string>>{{1, "a1"}}));

  // The base equals the head: up to date with that base, and no resync is prepared.
  Counts seen;
  {
    CountedCalls counted(seen);
    EXPECT_EQ(must_sync(*b_), SyncResult::up_to_date(published.revision));
    EXPECT_EQ(must_sync(*a_), SyncResult::up_to_date(published.revision));
  }
  // Checked after the scope has ended, so the count covers exactly the two syncs that found
  // nothing to do.
  EXPECT_EQ(seen.prepare_resync, 0);
}

TEST_F(DatabaseSync, ALostRaceIsAConflictAndTheResolutionReplaysTheLosingSide) {
  seed();
  const auto head_before = base_of(*a_);
  const SyncResult conflict = race("a2", "b3");
  ASSERT_EQ(conflict.kind, SyncResultKind::Conflict);
  EXPECT_EQ(conflict.message, "remote head is not the prepared base");
  EXPECT_EQ(conflict.revision, base_of(*a_)) << "the head the conflict observed";
  // The conflict names the head that A just published and not the older revision that both
  // databases had shared.
  EXPECT_NE(conflict.revision, head_before);
  EXPECT_TRUE(conflict.replayed_transactions.empty());
  // Nothing was rebased: B keeps its old base and its pending commit.
  EXPECT_NE(base_of(*b_), base_of(*a_));
  // The pending commit has to survive the conflict, as it is what the resolution replays.
  EXPECT_EQ(b_->status()->pending_commits, 1U);

  auto resolved = b_->resolve_conflict();
  ASSERT_TRUE(resolved) << resolved.error().message;
  // The one replayed transaction is B's insert of item 3. It fits on top of A's item 2, so the
  // other three lists stay empty.
  EXPECT_EQ(resolved->replayed_transactions.size(), 1U);
  EXPECT_TRUE(resolved->quarantined_transactions.empty());
  EXPECT_TRUE(resolved->matched_transactions.empty());
  EXPECT_TRUE(resolved->remaining_transactions.empty());
  EXPECT_EQ(resolved->revision, base_of(*a_));
  // The resolution moves B onto A's revision, but the replayed commit is still only local. It
  // takes the sync below to publish it.
  EXPECT_EQ(base_of(*b_), resolved->revision);
  const std::vector<std::pair<std::int64_t, std::string>> all{{1, "a1"}, {2, "a2"}, {3, "b3"}};
  EXPECT_EQ(labelled_items(*b_), all);

  // The replayed commit publishes now, and A pulls it with nothing of its own to replay.
  const SyncResult published = must_sync(*b_);
  ASSERT_EQ(published.kind, SyncResultKind::Published);
  EXPECT_EQ(must_sync(*a_), SyncResult::pulled({}, {}, *published.revision));
  EXPECT_EQ(labelled_items(*a_), all);
}

TEST_F(DatabaseSync, AResolutionWithoutAStagedRebaseResyncsEvenOnAnUnmovedRemote) {
  seed();
  Counts seen;
  CountedCalls counted(seen);
  // No conflict came before this call: both databases are at the seeded revision, and B has
  // nothing pending.
  auto resolved = b_->resolve_conflict();
  counted.end();
  ASSERT_TRUE(resolved) << resolved.error().message;
  // The resolution first asks for a rebase staged earlier. Finding none, it goes on to prepare a
  // resync, so each of the two entries is called once.
  EXPECT_EQ(seen.recover, 1);
  EXPECT_EQ(seen.prepare_resync, 1);
  EXPECT_EQ(resolved->revision, base_of(*a_));
  EXPECT_EQ(*resolved, (ConflictResolution{{}, {}, {}, {}, *base_of(*a_)}));
}

TEST_F(DatabaseSync, AUniqueClashIsQuarantinedByIdAndKeptUntilCleared) {
  seed();
  EXPECT_EQ(b_->clear_quarantine_records(), 0U);
  // The rows have ids 2 and 3, so the primary key is not in question; only the shared label breaks
  // the UNIQUE rule.
  ASSERT_EQ(race("same", "same").kind, SyncResultKind::Conflict);
  auto resolved = b_->resolve_conflict();
  ASSERT_TRUE(resolved) << resolved.error().message;
  ASSERT_EQ(resolved->quarantined_transactions.size(), 1U);
  EXPECT_FALSE(resolved->quarantined_transactions.front().empty());
  EXPECT_TRUE(resolved->replayed_transactions.empty());
  // The published row wins. A's item 2 is in B's data, and B's item 3 is gone from it.
  EXPECT_EQ(labelled_items(*b_), (std::vector<std::pair<std::int64_t, std::string>>{{1, "a1"}, {2, "same"}}));

  // The record outlives a sync and a second resolution; only clearing discards it.
  EXPECT_EQ(must_sync(*b_), SyncResult::up_to_date(base_of(*a_)));
  // The return value is the number of records discarded, which is why a second call yields 0.
  EXPECT_EQ(b_->clear_quarantine_records(), 1U);
  EXPECT_EQ(b_->clear_quarantine_records(), 0U);
}

TEST_F(DatabaseSync, AResolutionReplaysWhatItCanAndQuarantinesTheRest) {
  seed();
  insert(*a_, 2, "same");
  ASSERT_EQ(must_sync(*a_).kind, SyncResultKind::Published);
  // The two inserts are separate commits, so the clash of item 3 takes only that one out and item
  // 4 can still be replayed.
  insert(*b_, 3, "same");
  insert(*b_, 4, "b4");
  ASSERT_EQ(must_sync(*b_).kind, SyncResultKind::Conflict);
  auto resolved = b_->resolve_conflict();
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->quarantined_transactions.size(), 1U);
  EXPECT_EQ(resolved->replayed_transactions.size(), 1U);
  std::set<std::string> ids(resolved->replayed_transactions.begin(),
                            resolved->replayed_transactions.end());
  // A transaction is reported on one side or the other, so the quarantined id must not be among
  // the replayed ones.
  EXPECT_FALSE(ids.contains(resolved->quarantined_transactions.front()));
  EXPECT_EQ(b_->clear_quarantine_records(), 1U);
}

TEST_F(DatabaseSync, RefusesClosedDatabasesAndDatabasesWithoutARemote) {
  testing::TempDirectory local_root("sdk-sync-local");
  auto local = must_open_database(local_root.path());
  ASSERT_TRUE(local);
  // The two refusals differ only in the end of their remedy text, which names the operation that
  // was asked for. Comparing whole errors checks that too.
  const QuillmereError no_remote_sync{
      "database has no remote", code::kRemoteRequired,
      "Open the database with a remote handle in quillmere_open_v1 before synchronizing.",
      ErrorCategory::ChangeRequired};
  const QuillmereError no_remote_resolve{
      "database has no remote", code::kRemoteRequired,
      "Open the database with a remote handle in quillmere_open_v1 before resolving conflicts.",
      ErrorCategory::ChangeRequired};
  EXPECT_EQ(local->sync().error(), no_remote_sync);
  EXPECT_EQ(local->resolve_conflict().error(), no_remote_resolve);
  // Quarantine records belong to the local branch, remote or not.
  EXPECT_EQ(local->clear_quarantine_records(), 0U);

  const QuillmereError closed{"database is closed", code::kDatabaseClosed,
                              "Open the database again before using it.",
                              ErrorCategory::ChangeRequired};
  Counts seen;
  CountedCalls counted(seen);
  // The first database has no remote and the second has one, yet both give the same error once
  // closed. For the local one this shows that being closed is reported ahead of the absent remote.
  for (Database* database : {local.get(), b_.get()}) {
    ASSERT_TRUE(database->close());
    EXPECT_EQ(database->sync().error(), closed);
    EXPECT_EQ(database->resolve_conflict().error(), closed);
    EXPECT_EQ(database->clear_quarantine_records().error(), closed);
  }
  counted.end();
  // The counters only ever go up, so a sum of zero means that each is zero: the refusals came
  // before any of these runtime calls.
  EXPECT_EQ(seen.pause + seen.recover + seen.prepare_resync, 0);
}

// Failures injected through the function table: messages and statuses of the failing entries.
constexpr char kResumeFailure[] = "injected resume failure";
constexpr char kPrepareFailure[] = "injected prepare failure";

// Fills the error record as a failing runtime entry would and returns the same status. The record
// only points at the text, so the message must outlive its reader, as the constant arrays above
// do. The error pointer must not be null.
std::uint32_t fail_with(std::uint32_t status, const char* message, QuillmereRuntimeErrorV1* error) {
  error->status = status;
  error->message_data = reinterpret_cast<const std::uint8_t*>(message);
  error->message_len = std::strlen(message);
  return status;
}

RuntimeExports failing_resume_exports() {
  RuntimeExports table = counting_exports();
  table.driver_resume = [](std::uint64_t driver, QuillmereRuntimeErrorV1* error) {
    ++counts->resume;
    // The driver is really resumed; only the answer fails.
    (void)quillmere_auto_sync_driver_resume_v1(driver, nullptr);
    // Status 4 differs from the 3 that the failing bodies below use, so a test can tell whose
    // status an error was built from.
    return fail_with(4, kResumeFailure, error);
  };
  return table;
}

class DatabaseSyncWithDriver : public DatabaseSync {
 protected:
  // A fatal failure inside the base setup or the seeding returns only from that function, so it is
  // checked after each of them before going on.
  void SetUp() override {
    DatabaseSync::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    seed();
    ASSERT_FALSE(HasFatalFailure());
    // B is seeded under the manual policy, with no driver running beside it, and then closed so
    // that the same root can be opened again with one.
    ASSERT_TRUE(b_->close());
    b_ = must_open_database(root_b_.path(), sleeping_automatic_options(), remote_);
    ASSERT_TRUE(b_);
    wait_until_idle(*b_);
  }

  // The driver's first cycle runs at once after the open; a statement that meets it is refused
  // as a busy local operation, so the scenarios start once that cycle has ended.
  static void wait_until_idle(Database& database) {
    // The wait is bounded: 2000 attempts with 5 ms between them give up after roughly ten seconds.
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto status = database.status();
      ASSERT_TRUE(status) << status.error().message;
      if (status->sync_state == "idle") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the automatic-sync driver never became idle";
  }
};

TEST_F(DatabaseSyncWithDriver, AConflictLeavesTheDriverResumed) {
  Counts seen;
  CountedCalls counted(seen);
  // The race also syncs A through the counting table. A has a manual policy and no driver to
  // pause, so it adds nothing to the counts.
  const SyncResult conflict = race("a2", "b3");
  auto resolved = b_->resolve_conflict();
  counted.end();
  EXPECT_EQ(conflict.kind, SyncResultKind::Conflict);
  ASSERT_TRUE(resolved) << resolved.error().message;
  // One pause and one resume for each of the sync and the resolution.
  EXPECT_EQ(seen.pause, 2);
  EXPECT_EQ(seen.resume, 2);
  auto status = b_->status();
  ASSERT_TRUE(status);
  // A database without a driver would report manual. The exact state is left open, because the
  // driver is running again by now.
  EXPECT_NE(status->sync_state, "manual");
}

TEST_F(DatabaseSyncWithDriver, AFailedResumeAfterASuccessfulBodyKeepsTheResult) {
  Counts seen;
  insert(*a_, 2, "a2");
  ASSERT_EQ(must_sync(*a_).kind, SyncResultKind::Published);
  const auto head = base_of(*a_);
  ASSERT_TRUE(head);
  // The failing table goes in force only after A's first publication, so the calls counted below
  // start with B's pull.
  CountedCalls counted(seen, failing_resume_exports());
  auto pulled = b_->sync();
  insert(*b_, 3, "b3");
  insert(*a_, 4, "a4");
  auto published_by_a = a_->sync();
  // B committed item 3 after the pull and A has published item 4 since, so B loses this race. The
  // resume fails here as well, and the conflict must still come back as the result.
  auto conflict = b_->sync();
  auto resolved = b_->resolve_conflict();
  counted.end();
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(*pulled, SyncResult::pulled({}, {}, *head));
  ASSERT_TRUE(published_by_a) << published_by_a.error().message;
  ASSERT_TRUE(conflict) << conflict.error().message;
  EXPECT_EQ(conflict->kind, SyncResultKind::Conflict);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->replayed_transactions.size(), 1U);
  // One failed resume for each of B's operations: the pull, the conflict and the resolution.
  EXPECT_EQ(seen.resume, 3);
}

TEST_F(DatabaseSyncWithDriver, AFailedResumeAfterAFailedBodyIsAppendedToTheBodysError) {
  Counts seen;
  insert(*b_, 3, "b3");
  RuntimeExports table = failing_resume_exports();
  // The sync's body fails here, at its prepare step. The resolution does not start with this
  // entry, so its own first step, the recovery of a staged rebase, is replaced below in the same
  // way.
  table.session_prepare_sync = [](std::uint64_t, std::uint64_t, std::uint64_t*,
                                  QuillmereRuntimeErrorV1* error) {
    return fail_with(3, kPrepareFailure, error);
  };
  table.session_recover_prepared_rebase = [](std::uint64_t, std::uint64_t*,
                                             QuillmereRuntimeErrorV1* error) {
    return fail_with(3, kPrepareFailure, error);
  };
  CountedCalls counted(seen, table);
  auto synced = b_->sync();
  auto resolved = b_->resolve_conflict();
  counted.end();
  // The body's message comes first and unchanged, with the resume's message in parentheses after
  // it.
  const std::string expected = std::string(kPrepareFailure) +
                               " (automatic synchronization resume also failed: " + kResumeFailure +
                               ")";
  for (const QuillmereError& error : {synced.error(), resolved.error()}) {
    EXPECT_EQ(error.message, expected);
    // Code, remedy and category are the body's (status 3), not the resume's (status 4).
    EXPECT_EQ(error.code, code::kLocalStorageFull);
    EXPECT_EQ(error.category, ErrorCategory::Transient);
  }
  // The driver is resumed after each failed body too, once for the sync and once for the
  // resolution.
  EXPECT_EQ(seen.resume, 2);
}

// The session's driver, found through the pause entry and stopped before the wake it answers.
RuntimeExports stopping_wake_exports() {
  RuntimeExports table = integrator::library_exports();
  // The real driver is stopped first and the real wake is called after that, so the error is the
  // library's own and not an invented one.
  table.driver_wake = [](std::uint64_t driver, QuillmereRuntimeErrorV1* error) {
    (void)quillmere_auto_sync_driver_stop_v1(driver, nullptr);
    return quillmere_auto_sync_driver_wake_v1(driver, error);
  };
  return table;
}

TEST_F(DatabaseSyncWithDriver, AWakeFailureOnAnInsertSurfacesAtTheNextSync) {
  std::optional<ScopedRuntimeExports> scope(std::in_place, stopping_wake_exports());
  // The statement committed: its wake's failure does not replace its result.
  insert(*b_, 3, "b3");
  // The library's table is back before the sync, but the driver itself was stopped, and that
  // outlasts the replaced entry.
  scope.reset();
  auto synced = b_->sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message, "automatic-sync driver is stopped");
  // The seeded item and item 3 are both there, so neither the failed wake nor the failed sync
  // undid the insert.
  EXPECT_EQ(labelled_items(*b_).size(), 2U);
}

TEST_F(DatabaseSyncWithDriver, APanicInTheBodyResumesThenContinuesAndPoisonsTheLock) {
  Counts seen;
  insert(*b_, 3, "b3");
  RuntimeExports table = counting_exports();
  table.session_prepare_sync = [](std::uint64_t, std::uint64_t, std::uint64_t*,
                                  QuillmereRuntimeErrorV1*) -> std::uint32_t {
    // Thrown in place of an error status, to see what the sync does when its body is left by an
    // exception.
    throw std::runtime_error("injected panic");
  };
  CountedCalls counted(seen, table);
  EXPECT_THROW((void)b_->sync(), std::runtime_error);
  EXPECT_EQ(seen.pause, 1);
  // The exception reached the caller, and the resume still ran on the way out, so the driver is
  // not left paused.
  EXPECT_EQ(seen.resume, 1);
  // The throwing entry is still in force. If this sync got as far as its body it would throw
  // again; instead it returns an error, because the operation lock already refuses it.
  auto after = b_->sync();
  counted.end();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "quillmere operation lock is poisoned");
  EXPECT_EQ(after.error().code, code::kInternalFailure);
}

TEST_F(DatabaseSync, FedDriverRecordsReachTheHookOfADatabaseWithARemote) {
  PlayedDriver driver;
  // The replaced exports are plain function pointers and find the driver through this global, so
  // it is set before the table is in force and cleared after the database is closed.
  played_driver = &driver;
  // Declared ahead of the database because the hook keeps a reference to it and may be called for
  // as long as the database is open.
  std::vector<SyncResult> heard;
  OpenOptions options = sleeping_automatic_options();
  options.sync_hook =
      std::make_shared<SyncHook>([&heard](const SyncResult& result) { heard.push_back(result); });
  {
    ScopedRuntimeExports scope(played_driver_exports());
    testing::TempDirectory root("sdk-sync-played");
    auto database = must_open_database(root.path(), options, remote_);
    ASSERT_TRUE(database);
    // Opening with both a remote and a hook registered an observer with the driver. The feeds
    // below depend on it.
    ASSERT_NE(driver.observer, nullptr);

    driver.feed(scheduled_cycle_record(0));
    driver.feed(scheduled_cycle_record(6));
    EXPECT_TRUE(heard.empty()) << "kinds 0 and 6 report nothing";

    // Static, since the record below holds only a pointer to the text. The length given with it
    // leaves out the terminating zero.
    static constexpr char kMessage[] = "near \"SELEC\": syntax error";
    QuillmereRuntimeAutoSyncStatusV1 failed = scheduled_cycle_record(5);
    failed.last_failure_status = 20;
    failed.last_failure_message = {0, reinterpret_cast<const std::uint8_t*>(kMessage),
                                   sizeof(kMessage) - 1};
    driver.feed(failed);
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0], SyncResult::failed(QuillmereError{kMessage, code::kSqliteError,
                                                          remedy::kCorrectSql,
                                                          ErrorCategory::ChangeRequired}));

    QuillmereRuntimeAutoSyncStatusV1 undecodable = scheduled_cycle_record(1);
    // Outcome 1 would normally be reported, so it is this state value alone that keeps the hook
    // from being called.
    undecodable.state = 12;
    driver.feed(undecodable);
    EXPECT_EQ(heard.size(), 1U) << "a record that does not decode calls nothing";

    QuillmereRuntimeAutoSyncStatusV1 conflict = scheduled_cycle_record(4);
    // The revision is read only when this flag is set. With the first byte at 7 and the rest zero
    // it equals Digest{7}, and the record gives no reason, so the message is empty.
    conflict.conflict_revision_present = 1;
    conflict.conflict_revision[0] = 7;
    driver.feed(conflict);
    ASSERT_EQ(heard.size(), 2U);
    EXPECT_EQ(heard[1], SyncResult::conflict("", Digest{7}));

    // The explicit sync reaches no hook.
    EXPECT_TRUE(database->sync());
    // Still two: the explicit sync gives its result to its caller and not to the hook.
    EXPECT_EQ(heard.size(), 2U);
    ASSERT_TRUE(database->close());
  }
  played_driver = nullptr;
}

// The sync hook's view of driver statuses.
TEST(SyncHookBridge, TranslatesEachReportedOutcomeKind) {
  const Digest revision{1, 2, 3};
  const Digest head{9};
  // Sets only the outcome and leaves the other fields at their defaults. The cases without a
  // revision, reason or error use such a status unchanged.
  auto status_of = [](std::uint32_t kind) {
    integrator::SyncStatus status;
    status.last_outcome = kind;
    return status;
  };
  integrator::SyncStatus up_to_date = status_of(1);
  integrator::SyncStatus published = status_of(2);
  // Published and pulled take their revision from the attempt, whereas a conflict takes it from a
  // field of its own, the head that was observed.
  published.attempt_revision = revision;
  integrator::SyncStatus pulled = status_of(3);
  pulled.attempt_revision = revision;
  pulled.replayed_transactions = {"t1", "t2"};
  pulled.quarantined_transactions = {"t3"};
  integrator::SyncStatus conflict = status_of(4);
  conflict.conflict_reason = "remote head is not the prepared base";
  conflict.conflict_revision = head;
  integrator::SyncStatus sqlite_failure = status_of(5);
  // The expected result takes its code, remedy and category from status 20 and its text from the
  // message; the middle string does not appear in it.
  sqlite_failure.last_error = integrator::SyncError{20, "sqlite", "disk image is malformed"};
  // A success without its revision is not dropped. The hook hears it as a failure with this error.
  const QuillmereError omitted_published{"published synchronization omitted its revision",
                                         code::kInvalidState, "Report this runtime failure.",
                                         ErrorCategory::ChangeRequired};
  const QuillmereError omitted_pulled{"pulled synchronization omitted its revision",
                                      code::kInvalidState, "Report this runtime failure.",
                                      ErrorCategory::ChangeRequired};

  // An empty expected value means that the hook must not be called at all, which is not the same
  // as being called with an empty result.
  const struct {
    const char* name;
    integrator::SyncStatus status;
    std::optional<SyncResult> expected;
  } cases[] = {
      {"no cycle yet", status_of(0), std::nullopt},
      {"deferred", status_of(6), std::nullopt},
      {"up to date without a base", up_to_date, SyncResult::up_to_date(std::nullopt)},
      {"published", published, SyncResult::published(revision)},
      {"published without its revision", status_of(2), SyncResult::failed(omitted_published)},
      {"pulled", pulled, SyncResult::pulled({"t1", "t2"}, {"t3"}, revision)},
      {"pulled without its revision", status_of(3), SyncResult::failed(omitted_pulled)},
      {"conflict", conflict, SyncResult::conflict("remote head is not the prepared base", head)},
      {"conflict without reason or head", status_of(4), SyncResult::conflict("", std::nullopt)},
      {"failed in SQLite", sqlite_failure,
       SyncResult::failed(QuillmereError{"disk image is malformed", code::kSqliteError,
                                         remedy::kCorrectSql, ErrorCategory::ChangeRequired})},
      {"failed without a status", status_of(5),
       SyncResult::failed(QuillmereError{"", code::kInternalFailure, remedy::kReportFailure,
                                         ErrorCategory::Internal})},
  };
  // Each case has its own hook and list, so a call can be counted against the case that made it.
  for (const auto& c : cases) {
    std::vector<SyncResult> heard;
    auto hook = std::make_shared<SyncHook>([&heard](const SyncResult& r) { heard.push_back(r); });
    auto observer = sync_hook_observer(hook);
    ASSERT_TRUE(observer);
    (*observer)(c.status);
    EXPECT_EQ(heard.size(), c.expected ? 1U : 0U) << c.name;
    // The count above is checked without stopping the test, so an empty list has to be ruled out
    // here before its front is read.
    if (c.expected && !heard.empty()) {
      EXPECT_EQ(heard.front(), *c.expected) << c.name;
    }
  }
}

TEST(SyncHookBridge, OnlyASessionWithARemoteAndAHookGetsAnObserver) {
  OpenOptions options;
  EXPECT_FALSE(runtime_options(options, true).observer);
  // The pointer is set but the function in it is empty. It is treated like no hook, so there is
  // never an observer that would call an empty function.
  options.sync_hook = std::make_shared<SyncHook>();  // empty function: no hook
  EXPECT_FALSE(runtime_options(options, true).observer);
  options.sync_hook = std::make_shared<SyncHook>([](const SyncResult&) {});
  // The same options give an observer with true and none with false, so the hook alone is not
  // enough.
  EXPECT_FALSE(runtime_options(options, false).observer);
  EXPECT_TRUE(runtime_options(options, true).observer);
}

// The crash test's child: B resolving its conflict, killed inside the rebase apply, after the
// runtime staged the rebase and before it applied it.
int crash_mark_fd = -1;

// Runs in the forked child and leaves only through _Exit, which skips destructors and exit
// handlers, so the child never runs the parent's test cleanup. Each way out has its own code, from
// 3 to 7, that tells how far it got.
[[noreturn]] void resolve_until_killed(const std::filesystem::path& bucket,
                                       const std::filesystem::path& root) {
  auto remote = Remote::from_directory_with_options(bucket.string(), {});
  if (!remote) std::_Exit(3);
  auto database = open_with_options(root.string(), *remote, manual_open_options());
  if (!database) std::_Exit(4);
  // Acknowledged here, then lost to a race: A already published the clashing label.
  for (const auto& [id, label] : {std::pair<std::int64_t, const char*>{10, "b10"},
                                  {11, "b11"},
                                  {12, "clash"}}) {
    // Three separate commits, so that the resolution can later keep 10 and 11 and quarantine only
    // 12.
    if (!(*database)->execute("INSERT INTO items(id, label) VALUES (?, ?)",
                              Bindings::positional({SqlValue::integer(id), SqlValue::text(label)}))) {
      std::_Exit(6);
    }
  }
  auto synced = (*database)->sync();
  if (!synced || synced->kind != SyncResultKind::Conflict) std::_Exit(7);
  // The table is replaced only after the conflict is in hand, so the child stops in the resolution
  // and not in an earlier step.
  RuntimeExports table = integrator::library_exports();
  table.session_apply_rebase = [](std::uint64_t, std::uint64_t, QuillmereRuntimeRebaseResultV1*,
                                  std::uint32_t, QuillmereRuntimeErrorV1*) -> std::uint32_t {
    // Signals the parent and does not return, so the rebase is never applied and the entry needs
    // no return value.
    testing::mark_and_wait(crash_mark_fd);
  };
  ScopedRuntimeExports scope(table);
  (void)(*database)->resolve_conflict();
  // Reached only if the resolution came back without being stopped in the apply step.
  std::_Exit(5);
}

TEST_F(DatabaseSync, AResolutionKilledAfterStagingItsRebaseIsFinishedByTheNextOne) {
  seed();
  insert(*a_, 2, "clash");
  ASSERT_EQ(must_sync(*a_).kind, SyncResultKind::Published);
  // B has to be closed so that the child can open the same root. A has published by now and is not
  // needed again.
  ASSERT_TRUE(b_->close());
  ASSERT_TRUE(a_->close());

  const auto bucket = bucket_.path();
  const auto root = root_b_.path();
  auto child = testing::ForkedChild::start([&](int mark_fd) {
    crash_mark_fd = mark_fd;
    resolve_until_killed(bucket, root);
  });
  // Waiting for the mark makes sure that the kill lands after the staging and not at some earlier
  // point.
  ASSERT_TRUE(child.await_mark()) << "the child reached the rebase apply";
  // SIGKILL cannot be caught, so the child gets no chance to tidy up and its root is left just as
  // it was at the mark.
  EXPECT_TRUE(testing::killed_by_sigkill(child.kill_and_reap()));

  b_ = must_open_database(root, manual_open_options(), remote_);
  ASSERT_TRUE(b_);
  Counts seen;
  CountedCalls counted(seen);
  auto resolved = b_->resolve_conflict();
  counted.end();
  ASSERT_TRUE(resolved) << resolved.error().message;
  // The resolution took up the rebase that the child had staged. Without it, a new resync would
  // have been prepared and counted here.
  EXPECT_EQ(seen.prepare_resync, 0) << "the staged rebase was applied";
  // Every commit the child had acknowledged is in the data or reported quarantined.
  EXPECT_EQ(resolved->replayed_transactions.size(), 2U);
  // Two replayed and one quarantined account for the child's three commits: b10 and b11 are in the
  // data, and the clashing item 12 is on record.
  EXPECT_EQ(resolved->quarantined_transactions.size(), 1U);
  EXPECT_EQ(labelled_items(*b_), (std::vector<std::pair<std::int64_t, std::string>>{
                            {1, "a1"}, {2, "clash"}, {10, "b10"}, {11, "b11"}}));
  EXPECT_EQ(b_->clear_quarantine_records(), 1U);
  // The two replayed commits were still local after the resolution, so there is something to
  // publish.
  EXPECT_EQ(must_sync(*b_).kind, SyncResultKind::Published);
}

// One client of the convergence test: its database and what it was told.
struct Client {
  std::unique_ptr<Database> database;
  // Acknowledged inserts by id, with the note of the last acknowledged update.
  std::map<std::int64_t, std::string> notes;
  std::int64_t next_id = 0;
  // A set of transaction ids, so a quarantine that is reported more than once counts once.
  std::set<std::string> quarantined;
};

// Syncs; a conflict is resolved at once. Records every quarantine reported.
void sync_and_resolve(Client& client) {
  auto synced = client.database->sync();
  ASSERT_TRUE(synced) << synced.error().message;
  client.quarantined.insert(synced->quarantined_transactions.begin(),
                            synced->quarantined_transactions.end());
  if (synced->kind != SyncResultKind::Conflict) return;
  auto resolved = client.database->resolve_conflict();
  ASSERT_TRUE(resolved) << resolved.error().message;
  client.quarantined.insert(resolved->quarantined_transactions.begin(),
                            resolved->quarantined_transactions.end());
}

TEST(DatabaseSyncConvergence, ClientsWithRandomWritesSyncsAndResolutionsConverge) {
  testing::TempDirectory bucket("sdk-converge-bucket");
  auto remote = Remote::from_directory_with_options(bucket.path().string(), {});
  ASSERT_TRUE(remote) << remote.error().message;
  constexpr int kClients = 4;
  // Declared before the clients, so the databases are destroyed before the directories they live
  // in.
  std::vector<std::unique_ptr<testing::TempDirectory>> roots;
  for (int i = 0; i < kClients; ++i) {
    roots.push_back(std::make_unique<testing::TempDirectory>("sdk-converge"));
  }
  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients[i].database = must_open_database(roots[i]->path(), manual_open_options(), *remote);
    ASSERT_TRUE(clients[i].database);
    // Each client numbers from its own range: the first from 100000, the fourth from 400000. With
    // at most 120 inserts the ranges never meet, so clashes can come only from the labels.
    clients[i].next_id = (i + 1) * 100'000;
  }
  must_execute(*clients[0].database,
               "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE, note TEXT)");
  // The table is published before the other clients sync, so they all have it before the random
  // steps begin.
  ASSERT_EQ(must_sync(*clients[0].database).kind, SyncResultKind::Published);
  for (int i = 1; i < kClients; ++i) {
    ASSERT_EQ(must_sync(*clients[i].database).kind, SyncResultKind::Pulled);
  }

  // The seed is fixed, and the standard defines this generator's output, so each run draws the
  // same sequence of numbers.
  std::mt19937 random(51);
  for (int step = 0; step < 120; ++step) {
    Client& client = clients[random() % kClients];
    // Three of the six values insert, and one each updates, syncs and resolves. An update drawn
    // before the client has inserted anything does nothing.
    const unsigned action = random() % 6;
    if (action <= 2) {
      // Labels from a small set, so that clients clash.
      const std::string label = "label-" + std::to_string(random() % 24);
      // The id is used up even if the insert is refused, so no id is ever tried twice.
      const std::int64_t id = client.next_id++;
      auto done = client.database->execute(
          "INSERT INTO items(id, label) VALUES (?, ?)",
          Bindings::positional({SqlValue::integer(id), SqlValue::text(label)}));
      // A clash with a row this client already sees is refused here and acknowledges nothing.
      if (done) client.notes[id] = "";
    } else if (action == 3 && !client.notes.empty()) {
      auto it = client.notes.begin();
      std::advance(it, random() % client.notes.size());
      const std::string note = "note-" + std::to_string(step);
      // The row may already have been lost to a quarantine. The statement then matches nothing and
      // still succeeds, and the id is counted as unaccounted at the end.
      auto done = client.database->execute(
          "UPDATE items SET note = ? WHERE id = ?",
          Bindings::positional({SqlValue::text(note), SqlValue::integer(it->first)}));
      ASSERT_TRUE(done) << done.error().message;
      it->second = note;
    } else if (action == 4) {
      sync_and_resolve(client);
    } else if (action == 5) {
      // Resolves whether or not a conflict came first, which is allowed and then amounts to a
      // resync.
      auto resolved = client.database->resolve_conflict();
      ASSERT_TRUE(resolved) << resolved.error().message;
      client.quarantined.insert(resolved->quarantined_transactions.begin(),
                                resolved->quarantined_transactions.end());
    }
    ASSERT_FALSE(HasFatalFailure()) << "step " << step;
  }

  // Rounds of syncs until a whole round publishes and pulls nothing.
  bool settled = false;
  // A client that lost a race ends the round with its replayed commits still local and publishes
  // them in a later one, so a single round may not be enough. Ten is the limit before the test
  // fails.
  for (int round = 0; round < 10 && !settled; ++round) {
    settled = true;
    for (Client& client : clients) {
      auto before = base_of(*client.database);
      sync_and_resolve(client);
      ASSERT_FALSE(HasFatalFailure());
      // Publishing, pulling and resolving onto a newer head all change the base. A round in which
      // no base changed therefore had nothing left to exchange.
      if (base_of(*client.database) != before) settled = false;
    }
  }
  ASSERT_TRUE(settled);

  const auto head = base_of(*clients[0].database);
  ASSERT_TRUE(head);
  std::size_t quarantines = 0;
  for (const Client& client : clients) quarantines += client.quarantined.size();
  // Guards against an empty success: without a single clash the accounting below would have
  // nothing to test.
  EXPECT_GT(quarantines, 0U) << "the labels clashed somewhere";
  std::vector<std::vector<std::string>> first;
  for (Client& client : clients) {
    EXPECT_EQ(base_of(*client.database), head);
    EXPECT_EQ(client.database->status()->pending_commits, 0U);
    // A row that was never updated has a NULL note. It is read as an empty string, which matches
    // what was stored for an acknowledged insert.
    auto rows = client.database->query_with_engine(
        "SELECT id, label, coalesce(note, '') FROM items ORDER BY id", Bindings::positional(),
        QueryEngine::Sqlite);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::vector<std::string>> table;
    std::map<std::int64_t, std::string> present;
    for (std::size_t row = 0; row < rows->size(); ++row) {
      const std::vector<SqlValue> values = rows->values(row);
      const auto id = std::get<std::int64_t>(values.at(0).value);
      present[id] = std::get<std::string>(values.at(2).value);
      table.push_back({std::to_string(id), std::get<std::string>(values.at(1).value),
                       present[id]});
    }
    // The first client's rows become the reference for the others, so agreement with it means
    // agreement among all of them.
    if (first.empty()) first = table;
    EXPECT_EQ(table, first) << "every client reads the same rows";
    // An acknowledged insert or update that is not in the data was reported quarantined.
    std::size_t unaccounted = 0;
    for (const auto& [id, note] : client.notes) {
      auto found = present.find(id);
      // An id counts as unaccounted if its row is missing or if the row lacks the last
      // acknowledged note.
      if (found == present.end() || found->second != note) ++unaccounted;
    }
    // A bound and not an equality, because one id can account for two quarantines: if an insert
    // and a later update of the same row are both quarantined, the set grows by two and the
    // unaccounted ids by one.
    EXPECT_LE(unaccounted, client.quarantined.size());
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_database_sync_test
