// A byte range a caller hands across a C interface as (pointer, length), judged before any pointer
// is formed from it or any byte read, so that a length the caller got wrong never reaches pointer
// arithmetic, an allocation or a copy. Both C interfaces and the host adapters judge ranges here;
// each words its refusals its own way. Pure; any thread.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error.hpp"

namespace quillmere {

// No object spans more bytes than a pointer difference can count.
inline constexpr std::uint64_t kLargestObjectBytes = PTRDIFF_MAX;
// The longest path the operating system resolves; PATH_MAX counts the terminating NUL.
inline constexpr std::uint64_t kLongestPathBytes = PATH_MAX - 1;

enum class SliceFault {
  None,
  NullData,          // a null pointer with a nonzero length
  PastAddressSpace,  // longer than any object, or ending past the last address
  OverLimit,         // longer than `limit`
};

// Length 0 is sound whatever the pointer. The faults are tested in the order listed.
SliceFault slice_fault(const void* data, std::uint64_t length,
                       std::uint64_t limit = kLargestObjectBytes) noexcept;

// The runtime interface's refusal of a faulty range, named `what`: ContractViolation "{what} data
// is null for a nonempty slice" or "{what} data runs past the end of the address space" for a
// pointer that cannot be read; InvalidArgument "{what} is longer than {limit} bytes".
Status check_host_slice(const void* data, std::uint64_t length, std::string_view what,
                        std::uint64_t limit = kLargestObjectBytes);

}  // namespace quillmere
