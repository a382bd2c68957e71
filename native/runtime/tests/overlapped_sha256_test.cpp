#include "overlapped_sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_thread.hpp"
#include "wire.hpp"

namespace quillmere::overlapped_sha256_test {
namespace {

using Buffers = std::vector<std::vector<std::uint8_t>>;
using Pieces = std::vector<std::span<const std::uint8_t>>;

constexpr std::size_t kLarge = OverlappedSha256::kOverlappedPartBytes;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Buffers random_buffers(const std::vector<std::size_t>& sizes, std::uint32_t seed) {
  Buffers buffers;
  for (std::size_t size : sizes) {
    buffers.push_back(random_bytes(size, seed + static_cast<std::uint32_t>(buffers.size())));
  }
  return buffers;
}

Pieces pieces_of(const Buffers& buffers) { return Pieces(buffers.begin(), buffers.end()); }

wire::Sha256 one_thread_digest(const Buffers& buffers) {
  wire::Sha256Stream hash;
  for (const auto& buffer : buffers) hash.update(buffer);
  return hash.finish();
}

// Work of the caller's own long enough for the helper to be running or done when it ends.
void busy_caller() {
  wire::Sha256Stream busy;
  busy.update(random_bytes(256 << 10, 7));
  (void)busy.finish();
}

TEST(OverlappedSha256, GivesTheDigestOfThePartsWhateverTheirSizes) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"nothing", {}},
      {"one small part, hashed inline", {100}},
      {"one large part, handed over", {kLarge}},
      {"large parts", {16 * kLarge, 16 * kLarge, 16 * kLarge, 3}},
      {"small and large parts in turn", {kLarge - 1, kLarge, 1, 4 * kLarge + 7, 0, kLarge, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buffers parts = random_buffers(c.sizes, static_cast<std::uint32_t>(c.sizes.size()));
    OverlappedSha256 hash;
    std::size_t beside_calls = 0;
    for (const auto& part : parts) hash.update_beside(part, [&] { ++beside_calls; });
    EXPECT_EQ(beside_calls, parts.size());
    EXPECT_EQ(hash.finish(), one_thread_digest(parts));
  }
}

// One object serves record after record, each a run of pieces hashed beside the caller's work:
// each gives its own pieces' digest, whether the helper hashed them or the caller took them back
// because its own work was already over, never one with the record before it.
TEST(OverlappedSha256, EachRecordOfPiecesGivesItsOwnDigest) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"no pieces", {}},
      {"one empty piece", {0}},
      {"one small piece", {100}},
      {"a record's framing and values", {27, 65536, 40, 65536, 3}},
      {"one large piece", {1 << 20}},
  };
  const std::size_t thresholds[] = {0, kLarge};
  for (std::size_t threshold : thresholds) {
    SCOPED_TRACE(threshold);
    OverlappedSha256 hasher(threshold);
    const std::uint64_t caller = current_thread_identity();
    for (std::uint32_t round = 0; round < 8; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Buffers buffers = random_buffers(c.sizes, round * 100);
        int beside_calls = 0;
        // Alternately return at once (the helper has likely not begun) and only after a long
        // wait of the caller's own (the helper is running or done).
        hasher.update_beside(pieces_of(buffers), [&] {
          EXPECT_EQ(current_thread_identity(), caller) << "the caller's work runs on its thread";
          ++beside_calls;
          if (round % 2 == 1) busy_caller();
        });
        EXPECT_EQ(beside_calls, 1);
        EXPECT_EQ(hasher.finish(), one_thread_digest(buffers));
      }
    }
  }
}

// A record may mix runs of pieces and single parts: the digest is that of all their bytes in turn.
TEST(OverlappedSha256, MixesRunsOfPiecesAndPartsInOneRecord) {
  const Buffers run = random_buffers({10, 2 * kLarge, 0, kLarge + 1}, 1);
  const std::vector<std::uint8_t> part = random_bytes(3 * kLarge, 2);
  const Buffers small_run = random_buffers({5, 6}, 3);
  OverlappedSha256 hasher;
  hasher.update_beside(pieces_of(run), [] {});
  hasher.update_beside(part, [] { busy_caller(); });
  hasher.update_beside(pieces_of(small_run), [] {});
  Buffers all = run;
  all.push_back(part);
  all.insert(all.end(), small_run.begin(), small_run.end());
  EXPECT_EQ(hasher.finish(), one_thread_digest(all));
}

// The caller reads each part on its own thread while the helper hashes it, then overwrites the
// buffer for the next part the moment `update_beside` returns, also when the reading threw: a
// helper still reading the buffer then would hash the wrong bytes (and race, for the thread
// sanitizer). A throw drops the record so far; the parts after it make a record of their own.
TEST(OverlappedSha256, IsDoneWithAPartWhenItReturnsEvenWhenTheCallerThrew) {
  Buffers parts;
  for (std::uint32_t i = 0; i < 24; ++i) parts.push_back(random_bytes(16 * kLarge + i, i));
  std::vector<std::uint8_t> buffer;
  const std::uint64_t caller = current_thread_identity();
  OverlappedSha256 hash;
  std::size_t thrown = 0;
  Buffers since_throw;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    buffer = parts[i];
    try {
      hash.update_beside(buffer, [&] {
        EXPECT_EQ(current_thread_identity(), caller) << "the part is read on the caller's thread";
        // Reads the buffer while the helper hashes it (both only read), and returns long before
        // the helper is done.
        EXPECT_EQ(buffer.front(), parts[i].front());
        EXPECT_EQ(buffer.back(), parts[i].back());
        if (i % 3 == 1) throw std::runtime_error("the reader failed");
      });
      since_throw.push_back(parts[i]);
    } catch (const std::runtime_error&) {
      ++thrown;
      since_throw.clear();
    }
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    if (i % 3 == 0) {
      EXPECT_EQ(hash.finish(), one_thread_digest(since_throw)) << "record ending at part " << i;
      since_throw.clear();
    }
  }
  EXPECT_EQ(thrown, parts.size() / 3);
  EXPECT_EQ(hash.finish(), one_thread_digest(since_throw));
}

// When the caller's work throws, the exception passes and the helper is done with the pieces
// before it does: freeing them at once, as the caller here does, must be safe (the address
// sanitizer watches), and the next record is unaffected. The work throws at once (the helper has
// likely not begun), after a yield, or after waits of different lengths, most of them ending while
// the helper is mid-record.
TEST(OverlappedSha256, IsDoneWithThePiecesWhenTheCallersWorkThrows) {
  const std::vector<std::uint8_t> large = random_bytes(std::size_t{8} << 20, 99);
  OverlappedSha256 hasher(0);
  for (std::uint32_t round = 0; round < 24; ++round) {
    auto buffers = std::make_unique<Buffers>();
    buffers->emplace_back(large.begin() + round, large.end());
    buffers->push_back(random_bytes(round * 1000, round + 1));
    const auto pieces = std::make_unique<Pieces>(pieces_of(*buffers));
    EXPECT_THROW(hasher.update_beside(*pieces,
                                      [&] {
                                        if (round % 3 == 1) std::this_thread::yield();
                                        if (round % 3 == 2) {
                                          std::this_thread::sleep_for(
                                              std::chrono::microseconds(100 * round));
                                        }
                                        throw std::runtime_error("the sync failed");
                                      }),
                 std::runtime_error);
    buffers.reset();
    const Buffers next{random_bytes(3000 + round, round + 50)};
    hasher.update_beside(pieces_of(next), [] {});
    EXPECT_EQ(hasher.finish(), one_thread_digest(next));
  }
}

// Independent hashers on several threads at once each give their own records' digests, for
// single parts and for runs of pieces.
TEST(OverlappedSha256, HashersOnSeveralThreadsDoNotMeet) {
  constexpr int kThreads = 4;
  std::vector<Buffers> records(kThreads * 8);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto seed = static_cast<std::uint32_t>(r * 100);
    records[r] = r % 2 == 0 ? random_buffers({2 * kLarge + r, 2 * kLarge, kLarge + 3}, seed)
                            : random_buffers({(256 << 10) + r, r * 7}, seed);
  }
  std::vector<wire::Sha256> digests(records.size());
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      OverlappedSha256 hasher;
      for (std::size_t r = static_cast<std::size_t>(t); r < records.size(); r += kThreads) {
        if (r % 2 == 0) {
          for (const auto& part : records[r]) hasher.update_beside(part, [] {});
        } else {
          hasher.update_beside(pieces_of(records[r]), [] {});
        }
        digests[r] = hasher.finish();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t r = 0; r < records.size(); ++r) {
    EXPECT_EQ(digests[r], one_thread_digest(records[r])) << "record " << r;
  }
}

}  // namespace
}  // namespace quillmere::overlapped_sha256_test
