// How many main-file pages after a missed one a connection reads in the same trip to the branch.
//
// A scan reads a table's pages mostly in ascending order, with gaps where the pages of other trees
// lie between them. A miss a little past the end of the previous trip continues such a run: it
// reads ahead twice as many pages as the trip before, from `kFirstPages` up to `kMaxPages`. Any
// other miss is taken for a lookup and reads its own page only, so scattered reads cost nothing
// extra.
//
// One per connection, used only by its owner thread.
#pragma once

#include <cstdint>
#include <optional>

namespace quillmere {

class SequentialReadAhead {
 public:
  static constexpr std::uint64_t kFirstPages = 4;
  static constexpr std::uint64_t kMaxPages = 32;

  // The number of pages after `page` to read with it; counts the trip as made.
  std::uint64_t after_miss(std::uint64_t page);

 private:
  std::optional<std::uint64_t> last_miss_;
  // One past the last page the previous trip read.
  std::uint64_t run_end_ = 0;
  std::uint64_t pages_ = 0;
};

}  // namespace quillmere
