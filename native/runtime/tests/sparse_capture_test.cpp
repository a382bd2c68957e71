// Sparse reads through real capture file systems of both profiles: a connection whose branch stands
// on a published revision and holds none of its pieces answers SELECTs with the published rows,
// fetching each piece once, directly or through its prefetch runtime, and installing what it
// fetched; damaged pieces never reach SQLite or the branch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote.hpp"
#include "sparse_remote.hpp"
#include "support/bucket_fixtures.hpp"
#include "support/sparse_fixtures.hpp"

namespace quillmere::sparse_capture_test {
namespace {

using testing::PublishedDatabase;
using testing::SparseBranch;
using testing::SparseConnection;

constexpr std::int64_t kRows = 40;

const std::vector<std::string>& statements() {
  static const std::vector<std::string> sql = {
      "CREATE TABLE t(id INTEGER PRIMARY KEY, label TEXT, body TEXT)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "INSERT INTO t SELECT i, 'row ' || i, replace(hex(zeroblob(15000)), '0', char(65 + i % 26)) "
      "FROM n",
  };
  return sql;
}

struct Profile {
  SqliteEngineProfile profile;
  bool prefetch;
};

std::string name_of(const ::testing::TestParamInfo<Profile>& info) {
  return std::string(info.param.profile == SqliteEngineProfile::WalExclusiveV1 ? "Wal"
                                                                               : "Rollback") +
         (info.param.prefetch ? "WithPrefetch" : "Direct");
}

std::int64_t integer(const SqliteRows& rows, std::size_t column = 0) {
  return rows.rows.empty() ? -1 : *rows.rows[0][column].as_integer();
}

class SparseCaptureTest : public ::testing::TestWithParam<Profile> {
 protected:
  SparseCaptureTest()
      : published_(GetParam().profile, testing::captured_image(GetParam().profile, statements())),
        branch_(published_) {}

  std::unique_ptr<SparseConnection> connect() {
    SparseConnection::Options options;
    if (GetParam().prefetch) {
      // Statement read-ahead only: the scan below stays cold.
      options.prefetch = [] { return testing::prefetch_options({.background_policy = false}); };
    }
    auto connection = SparseConnection::open(branch_, published_, std::move(options));
    if (!connection) throw std::runtime_error(connection.error().debug_string());
    return std::move(*connection);
  }

  // Reads of each piece object so far, by key.
  std::map<std::string, int> piece_reads() {
    std::map<std::string, int> reads;
    for (const std::string& key : published_.scripted().gets()) {
      if (key.starts_with("pieces/")) ++reads[key];
    }
    return reads;
  }

  PublishedDatabase published_;
  SparseBranch branch_;
};

TEST_P(SparseCaptureTest, SelectsReturnThePublishedRows) {
  ASSERT_TRUE(branch_.resident().empty());
  auto connection = connect();
  auto counted = connection->execute("SELECT count(*), sum(length(body)) FROM t");
  ASSERT_TRUE(counted.has_value()) << counted.error().debug_string();
  EXPECT_EQ(integer(*counted, 0), kRows);
  EXPECT_EQ(integer(*counted, 1), kRows * 30000);
  auto one = connection->execute("SELECT label, substr(body, 1, 3) FROM t WHERE id = 17");
  ASSERT_TRUE(one.has_value()) << one.error().debug_string();
  ASSERT_EQ(one->rows.size(), 1u);
  EXPECT_EQ(one->rows[0][0], SqliteValue::text("row 17"));
  EXPECT_EQ(one->rows[0][1], SqliteValue::text("RRR"));
}

// A cold scan of the whole table: each piece is read from the bucket once and ends up in the
// branch. Both paths install in batches: the direct path at the statement's end, prefetch demands
// in one batch per statement.
TEST_P(SparseCaptureTest, AColdFullScanReadsEachPieceOnce) {
  auto connection = connect();
  ASSERT_TRUE(connection->execute("SELECT sum(length(body)) FROM t").has_value());
  connection->settle();

  const std::map<std::string, int> reads = piece_reads();
  for (const auto& [key, count] : reads) EXPECT_EQ(count, 1) << key;
  const std::uint64_t pages = published_.pages().size();
  EXPECT_EQ(reads.size(), published_.distinct_pieces());
  EXPECT_EQ(branch_.resident().size(), published_.distinct_pieces());
  const testing::CountingAccess::Counts counts = connection->access_counts();
  if (GetParam().prefetch) {
    EXPECT_EQ(counts.cache_base_pieces, 0u);
    // The open's page and the scan's pages: one batch each.
    EXPECT_LE(connection->demand_install_jobs(), 2u);
    EXPECT_EQ(connection->demand_pages_installed(), published_.distinct_pieces());
    EXPECT_LT(connection->demand_install_jobs() * 5, pages);
  } else {
    // Every page the scan read directly, installed in one group at the statement's end, and the
    // open's page in a group of its own.
    EXPECT_LE(counts.cache_base_pieces, 2u);
    EXPECT_EQ(counts.cached_pages, published_.distinct_pieces());
    EXPECT_EQ(connection->demand_install_jobs(), 0u);
  }

  // Everything is local now: reading it again costs neither a bucket read nor a branch call for
  // the sparse path.
  ASSERT_TRUE(connection->execute("SELECT sum(length(body)) FROM t").has_value());
  EXPECT_EQ(piece_reads(), reads);
  EXPECT_EQ(connection->access_counts().sparse_base, counts.sparse_base);
}

// A page the branch lacks is answered together with the base it must come from: each miss of a
// cold scan is one job on the database owner, with no base read of its own.
TEST_P(SparseCaptureTest, AMissAsksTheBranchOnce) {
  auto connection = connect();
  const testing::CountingAccess::Counts before = connection->access_counts();
  ASSERT_TRUE(connection->execute("SELECT sum(length(body)) FROM t").has_value());
  connection->settle();
  const testing::CountingAccess::Counts after = connection->access_counts();
  EXPECT_GT(piece_reads().size(), 1u);
  EXPECT_GE(after.read_manifest_piece + after.read_piece - before.read_manifest_piece -
                before.read_piece,
            piece_reads().size() - 1);
  EXPECT_EQ(after.sparse_base, 0u);
}

// SQLite reads the database's first page while the connection opens, outside any statement. No
// statement's end installs that page, so it is in the branch once the open has returned (with
// prefetch through the demand install the open queued), not held until the connection closes.
TEST_P(SparseCaptureTest, APageReadWhileOpeningReachesTheBranchBeforeAnyStatement) {
  auto connection = connect();
  if (GetParam().prefetch) connection->settle();
  EXPECT_TRUE(branch_.resident().contains(published_.pieces()[0]));
  EXPECT_EQ(piece_reads().size(), branch_.resident().size());
}

// Over a sparse remote the branch's use stamps pick the pieces its budget evicts, so a page SQLite
// reads again still reaches the branch: the session keeps no copy of its own.
TEST_P(SparseCaptureTest, EveryPageReadReachesTheBranchOverASparseRemote) {
  if (GetParam().profile != SqliteEngineProfile::WalExclusiveV1) GTEST_SKIP();
  auto connection = connect();
  // SQLite's own cache then holds too few pages to spare the second scan its reads.
  ASSERT_TRUE(connection->execute("PRAGMA cache_size=1").has_value());
  ASSERT_TRUE(connection->execute("SELECT sum(length(body)) FROM t").has_value());
  connection->settle();
  const std::uint64_t first = connection->access_counts().read_manifest_piece;
  ASSERT_TRUE(connection->execute("SELECT sum(length(body)) FROM t").has_value());
  const std::uint64_t second = connection->access_counts().read_manifest_piece - first;
  EXPECT_GE(second, published_.pages().size() - 1);
}

TEST_P(SparseCaptureTest, APieceObjectHoldingAnotherPageFailsTheReadAndIsNotInstalled) {
  const std::uint64_t victim = published_.pages().size() - 1;
  const std::uint64_t other = published_.pages().size() - 2;
  const Digest& victim_digest = published_.pieces()[victim];
  ASSERT_NE(victim_digest, published_.pieces()[other]);
  auto stored = published_.bucket().get(remote::piece_key(published_.pieces()[other]));
  ASSERT_TRUE(stored.has_value());
  published_.writer().replace(remote::piece_key(victim_digest), *stored);

  auto connection = connect();
  auto scanned = connection->execute("SELECT sum(length(body)) FROM t");
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().kind(), ErrorKind::WrongKeyOrCorrupt) << scanned.error().debug_string();
  connection->settle();
  EXPECT_FALSE(branch_.resident().contains(victim_digest));
}

class SparseBackgroundTest : public SparseCaptureTest {};

// With background prefetch the connection fills its branch by itself, wave by wave, each batch
// installed by a job on the connection owner; the scan that follows needs the bucket no more.
TEST_P(SparseBackgroundTest, BackgroundPrefetchFillsTheBranchInFewBatches) {
  SparseConnection::Options options;
  options.prefetch = [] {
    return testing::prefetch_options({.statement_policy = false, .memory_pages = 8});
  };
  auto connection = SparseConnection::open(branch_, published_, std::move(options));
  ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
  const std::uint64_t pieces = published_.distinct_pieces();
  while (branch_.resident().size() < pieces) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(branch_.resident().size(), pieces);
  (*connection)->settle();
  EXPECT_LE((*connection)->background_install_jobs(), (pieces + 7) / 8 + 1);
  EXPECT_GE((*connection)->background_pages_installed() + (*connection)->demand_pages_installed(),
            pieces);

  const std::map<std::string, int> reads = piece_reads();
  for (const auto& [key, count] : reads) EXPECT_EQ(count, 1) << key;
  auto scanned = (*connection)->execute("SELECT sum(length(body)) FROM t");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().debug_string();
  EXPECT_EQ(integer(*scanned), kRows * 30000);
  EXPECT_EQ(piece_reads(), reads);
}

// A scan that starts while a background wave is fetching abandons the wave, but not what it
// fetched: the pages already here and those still in flight serve the scan, so over the
// connection's whole life each piece is read from the bucket once, and a warm scan reads nothing.
TEST_P(SparseBackgroundTest, AScanThatInterruptsABackgroundWaveReadsEachPieceOnce) {
  ASSERT_GE(published_.pages().size(), 12u);
  // Pages 5 to 8 of the sweep stay in flight until the scan has begun, with the rest of the wave
  // queued behind them.
  auto scan_started = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t index = 5; index <= 8; ++index) {
    published_.scripted().on_key(
        testing::ScriptedBucketStorage::Operation::Get,
        remote::piece_key(published_.pieces()[index]).text(),
        testing::ScriptedBucketStorage::Before{[scan_started] {
          while (!scan_started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Long enough for the scan to enter the foreground even on a loaded machine.
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }});
  }
  SparseConnection::Options options;
  options.prefetch = [] { return testing::prefetch_options({.limit = 4}); };
  auto connection = SparseConnection::open(branch_, published_, std::move(options));
  ASSERT_TRUE(connection.has_value()) << connection.error().debug_string();
  while (piece_reads().size() < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  scan_started->store(true);
  auto scanned = (*connection)->execute("SELECT sum(length(body)) FROM t");
  ASSERT_TRUE(scanned.has_value()) << scanned.error().debug_string();
  EXPECT_EQ(integer(*scanned), kRows * 30000);
  (*connection)->settle();
  auto status = (*connection)->prefetch_status();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_GT((*status)->counters.requests_cancelled, 0u) << "the scan did not interrupt the wave";

  const std::map<std::string, int> reads = piece_reads();
  for (const auto& [key, count] : reads) EXPECT_EQ(count, 1) << key;
  EXPECT_EQ(reads.size(), published_.distinct_pieces());
  EXPECT_EQ(branch_.resident().size(), published_.distinct_pieces());

  auto again = (*connection)->execute("SELECT sum(length(body)) FROM t");
  ASSERT_TRUE(again.has_value()) << again.error().debug_string();
  EXPECT_EQ(piece_reads(), reads);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SparseCaptureTest,
                         ::testing::Values(Profile{SqliteEngineProfile::WalExclusiveV1, false},
                                           Profile{SqliteEngineProfile::WalExclusiveV1, true},
                                           Profile{SqliteEngineProfile::RollbackV1, false},
                                           Profile{SqliteEngineProfile::RollbackV1, true}),
                         name_of);

INSTANTIATE_TEST_SUITE_P(Profiles, SparseBackgroundTest,
                         ::testing::Values(Profile{SqliteEngineProfile::WalExclusiveV1, true},
                                           Profile{SqliteEngineProfile::RollbackV1, true}),
                         name_of);

}  // namespace
}  // namespace quillmere::sparse_capture_test
