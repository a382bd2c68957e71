// Page buffers kept for the next read: only whole page buffers are kept, a kept one is handed out
// again, and threads taking and giving back at once each get a buffer of their own.
#include "page_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace quillmere::page_buffers_test {
namespace {

using Buffer = std::vector<std::uint8_t>;

TEST(PageBuffers, OnlyBuffersOfAWholePageAreKeptAndHandedOutAgain) {
  // Whatever was kept before goes first, so that the pool holds nothing of ours.
  std::vector<Buffer> drained;
  for (std::size_t taken = 0; taken < kKeptPageBuffers; ++taken) {
    drained.push_back(take_page_buffer());
    ASSERT_EQ(drained.back().size(), kPageBufferBytes);
  }
  Buffer page(kPageBufferBytes, 0x5A);
  const std::uint8_t* kept = page.data();
  give_back_page_buffer(page);
  EXPECT_TRUE(page.empty());
  for (std::size_t size : {std::size_t{0}, kPageBufferBytes - 1, kPageBufferBytes + 1}) {
    Buffer other(size, 0x11);
    give_back_page_buffer(other);
    EXPECT_TRUE(other.empty()) << size;
  }
  Buffer again = take_page_buffer();
  EXPECT_EQ(again.data(), kept);
  EXPECT_EQ(again.size(), kPageBufferBytes);
  // None of the others was kept: whatever comes next holds a whole page.
  for (std::size_t taken = 0; taken < kKeptPageBuffers; ++taken) {
    ASSERT_EQ(take_page_buffer().size(), kPageBufferBytes);
  }
}

TEST(PageBuffers, ThreadsTakingAndGivingBackAtOnceNeverShareABuffer) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> threads;
  std::vector<bool> intact(kThreads, true);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread, &intact] {
      const auto mark = static_cast<std::uint8_t>(thread + 1);
      for (int round = 0; round < kRounds; ++round) {
        Buffer buffer = take_page_buffer();
        std::fill(buffer.begin(), buffer.end(), mark);
        std::this_thread::yield();
        // Another thread holding the same storage would have written its own mark meanwhile.
        if (buffer.front() != mark || buffer.back() != mark) intact[thread] = false;
        give_back_page_buffer(buffer);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(intact, std::vector<bool>(kThreads, true));
}

}  // namespace
}  // namespace quillmere::page_buffers_test
