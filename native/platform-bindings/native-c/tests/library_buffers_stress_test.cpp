// Many threads allocate, hand over, read and release buffers at once, while others draw tokens
// for other kinds from the same counter: every token must be unique and every buffer's bytes
// must stay where they were handed out until their release.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library_buffers.hpp"
#include "quillmere_runtime.h"
#include "token_registry.hpp"

namespace quillmere::library_buffers_stress_test {
namespace {

// The totals follow from these counts: 4 * 1500 buffers plus 2 * 1500 session inserts make 9000
// tokens, the number the test expects at the end.
constexpr int kProducers = 4;
constexpr int kBuffersPerProducer = 1500;
constexpr int kConsumers = 3;
constexpr int kSessionDrawers = 2;
constexpr int kSessionsPerDrawer = 1500;

// Holds a plain copy of the triple, so dropping a Handout releases nothing: whoever pops it must
// release the token.
struct Handout {
  BufferTriple buffer;
  std::string expected;
};

// Buffers allocated on one thread travel here to be read and released on another.
class HandoutQueue {
 public:
  void push(Handout handout) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(handout));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    // All waiting consumers must wake to see the close; waking only one would leave the others
    // blocked and their joins hanging.
    ready_.notify_all();
  }
  bool pop(Handout& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    // Items pushed before the close are still handed out, because false comes back only once the
    // queue is both closed and empty.
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Handout> items_;
  bool closed_ = false;
};

std::string payload(int producer, int index) {
  // The tail of 0 to 96 x's varies the length, and the fixed words keep the text from being empty,
  // which would draw no token.
  return fmt::format("producer {} buffer {} {}", producer, index, std::string(index % 97, 'x'));
}

TEST(LibraryBuffersStress, TokensStayUniqueAndBytesStayPutAcrossThreads) {
  HandoutQueue queue;
  // One slot per drawing thread, sized before any thread starts, so the threads append without a
  // lock. The consumers' counters below work the same way.
  std::vector<std::vector<std::uint64_t>> drawn(kProducers + kSessionDrawers);
  std::vector<int> bad_reads(kConsumers, 0);
  std::vector<int> failed_releases(kConsumers, 0);
  TokenRegistry<int> sessions(kSessionRegistryNames);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kBuffersPerProducer; ++k) {
        std::string text = payload(p, k);
        // The buffer gets its own copy of the bytes, so text can move on as an independent
        // reference for the comparison.
        auto buffer = allocate_buffer(std::vector<std::uint8_t>(text.begin(), text.end()));
        if (!buffer) continue;  // counted as missing below
        drawn[p].push_back(buffer->token);
        queue.push(Handout{*buffer, std::move(text)});
      }
    });
  }
  for (int d = 0; d < kSessionDrawers; ++d) {
    producers.emplace_back([&, d] {
      for (int k = 0; k < kSessionsPerDrawer; ++k) {
        if (auto token = sessions.insert(k)) drawn[kProducers + d].push_back(*token);
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      Handout handout;
      while (queue.pop(handout)) {
        const BufferTriple& b = handout.buffer;
        // The length is compared first so that memcmp can't read past the end of the expected
        // text.
        if (b.length != handout.expected.size() ||
            std::memcmp(b.data, handout.expected.data(), b.length) != 0) {
          ++bad_reads[c];
        }
        // The release comes after the comparison, since the bytes may be read only until then.
        if (quillmere_runtime_buffer_release_v1(b.token, nullptr) != 0) ++failed_releases[c];
      }
    });
  }
  // Producers are joined before the close so that nothing is pushed after it. Consumers then drain
  // what is left and end.
  for (auto& thread : producers) thread.join();
  queue.close();
  for (auto& thread : consumers) thread.join();

  std::vector<std::uint64_t> all;
  for (const auto& tokens : drawn) all.insert(all.end(), tokens.begin(), tokens.end());
  EXPECT_EQ(all.size(), std::size_t{kProducers * kBuffersPerProducer +
                                    kSessionDrawers * kSessionsPerDrawer});
  EXPECT_EQ(std::count(all.begin(), all.end(), 0u), 0);
  // A set drops duplicates, so equal sizes mean that no token was drawn twice, within a kind or
  // across kinds.
  EXPECT_EQ(std::set<std::uint64_t>(all.begin(), all.end()).size(), all.size());
  for (int c = 0; c < kConsumers; ++c) {
    EXPECT_EQ(bad_reads[c], 0);
    EXPECT_EQ(failed_releases[c], 0);
  }
  // Every buffer was released exactly once: none is left to release.
  for (int p = 0; p < kProducers; ++p) {
    for (std::uint64_t token : drawn[p]) EXPECT_FALSE(release_buffer(token).has_value());
  }
}

}  // namespace
}  // namespace quillmere::library_buffers_stress_test
