#include "overlapped_sha256.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform_thread.hpp"
#include "wire.hpp"

namespace quillmere::overlapped_sha256_test {
namespace {

constexpr std::size_t kLarge = OverlappedSha256::kOverlappedPartBytes;

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

wire::Sha256 one_thread_digest(const std::vector<std::vector<std::uint8_t>>& parts) {
  wire::Sha256Stream hash;
  for (const auto& part : parts) hash.update(part);
  return hash.finish();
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
    std::vector<std::vector<std::uint8_t>> parts;
    for (std::size_t size : c.sizes) {
      parts.push_back(random_bytes(size, static_cast<std::uint32_t>(parts.size() + size)));
    }
    OverlappedSha256 hash;
    std::size_t beside_calls = 0;
    for (const auto& part : parts) hash.update_beside(part, [&] { ++beside_calls; });
    EXPECT_EQ(beside_calls, parts.size());
    EXPECT_EQ(hash.finish(), one_thread_digest(parts));
  }
}

// The caller reads each part on its own thread while the helper hashes it, then overwrites the
// buffer for the next part the moment `update_beside` returns, also when the reading threw: a
// helper still reading the buffer then would hash the wrong bytes (and race, for the thread
// sanitizer).
TEST(OverlappedSha256, IsDoneWithAPartWhenItReturnsEvenWhenTheCallerThrew) {
  std::vector<std::vector<std::uint8_t>> parts;
  for (std::uint32_t i = 0; i < 24; ++i) parts.push_back(random_bytes(16 * kLarge + i, i));
  std::vector<std::uint8_t> buffer;
  const std::uint64_t caller = current_thread_identity();
  OverlappedSha256 hash;
  std::size_t thrown = 0;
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
    } catch (const std::runtime_error&) {
      ++thrown;
    }
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  }
  EXPECT_EQ(thrown, parts.size() / 3);
  EXPECT_EQ(hash.finish(), one_thread_digest(parts));
}

// Independent hashers on many threads at once each get their own stream's digest.
TEST(OverlappedSha256, HashersOnSeveralThreadsDoNotMeet) {
  constexpr int kThreads = 4;
  std::vector<std::vector<std::vector<std::uint8_t>>> streams(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (std::uint32_t i = 0; i < 6; ++i) {
      streams[t].push_back(random_bytes(2 * kLarge + i, static_cast<std::uint32_t>(t * 100) + i));
    }
  }
  std::vector<wire::Sha256> digests(kThreads);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      OverlappedSha256 hash;
      for (const auto& part : streams[t]) hash.update_beside(part, [] {});
      digests[t] = hash.finish();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(digests[t], one_thread_digest(streams[t]));
}

}  // namespace
}  // namespace quillmere::overlapped_sha256_test
