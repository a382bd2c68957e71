// Where a caller's (pointer, length) stops being a readable range: at a null pointer, past the
// largest object, one past the last address, and past the argument's own limit.
#include "host_slice.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillmere::host_slice_test {
namespace {

// Turns a bare number into a pointer, so cases can sit at the very ends of the address space.
// Nothing here reads through the result; it is only compared and measured.
const void* at(std::uintptr_t address) { return reinterpret_cast<const void*>(address); }

// The end of the range, one past its last byte, must itself be an address. Four bytes from
// UINTPTR_MAX - 4 end at UINTPTR_MAX and pass, while five would wrap to 0 and fail.
TEST(SliceFault, EachBoundaryIsExactlyWhereTheRangeStopsBeingReadable) {
  const struct {
    const char* name;
    const void* data;
    std::uint64_t length;
    std::uint64_t limit;
    SliceFault fault;
  } cases[] = {
      {"empty at null", nullptr, 0, 0, SliceFault::None},
      {"empty at the last address", at(UINTPTR_MAX), 0, 0, SliceFault::None},
      {"null with a byte", nullptr, 1, 10, SliceFault::NullData},
      {"ending at the last address", at(UINTPTR_MAX - 4), 4, 10, SliceFault::None},
      {"ending one past it", at(UINTPTR_MAX - 4), 5, 10, SliceFault::PastAddressSpace},
      {"the largest object", at(16), kLargestObjectBytes, kLargestObjectBytes, SliceFault::None},
      {"one byte more", at(16), kLargestObjectBytes + 1, UINT64_MAX,
       SliceFault::PastAddressSpace},
      {"at the limit", at(16), 10, 10, SliceFault::None},
      {"past the limit", at(16), 11, 10, SliceFault::OverLimit},
      {"past both: the address space first", at(UINTPTR_MAX - 4), 11, 10,
       SliceFault::PastAddressSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slice_fault(c.data, c.length, c.limit), c.fault);
  }
}

// Null and wrapping slices are contract violations, while a readable but overlong one is an
// invalid argument.
TEST(CheckHostSlice, PointersThatCannotBeReadBreakTheContractAndLongArgumentsAreInvalid) {
  const auto null = check_host_slice(nullptr, 3, "root", 10);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(null.error().message(), "root data is null for a nonempty slice");

  // Two bytes from UINTPTR_MAX - 1 wrap to 0. The length is well under the limit of 10, so only
  // the address can be the cause.
  const auto wrapped = check_host_slice(at(UINTPTR_MAX - 1), 2, "root", 10);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), ErrorKind::ContractViolation);
  EXPECT_EQ(wrapped.error().message(), "root data runs past the end of the address space");

  // The address is ordinary here, so the limit alone decides: 11 bytes fail, and 10 pass below.
  const auto long_one = check_host_slice(at(16), 11, "root", 10);
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(long_one.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(long_one.error().message(), "root is longer than 10 bytes");

  EXPECT_TRUE(check_host_slice(at(16), 10, "root", 10).has_value());
}

}  // namespace
}  // namespace quillmere::host_slice_test
