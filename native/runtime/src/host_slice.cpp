/*
 * Sorts a caller's pointer and length into one fault, then words that fault as an error, without
 * reading a byte of the range. `check_host_slice` leaves the judgement to `slice_fault` and adds
 * only the error kind and text.
 */
#include "host_slice.hpp"

namespace quillmere {

SliceFault slice_fault(const void* data, std::uint64_t length, std::uint64_t limit) noexcept {
  if (length == 0) return SliceFault::None;
  if (data == nullptr) return SliceFault::NullData;
  // The end, one past the last byte, must be an address too: code forms `data + length`.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Subtracting avoids the wrap-around that `start + length` could suffer. With `start` at
  // UINTPTR_MAX - 10, a length of 10 passes and 11 is refused.
  if (length > kLargestObjectBytes || length > UINTPTR_MAX - start) {
    return SliceFault::PastAddressSpace;
  }
  if (length > limit) return SliceFault::OverLimit;
  return SliceFault::None;
}

Status check_host_slice(const void* data, std::uint64_t length, std::string_view what,
                        std::uint64_t limit) {
  switch (slice_fault(data, length, limit)) {
    case SliceFault::None:
      return {};
    case SliceFault::NullData:
      return fail(ErrorKind::ContractViolation, "{} data is null for a nonempty slice", what);
    case SliceFault::PastAddressSpace:
      return fail(ErrorKind::ContractViolation,
                  "{} data runs past the end of the address space", what);
    case SliceFault::OverLimit:
      return fail(ErrorKind::InvalidArgument, "{} is longer than {} bytes", what, limit);
  }
  return {};
}

}  // namespace quillmere
