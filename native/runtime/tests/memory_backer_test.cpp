#include "memory_backer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace quillmere::memory_backer_test {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Fresh anonymous memory in small pages, so that what is resident says exactly what was backed.
class Mapping {
 public:
  explicit Mapping(std::size_t bytes) : bytes_(bytes) {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(mapped);
    (void)::madvise(data_, bytes_, MADV_NOHUGEPAGE);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  std::span<std::uint8_t> bytes() const { return {data_, bytes_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t bytes_;
};

// Whether every page under `range` is resident.
bool resident(std::span<const std::uint8_t> range) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(range.data()) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(range.data()) + range.size();
  std::vector<unsigned char> pages((end - begin + page - 1) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) return false;
  for (unsigned char state : pages) {
    if ((state & 1) == 0) return false;
  }
  return true;
}

bool none_resident(std::span<const std::uint8_t> range) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((range.size() + page - 1) / page);
  if (::mincore(const_cast<std::uint8_t*>(range.data()), range.size(), pages.data()) != 0) {
    return false;
  }
  for (unsigned char state : pages) {
    if ((state & 1) != 0) return false;
  }
  return true;
}

// Waits, up to a deadline far beyond any loaded machine's delay, until the helper backed `count`
// ranges.
bool wait_for_backed(const MemoryBacker& backer, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (backer.backed_ranges() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A range is backed whole, wherever it starts and whatever was already written under it, and
// every byte keeps its value: written bytes stay, the rest read as zeros.
TEST(MemoryBacker, BacksARequestedRangeWithoutChangingAByte) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t length;
    // Bytes written before the request, from `offset`.
    std::size_t written;
  };
  const std::vector<Case> cases = {
      {"untouched memory", 0, 2 * kMiB, 0},
      {"starting inside a page, over bytes written before", 4096 + 100, 3 * kMiB, 70000},
      {"a single byte", 4 * kMiB - 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping mapping(4 * kMiB);
    ASSERT_NE(mapping.bytes().data(), nullptr);
    const std::span<std::uint8_t> range = mapping.bytes().subspan(c.offset, c.length);
    for (std::size_t i = 0; i < c.written; ++i) range[i] = static_cast<std::uint8_t>(i * 7 + 1);
    MemoryBacker backer;
    backer.request(range);
    ASSERT_TRUE(wait_for_backed(backer, 1));
    EXPECT_TRUE(resident(range));
    for (std::size_t i = 0; i < range.size(); ++i) {
      const std::uint8_t expected = i < c.written ? static_cast<std::uint8_t>(i * 7 + 1) : 0;
      ASSERT_EQ(range[i], expected) << "byte " << i;
    }
  }
}

// Once `quiesce` returns the helper touches nothing it was asked for: memory dropped right after
// stays unbacked, although the helper was still backing it, or had not begun.
TEST(MemoryBacker, AfterQuiesceTheHelperLeavesTheRangeAlone) {
  Mapping mapping(256 * kMiB);
  ASSERT_NE(mapping.bytes().data(), nullptr);
  MemoryBacker backer;
  for (std::size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    backer.request(mapping.bytes());
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    backer.quiesce();
    ASSERT_EQ(::madvise(mapping.bytes().data(), mapping.bytes().size(), MADV_DONTNEED), 0);
    // Long enough for a helper still at work to back a good part of the range again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(none_resident(mapping.bytes()));
  }
}

// The object may end with a range pending or under way; its helper stops first.
TEST(MemoryBacker, EndsWhileARangeIsPendingOrUnderWay) {
  Mapping mapping(64 * kMiB);
  ASSERT_NE(mapping.bytes().data(), nullptr);
  for (int wait_ms : {0, 1, 5}) {
    SCOPED_TRACE(wait_ms);
    {
      MemoryBacker backer;
      backer.request(mapping.bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
    ASSERT_EQ(::madvise(mapping.bytes().data(), mapping.bytes().size(), MADV_DONTNEED), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(none_resident(mapping.bytes()));
  }
}

}  // namespace
}  // namespace quillmere::memory_backer_test
