// How far a connection reads past a missed page: runs of ascending misses read more and more
// ahead, anything else reads its own page only.
#include "read_ahead.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere::read_ahead_test {
namespace {

TEST(SequentialReadAhead, AscendingMissesReadMoreAheadAndAnyOtherMissReadsItsPageOnly) {
  struct Step {
    std::uint64_t miss;
    std::uint64_t ahead;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first miss is a lookup", {{7, 0}}},
      {"a scan doubles the run up to the bound, each miss just past the run before",
       {{10, 0}, {11, 4}, {16, 8}, {25, 16}, {42, 32}, {75, 32}, {108, 32}}},
      {"gaps of other trees' pages keep the run going",
       {{10, 0}, {12, 4}, {19, 8}, {30, 16}}},
      {"a miss inside the run read before continues it", {{10, 0}, {11, 4}, {13, 8}}},
      {"a miss too far past the run is a lookup", {{10, 0}, {11, 4}, {21, 0}, {22, 4}}},
      {"a miss before the last one is a lookup", {{10, 0}, {11, 4}, {16, 8}, {5, 0}, {6, 4}}},
      {"the same page missed again is a lookup", {{10, 0}, {11, 4}, {11, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequentialReadAhead read_ahead;
    for (const Step& step : c.steps) {
      EXPECT_EQ(read_ahead.after_miss(step.miss), step.ahead) << "miss at " << step.miss;
    }
  }
}

}  // namespace
}  // namespace quillmere::read_ahead_test
