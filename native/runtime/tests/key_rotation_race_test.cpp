// Two rotations into one target at once, each on its own thread with its own bucket instances
// over the same directories, as two processes would run them. They meet at the target's head swap
// (and, with different keys, at the first piece both put): equal inputs both succeed with one head
// write between them; different inputs give one winner, whose genesis then verifies.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/filesystem_bucket_storage.hpp"
#include "bucket_fixtures.hpp"
#include "key_rotation.hpp"
#include "remote_bucket_writer.hpp"
#include "remote_reader.hpp"
#include "sqlite_test_db.hpp"

namespace quillmere::key_rotation_race_test {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::random_page;

constexpr auto kWal = SqliteEngineProfile::WalExclusiveV1;
constexpr std::uint32_t kPages = 40;
const EncryptionKey kOldKey(std::array<std::uint8_t, 32>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                                         4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                                         4, 4, 4, 4, 4, 4, 4, 4, 4, 5});
const EncryptionKey kKeyA(std::array<std::uint8_t, 32>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                                       32, 33, 34, 35, 36, 37, 38, 39, 40, 41});
const EncryptionKey kKeyB(std::array<std::uint8_t, 32>{
    90,  91,  92,  93,  94,  95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105,
    106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121});

struct Contender {
  EncryptionKey key;
  const char* client;
  std::uint32_t write_concurrency;
};

Result<KeyRotator> rotator_for(const fs::path& source, const fs::path& target,
                               const Contender& contender) {
  auto source_bucket = FilesystemBucketStorage::open(source);
  if (!source_bucket) return fail(std::move(source_bucket).error());
  auto target_bucket = FilesystemBucketStorage::open(target);
  if (!target_bucket) return fail(std::move(target_bucket).error());
  return KeyRotator::with_platform_transfers(
      std::move(*source_bucket), std::move(*target_bucket), kWal, kOldKey, contender.key,
      ClientId::parse(contender.client).value(), 4, contender.write_concurrency);
}

// Both contenders rotate into `target` at once; their results in contender order.
std::array<Result<KeyRotationReport>, 2> race(const fs::path& source, const fs::path& target,
                                              const std::array<Contender, 2>& contenders) {
  std::array<Result<KeyRotationReport>, 2> results = {fail(ErrorKind::InternalFailure, "not run"),
                                                      fail(ErrorKind::InternalFailure, "not run")};
  std::latch start(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto rotator = rotator_for(source, target, contenders[i]);
      start.arrive_and_wait();
      if (!rotator) {
        results[i] = fail(std::move(rotator).error());
        return;
      }
      results[i] = rotator->rotate();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

// The winner's genesis stands: its own re-run verifies it without writing, and a reader with its
// key opens every page.
void expect_verified(const fs::path& source, const fs::path& target, const Contender& winner,
                     const KeyRotationReport& report) {
  auto rotator = rotator_for(source, target, winner);
  ASSERT_EQ(outcome(rotator), "ok");
  auto again = rotator->rotate();
  ASSERT_EQ(outcome(again), "ok");
  EXPECT_FALSE(again->head_written);
  EXPECT_EQ(again->target_revision, report.target_revision);

  RemoteReader reader =
      RemoteReader::with_platform_reader(testing::open_bucket(target), kWal, winner.key, 4).value();
  auto head = reader.resolve_head();
  ASSERT_EQ(outcome(head), "ok");
  ASSERT_TRUE(head->has_value());
  const std::vector<Digest>& digests = *(*head)->snapshot->piece_digests;
  ASSERT_EQ(digests.size(), kPages);
  for (std::uint64_t index = 0; index < digests.size(); ++index) {
    auto copied = reader.fetch_piece((*head)->head.revision, index, digests[index]);
    ASSERT_EQ(outcome(copied), "ok") << index;
    ASSERT_EQ(*copied, random_page(static_cast<std::uint32_t>(index)));
  }
}

class KeyRotationRace : public ::testing::Test {
 public:
  KeyRotationRace() : source_(root_.path() / "source") {
    std::vector<std::vector<std::uint8_t>> pages;
    for (std::uint32_t index = 0; index < kPages; ++index) pages.push_back(random_page(index));
    testing::RemoteBucketWriter(testing::open_bucket(source_), kWal, kOldKey).publish(pages);
  }

  fs::path target(int round) { return root_.path() / ("target-" + std::to_string(round)); }

  testing::TempDirectory root_;
  fs::path source_;
};

TEST_F(KeyRotationRace, EqualRotationsBothSucceedAndOneWritesTheHead) {
  const Contender same{kKeyA, "rotation", 4};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto results = race(source_, target(round), {same, same});
    ASSERT_EQ(outcome(results[0]), "ok");
    ASSERT_EQ(outcome(results[1]), "ok");
    EXPECT_NE(results[0]->head_written, results[1]->head_written);
    EXPECT_EQ(results[0]->target_revision, results[1]->target_revision);
    expect_verified(source_, target(round), same, *results[0]);
  }
}

TEST_F(KeyRotationRace, DifferentRotationsLeaveOneWinner) {
  const std::string claimed =
      "ContractViolation: key-rotation target head was claimed concurrently";
  const std::string another =
      "ContractViolation: key-rotation target contains another published database";
  const std::string piece_conflict = "Conflict: immutable bucket object disagrees: pieces/";
  const struct {
    const char* name;
    std::array<Contender, 2> contenders;
    bool pieces_may_conflict;
  } cases[] = {
      // The same pages sealed alike; only the revision differs, so they meet at the head swap.
      {"another client id",
       {Contender{kKeyA, "client-a", 4}, Contender{kKeyA, "client-b", 4}},
       false},
      // Pieces sealed under different keys collide under the same names. One upload at a time
      // makes the first piece decide: whoever loses it stops at once, so one always wins.
      {"another new key", {Contender{kKeyA, "rotation", 1}, Contender{kKeyB, "rotation", 1}}, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    for (int repeat = 0; repeat < 3; ++repeat, ++round) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(repeat));
      auto results = race(source_, target(round), c.contenders);
      ASSERT_NE(results[0].has_value(), results[1].has_value())
          << outcome(results[0]) << " / " << outcome(results[1]);
      const std::size_t winner = results[0] ? 0 : 1;
      const std::string lost = outcome(results[1 - winner]);
      const bool expected = lost == claimed || lost == another ||
                            (c.pieces_may_conflict && lost.starts_with(piece_conflict));
      EXPECT_TRUE(expected) << lost;
      EXPECT_TRUE(results[winner]->head_written);
      expect_verified(source_, target(round), c.contenders[winner], *results[winner]);
    }
  }
}

}  // namespace
}  // namespace quillmere::key_rotation_race_test
