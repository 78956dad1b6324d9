/*
 * Checks the shared progress record and its helpers: a new record's starting state, the fixed
 * numbering and names of the three phases, how a phase change resets the counts, how check_cancel
 * turns the cancel flag into a Cancelled exception, and the default archive options.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/progress.h"

TEST(Progress, FreshRecord) {
  qk::Progress p;
  EXPECT_EQ(p.phase.load(), 0);
  // Phase 0 is the start state, so a fresh record reads as Scanning.
  EXPECT_STREQ(qk::phase_name(p.phase), "Scanning");
  EXPECT_EQ(p.done.load(), 0u);
  EXPECT_EQ(p.total.load(), 0u);
  EXPECT_FALSE(p.cancel.load());
  EXPECT_EQ(p.current_copy(), "");
}

TEST(Progress, PhaseNamesFollowTheNumbers) {
  EXPECT_STREQ(qk::phase_name(qk::kScanning), "Scanning");
  EXPECT_STREQ(qk::phase_name(qk::kCompressing), "Compressing");
  EXPECT_STREQ(qk::phase_name(qk::kExtracting), "Extracting");
  EXPECT_EQ(int(qk::kScanning), 0);
  EXPECT_EQ(int(qk::kCompressing), 1);
  EXPECT_EQ(int(qk::kExtracting), 2);
}

TEST(Progress, PhaseChangeRestartsTheCount) {
  qk::Progress p;
  p.done = 700;
  p.total = 800;
  // set_phase replaces the total and sets done back to zero, whatever the counts were before.
  p.set_phase(qk::kExtracting, 4000);
  EXPECT_EQ(p.phase.load(), 2);
  EXPECT_EQ(p.total.load(), 4000u);
  EXPECT_EQ(p.done.load(), 0u);
  p.set_current("dir/file");
  EXPECT_EQ(p.current_copy(), "dir/file");
}

TEST(Progress, CheckCancel) {
  qk::Progress p;
  EXPECT_NO_THROW(qk::check_cancel(p));
  EXPECT_NO_THROW(qk::check_cancel(p));  // checking does not change anything

  p.cancel.exchange(true);
  p.cancel.exchange(true);  // a second request is the same as one
  EXPECT_TRUE(p.cancel.load());
  // Checked twice: check_cancel leaves the flag set, so each later check throws again.
  for (int i = 0; i < 2; ++i) {
    try {
      qk::check_cancel(p);
      FAIL() << "no Cancelled";
    } catch (const qk::Cancelled& e) {
      EXPECT_STREQ(e.what(), "cancelled");
    }
  }
  // A handler for failures sees a cancellation as a runtime error too, with
  // the same text.
  try {
    qk::check_cancel(p);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cancelled");
    // The dynamic type is still Cancelled, so Cancelled derives from std::runtime_error.
    EXPECT_NE(dynamic_cast<const qk::Cancelled*>(&e), nullptr);
  }
}

TEST(Progress, DefaultOptions) {
  qk::ArcOpts o;
  EXPECT_EQ(o.level, 4);
  EXPECT_TRUE(o.transforms);
  EXPECT_TRUE(o.tmpdir.empty());
  EXPECT_EQ(o.threads, 0);
}
