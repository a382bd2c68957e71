// The session's cache of pieces read from the branch: what it keeps, what leaves first, and that a
// piece handed out stays whole after the cache let it go.
#include "piece_read_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "branch_access.hpp"

namespace quillmere::piece_read_cache_test {
namespace {

PageBytes piece(std::uint8_t fill) { return PageBytes(kDatabasePageBytes, fill); }

TEST(PieceReadCache, KeepsTheMostRecentlyUsedPiecesWithinItsCapacity) {
  PieceReadCache cache(2);
  cache.remember(Digest::of(piece(1)), piece(1));
  cache.remember(Digest::of(piece(2)), piece(2));
  const std::optional<SharedPage> held_two = cache.find(Digest::of(piece(2)));
  // Using piece 1 makes piece 2 the one to leave; asking whether it is held does not.
  ASSERT_EQ(cache.find(Digest::of(piece(1))), piece(1));
  ASSERT_TRUE(cache.contains(Digest::of(piece(2))));
  cache.remember(Digest::of(piece(3)), piece(3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(Digest::of(piece(1))), piece(1));
  EXPECT_EQ(cache.find(Digest::of(piece(2))), std::nullopt);
  EXPECT_FALSE(cache.contains(Digest::of(piece(2))));
  EXPECT_EQ(cache.find(Digest::of(piece(3))), piece(3));
  // What a reader holds outlives its entry.
  EXPECT_EQ(held_two, piece(2));

  // Remembering a held piece again keeps one entry.
  cache.remember(Digest::of(piece(3)), piece(3));
  EXPECT_EQ(cache.size(), 2u);

  PieceReadCache none(0);
  none.remember(Digest::of(piece(1)), piece(1));
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.find(Digest::of(piece(1))), std::nullopt);
}

TEST(PieceReadCache, ConnectionsReadAndFillItAtOnce) {
  constexpr int kPieces = 8;
  PieceReadCache cache(kPieces / 2);
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 4; ++reader) {
    readers.emplace_back([&cache, reader] {
      for (int round = 0; round < 50; ++round) {
        const auto fill = static_cast<std::uint8_t>((round + reader) % kPieces);
        const Digest digest = Digest::of(piece(fill));
        if (auto held = cache.find(digest)) {
          EXPECT_EQ(*held, piece(fill));
        } else {
          cache.remember(digest, piece(fill));
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_LE(cache.size(), static_cast<std::size_t>(kPieces / 2));
}

}  // namespace
}  // namespace quillmere::piece_read_cache_test
