/*
 * Exercises a pool, one per element type, that keeps the storage of vectors given back and hands
 * it to later takes. A test takes a vector, fills it, remembers data(), gives the vector back and
 * takes again; an equal pointer shows that the storage was reused, and kept_bytes() shows what the
 * pool holds. Pools outlive a single test, so what one test leaves behind must not be of a type
 * that another one counts.
 */
#include "recycled_vectors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// Each test has an element type of its own, and so a pool of its own. A row counts the rows
// alive, so a test sees when given-back elements are destroyed.
template <int Test>
struct Row {
  inline static std::atomic<int> alive = 0;
  std::uint64_t id = 0;
  std::string text;

  Row(std::uint64_t id, std::string text) : id(id), text(std::move(text)) { ++alive; }
  Row(const Row& other) : id(other.id), text(other.text) { ++alive; }
  // noexcept matters here: a std::vector that reallocates copies its elements instead of moving
  // them when the move constructor may throw. The moved-from row still counts as alive until it is
  // destroyed.
  Row(Row&& other) noexcept : id(other.id), text(std::move(other.text)) { ++alive; }
  Row& operator=(const Row&) = default;
  Row& operator=(Row&&) noexcept = default;
  ~Row() { --alive; }
};

// The division rounds down and one is added, so the block is always larger than the pool's
// minimum. Were the minimum 100 bytes and T 40 bytes, this would give 100 / 40 + 1 = 3 elements,
// 120 bytes.
template <typename T>
constexpr std::size_t kBulk = RecycledVectors<T>::kMinimumBytes / sizeof(T) + 1;

template <typename T>
std::vector<T> filled(std::size_t count, std::string_view text) {
  std::vector<T> rows = RecycledVectors<T>::take(count);
  for (std::size_t i = 0; i < count; ++i) rows.emplace_back(i, std::string(text));
  return rows;
}

TEST(RecycledVectors, AGivenBackVectorIsTakenAgainEmptyWithItsElementsDestroyed) {
  using R = Row<1>;
  std::vector<R> first = filled<R>(kBulk<R>, "first transaction, long enough to own its bytes");
  // The pointer must be saved before the vector is given back, which leaves `first` without
  // storage. Afterwards it is only compared, never followed.
  const R* storage = first.data();
  ASSERT_EQ(R::alive, static_cast<int>(kBulk<R>));
  RecycledVectors<R>::give_back(first);
  EXPECT_EQ(R::alive, 0);
  EXPECT_EQ(first.capacity(), 0u);

  std::vector<R> second = RecycledVectors<R>::take(kBulk<R>);
  EXPECT_EQ(second.data(), storage);
  EXPECT_TRUE(second.empty());
  second.emplace_back(7, "second");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.front().id, 7u);
  EXPECT_EQ(second.front().text, "second");
  EXPECT_EQ(RecycledVectors<R>::kept_bytes(), 0u);
  RecycledVectors<R>::give_back(second);
}

// Only blocks between the bounds are kept, the largest first, never more than the bounds allow.
TEST(RecycledVectors, KeepsOnlyTheLargestBlocksWithinTheBounds) {
  using T = std::uint64_t;
  using Pool = RecycledVectors<T>;
  constexpr std::size_t kMin = Pool::kMinimumBytes / sizeof(T);
  constexpr std::size_t kMax = Pool::kMaximumBytes / sizeof(T);
  const auto bytes = [](std::size_t count) { return count * sizeof(T); };
  const auto give_back = [](std::size_t capacity) {
    std::vector<T> block;
    // The expected sums count on reserve() giving an empty vector exactly the capacity asked for,
    // as the common standard libraries do. The blocks hold no elements; only their capacity
    // counts.
    block.reserve(capacity);
    Pool::give_back(block);
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> given;
    std::size_t kept;
  };
  // The rows imply a limit of two blocks and a limit on their sum. Given kMin, 3 * kMin and 2 *
  // kMin, the pool drops kMin and holds 5 * kMin; kMax - kMin and 2 * kMin together would exceed
  // kMax by kMin, so the smaller one goes.
  const Case cases[] = {
      {"too small to keep", {kMin - 1}, 0},
      {"too large to keep", {kMax + 1}, 0},
      {"the smallest kept", {kMin}, bytes(kMin)},
      {"the largest kept", {kMax}, bytes(kMax)},
      {"two blocks", {kMin, 2 * kMin}, bytes(3 * kMin)},
      {"a third block displaces the smallest", {kMin, 3 * kMin, 2 * kMin},
       bytes(5 * kMin)},
      {"a third, smaller block is dropped", {2 * kMin, 3 * kMin, kMin}, bytes(5 * kMin)},
      {"the total stays within the largest block", {kMax - kMin, 2 * kMin}, bytes(kMax - kMin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t capacity : c.given) give_back(capacity);
    EXPECT_EQ(Pool::kept_bytes(), c.kept);
    // Emptied for the next case.
    while (Pool::kept_bytes() > 0) (void)Pool::take(kMin);
  }
}

TEST(RecycledVectors, TakesTheSmallestKeptBlockThatFitsOrFreshStorage) {
  using T = std::uint32_t;
  using Pool = RecycledVectors<T>;
  constexpr std::size_t kMin = Pool::kMinimumBytes / sizeof(T);
  std::vector<T> small = Pool::take(kMin);
  std::vector<T> large = Pool::take(3 * kMin);
  const T* small_storage = small.data();
  const T* large_storage = large.data();
  Pool::give_back(small);
  Pool::give_back(large);

  // Larger than every kept block: fresh, with room to spare, and the kept blocks stay.
  std::vector<T> fresh = Pool::take(4 * kMin);
  EXPECT_GE(fresh.capacity(), 4 * kMin);
  // Fresh storage of this size gets an eighth more than asked. With kMin at 800 the two blocks
  // have room for 900 and 2700 elements, 3600 in all, or 14400 bytes; neither could hold the 3200
  // asked for above.
  EXPECT_EQ(Pool::kept_bytes(), (kMin + kMin / 8 + 3 * kMin + 3 * kMin / 8) * sizeof(T));
  // Small: never from the pool.
  std::vector<T> few = Pool::take(16);
  EXPECT_EQ(few.capacity(), 16u);
  std::vector<T> fits_small = Pool::take(kMin);
  EXPECT_EQ(fits_small.data(), small_storage);
  // Only the large block is left, and it is handed out although it has more than three times the
  // room needed.
  std::vector<T> fits_large = Pool::take(kMin);
  EXPECT_EQ(fits_large.data(), large_storage);
  EXPECT_EQ(Pool::kept_bytes(), 0u);
}

TEST(RecycledVectors, ReserveMovesTheElementsIntoRecycledStorage) {
  using R = Row<2>;
  std::vector<R> earlier = filled<R>(kBulk<R>, "earlier");
  const R* storage = earlier.data();
  RecycledVectors<R>::give_back(earlier);

  std::vector<R> rows;
  rows.emplace_back(1, "BEGIN");
  rows.emplace_back(2, "a statement before the batch");
  RecycledVectors<R>::reserve(rows, kBulk<R>);
  EXPECT_EQ(rows.data(), storage);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "BEGIN");
  EXPECT_EQ(rows[1].id, 2u);
  EXPECT_EQ(rows[1].text, "a statement before the batch");
  // Two means that the rows of `earlier` are destroyed and so are the moved-from originals in the
  // storage that `rows` had before.
  EXPECT_EQ(R::alive, 2);
  // Room enough already: nothing moves.
  RecycledVectors<R>::reserve(rows, 3);
  EXPECT_EQ(rows.data(), storage);
  RecycledVectors<R>::give_back(rows);
  EXPECT_EQ(R::alive, 0);
}

// Threads take, fill and give back vectors of one pool at once, each giving back the vector it
// filled a round before: every vector taken is empty and keeps exactly what its own thread wrote.
// A transaction that learns its size row by row grows into the storage the one before left.
TEST(RecycledVectors, PushBackGrowsIntoKeptStorageWithEveryElementInOrder) {
  using R = Row<8>;
  std::vector<R> before = filled<R>(2 * kBulk<R>, "before");
  const R* kept = before.data();
  RecycledVectors<R>::give_back(before);

  std::vector<R> grown;
  // The final size is that of `before`, so the kept block has room for the last growth step. That
  // nothing is kept afterwards shows that the block left the pool and that no outgrown storage
  // took its place.
  for (std::size_t i = 0; i < 2 * kBulk<R>; ++i) {
    RecycledVectors<R>::push_back(grown, R(i, "row " + std::to_string(i)));
  }
  EXPECT_EQ(grown.data(), kept);
  EXPECT_EQ(RecycledVectors<R>::kept_bytes(), 0u);
  ASSERT_EQ(grown.size(), 2 * kBulk<R>);
  for (std::size_t i = 0; i < grown.size(); ++i) {
    ASSERT_EQ(grown[i].id, i);
    ASSERT_EQ(grown[i].text, "row " + std::to_string(i));
  }
  EXPECT_EQ(R::alive, static_cast<int>(grown.size()));
  RecycledVectors<R>::give_back(grown);
  release_recycled_vectors();
}

TEST(RecycledVectors, ReleaseFreesWhatEveryPoolKeepsAndLaterStorageIsKeptAgain) {
  using A = Row<6>;
  using B = Row<7>;
  std::vector<A> a = filled<A>(kBulk<A>, "a");
  std::vector<B> b = filled<B>(kBulk<B>, "b");
  RecycledVectors<A>::give_back(a);
  RecycledVectors<B>::give_back(b);
  // Without these checks the zeros expected after the release could also come from pools that
  // never kept anything.
  ASSERT_GT(RecycledVectors<A>::kept_bytes(), 0u);
  ASSERT_GT(RecycledVectors<B>::kept_bytes(), 0u);

  release_recycled_vectors();
  EXPECT_EQ(RecycledVectors<A>::kept_bytes(), 0u);
  EXPECT_EQ(RecycledVectors<B>::kept_bytes(), 0u);

  std::vector<A> again = filled<A>(kBulk<A>, "again");
  RecycledVectors<A>::give_back(again);
  EXPECT_GT(RecycledVectors<A>::kept_bytes(), 0u);
  release_recycled_vectors();
}

TEST(RecycledVectors, ThreadsTakeAndGiveBackConcurrently) {
  struct Cell {
    std::uint64_t thread;
    std::uint64_t index;
  };
  constexpr std::size_t kCells = kBulk<Cell>;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write to separate elements and need no lock; the
  // counters are read after the joins.
  std::vector<int> faults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      const auto tag = static_cast<std::uint64_t>(t);
      std::vector<Cell> previous;
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Cell> cells = RecycledVectors<Cell>::take(kCells);
        if (!cells.empty()) ++faults[t];
        for (std::size_t i = 0; i < kCells; ++i) cells.push_back({tag, i});
        // The older vector goes back after `cells` is filled and before it is checked, so another
        // thread can take and overwrite that storage in between. If two vectors shared a block,
        // the check below would meet a foreign tag or index.
        RecycledVectors<Cell>::give_back(previous);
        for (std::size_t i = 0; i < kCells; ++i) {
          if (cells[i].thread != tag || cells[i].index != i) {
            ++faults[t];
            break;
          }
        }
        previous = std::move(cells);
      }
      RecycledVectors<Cell>::give_back(previous);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << t;
  EXPECT_LE(RecycledVectors<Cell>::kept_bytes(), RecycledVectors<Cell>::kMaximumBytes);
}

}  // namespace
}  // namespace quillmere
