// job.h - one archive job on a thread of its own, watched from the GUI.
//
// run_job() starts the engine call on a job thread, opens the modal progress
// window and greys out the main window; poll_job() reads the job's progress
// every 0.08 s and, once the thread has stored the outcome, joins it and
// reports the result. The job thread never touches the toolkit: it talks to
// the GUI only through the Job record (atomics, and two mutex-guarded texts).
// At most one job exists; callers check job_pending() first.
#pragma once

#include <FL/Fl_Widget.H>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/progress.h"

enum JobState : int32_t { kJobRunning = 1, kJobDone = 2, kJobFailed = 3, kJobCancelled = 4 };

// The engine call of one job: qk::compress or qk::extract with the paths
// captured by value.
using JobBody = std::function<void(qk::Progress&, qk::Warnings*)>;

struct Job {
  qk::Progress prog;
  std::thread worker;
  std::atomic<int32_t> state{kJobRunning};  // written once, by the job thread
  std::mutex err_mtx;                       // guards `error` and `warnings`
  std::string error;
  bool show_sizes = false;
  std::string dst;       // archive path (compression) or target directory
  uint64_t in_size = 0;
  uint64_t out_size = 0;  // the finished archive's size, set before `state`
  qk::Warnings warnings;  // handed over by the job thread before `state`
};

// The job thread's whole life: run `body`, then record the outcome, the
// failure text, the warnings and (for a successful job that shows sizes)
// the size of `dst`. `state` is stored last.
void run_job_thread(Job& job, const JobBody& body);

// Starts a job. `title` must outlive the job ("Compressing", "Extracting").
void run_job(JobBody body, const char* title, bool show_sizes, const std::string& dst,
             uint64_t in_size);

bool job_pending();

void poll_job(void*);
void on_cancel(Fl_Widget*, void*);
void on_main_close(Fl_Widget*, void*);
