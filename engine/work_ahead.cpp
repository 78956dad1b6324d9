/*
 * Runs numbered jobs on worker threads, at most slots_.size() ahead of the consumer. Workers and
 * the consumer share next_, published_, released_ and slots_ under mtx_. A worker sleeps on
 * startable_ until job next_ is published and inside the window, takes it, runs it unlocked, then
 * records its outcome in slot i % slots_.size() and signals ended_. The consumer calls wait(i) and
 * then release(i) in order; release clears the slot and widens the window.
 */
#include "engine/work_ahead.h"


namespace qk {

WorkAhead::WorkAhead(int workers, size_t ahead, const Progress& progress, Job job,
                     FailureCodes codes)
    : progress_(progress), job_(std::move(job)), codes_(codes), slots_(ahead < 1 ? 1 : ahead) {
  for (int w = 0; w < workers; ++w) {
    try {
      threads_.emplace_back(&WorkAhead::work, this);
    } catch (const std::exception& e) {
      // The jobs still get done by the workers that did start.
      if (threads_.empty()) throw_error(codes_.cannot_start, e.what());
      break;
    }
  }
}

WorkAhead::~WorkAhead() {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    // Setting the flag under the lock means a worker cannot check the predicate, miss the flag and
    // then sleep.
    stopping_ = true;
  }
  startable_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkAhead::publish(size_t count) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    // Taking the larger value keeps published_ from ever shrinking.
    if (count > published_) published_ = count;
  }
  startable_.notify_all();
}

bool WorkAhead::ended(size_t i) {
  std::lock_guard<std::mutex> lock(mtx_);
  // Requiring i < next_ ensures job i itself started, since its slot is shared with jobs i ±
  // slots_.size().
  return i < next_ && slot(i).ended;
}

std::exception_ptr WorkAhead::wait(size_t i) {
  std::unique_lock<std::mutex> lock(mtx_);
  ended_.wait(lock, [&] { return i < next_ && slot(i).ended; });
  return slot(i).failure;
}

void WorkAhead::release(size_t i) {
  {
    std::lock_guard<std::mutex> lock(mtx_);
    // The cleared slot is the one job i + slots_.size() will use; released_ = i + 1 lets that job
    // start.
    slot(i) = Slot();
    released_ = i + 1;
  }
  startable_.notify_all();
}

void WorkAhead::raise(const Progress& progress, std::exception_ptr failure) {
  // Cancellation outranks any failure, and a null failure is also reported as Cancelled.
  if (progress.cancel.load() || !failure) throw Cancelled();
  std::rethrow_exception(failure);
}

void WorkAhead::work() {
  std::unique_lock<std::mutex> lock(mtx_);
  for (;;) {
    startable_.wait(lock, [&] {
      // Example: with 4 slots and released_ 2, jobs 2 through 5 may start.
      return stopping_ || (next_ < published_ && next_ < released_ + slots_.size());
    });
    if (stopping_) return;
    const size_t i = next_++;
    lock.unlock();
    std::exception_ptr failure;
    if (progress_.cancel.load()) {
      failure = std::make_exception_ptr(Cancelled());
    } else {
      try {
        job_(i);
      } catch (const Cancelled&) {
        failure = std::current_exception();
      } catch (...) {
        // Cancelled is kept as it is above; everything else goes through current_failure with
        // job_failed.
        failure = current_failure(codes_.job_failed);
      }
    }
    lock.lock();
    slot(i).ended = true;
    slot(i).failure = failure;
    ended_.notify_all();
  }
}

}  // namespace qk
