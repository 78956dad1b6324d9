// The work-ahead pool both pipelines use: results come back in order, no
// job starts more than `ahead` past the oldest unreleased one, failures
// reach the consumer as the job's own, and a cancellation outranks them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/work_ahead.h"

namespace {

const qk::WorkAhead::FailureCodes kCodes{qk::ErrorCode::kCannotStartDecodeWorker,
                                         qk::ErrorCode::kDecodeWorkerFailed};

std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const qk::Cancelled&) {
    return "Cancelled";
  } catch (const std::exception& x) {
    return x.what();
  }
}

TEST(WorkAhead, ResultsInOrderNeverTooFarAhead) {
  for (int workers : {1, 2, 5}) {
    for (size_t ahead : {1u, 3u, 8u}) {
      SCOPED_TRACE("workers " + std::to_string(workers) + ", ahead " + std::to_string(ahead));
      constexpr size_t kJobs = 60;
      qk::Progress progress;
      std::vector<int> squares(kJobs, -1);
      std::atomic<size_t> released{0};
      std::atomic<size_t> furthest{0};  // the largest (job - released) seen at a start
      auto job = [&](size_t i) {
        size_t gap = i - released.load();
        for (size_t seen = furthest.load(); gap > seen && !furthest.compare_exchange_weak(seen, gap);) {
        }
        // Uneven durations, so that later jobs often end first.
        std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 400));
        squares[i] = int(i * i);
      };
      qk::WorkAhead pool(workers, ahead, progress, job, kCodes);
      // Published in uneven steps, as the compressor does while it cuts.
      for (size_t i = 0; i < kJobs; ++i) {
        if (i % 7 == 0) pool.publish(i + 7 < kJobs ? i + 7 : kJobs);
        ASSERT_EQ(pool.wait(i), nullptr);
        EXPECT_EQ(squares[i], int(i * i));
        released.store(i + 1);
        pool.release(i);
      }
      EXPECT_LT(furthest.load(), ahead);
    }
  }
}

TEST(WorkAhead, EachJobKeepsItsOwnFailure) {
  qk::Progress progress;
  auto job = [](size_t i) {
    if (i % 3 == 1) throw std::runtime_error("job " + std::to_string(i) + " failed");
  };
  qk::WorkAhead pool(2, 4, progress, job, kCodes);
  pool.publish(9);
  for (size_t i = 0; i < 9; ++i) {
    std::exception_ptr e = pool.wait(i);
    EXPECT_EQ(e == nullptr, i % 3 != 1) << i;
    if (e) {
      EXPECT_EQ(message_of(e), "job " + std::to_string(i) + " failed");
    }
    pool.release(i);
  }
}

TEST(WorkAhead, ACancellationOutranksFailuresAndStopsWhatHasNotStarted) {
  qk::Progress progress;
  std::set<size_t> ran;
  std::mutex ran_lock;
  auto job = [&](size_t i) {
    {
      std::lock_guard<std::mutex> g(ran_lock);
      ran.insert(i);
    }
    if (i == 1) {
      progress.cancel.store(true);  // as the Cancel button would, mid-run
      throw std::runtime_error("a failure after the cancel");
    }
  };
  qk::WorkAhead pool(1, 2, progress, job, kCodes);
  pool.publish(6);
  EXPECT_EQ(pool.wait(0), nullptr);
  pool.release(0);
  std::exception_ptr failure = pool.wait(1);
  EXPECT_EQ(message_of(failure), "a failure after the cancel");
  pool.release(1);
  // Published but started only after the cancel: never run.
  EXPECT_EQ(message_of(pool.wait(2)), "Cancelled");
  EXPECT_EQ(ran, (std::set<size_t>{0, 1}));
  EXPECT_THROW(qk::WorkAhead::raise(progress, failure), qk::Cancelled);

  qk::Progress calm;
  try {
    qk::WorkAhead::raise(calm, failure);
    FAIL() << "raise returned";
  } catch (const qk::Cancelled&) {
    FAIL() << "a failure without a cancellation raised Cancelled";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "a failure after the cancel");
  }
}

TEST(WorkAhead, LeavingEarlyJoinsWithoutRunningTheRest) {
  // The consumer gives up after the first result (as on a failure): the
  // pool's destruction must not wait for jobs that were never started.
  qk::Progress progress;
  std::atomic<size_t> started{0};
  {
    qk::WorkAhead pool(3, 4, progress, [&](size_t) { ++started; }, kCodes);
    pool.publish(1000);
    EXPECT_EQ(pool.wait(0), nullptr);
  }
  EXPECT_LE(started.load(), 4u);
}

}  // namespace
