// The progress rules as the helpers keep them: a credit pays exactly its
// amount, never ahead of the work; an estimate never pays it all; what is
// counted ahead is never counted twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/progress_credit.h"

namespace {

TEST(ProgressCredit, PaysItsAmountExactlyInAnyStepsAndNeverAhead) {
  // (amount, whole, steps): odd sizes, so that shares round.
  struct Case {
    uint64_t amount, whole;
    std::vector<uint64_t> parts;
  };
  const Case cases[] = {
      {1000, 3, {1, 2, 3}},
      {7, 1000, {1, 999, 1000}},
      {uint64_t(1) << 40, (uint64_t(1) << 40) + 3, {1, uint64_t(1) << 39, (uint64_t(1) << 40) + 3}},
      {500, 100, {50, 40, 60, 100, 100}},  // a part going back pays nothing
  };
  for (const Case& c : cases) {
    qk::Credit credit(c.amount);
    uint64_t paid = 0, furthest = 0;
    for (uint64_t part : c.parts) {
      paid += credit.due(part, c.whole);
      if (part > furthest) furthest = part;
      // Never more than the share of the furthest part reached.
      EXPECT_LE(paid, qk::share_of(c.amount, furthest, c.whole)) << c.amount;
    }
    EXPECT_EQ(paid, c.amount);
    EXPECT_EQ(credit.due(c.whole, c.whole), 0u);
  }
}

TEST(ProgressCredit, AnEstimateKeepsMovingAndNeverPaysAll) {
  double last = -1;
  for (uint64_t done = 0; done <= 100000; done += 250) {
    const double share = qk::estimate_share(done, 10000);
    EXPECT_GT(share, last) << done;
    EXPECT_LT(share, 1.0) << done;
    last = share;
  }
  // In proportion up to three quarters; continuous there.
  EXPECT_DOUBLE_EQ(qk::estimate_share(5000, 10000), 0.5);
  EXPECT_NEAR(qk::estimate_share(7501, 10000), 0.7501, 1e-3);
  EXPECT_GT(qk::estimate_share(1, 0), 0.0);  // no estimate: still moves
}

TEST(ProgressCredit, WhatIsCountedAheadIsTakenOffTheOutput) {
  qk::CountAhead ahead;
  ahead.start(1600);
  uint64_t counted = ahead.ahead(1000);
  counted += ahead.ahead(1000);  // only up to 15/16 of the segment
  EXPECT_EQ(counted, 1500u);
  for (int i = 0; i < 16; ++i) counted += ahead.output(100);
  EXPECT_EQ(counted, 1600u);  // each output byte counted once in all

  ahead.start(1600);  // a new segment starts from nothing
  EXPECT_EQ(ahead.output(100), 100u);
}

TEST(ProgressCredit, ExtractionCountsFilesWrittenAndHalfOfWhatIsDecodedAhead) {
  // Files of 1000 bytes in a stream of 10000 (transformed members inflate
  // it): each step, then `done` and `total` after it.
  struct Step {
    const char* what;
    uint64_t decoded, restored;
    uint64_t done, total;
  };
  const Step steps[] = {
      {"a quarter decoded", 2500, 0, 125, 1000},
      {"all decoded: half the files' bytes at most", 7500, 0, 500, 1000},
      {"files written behind the decoder add nothing", 0, 300, 500, 1000},
      {"then they lead", 0, 400, 700, 1000},
      {"decoding again counts nothing twice", 1000, 0, 700, 1000},
      {"full only when every file is written", 0, 300, 1000, 1000},
      {"a header that undercounts raises the total", 0, 50, 1050, 1050},
  };
  qk::Progress progress;
  progress.set_phase(qk::kExtracting, 1000);
  qk::RestoredCount counted(progress, 10000, 1000);
  for (const Step& step : steps) {
    if (step.decoded) counted.decoded(step.decoded);
    if (step.restored) counted.restored(step.restored);
    EXPECT_EQ(progress.done.load(), step.done) << step.what;
    EXPECT_EQ(progress.total.load(), step.total) << step.what;
  }
}

TEST(ProgressCredit, ExtractionWithoutAStreamSizeStillEnds) {
  // A damaged header's zero sizes: decoding pays its half at once, the
  // files raise the total as they come.
  qk::Progress progress;
  progress.set_phase(qk::kExtracting, 0);
  qk::RestoredCount counted(progress, 0, 0);
  counted.decoded(4096);
  EXPECT_EQ(progress.done.load(), 0u);
  counted.restored(300);
  EXPECT_EQ(progress.done.load(), 300u);
  EXPECT_EQ(progress.total.load(), 300u);
}

// Rebuild workers write files while the decoder counts ahead, all at once:
// every byte is paid once, `done` never passes `total` on the way, and a
// header that undercounts raises the total by exactly the bytes beyond it.
TEST(ProgressCredit, ExtractionCountsRightWhenThreadsCountAtOnce) {
  constexpr int kWriters = 4, kCalls = 20000;
  constexpr uint64_t kPiece = 7, kDecodedPiece = 13;
  constexpr uint64_t kWritten = uint64_t(kWriters) * kCalls * kPiece;
  struct Case {
    const char* what;
    uint64_t header_files_size;
  } cases[] = {{"the header's size", kWritten}, {"a header that undercounts", 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qk::Progress progress;
    progress.set_phase(qk::kExtracting, c.header_files_size);
    qk::RestoredCount counted(progress, kDecodedPiece * kCalls, c.header_files_size);
    std::atomic<bool> running{true}, overran{false};
    std::thread watcher([&] {
      while (running.load()) {
        const uint64_t done = progress.done.load();  // before the total, which only grows
        if (done > progress.total.load()) overran = true;
      }
    });
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) counted.decoded(kDecodedPiece);
    });
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) counted.restored(kPiece);
      });
    for (std::thread& t : threads) t.join();
    running = false;
    watcher.join();
    EXPECT_FALSE(overran.load());
    EXPECT_EQ(progress.done.load(), kWritten);
    EXPECT_EQ(progress.total.load(), kWritten);
  }
}

}  // namespace
