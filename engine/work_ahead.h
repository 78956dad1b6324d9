// work_ahead.h - numbered jobs done ahead on worker threads, taken in order.
//
// Both pipelines have this shape: blocks are compressed (or decoded) on
// worker threads while one thread, the consumer, hands the results on
// strictly in order (to the archive file, or to the tar parser). WorkAhead
// is that shape, once:
//
// - Jobs are numbered 0, 1, 2, ... . publish(n) makes the jobs below n
//   available. Workers start available jobs in number order, each at most
//   `ahead` jobs past the oldest job the consumer has not released, so at
//   most `ahead` results wait in memory.
// - A job fails by throwing; its exception is kept as it is (a qk::Error
//   keeps its code), anything not a std::exception becomes
//   codes.job_failed. A job that would start after the Progress was
//   cancelled is not run; it ends as cancelled.
// - The consumer takes the jobs in order: wait(i) blocks until job i has
//   ended and gives its outcome (nullptr, or what it threw), release(i)
//   frees its place. What a failure means is the consumer's to decide
//   (extraction ignores the failures of block candidates it did not
//   accept); raise() then ends the run with one outcome, in one precedence:
//   a cancellation first, then the failure it is given, which a consumer
//   taking jobs in order finds first by position.
// - Destruction (also while unwinding) starts no further job, lets the
//   running ones end, and joins every worker, so that no worker outlives
//   what its jobs use: declare a WorkAhead after the data its jobs touch.
//
// Nothing polls: workers and the consumer sleep on condition variables
// until a job is published, released or ended. A running job learns of a
// cancellation through its own check_cancel calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/progress.h"

namespace qk {

class WorkAhead {
 public:
  using Job = std::function<void(size_t index)>;

  // The codes of this pool's own failures: no worker could be started (its
  // path is the thread library's reason), and a job threw something that
  // is not a std::exception.
  struct FailureCodes {
    ErrorCode cannot_start;
    ErrorCode job_failed;
  };

  // Starts up to `workers` threads (at least one; fewer when the system
  // refuses more); throws codes.cannot_start when not even one starts.
  // `ahead` must be at least 1.
  WorkAhead(int workers, size_t ahead, const Progress& progress, Job job, FailureCodes codes);
  ~WorkAhead();
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  // Jobs below `count` may start (count never decreases).
  void publish(size_t count);
  // True once job i (published, not released) has ended; never waits.
  bool ended(size_t i);
  // Waits for job i (published, not released) and returns its failure, or
  // nullptr when it succeeded.
  std::exception_ptr wait(size_t i);
  // Job i's result is finished with; i must be the oldest not yet released.
  void release(size_t i);

  // The run's single outcome after a failure: Cancelled when the job's
  // progress was cancelled, else `failure` rethrown.
  [[noreturn]] static void raise(const Progress& progress, std::exception_ptr failure);

 private:
  struct Slot {
    bool ended = false;
    std::exception_ptr failure;
  };
  void work();
  Slot& slot(size_t i) { return slots_[i % slots_.size()]; }

  const Progress& progress_;
  Job job_;
  FailureCodes codes_;
  std::mutex mtx_;
  std::condition_variable startable_;  // a job was published or released, or stopping
  std::condition_variable ended_;      // a job ended
  std::vector<Slot> slots_;            // job i's outcome at i % ahead
  size_t published_ = 0;
  size_t released_ = 0;
  size_t next_ = 0;                    // the next job a worker starts
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qk
