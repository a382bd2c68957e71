// A shared page: its holders read the same bytes, and handing the bytes on never changes what
// another holder sees.
#include "shared_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "page_buffers.hpp"

namespace quillmere::shared_page_test {
namespace {

std::vector<std::uint8_t> page_of(std::uint8_t fill) { return std::vector<std::uint8_t>(65536, fill); }

TEST(SharedPage, CopiesReadTheSameBytesWithoutCopyingThem) {
  const SharedPage page(page_of(0x11));
  const SharedPage copy = page;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.view().data(), page.view().data());
  EXPECT_EQ(copy, page);
  EXPECT_EQ(copy, page_of(0x11));
  EXPECT_FALSE(copy == page_of(0x12));
  EXPECT_EQ(SharedPage(page_of(0x11)), page);  // equal bytes of two holders compare equal
}

TEST(SharedPage, TheLastHolderHandsTheBytesOnAndAnyOtherHolderCopies) {
  std::vector<std::uint8_t> bytes = page_of(0x22);
  const std::uint8_t* original = bytes.data();
  SharedPage only(std::move(bytes));
  EXPECT_EQ(only.view().data(), original);
  const std::vector<std::uint8_t> moved = std::move(only).release();
  EXPECT_EQ(moved.data(), original);
  EXPECT_EQ(moved, page_of(0x22));

  SharedPage first(page_of(0x33));
  const SharedPage second = first;
  std::vector<std::uint8_t> copied = std::move(first).release();
  EXPECT_NE(copied.data(), second.view().data());
  copied[0] = 0x44;  // the released copy is the releaser's to change
  EXPECT_EQ(second, page_of(0x33));
}

// The last holder of a page hands its buffer to the next page read, unless the bytes left with a
// release: then they are the releaser's alone, and no read may be given them too.
TEST(SharedPage, TheLastHolderGivesItsBufferToTheNextReadUnlessReleased) {
  std::vector<std::vector<std::uint8_t>> drained;  // whatever the pool kept before
  for (std::size_t taken = 0; taken < kKeptPageBuffers; ++taken) {
    drained.push_back(take_page_buffer());
  }

  std::vector<std::uint8_t> dropped_bytes = page_of(0x55);
  const std::uint8_t* dropped = dropped_bytes.data();
  {
    const SharedPage page(std::move(dropped_bytes));
    const SharedPage copy = page;  // NOLINT(performance-unnecessary-copy-initialization)
  }
  EXPECT_EQ(take_page_buffer().data(), dropped);

  const std::vector<std::uint8_t> released = SharedPage(page_of(0x66)).release();
  EXPECT_NE(take_page_buffer().data(), released.data());
  EXPECT_EQ(released, page_of(0x66));
}

}  // namespace
}  // namespace quillmere::shared_page_test
