// The piece bookkeeping alone: byte accounting and the least-recently-used eviction plan.
#include "piece_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "branch_fixtures.hpp"

namespace quillmere::piece_store_test {
namespace {

using testing::page_digest;

// One piece is one database page, so the budgets below read as multiples of this: 4 * kPage is
// room for four pieces.
constexpr std::uint64_t kPage = kDatabasePageBytes;

// Digests 0..n-1 in ascending digest order.
std::vector<Digest> sorted_digests(int n) {
  // Sorting makes a lower index mean a smaller digest, so the tests can state tie-breaks by index.
  std::vector<Digest> digests;
  for (int i = 0; i < n; ++i) digests.push_back(page_digest(static_cast<std::uint64_t>(i)));
  std::sort(digests.begin(), digests.end());
  return digests;
}

TEST(PieceBytes, CountsWholePagesAndRefusesCountsWhoseBytesOverflow) {
  EXPECT_EQ(*piece_bytes(0), 0u);
  EXPECT_EQ(*piece_bytes(3), 3 * kPage);
  // At 65536 bytes a piece, 2^48 - 1 pieces come to 2^64 - 65536, the largest whole-piece total
  // that fits in 64 bits. One piece more would be exactly 2^64.
  EXPECT_EQ(*piece_bytes((std::uint64_t{1} << 48) - 1), ((std::uint64_t{1} << 48) - 1) << 16);
  testing::expect_error(piece_bytes(std::uint64_t{1} << 48), ErrorKind::InternalFailure,
                        "local piece bytes overflowed");
  testing::expect_error(add_piece_counts(UINT64_MAX, 1), ErrorKind::InternalFailure,
                        "resident piece count overflowed");
}

TEST(PieceStorePlan, EvictsTheLeastRecentlyUsedUnprotectedPiecesRoundedUpToWholePieces) {
  const std::vector<Digest> d = sorted_digests(5);
  struct Case {
    std::string name;
    // Pieces used after they were added, in this order.
    std::vector<int> used;
    // Indices into `d`, as are `used` and `evicted`.
    std::vector<int> protected_pieces;
    // How many new digests come in; -1 stands for one incoming piece that is resident already,
    // d[0].
    int incoming;
    std::uint64_t budget;
    // nullopt expects that no plan is possible, while an empty list expects a plan that evicts
    // nothing.
    std::optional<std::vector<int>> evicted;
  };
  // Each case starts with pieces 0 to 3 held. In "used pieces go last", 4 held and 2 incoming
  // against room for 4 means two must go, and touching 0 and 1 leaves 2 and 3 as the oldest. In
  // "too few may go" two must go as well, but only piece 3 is unprotected.
  const std::vector<Case> cases = {
      {"exactly full", {}, {}, 0, 4 * kPage, std::vector<int>{}},
      {"one incoming over", {}, {}, 1, 4 * kPage, std::vector<int>{0}},
      {"one byte over evicts a whole piece", {}, {}, 0, 4 * kPage - 1, std::vector<int>{0}},
      {"used pieces go last", {0, 1}, {}, 2, 4 * kPage, std::vector<int>{2, 3}},
      {"protected pieces stay", {}, {0, 2}, 1, 4 * kPage, std::vector<int>{1}},
      {"too few may go", {}, {0, 1, 2}, 2, 4 * kPage, std::nullopt},
      {"an incoming piece already held adds nothing", {}, {}, -1, 4 * kPage, std::vector<int>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceStore store;
    // Adding in index order makes piece 0 the least recently used until `used` changes that.
    for (int i = 0; i < 4; ++i) store.add_verified(d[static_cast<std::size_t>(i)]);
    for (int i : c.used) store.touch(d[static_cast<std::size_t>(i)]);
    PieceSet protected_pieces;
    for (int i : c.protected_pieces) protected_pieces.insert(d[static_cast<std::size_t>(i)]);
    PieceSet incoming;
    if (c.incoming < 0) incoming.insert(d[0]);
    // Seeds from 100 up stay clear of the seeds 0 to 4 behind `d`, so these pieces are not
    // resident.
    for (int i = 0; i < c.incoming; ++i) incoming.insert(page_digest(100 + static_cast<std::uint64_t>(i)));

    auto plan = store.plan_evictions(incoming, protected_pieces, c.budget);
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_string();
    // The outer result carries an error, the inner optional says whether enough pieces may go;
    // both are checked before the list is read.
    ASSERT_EQ(plan->has_value(), c.evicted.has_value());
    if (!c.evicted) continue;
    std::vector<Digest> expected;
    for (int i : *c.evicted) expected.push_back(d[static_cast<std::size_t>(i)]);
    EXPECT_EQ(**plan, expected);
  }
}

// With the counter at its maximum every later piece takes the same stamp; equal stamps go in
// digest order, and a piece without a stamp counts as stamp 0.
TEST(PieceStorePlan, EqualStampsAreOrderedByDigest) {
  const std::vector<Digest> d = sorted_digests(4);
  PieceStore store(PieceStore::kMaxStamp);
  store.add_verified(d[3]);
  store.add_verified(d[1]);
  store.add_verified(d[2]);
  EXPECT_EQ(store.next_use(), PieceStore::kMaxStamp);
  EXPECT_EQ(store.stamp_of(d[3]), PieceStore::kMaxStamp);
  // Three pieces are held and one fits, so two go. d[3] was added first but stays, because with
  // equal stamps only the digest order decides.
  auto plan = store.plan_evictions(PieceSet{}, PieceSet{}, kPage);
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ(**plan, (std::vector<Digest>{d[1], d[2]}));

  PieceStore fresh;
  fresh.add_verified(d[2]);
  fresh.add_verified(d[1]);  // stamp 1
  fresh.add_verified(d[0]);  // stamp 2
  fresh.touch(d[2]);         // stamp 3
  EXPECT_EQ(fresh.stamp_of(d[3]), 0u);
  // One of three must go. Digest order alone would pick d[0], but d[1] has the lowest stamp of the
  // held pieces, 1 against 2 and 3.
  plan = fresh.plan_evictions(PieceSet{}, PieceSet{}, 2 * kPage);
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ(**plan, (std::vector<Digest>{d[1]}));
}

TEST(PieceStorePlan, ProtectedUnionCountsBothSetsAndRefusesOverflowingCounts) {
  const std::vector<Digest> d = sorted_digests(3);
  PieceStore store;
  for (const Digest& digest : d) store.add_verified(digest);
  const PieceSet kept = {d[0]};
  const PieceSet added = {d[1]};
  const ProtectedPieces both{kept, added};
  EXPECT_EQ(both.size(), 2u);
  // One of three pieces must go, and with d[0] protected by one set and d[1] by the other only
  // d[2] is left.
  auto plan = store.plan_evictions(PieceSet{}, both, 2 * kPage);
  ASSERT_TRUE(plan && *plan);
  EXPECT_EQ(**plan, (std::vector<Digest>{d[2]}));

  // Forgetting drops the stamp too, so the piece looks like one that was never added.
  store.forget(d[2]);
  EXPECT_FALSE(store.is_resident(d[2]));
  EXPECT_FALSE(store.is_verified(d[2]));
  EXPECT_EQ(store.stamp_of(d[2]), 0u);
}

// The answer for a base is kept after the first question, so every change must reach it.
TEST(PieceStoreBaseResidency, FollowsEveryPieceThatComesOrGoesAndAnswersEachListForItself) {
  const std::vector<Digest> d = sorted_digests(5);
  // The list is unsorted and names d[2] twice; the answer is a set, so a repeated digest counts
  // once.
  const auto base =
      std::make_shared<const std::vector<Digest>>(std::vector<Digest>{d[2], d[0], d[2], d[1]});
  PieceStore store;
  store.add_verified(d[0]);
  store.add_verified(d[4]);
  EXPECT_EQ(store.resident_of(base), (PieceSet{d[0]}));

  store.add_verified(d[1]);
  store.add_verified(d[3]);  // not the base's
  store.add_verified(d[1]);  // already held
  EXPECT_EQ(store.resident_of(base), (PieceSet{d[0], d[1]}));
  store.forget(d[0]);
  store.forget(d[4]);  // not the base's
  EXPECT_EQ(store.resident_of(base), (PieceSet{d[1]}));
  store.clear();
  EXPECT_EQ(store.resident_of(base), PieceSet{});
  // Clearing empties the answer but must not stop it from following later additions.
  store.add_verified(d[2]);
  store.add_verified(d[4]);
  EXPECT_EQ(store.resident_of(base), (PieceSet{d[2]}));

  // d[4] came in before this list was first asked about, so its first answer has to come from what
  // the store already holds.
  const auto other = std::make_shared<const std::vector<Digest>>(std::vector<Digest>{d[3], d[4]});
  EXPECT_EQ(store.resident_of(other), (PieceSet{d[4]}));
  store.add_verified(d[3]);
  EXPECT_EQ(store.resident_of(other), (PieceSet{d[3], d[4]}));
  EXPECT_EQ(store.resident_of(base), (PieceSet{d[2]}));
}

}  // namespace
}  // namespace quillmere::piece_store_test
