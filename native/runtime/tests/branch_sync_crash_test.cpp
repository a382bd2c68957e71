// Each durable step of sync and rebase on the directory store, under a real crash: a child process
// opens the branch, takes the step and is killed with SIGKILL at a random moment around it. The
// next open must show the branch exactly as it was before the step or exactly as it is after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_local_storage.hpp"
#include "branch.hpp"
#include "branch_fixtures.hpp"
#include "forked_child.hpp"
#include "rebase_fixtures.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::branch_sync_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::append_commits;
using testing::branch_options;

constexpr std::uint64_t kThreshold = 1u << 24;

Result<LocalBranch> open_branch(const fs::path& root) {
  auto storage = FilesystemLocalStorage::open_with_threshold(root, kThreshold);
  if (!storage) return std::unexpected(std::move(storage).error());
  return LocalBranch::open(std::move(*storage), branch_options());
}

// What a reopened branch shows of itself.
struct Visible {
  BranchStatus status;
  std::vector<std::string> pending;
  std::vector<std::string> queue;
  std::vector<Digest> pages;
  PieceSet resident;
  std::size_t tombstones = 0;

  bool operator==(const Visible&) const = default;
};

std::optional<Visible> visible(const fs::path& root) {
  auto branch = open_branch(root);
  EXPECT_TRUE(branch.has_value()) << branch.error().debug_string();
  if (!branch) return std::nullopt;
  Visible seen{*branch->status(),
               {},
               {},
               **branch->current_piece_digests(),
               *branch->resident_piece_digests(),
               branch->quarantine_tombstones().size()};
  const std::span<const LocalCommit> pending = *branch->pending_commits();
  for (const LocalCommit& commit : pending) {
    seen.pending.push_back(commit.transaction_id());
  }
  for (const ReplayItem& item : branch->replay_queue()) {
    seen.queue.push_back(item.recipe.transaction_id());
  }
  return seen;
}

const testing::RemoteBase& remote() {
  static const testing::RemoteBase base = testing::remote_base(
      "remote-1", {50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65});
  return base;
}

// Commits "a", "b", "c", frozen, with a conflict rebase staged whose remote already holds "b".
void staged_conflict(LocalBranch& branch) {
  append_commits(branch, {"a", "b", "c"});
  ASSERT_TRUE(branch.freeze_prefix(std::nullopt));
  testing::stage_rebase(
      branch, testing::conflict_on(branch, remote(), {testing::published(testing::recipe("b"))}),
      remote());
}

// `staged_conflict`, begun: "a" and "c" wait for replay.
void replaying(LocalBranch& branch) {
  staged_conflict(branch);
  ASSERT_TRUE(branch.begin_rebase(*branch.rebase_state()));
}

struct Step {
  std::string name;
  // Brings a fresh branch to the state before the step.
  std::function<void(LocalBranch&)> setup;
  // Takes the step on a reopened branch; false when it failed.
  std::function<bool(LocalBranch&)> act;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> all = {
      {"freeze",
       [](LocalBranch& b) {
         append_commits(b, {"a", "b"});
       },
       [](LocalBranch& b) {
         auto frozen = b.freeze_prefix(std::nullopt);
         return frozen && *frozen != nullptr;
       }},
      {"acknowledge",
       [](LocalBranch& b) {
         append_commits(b, {"a", "b"});
         ASSERT_TRUE(b.freeze_prefix(std::nullopt));
         append_commits(b, {"c"}, 2);
       },
       [](LocalBranch& b) {
         auto acknowledged =
             b.acknowledge_frozen_prefix(*b.frozen_prefix(), Digest::of(std::string("published")));
         return acknowledged && *acknowledged;
       }},
      {"rebase begin", staged_conflict,
       [](LocalBranch& b) { return b.begin_rebase(*b.rebase_state()).has_value(); }},
      {"stage",
       [](LocalBranch& b) {
         append_commits(b, {"a"});
         ASSERT_TRUE(b.freeze_prefix(std::nullopt));
       },
       [](LocalBranch& b) {
         const RebaseState state = testing::conflict_on(b, remote());
         auto staged = b.stage_rebase_piece_batch(state.identifier, 0, remote().pages);
         return staged && *staged;
       }},
      {"finish stage",
       [](LocalBranch& b) {
         append_commits(b, {"a"});
         ASSERT_TRUE(b.freeze_prefix(std::nullopt));
         const RebaseState state = testing::conflict_on(b, remote());
         ASSERT_TRUE(b.stage_rebase_piece_batch(state.identifier, 0, remote().pages));
       },
       [](LocalBranch& b) {
         // The staging lived in memory only: claimed again, every piece is found resident.
         const RebaseState state = testing::conflict_on(b, remote());
         auto wanted = b.claim_rebase_piece_batch(state.identifier, state.remote_piece_digests);
         if (!wanted || !wanted->empty()) return false;
         auto finished = b.finish_rebase_stage(state);
         return finished && *finished;
       }},
      {"quarantine", replaying,
       [](LocalBranch& b) { return b.quarantine_replay(7, "Sqlite", "boom").has_value(); }},
      {"replay completion", replaying,
       [](LocalBranch& b) { return b.complete_first_replay(false).has_value(); }},
  };
  return all;
}

// Forks a child that opens the branch at `root`, reports, takes the step, reports again and
// waits. The parent kills it `delay` after the first report, or after the second when `delay` is
// absent.
void run_and_kill(const fs::path& root, const Step& step,
                  std::optional<std::chrono::microseconds> delay) {
  auto child = testing::ForkedChild::start([&](int mark_fd) {
    auto branch = open_branch(root);
    if (!branch) ::_exit(2);
    testing::send_mark(mark_fd);
    if (!step.act(*branch)) ::_exit(4);
    testing::mark_and_wait(mark_fd);
  });
  ASSERT_TRUE(child.await_mark()) << "the child could not open the branch";
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    ASSERT_TRUE(child.await_mark()) << "the child could not take the step";
  }
  const int status = child.kill_and_reap();
  ASSERT_TRUE(testing::killed_by_sigkill(status)) << "the child ended with status " << status;
}

TEST(BranchSyncCrash, AKilledStepIsFoundEitherDoneOrNotDoneNeverHalf) {
  std::mt19937 random(20240917);
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    testing::TempDirectory prepared;
    {
      auto branch = open_branch(prepared.path());
      ASSERT_TRUE(branch.has_value()) << branch.error().debug_string();
      step.setup(*branch);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(branch->close());
    }
    const std::optional<Visible> before = visible(prepared.path());
    ASSERT_TRUE(before);

    // The outcome of the step taken without a crash.
    testing::TempDirectory finished;
    fs::copy(prepared.path(), finished.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    {
      auto branch = open_branch(finished.path());
      ASSERT_TRUE(branch.has_value());
      ASSERT_TRUE(step.act(*branch));
    }
    const std::optional<Visible> after = visible(finished.path());
    ASSERT_TRUE(after);
    ASSERT_NE(*before, *after);

    // Killed once the step reported success, then at random moments around it.
    std::vector<std::optional<std::chrono::microseconds>> delays = {std::nullopt};
    // A step takes around a millisecond once the branch is open.
    for (int i = 0; i < 5; ++i) {
      delays.push_back(std::chrono::microseconds(random() % 2000));
    }
    for (const auto& delay : delays) {
      SCOPED_TRACE(delay ? "killed after " + std::to_string(delay->count()) + " us"
                         : std::string("killed after the step"));
      testing::TempDirectory root;
      fs::copy(prepared.path(), root.path(),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      run_and_kill(root.path(), step, delay);
      const std::optional<Visible> found = visible(root.path());
      ASSERT_TRUE(found);
      if (!delay) {
        EXPECT_TRUE(*found == *after);
      } else {
        EXPECT_TRUE(*found == *before || *found == *after);
      }
      // Whatever was found, the branch goes on: the step taken now lands where it would have.
      if (*found == *before) {
        auto branch = open_branch(root.path());
        ASSERT_TRUE(branch.has_value());
        ASSERT_TRUE(step.act(*branch));
        ASSERT_TRUE(branch->close());
        EXPECT_TRUE(*visible(root.path()) == *after);
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::branch_sync_crash_test
