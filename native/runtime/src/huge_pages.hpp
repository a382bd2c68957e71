// A hint for large buffers that are written once from start to end.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere {

// Asks the system to back the whole 2 MiB pages inside `buffer` with huge pages, so that writing
// it takes one page fault per 2 MiB instead of one per 4 KiB. Only a hint: nothing changes where
// the system declines, and a buffer smaller than a huge page is left as it is.
inline void prefer_huge_pages(std::span<std::uint8_t> buffer) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + buffer.size()) & ~(kHugePage - 1);
  if (first < last) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)buffer;
#endif
}

}  // namespace quillmere
