#include <gtest/gtest.h>
#include "engine/progress.h"
TEST(Progress, FreshRecord) {
  qk::Progress p;
  EXPECT_EQ(p.phase.load(), 0);
  EXPECT_STREQ(qk::phase_name(p.phase), "Scanning");
  EXPECT_EQ(p.fraction(), 0.0);
  p.done = 5;
  EXPECT_EQ(p.fraction(), 0.0);  // total unknown: no division by zero
}
