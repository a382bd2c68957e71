// Several clients publish onto one directory bucket at once, each through its own exchange and
// its own bucket instance. A client that finds the head moved starts again from the new head.
// Every revision reported published must end up in the head's chain.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "memory_local_storage.hpp"
#include "publication.hpp"
#include "publication_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::publication_race_test {
namespace {

using testing::outcome;
using testing::random_page;

// Four threads each run a client that resolves the head, commits random pages to its in-memory
// branch, prepares the sync, publishes it and applies the result, until it has three publications.
// A conflict uses up an attempt and sends the client back to the head, where a stale branch is
// replaced by a new one. The clients meet in the bucket directory and in one mutex-guarded
// collection of faults and published revisions. After the join, the test reads the retained
// history through a fresh bucket instance and compares its digests with the collected ones.
constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint64_t kClients = 4;
constexpr std::uint64_t kPublicationsEach = 3;
// Client n rewrites page n in its later commits, so the image needs at least as many pages as
// there are clients.
constexpr std::uint64_t kPages = kClients;

// Clients record faults here instead of asserting in their threads. The test reads the fields
// without the lock, which is sound because it has joined the writers by then.
struct Findings {
  void fault(std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  }
  void published(const Digest& revision) {
    std::lock_guard lock(mutex);
    revisions.insert(revision);
  }

  std::mutex mutex;
  std::vector<std::string> faults;
  // A revision reported twice would collapse into one entry, so the later size check against 4 * 3
  // = 12 also proves the revisions distinct.
  std::set<Digest> revisions;
};

// One client: a branch of its own in memory, rebuilt on the current head after each conflict.
class Client {
 public:
  Client(std::uint64_t number, const std::filesystem::path& bucket_root, Findings& findings)
      : number_(number),
        bucket_(testing::open_bucket(bucket_root)),
        exchange_(RemoteReader::with_platform_reader(bucket_, kWal, std::nullopt, 2).value(),
                  PlatformImmutableBatchWriter::create(3).value(), false),
        findings_(findings) {}

  void run() {
    std::uint64_t published = 0;
    // The limit counts successes and conflicts alike, so a client that keeps losing ends with a
    // fault instead of looping for good.
    for (std::uint64_t attempt = 0; published < kPublicationsEach && attempt < 200; ++attempt) {
      if (!start_from_head()) return;
      // The attempt number keeps ids unique across retries and clients: client 2 at attempt 5
      // commits as "c2-5".
      const std::string id = "c" + std::to_string(number_) + "-" + std::to_string(attempt);
      PageImages images;
      // On an existing base the client changes its own page alone; without a base it has to supply
      // the whole image. Client 2 at attempt 5 uses seed 2005, and 2100 to 2103 for a first image,
      // so with attempts below 200 the seeds of two clients never overlap.
      if (branch_->base_revision()) {
        images.emplace(number_, random_page(static_cast<std::uint32_t>(1000 * number_ + attempt)));
      } else {
        for (std::uint64_t i = 0; i < kPages; ++i) {
          images.emplace(i, random_page(static_cast<std::uint32_t>(1000 * number_ + 100 + i)));
        }
      }
      auto committed = branch_->append_commit(TransactionId::parse(id).value(), kWal,
                                              testing::insert_recipe(id), std::move(images), kPages);
      if (!committed) return findings_.fault("commit: " + committed.error().debug_string());
      auto prepared = branch_->prepare_sync_with_piece_source(
          std::nullopt, std::make_shared<testing::HeldBranchPieceSource>(*branch_));
      if (!prepared || !*prepared) return findings_.fault("prepare failed");
      auto result = exchange_.exchange_with_writer(**prepared, exchange_.writer());
      if (!result) return findings_.fault("publish: " + result.error().debug_string());
      // Any other outcome is not a fault: the loop turns again without counting a publication.
      if (const auto* done = std::get_if<PublishedSync>(&*result)) {
        findings_.published(done->revision);
        auto applied = publication::apply(*branch_, *done);
        if (!applied || !*applied) return findings_.fault("apply failed");
        ++published;
      }
    }
    if (published < kPublicationsEach) findings_.fault("too many conflicts");
  }

 private:
  // A fresh branch standing on the head as it is now (on nothing for an empty bucket), unless the
  // current branch already does.
  bool start_from_head() {
    RemoteReader reader = exchange_.reader();
    auto head = reader.resolve_head();
    if (!head) {
      findings_.fault("resolve: " + head.error().debug_string());
      return false;
    }
    std::optional<Digest> revision;
    if (*head) revision = (*head)->head.revision;
    // An empty bucket and a branch without a base compare equal here, both being nullopt. On the
    // first call there is no branch yet, so one is opened whatever the head is.
    if (branch_ && branch_->base_revision() == revision) return true;
    LocalBranchOptions options{.client_id = ClientId::parse("client-" + std::to_string(number_)).value(),
                               .local_budget_bytes = 1024 * kDatabasePageBytes,
                               .minimum_local_budget_bytes = 0};
    // Dropping the branch discards its commits, including the one that lost. The replacement gets
    // a new storage state and so starts empty.
    branch_.reset();
    auto branch = LocalBranch::open(
        std::make_unique<testing::MemoryLocalStorage>(std::make_shared<testing::MemoryStorageState>()),
        options);
    if (!branch) {
      findings_.fault("open: " + branch.error().debug_string());
      return false;
    }
    branch_.emplace(std::move(*branch));
    // The base has to go in while the branch is still pristine, before run() appends a commit.
    if (revision) {
      auto installed = branch_->install_base(*revision, *(*head)->snapshot->piece_digests);
      if (!installed) {
        findings_.fault("install: " + installed.error().debug_string());
        return false;
      }
    }
    return true;
  }

  std::uint64_t number_;
  std::shared_ptr<FilesystemBucketStorage> bucket_;
  publication::ExchangeContext exchange_;
  std::optional<LocalBranch> branch_;
  Findings& findings_;
};

TEST(PublicationRace, EveryPublishedRevisionEndsInTheHeadsChain) {
  testing::TempDirectory root;
  Findings findings;
  std::vector<std::thread> threads;
  for (std::uint64_t c = 0; c < kClients; ++c) {
    // The loop variable is captured by value because it changes while the threads run; the
    // references stay valid because the threads are joined in this scope.
    threads.emplace_back([&, c] {
      Client client(c, root.path() / "bucket", findings);
      client.run();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(findings.faults.empty()) << findings.faults.front();
  EXPECT_EQ(findings.revisions.size(), kClients * kPublicationsEach);

  auto bucket = testing::open_bucket(root.path() / "bucket");
  RemoteReader reader = RemoteReader::with_platform_reader(bucket, kWal, std::nullopt, 4).value();
  auto history = reader.stabilize_retained_history();
  ASSERT_EQ(outcome(history), "ok");
  ASSERT_NE(history->history, nullptr);
  std::set<Digest> chain;
  for (const auto& revision : history->history->revisions()) chain.insert(revision->digest);
  for (const Digest& revision : findings.revisions) EXPECT_TRUE(chain.contains(revision)) << revision.text();
  // Together with the containment check above, equal sizes make the two sets identical: the chain
  // holds no revision that no client reported.
  EXPECT_EQ(chain.size(), findings.revisions.size());
}

}  // namespace
}  // namespace quillmere::publication_race_test
