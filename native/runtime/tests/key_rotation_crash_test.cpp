// A key rotation killed at random moments: a child process rotates a source of a few hundred
// pages into a fresh directory bucket and is killed with SIGKILL somewhere between its first read
// and its head swap (or after it). Whatever the child left, the target's head never names a
// missing object, and a re-run with the same inputs completes, verifies and holds every page.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bucket_fixtures.hpp"
#include "forked_child.hpp"
#include "key_rotation.hpp"
#include "remote.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::key_rotation_crash_test {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::random_page;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint32_t kPages = 200;
constexpr std::uint32_t kDistinctPages = 120;
const EncryptionKey kOldKey(std::array<std::uint8_t, 32>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9,
                                                         8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8,
                                                         7, 6, 5, 4, 3, 2, 1, 0, 9, 8});
const EncryptionKey kNewKey(std::array<std::uint8_t, 32>{1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21,
                                                         23, 25, 27, 29, 31, 2,  4,  6,  8,  10, 12,
                                                         14, 16, 18, 20, 22, 24, 26, 28, 30, 32});

Result<KeyRotator> rotator_into(const fs::path& source, const fs::path& target) {
  auto source_bucket = FilesystemBucketStorage::open(source);
  if (!source_bucket) return fail(std::move(source_bucket).error());
  auto target_bucket = FilesystemBucketStorage::open(target);
  if (!target_bucket) return fail(std::move(target_bucket).error());
  return KeyRotator::with_platform_transfers(std::move(*source_bucket), std::move(*target_bucket),
                                             kWal, kOldKey, kNewKey,
                                             ClientId::parse("crash-rotation").value(), 4, 4);
}

// The child: rotates once and exits, unless it is killed first.
[[noreturn]] void rotate_in_child(const fs::path& source, const fs::path& target, int ready_fd) {
  auto rotator = rotator_into(source, target);
  if (!rotator) ::_exit(2);
  testing::send_mark(ready_fd);
  ::_exit(rotator->rotate() ? 0 : 4);
}

// Every object the head names is present: its revision, manifest, chunks and proof resolve, and
// each distinct piece exists.
void expect_head_complete(const fs::path& target) {
  auto bucket = testing::open_bucket(target);
  RemoteReader reader = RemoteReader::with_platform_reader(bucket, kWal, kNewKey, 4).value();
  auto head = reader.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  ASSERT_TRUE(head->has_value());
  ASSERT_EQ(outcome(reader.stabilize_retained_history()), "ok");
  const std::vector<Digest>& digests = *(*head)->snapshot->piece_digests;
  for (const Digest& digest : std::set<Digest>(digests.begin(), digests.end())) {
    auto present = bucket->exists(remote::piece_key(digest));
    ASSERT_EQ(outcome(present), "ok");
    ASSERT_TRUE(*present) << digest.text();
  }
}

// Every page of the target's head, opened with the new key, is the source page at its index.
void expect_pages(const fs::path& target, const std::vector<Digest>& source_pages) {
  auto bucket = testing::open_bucket(target);
  RemoteReader reader = RemoteReader::with_platform_reader(bucket, kWal, kNewKey, 4).value();
  auto head = reader.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  ASSERT_TRUE(head->has_value());
  auto pinned = reader.pin_revision_read((*head)->head.revision);
  ASSERT_EQ(outcome(pinned), "ok");
  ASSERT_EQ(*pinned->piece_digests(), source_pages);
  std::vector<PieceRequest> requests;
  for (std::uint64_t index = 0; index < source_pages.size(); ++index) {
    requests.push_back(PieceRequest{index, source_pages[index]});
  }
  auto reads = pinned->prepare_piece_reads(requests);
  ASSERT_EQ(outcome(reads), "ok");
  auto pages = reader.fetch_prepared_pieces(*reads);
  ASSERT_EQ(outcome(pages), "ok");
  for (std::uint32_t index = 0; index < kPages; ++index) {
    ASSERT_EQ((*pages)[index], random_page(index % kDistinctPages)) << index;
  }
}

TEST(KeyRotationCrash, AKilledRotationIsCompletedByARerunAndNeverLeavesABrokenHead) {
  testing::TempDirectory root;
  const fs::path source = root.path() / "source";
  std::vector<std::vector<std::uint8_t>> pages;
  for (std::uint32_t index = 0; index < kPages; ++index) {
    pages.push_back(random_page(index % kDistinctPages));
  }
  testing::RemoteBucketWriter(testing::open_bucket(source), kWal, kOldKey).publish(pages);
  std::vector<Digest> source_pages;
  for (const auto& content : pages) source_pages.push_back(Digest::of(content));

  // How long one whole rotation takes here, so the kills spread over all of it.
  const auto started = std::chrono::steady_clock::now();
  {
    auto rotator = rotator_into(source, root.path() / "measured");
    ASSERT_EQ(outcome(rotator), "ok");
    ASSERT_EQ(outcome(rotator->rotate()), "ok");
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();

  std::mt19937 random(35);
  int killed_while_filling = 0;
  int killed_after_publishing = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path target = root.path() / ("target-" + std::to_string(round));
    auto child = testing::ForkedChild::start(
        [&](int mark_fd) { rotate_in_child(source, target, mark_fd); });
    const bool ready = child.await_mark();
    if (ready) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole * 6 / 5 + 1)));
    }
    const int status = child.kill_and_reap();
    ASSERT_TRUE(ready && (testing::killed_by_sigkill(status) ||
                          (WIFEXITED(status) && WEXITSTATUS(status) == 0)))
        << "the child ended with status " << status;

    auto bucket = testing::open_bucket(target);
    const bool published = bucket->head_get().has_value();
    if (published) {
      ++killed_after_publishing;
      expect_head_complete(target);
    } else if (!bucket->list(BucketPrefix::parse("").value()).value().empty()) {
      ++killed_while_filling;
    }

    auto rotator = rotator_into(source, target);
    ASSERT_EQ(outcome(rotator), "ok");
    auto report = rotator->rotate();
    ASSERT_EQ(outcome(report), "ok");
    EXPECT_EQ(report->head_written, !published);
    EXPECT_EQ(report->page_count, kPages);
    expect_head_complete(target);
    expect_pages(target, source_pages);
  }
  // Kills landed while the target was being filled, not only before or after.
  EXPECT_GE(killed_while_filling, 1);
  RecordProperty("killed_while_filling", killed_while_filling);
  RecordProperty("killed_after_publishing", killed_after_publishing);
}

}  // namespace
}  // namespace quillmere::key_rotation_crash_test
