// Watching a condition before sleeping on it: the answer is the condition's.
#include "brief_spin.hpp"

#include <gtest/gtest.h>

namespace quillmere::brief_spin_test {
namespace {

TEST(BriefSpin, AnswersWhetherTheConditionHeld) {
  int asked = 0;
  EXPECT_TRUE(spin_briefly_until([&] { return ++asked > 0; }));
  EXPECT_EQ(asked, 1);
  // A condition that never holds ends the watch; it was asked more than once where spinning is
  // allowed.
  asked = 0;
  EXPECT_FALSE(spin_briefly_until([&] { return ++asked < 0; }));
  EXPECT_EQ(asked > 1, brief_spin_allowed());
}

}  // namespace
}  // namespace quillmere::brief_spin_test
