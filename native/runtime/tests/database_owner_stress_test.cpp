// Many threads reach one database owner at once, committing, freezing the manifest and reading,
// while the owner is shut down under them. Every call comes back exactly once, as the branch's own
// answer or as "local owner is closed"; what the readers saw never goes backwards; and the branch
// opened again holds exactly the commits that were answered true, in each writer's order.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "branch_fixtures.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "local_branch_access.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::database_owner_stress_test {
namespace {

namespace jobs = database_owner_jobs;
using testing::page;
using testing::recipe;
using testing::TempDirectory;
using testing::tx;

constexpr std::uint64_t kWriters = 4;
constexpr std::uint64_t kReaders = 4;
// Commits answered before the shutdown starts; the writers go on until it refuses them.
constexpr std::uint64_t kCommitsBeforeShutdown = 40;
// A writer that gets this far stops committing and only reads until the shutdown.
constexpr std::uint64_t kMostCommitsPerWriter = 60;
constexpr std::uint64_t kSeedStride = 1'000'000;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;

// Writer `w` owns page `w`; its commit number i writes the page of seed w * stride + i.
std::uint64_t seed(std::uint64_t writer, std::uint64_t commit) {
  return writer * kSeedStride + commit;
}

std::uint64_t seed_of(const PageBytes& bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[static_cast<std::size_t>(i)];
  return value;
}

std::string transaction(std::uint64_t writer, std::uint64_t commit) {
  return "w" + std::to_string(writer) + "-" + std::to_string(commit);
}

Result<StartedDatabaseOwner> start(const TempDirectory& root) {
  LocalBranchOptions options = testing::branch_options(kWal, 4096, "stress");
  return start_database_owner(
      DatabaseOwnerOpener{DirectoryStorageOpener{root.path(), 1u << 26}, std::move(options)},
      SqliteConfig{root.file("engine"), std::nullopt}, kWal);
}

// What the threads report; checked on the test thread after they joined.
struct Findings {
  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }

  std::mutex mutex;
  std::vector<std::string> faults;
};

// A call may fail only as the refusal of an owner that has stopped.
void expect_owner_closed(const QuillmereRuntimeError& error, Findings& findings) {
  if (error.kind() == ErrorKind::StorageUnavailable && error.message() == "local owner is closed") {
    return;
  }
  findings.fault(error.debug_string());
}

TEST(DatabaseOwnerStress, CallsDuringCommitsFreezesAndShutdownAreAnsweredOnceAndConsistently) {
  TempDirectory root;
  auto started = start(root);
  ASSERT_TRUE(started.has_value()) << started.error().debug_string();
  const DatabaseOwnerBranchAccess seed_access(started->owner.client.owner_client());
  PageImages first;
  for (std::uint64_t w = 0; w < kWriters; ++w) first.emplace(w, page(seed(w, 0)));
  ASSERT_EQ(DatabaseOwnerBranchAccess(seed_access)
                .append_commit(tx("seed"), kWal, recipe("seed"), std::move(first), kWriters),
            true);

  Findings findings;
  std::atomic<std::uint64_t> answered_commits{0};
  std::mutex progress_mutex;
  std::condition_variable progress;
  std::vector<std::uint64_t> last_committed(kWriters, 0);
  std::vector<std::thread> threads;

  for (std::uint64_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      DatabaseOwnerBranchAccess access(seed_access);
      for (std::uint64_t i = 1;; ++i) {
        if (i > kMostCommitsPerWriter) {
          // Enough written; wait for the shutdown by reading.
          auto count = access.page_count();
          if (!count) {
            expect_owner_closed(count.error(), findings);
            return;
          }
          std::this_thread::yield();
          continue;
        }
        PageImages after;
        after.emplace(w, page(seed(w, i)));
        auto committed = access.append_commit(
            tx(transaction(w, i)), kWal, recipe(transaction(w, i)), std::move(after), kWriters);
        if (!committed) {
          expect_owner_closed(committed.error(), findings);
          return;
        }
        if (!*committed) findings.fault("a new transaction was answered as already committed");
        last_committed[w] = i;
        {
          std::lock_guard lock(progress_mutex);
          ++answered_commits;
        }
        progress.notify_all();
      }
    });
  }

  for (std::uint64_t r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      DatabaseOwnerBranchAccess access(seed_access);
      const DatabaseOwnerClient client = started->owner.client;
      std::vector<std::uint64_t> seen(kWriters, 0);
      std::uint64_t outbox_seen = 0;
      // A snapshot taken earlier, to find unchanged after later commits.
      std::optional<std::pair<PageManifest, std::vector<Digest>>> kept;
      for (std::uint64_t round = 0;; ++round) {
        const std::uint64_t w = (round + r) % kWriters;
        auto bytes = access.read_piece(w);
        if (!bytes) {
          expect_owner_closed(bytes.error(), findings);
          break;
        }
        const std::uint64_t commit = seed_of(*bytes) - seed(w, 0);
        if (seed_of(*bytes) < seed(w, 0) || commit < seen[w]) {
          findings.fault("page " + std::to_string(w) + " went back");
        }
        seen[w] = commit;

        auto frozen = access.freeze_manifest();
        if (!frozen) {
          expect_owner_closed(frozen.error(), findings);
          break;
        }
        if ((*frozen)->size() != kWriters) findings.fault("manifest changed its length");
        if (!kept || round % 16 == 0) {
          if (kept && *kept->first != kept->second) findings.fault("a frozen manifest changed");
          kept.emplace(*frozen, **frozen);
        }

        auto outbox = round % 2 == 0 ? access.read(jobs::outbox_length())
                                     : client.call(jobs::outbox_length());
        if (!outbox) {
          expect_owner_closed(outbox.error(), findings);
          break;
        }
        if (*outbox < outbox_seen) findings.fault("the outbox shrank");
        outbox_seen = *outbox;
      }
      if (kept && *kept->first != kept->second) findings.fault("a frozen manifest changed");
    });
  }

  {
    std::unique_lock lock(progress_mutex);
    progress.wait(lock, [&] { return answered_commits >= kCommitsBeforeShutdown; });
  }
  ASSERT_TRUE(started->owner.inner->close());
  for (std::thread& thread : threads) thread.join();
  for (const std::string& fault : findings.faults) ADD_FAILURE() << fault;

  // Opened again: exactly the commits answered true, each writer's in its order, on top of the
  // seed.
  auto reopened = start(root);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().debug_string();
  auto commits =
      reopened->owner.client.call([](LocalBranch& branch) -> Result<std::vector<std::string>> {
        auto pending = branch.pending_commits();
        if (!pending) return std::unexpected(std::move(pending).error());
        std::vector<std::string> ids;
        for (const LocalCommit& commit : *pending) ids.push_back(commit.transaction_id());
        return ids;
      });
  ASSERT_TRUE(commits.has_value()) << commits.error().debug_string();
  ASSERT_FALSE(commits->empty());
  EXPECT_EQ(commits->front(), "seed");
  std::map<std::uint64_t, std::vector<std::string>> by_writer;
  for (std::size_t i = 1; i < commits->size(); ++i) {
    const std::string& id = (*commits)[i];
    by_writer[std::stoull(id.substr(1, id.find('-') - 1))].push_back(id);
  }
  std::uint64_t total = 0;
  DatabaseOwnerBranchAccess access(reopened->owner.client.owner_client());
  for (std::uint64_t w = 0; w < kWriters; ++w) {
    std::vector<std::string> expected;
    for (std::uint64_t i = 1; i <= last_committed[w]; ++i) expected.push_back(transaction(w, i));
    EXPECT_EQ(by_writer[w], expected) << "writer " << w;
    EXPECT_EQ(access.read_piece(w), page(seed(w, last_committed[w]))) << "writer " << w;
    total += last_committed[w];
  }
  EXPECT_EQ(commits->size(), total + 1);
  EXPECT_GE(total, kCommitsBeforeShutdown);
}

}  // namespace
}  // namespace quillmere::database_owner_stress_test
