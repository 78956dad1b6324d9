// job.h - one archive job on a thread of its own, watched from the GUI.
//
// run_job() starts the job's body on a job thread, opens the modal progress
// window and greys out the main window; poll_job() refreshes the window
// every 0.08 s and, once the thread has stored the outcome, joins it and
// reports the result. The job thread never touches the toolkit: it talks to
// the GUI only through the Job record (atomics, a mutex-guarded failure text
// with its code and warning list, and the result it fills before storing
// `state`).
// Cancel, Escape and the progress window's close button all ask the engine
// to stop; the window stays until the job has cleaned up and ended.
// At most one job exists; callers check job_pending() first.
#pragma once

#include <FL/Fl_Widget.H>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/progress.h"

enum JobState : int32_t { kJobRunning = 1, kJobDone = 2, kJobFailed = 3, kJobCancelled = 4 };

// What a job tells the user besides its outcome. The body fills it on the
// job thread as it goes; the GUI reads it only after the join, so a job
// cut short still reports the part that was finished.
struct JobResult {
  std::string subject;                  // what the body was working on: a name
  std::vector<std::string> done_lines;  // one line per finished piece of work
  std::string folder;                   // what "Open Folder" shows; "" for none
};

using JobBody = std::function<void(qk::Progress&, qk::Warnings*, JobResult&)>;

// Called on the GUI thread once the job has ended, before its result box:
// true when it has shown the outcome itself and no box is wanted.
struct JobOutcome;
using JobFinished = std::function<bool(const JobOutcome&)>;

struct Job {
  qk::Progress prog;
  std::thread worker;
  std::atomic<int32_t> state{kJobRunning};  // written once, by the job thread
  std::mutex err_mtx;                       // guards `error`, `error_code`, `warnings`
  std::string error;
  qk::ErrorCode error_code = qk::ErrorCode::kForeign;  // what the shell decides on
  qk::Warnings warnings;  // handed over by the job thread before `state`
  JobResult result;       // the body's; complete before `state` is stored
  std::string verb;       // "compressed" or "expanded", for the failure text
  JobFinished finished;   // may be empty
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The job thread's whole life: run `body`, then record the outcome, the
// failure text and code, and the warnings. `state` is stored last.
void run_job_thread(Job& job, const JobBody& body);

// Starts a job. `title` must outlive the job ("Compressing", "Expanding");
// `verb` says in the past tense what a finished job did; `dst` is logged.
void run_job(JobBody body, const char* title, const char* verb, const std::string& dst,
             JobFinished finished = nullptr);

bool job_pending();

void poll_job(void*);
void on_cancel(Fl_Widget*, void*);
// The main window's close button and Escape. Closing while a job runs asks
// first (Keep Working is the default), and so does Escape on an idle
// window; the close button of an idle window quits at once. Quitting
// cancels the job and waits for its clean-up.
void on_main_close(Fl_Widget*, void*);

// For an exit that cannot wait for the event loop (the window closed, the
// display gone): asks a running job to stop and joins its thread, so that
// its temporaries are removed before the process ends. The job thread never
// touches the toolkit, so this works without a display.
void cancel_job_and_wait();
