/*
 * Keeps the previous miss, the run's end and its length between calls, and sizes the next
 * read-ahead from them.
 */
#include "read_ahead.hpp"

#include <algorithm>

namespace quillmere {

std::uint64_t SequentialReadAhead::after_miss(std::uint64_t page) {
  const bool continues = last_miss_ && page > *last_miss_ &&
                         page <= run_end_ + std::max(pages_, kFirstPages);
  // Doubling 0 gives 0, which the clamp lifts to 4: misses at 10, 12 and 17 return 0, 4 and 8.
  pages_ = continues ? std::clamp(pages_ * 2, kFirstPages, kMaxPages) : 0;
  last_miss_ = page;
  run_end_ = page + 1 + pages_;
  return pages_;
}

}  // namespace quillmere
