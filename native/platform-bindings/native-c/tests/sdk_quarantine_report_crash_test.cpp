// Quarantine reports under real crashes. Each round a new B opens on A's head, and A then
// publishes a label; a child process writes that label in B too, with a row of its own after it,
// and resolves B's conflict, whose replay quarantines the clashing transaction. The child is
// killed with SIGKILL at a mark it sends when the replay is about to start, when the runtime's
// apply has returned, or when the resolution has returned: either right there or at a random
// point after it. B then syncs, resolving any conflict, until it is up to date, and the round's
// quarantine must be named by one of those later results, however the kill cut the child's run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "application_sdk/database.hpp"
#include "application_sdk/integrator/runtime_exports.hpp"
#include "application_sdk/open.hpp"
#include "application_sdk/remote.hpp"
#include "forked_child.hpp"
#include "sdk_databases.hpp"
#include "session_handles.hpp"
#include "temp_directory.hpp"

namespace quillmere::application_sdk::sdk_quarantine_report_crash_test {
namespace {

using integrator::Bindings;
using integrator::RuntimeExports;
using integrator::ScopedRuntimeExports;
using integrator::SqlValue;
using testing::inserted_item;
using testing::manual_open_options;
using testing::must_open_database;
using testing::sync_kind;

constexpr int kRounds = 50;
// The longest random wait after the chosen mark; whatever it covers, the round checks the same.
constexpr int kMaximumDelayMicroseconds = 3'000;

// The child's marks, in the order it sends them.
enum class Phase { ReplayStarts = 1, ApplyReturned = 2, Resolved = 3 };

// Where the parent kills the child: at the mark of `phase`, which the child then waits at, or
// `delay` after it while the child runs on.
struct KillPlan {
  Phase phase = Phase::ReplayStarts;
  bool child_waits = false;
  std::chrono::microseconds delay{0};
};

// The child's state, for the export wrapper, which takes no captures.
int child_mark_fd = -1;
KillPlan child_plan;

void reach(Phase phase) {
  if (child_plan.child_waits && phase == child_plan.phase) testing::mark_and_wait(child_mark_fd);
  testing::send_mark(child_mark_fd);
}

// The library's apply, with a mark just before the replay starts and one once it returns.
std::uint32_t marking_apply(std::uint64_t session, std::uint64_t rebase,
                            QuillmereRuntimeRebaseResultV1* result, std::uint32_t size,
                            QuillmereRuntimeErrorV1* error) {
  auto found = lookup_session(session);
  if (!found) std::_Exit(20);
  {
    auto locked = (*found)->lock_for_observation();
    if (!locked) std::_Exit(21);
    locked->slot().runtime->set_before_replay_for_testing([] { reach(Phase::ReplayStarts); });
  }
  const std::uint32_t status =
      quillmere_runtime_session_apply_rebase_v1(session, rebase, result, size, error);
  reach(Phase::ApplyReturned);
  return status;
}

// B's side of round `round`, in the child: the clashing row, a row of its own, the resolution.
[[noreturn]] void resolve_in_child(const std::string& bucket, const std::string& root, int round) {
  auto remote = Remote::from_directory_with_options(bucket, {});
  if (!remote) std::_Exit(3);
  auto database = open_with_options(root, *remote, manual_open_options());
  if (!database) std::_Exit(4);
  if (!inserted_item(**database, 2'000 + round, "clash-" + std::to_string(round)) ||
      !inserted_item(**database, 3'000 + round, "b-" + std::to_string(round))) {
    std::_Exit(5);
  }
  RuntimeExports table = integrator::library_exports();
  table.session_apply_rebase = &marking_apply;
  ScopedRuntimeExports marked(table);
  if (!(*database)->resolve_conflict()) std::_Exit(6);
  reach(Phase::Resolved);
  testing::mark_and_wait(child_mark_fd);
}

// The transaction IDs of the quarantine records of `database`'s branch, read from its runtime
// session, whose handle its status call hands the runtime.
std::uint64_t status_session = 0;
std::set<std::string> recorded_quarantines(Database& database) {
  RuntimeExports table = integrator::library_exports();
  table.session_branch_status = [](std::uint64_t session, QuillmereRuntimeBranchStatusV1* status,
                                   std::uint32_t size, QuillmereRuntimeErrorV1* error) {
    status_session = session;
    return quillmere_runtime_session_branch_status_v1(session, status, size, error);
  };
  {
    ScopedRuntimeExports scope(table);
    EXPECT_TRUE(database.status());
  }
  auto branch = with_session(status_session, [](const QuillmereSessionRuntime& runtime) {
    return runtime.status();
  });
  EXPECT_TRUE(branch) << branch.error().debug_string();
  std::set<std::string> ids;
  if (branch) {
    for (const QuarantineRecord& record : branch->quarantines) {
      ids.insert(record.recipe.transaction_id());
    }
  }
  return ids;
}

// Syncs, resolving each conflict, until a sync finds nothing to do; every quarantine a result
// names goes into `named`.
void settle(Database& database, std::set<std::string>& named) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    auto synced = database.sync();
    ASSERT_TRUE(synced) << synced.error().message;
    named.insert(synced->quarantined_transactions.begin(), synced->quarantined_transactions.end());
    if (synced->kind == SyncResultKind::UpToDate) return;
    if (synced->kind == SyncResultKind::Conflict) {
      auto resolved = database.resolve_conflict();
      ASSERT_TRUE(resolved) << resolved.error().message;
      named.insert(resolved->quarantined_transactions.begin(),
                   resolved->quarantined_transactions.end());
    }
  }
  FAIL() << "the database did not settle";
}

class QuarantineReportCrash : public ::testing::Test {
 protected:
  // A stays open throughout, idle while a child runs.
  void SetUp() override {
    remote_ = testing::must_open_directory_remote(bucket_.path());
    ASSERT_TRUE(remote_);
    a_ = must_open_database(root_a_.path(), manual_open_options(), remote_);
    ASSERT_TRUE(a_);
    testing::must_execute(*a_,
                          "CREATE TABLE items(id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    ASSERT_EQ(sync_kind(*a_), SyncResultKind::Published);
  }

  // A takes in what B published last and publishes the round's label.
  void publish_clash(int round) {
    ASSERT_NE(sync_kind(*a_), SyncResultKind::Failed);
    testing::must_execute(*a_, "INSERT INTO items(id, label) VALUES (?, ?)",
                          Bindings::positional({SqlValue::integer(1'000 + round),
                                                SqlValue::text("clash-" + std::to_string(round))}));
    ASSERT_EQ(sync_kind(*a_), SyncResultKind::Published);
  }

  // Runs the child of `round` on B at `root` and kills it where `plan` says.
  void resolve_until_killed(const std::string& root, int round, const KillPlan& plan) {
    const std::string bucket = bucket_.path().string();
    auto child = testing::ForkedChild::start([&](int mark_fd) {
      child_mark_fd = mark_fd;
      child_plan = plan;
      resolve_in_child(bucket, root, round);
    });
    for (int mark = 0; mark < static_cast<int>(plan.phase); ++mark) {
      ASSERT_TRUE(child.await_mark()) << "the child ended before mark " << mark + 1 << " with "
                                      << child.kill_and_reap();
    }
    if (!plan.child_waits) std::this_thread::sleep_for(plan.delay);
    const int status = child.kill_and_reap();
    EXPECT_TRUE(testing::killed_by_sigkill(status)) << "the child ended with status " << status;
  }

  testing::TempDirectory bucket_{"report-crash-bucket"};
  testing::TempDirectory root_a_{"report-crash-a"};
  std::shared_ptr<Remote> remote_;
  std::unique_ptr<Database> a_;
};

TEST_F(QuarantineReportCrash, EveryQuarantineIsNamedByALaterResultWhereverTheKillFell) {
  std::mt19937 random(20261130);
  for (int round = 0; round < kRounds; ++round) {
    KillPlan plan;
    plan.phase = static_cast<Phase>(1 + random() % 3);
    plan.child_waits = random() % 2 == 0;
    plan.delay = std::chrono::microseconds(random() % kMaximumDelayMicroseconds);
    SCOPED_TRACE("round " + std::to_string(round) + ": mark " +
                 std::to_string(static_cast<int>(plan.phase)) +
                 (plan.child_waits ? ", killed there"
                                   : ", killed " + std::to_string(plan.delay.count()) +
                                         " us after"));
    // A new B each round, on A's head before the round's label: its branch stays small.
    testing::TempDirectory root_b("report-crash-b");
    ASSERT_TRUE(must_open_database(root_b.path(), manual_open_options(), remote_));
    publish_clash(round);
    ASSERT_FALSE(HasFatalFailure());
    resolve_until_killed(root_b.path().string(), round, plan);
    ASSERT_FALSE(HasFatalFailure());

    auto b = must_open_database(root_b.path(), manual_open_options(), remote_);
    ASSERT_TRUE(b);
    std::set<std::string> named;
    settle(*b, named);
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> recorded = recorded_quarantines(*b);
    ASSERT_TRUE(b->close());
    EXPECT_EQ(recorded.size(), 1U) << "the round's clashing transaction";
    for (const std::string& id : recorded) {
      EXPECT_TRUE(named.contains(id)) << id << " was quarantined and never reported";
    }
  }
}

}  // namespace
}  // namespace quillmere::application_sdk::sdk_quarantine_report_crash_test
