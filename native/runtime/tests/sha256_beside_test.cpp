#include "sha256_beside.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_thread.hpp"
#include "wire.hpp"

namespace quillmere::sha256_beside_test {
namespace {

using Buffers = std::vector<std::vector<std::uint8_t>>;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

Sha256Beside::Pieces pieces_of(const Buffers& buffers) {
  return Sha256Beside::Pieces(buffers.begin(), buffers.end());
}

wire::Sha256 one_thread_digest(const Buffers& buffers) {
  wire::Sha256Stream hash;
  for (const auto& buffer : buffers) hash.update(buffer);
  return hash.finish();
}

// One object serves job after job: each gives its own pieces' digest, whether the helper hashed
// them or the caller took them back because its own work was already over, never the job
// before it.
TEST(Sha256Beside, EachJobGivesTheDigestOfItsOwnPieces) {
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
  Sha256Beside hasher;
  const std::uint64_t caller = current_thread_identity();
  for (int round = 0; round < 8; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Buffers buffers;
      for (std::size_t size : c.sizes) {
        buffers.push_back(
            random_bytes(size, static_cast<std::uint32_t>(round * 100 + buffers.size())));
      }
      const Sha256Beside::Pieces pieces = pieces_of(buffers);
      int beside_calls = 0;
      // Alternately return at once (the helper has likely not begun) and only after a long
      // wait of the caller's own (the helper is running or done).
      const wire::Sha256 digest = hasher.hash_beside(pieces, [&] {
        EXPECT_EQ(current_thread_identity(), caller) << "the caller's work runs on its thread";
        ++beside_calls;
        if (round % 2 == 1) {
          wire::Sha256Stream busy;
          busy.update(random_bytes(256 << 10, 7));
          (void)busy.finish();
        }
      });
      EXPECT_EQ(beside_calls, 1);
      EXPECT_EQ(digest, one_thread_digest(buffers));
    }
  }
}

// When the caller's work throws, the exception passes and the helper is done with the pieces
// before it does: freeing them at once, as the caller here does, must be safe (the address
// sanitizer watches), and the next job is unaffected.
TEST(Sha256Beside, IsDoneWithThePiecesWhenTheCallersWorkThrows) {
  Sha256Beside hasher;
  for (std::uint32_t round = 0; round < 24; ++round) {
    auto buffers = std::make_unique<Buffers>();
    buffers->push_back(random_bytes((1 << 20) + round, round));
    buffers->push_back(random_bytes(round * 1000, round + 1));
    const auto pieces = std::make_unique<Sha256Beside::Pieces>(pieces_of(*buffers));
    EXPECT_THROW(hasher.hash_beside(*pieces,
                                    [&] {
                                      if (round % 2 == 1) std::this_thread::yield();
                                      throw std::runtime_error("the sync failed");
                                    }),
                 std::runtime_error);
    buffers.reset();
    const Buffers next{random_bytes(3000 + round, round + 50)};
    EXPECT_EQ(hasher.hash_beside(pieces_of(next), [] {}), one_thread_digest(next));
  }
}

// Independent hashers on several threads at once each give their own jobs' digests.
TEST(Sha256Beside, HashersOnSeveralThreadsDoNotMeet) {
  constexpr int kThreads = 4;
  std::vector<Buffers> jobs(kThreads * 8);
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    jobs[j].push_back(random_bytes((256 << 10) + j, static_cast<std::uint32_t>(j)));
    jobs[j].push_back(random_bytes(j * 7, static_cast<std::uint32_t>(j + 1000)));
  }
  std::vector<wire::Sha256> digests(jobs.size());
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      Sha256Beside hasher;
      for (std::size_t j = static_cast<std::size_t>(t); j < jobs.size(); j += kThreads) {
        digests[j] = hasher.hash_beside(pieces_of(jobs[j]), [] {});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t j = 0; j < jobs.size(); ++j) EXPECT_EQ(digests[j], one_thread_digest(jobs[j]));
}

}  // namespace
}  // namespace quillmere::sha256_beside_test
