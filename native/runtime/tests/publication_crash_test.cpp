// A publisher killed at random moments: a child process commits, prepares, publishes onto a
// directory bucket and acknowledges, in a loop, until it is killed with SIGKILL. After each kill
// every object the head names must be in the bucket, and the branch it left behind, reopened,
// must publish its prepared sync or find it published.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bucket_fixtures.hpp"
#include "database_owner.hpp"
#include "database_owner_jobs.hpp"
#include "forked_child.hpp"
#include "local_branch_access.hpp"
#include "publication.hpp"
#include "publication_fixtures.hpp"
#include "remote_bucket_writer.hpp"
#include "sqlite_test_db.hpp"
#include "uploads.hpp"

namespace quillmere::publication_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::random_page;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint64_t kPages = 6;

Result<StartedDatabaseOwner> start_owner(const fs::path& local) {
  LocalBranchOptions options{.client_id = ClientId::parse("crash-publisher").value()};
  options.engine_profile = kWal;
  return start_database_owner(
      DatabaseOwnerOpener{DirectoryStorageOpener{local, 1u << 24}, std::move(options)},
      SqliteConfig{(local / "engine").string(), std::nullopt}, kWal);
}

Result<publication::ExchangeContext> exchange_on(const fs::path& bucket_root) {
  auto bucket = FilesystemBucketStorage::open(bucket_root);
  if (!bucket) return std::unexpected(std::move(bucket).error());
  auto reader = RemoteReader::with_platform_reader(*bucket, kWal, std::nullopt, 4);
  if (!reader) return std::unexpected(std::move(reader).error());
  auto writer = PlatformImmutableBatchWriter::create(4);
  if (!writer) return std::unexpected(std::move(writer).error());
  return publication::ExchangeContext(std::move(*reader), std::move(*writer), false);
}

// Prepares what the branch has pending (a frozen prefix first), publishes it and acknowledges
// it; nothing when nothing is pending. A failure or a conflict is reported as text.
std::optional<std::string> publish_pending(const DatabaseOwnerClient& client,
                                           publication::ExchangeContext& exchange) {
  auto prepared = client.call(database_owner_jobs::prepare_sync_with_piece_source(
      std::nullopt, std::make_shared<testing::OwnerPieceSource>(client)));
  if (!prepared) return "prepare: " + prepared.error().debug_string();
  if (!*prepared) return std::nullopt;
  auto published = exchange.exchange_with_writer(**prepared, exchange.writer());
  if (!published) return "publish: " + published.error().debug_string();
  if (const auto* conflict = std::get_if<SyncConflict>(&*published)) {
    return "conflict: " + conflict->reason;
  }
  auto applied = client.call(
      database_owner_jobs::apply_publication(std::get<PublishedSync>(*published)));
  if (!applied) return "apply: " + applied.error().debug_string();
  return std::nullopt;
}

// The child: commits and publishes until it is killed; never returns.
[[noreturn]] void publish_forever(const fs::path& root, int round, int ready_fd) {
  auto started = start_owner(root / "local");
  if (!started) ::_exit(2);
  auto exchange = exchange_on(root / "bucket");
  if (!exchange) ::_exit(3);
  const DatabaseOwnerClient client = started->owner.client;
  DatabaseOwnerBranchAccess access(client.owner_client());
  // What a killed predecessor left pending goes first.
  if (publish_pending(client, *exchange)) ::_exit(4);
  for (std::uint32_t i = 0;; ++i) {
    auto count = access.page_count();
    if (!count) ::_exit(6);
    PageImages images;
    const std::uint32_t seed = static_cast<std::uint32_t>(round) * 10000 + i;
    if (*count < kPages) {
      for (std::uint64_t index = 0; index < kPages; ++index) images.emplace(index, random_page(seed + 1000 * index));
    } else {
      images.emplace(i % kPages, random_page(seed));
    }
    const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
    auto committed = access.append_commit(TransactionId::parse(id).value(), kWal,
                                          testing::insert_recipe(id), std::move(images), kPages);
    if (!committed) ::_exit(7);
    // Killed from here on, the round leaves a commit to publish, however slow the machine.
    if (i == 0) testing::send_mark(ready_fd);
    if (publish_pending(client, *exchange)) ::_exit(8);
  }
}

// Every object the head names: its revision and image resolve, and every piece is fetched; the
// number of revisions the head's history holds.
void expect_head_complete(const fs::path& bucket_root, std::size_t* revisions) {
  auto bucket = testing::open_bucket(bucket_root);
  RemoteReader reader = RemoteReader::with_platform_reader(bucket, kWal, std::nullopt, 4).value();
  auto head = reader.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  *revisions = 0;
  if (!head->has_value()) return;
  const auto& snapshot = *(*head)->snapshot;
  for (std::size_t index = 0; index < snapshot.piece_digests->size(); ++index) {
    ASSERT_EQ(outcome(reader.fetch_piece((*head)->head.revision, index,
                                         (*snapshot.piece_digests)[index])),
              "ok")
        << "piece " << index;
  }
  auto history = reader.stabilize_retained_history();
  ASSERT_EQ(outcome(history), "ok");
  ASSERT_NE(history->history, nullptr);
  *revisions = history->history->revisions().size();
}

TEST(PublicationCrash, AKilledPublisherLeavesEveryNamedObjectAndItsSyncGoesOn) {
  testing::TempDirectory root;
  std::mt19937 random(31);
  std::size_t published = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = testing::ForkedChild::start(
        [&](int mark_fd) { publish_forever(root.path(), round, mark_fd); });
    const bool ready = child.await_mark();
    if (ready) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
    const int status = child.kill_and_reap();
    ASSERT_TRUE(ready && testing::killed_by_sigkill(status))
        << "the child ended with status " << status;

    std::size_t revisions = 0;
    expect_head_complete(root.path() / "bucket", &revisions);

    // The branch the child left: its pending sync is published now, or found published.
    auto started = start_owner(root.path() / "local");
    ASSERT_EQ(outcome(started), "ok");
    auto exchange = exchange_on(root.path() / "bucket");
    ASSERT_EQ(outcome(exchange), "ok");
    EXPECT_EQ(publish_pending(started->owner.client, *exchange), std::nullopt);
    auto status_now = started->owner.client.call(database_owner_jobs::status());
    ASSERT_EQ(outcome(status_now), "ok");
    EXPECT_EQ(status_now->pending_commits, 0u);
    auto head = testing::open_bucket(root.path() / "bucket")->head_get();
    ASSERT_EQ(outcome(head), "ok");
    EXPECT_EQ(status_now->base_revision, wire_records::decode_head(*head)->revision);
    ASSERT_EQ(outcome(started->owner.inner->close()), "ok");
    expect_head_complete(root.path() / "bucket", &revisions);
    published = revisions;
  }
  // The children got far enough to be killed in every phase of a publication.
  EXPECT_GE(published, 10u);
}

}  // namespace
}  // namespace quillmere::publication_crash_test
