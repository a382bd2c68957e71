// Moves the process-wide token counter for one test and puts it back afterwards, so that a test
// of exhaustion or of a collision leaves later tests of the same program a working counter.
#pragma once

#include <cstdint>

namespace quillmere::testing_support {

class NextResourceOverride {
 public:
  explicit NextResourceOverride(std::uint64_t next);
  ~NextResourceOverride();
  NextResourceOverride(const NextResourceOverride&) = delete;
  NextResourceOverride& operator=(const NextResourceOverride&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace quillmere::testing_support
