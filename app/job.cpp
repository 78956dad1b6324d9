#include "app/job.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "app/dialogs.h"
#include "engine/entry.h"
#include "app/job_report.h"
#include "app/main_window.h"

namespace {

const double kPollSeconds = 0.08;

// The one pending job; owned by the GUI thread, emptied before it is joined.
Job* g_job = nullptr;

// The progress window while a job is pending, with the widgets the poll updates.
struct ProgressWindow {
  Fl_Window* window = nullptr;
  Fl_Box* phase = nullptr;
  Fl_Progress* bar = nullptr;
  Fl_Box* detail = nullptr;
} g_progress;

void open_progress_window(const char* title) {
  Fl_Window* win = new Fl_Window(420, 130, title);
  win->set_modal();
  g_progress.window = win;
  g_progress.phase = new Fl_Box(10, 8, 400, 24, "Working");
  g_progress.phase->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  g_progress.bar = new Fl_Progress(10, 36, 400, 26);
  g_progress.bar->minimum(0);
  g_progress.bar->maximum(100);
  g_progress.bar->value(0);
  // FLTK fills the bar in yellow unless told otherwise; the theme's
  // selection colour keeps it in line with the desktop, light or dark.
  g_progress.bar->selection_color(FL_SELECTION_COLOR);
  g_progress.detail = new Fl_Box(10, 66, 400, 22, "");
  g_progress.detail->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  g_progress.detail->labelsize(11);
  Fl_Button* cancel = new Fl_Button(320, 94, 90, 26, "Cancel");
  cancel->callback(on_cancel);
  win->end();
  win->show();
  if (main_window()) main_window()->deactivate();
  Fl::add_timeout(kPollSeconds, poll_job);
}

void close_progress_window() {
  if (!g_progress.window) return;
  g_progress.window->hide();
  Fl::delete_widget(g_progress.window);
  g_progress = ProgressWindow();
}

void refresh_progress_window(Job& job) {
  uint64_t done = job.prog.done.load();
  uint64_t total = job.prog.total.load();
  g_progress.bar->value(progress_percent(done, total));
  g_progress.bar->redraw();
  g_progress.phase->copy_label(qk::phase_name(job.prog.phase.load()));
  std::string item = job.prog.current_copy();
  g_progress.detail->copy_label(progress_detail(done, total, item).c_str());
}

void report(const JobOutcome& outcome) {
  std::string text = result_message(outcome);
  if (result_is_failure(outcome))
    show_alert(text);
  else
    show_message(text);
}

}  // namespace

void run_job_thread(Job& job, const JobBody& body) {
  qk::Warnings warnings;
  int32_t outcome = kJobFailed;
  std::string error;
  try {
    body(job.prog, &warnings);
    // An engine that finished anyway after Cancel was pressed still counts
    // as cancelled: the user asked for nothing to be kept.
    outcome = job.prog.cancel.load() ? kJobCancelled : kJobDone;
  } catch (const qk::Cancelled&) {
    outcome = kJobCancelled;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
  }
  if (outcome == kJobDone && job.show_sizes) {
    struct stat st;
    if (stat(job.dst.c_str(), &st) == 0) job.out_size = uint64_t(st.st_size);
    // The drop handler only knows the dropped entry's own size, which for a
    // folder is its directory entry; the archive records what was scanned.
    uint64_t scanned = 0;
    if (qk::archive_input_size(job.dst, scanned)) job.in_size = scanned;
  }
  std::lock_guard<std::mutex> lock(job.err_mtx);
  job.error = error;
  job.warnings = std::move(warnings);
  // Last touch of the Job besides releasing the lock: once `state` leaves
  // Running the GUI may join and destroy it.
  job.state.exchange(outcome);
}

bool job_pending() { return g_job != nullptr; }

void run_job(JobBody body, const char* title, bool show_sizes, const std::string& dst,
             uint64_t in_size) {
  Job* job = new Job;
  job->show_sizes = show_sizes;
  job->dst = dst;
  job->in_size = in_size;
  try {
    job->worker = std::thread([job, body = std::move(body)]() { run_job_thread(*job, body); });
  } catch (const std::system_error& e) {
    // No thread, no job: the window stays as it was and the user can retry.
    delete job;
    show_alert(std::string("Failed:\ncannot start the job thread: ") + e.what());
    return;
  }
  g_job = job;
  shell_log("job", std::string(title) + " -> " + dst);
  open_progress_window(title);
}

void poll_job(void*) {
  if (!g_job) return;
  Job& job = *g_job;
  refresh_progress_window(job);
  if (job.state.load() == kJobRunning) {
    Fl::repeat_timeout(kPollSeconds, poll_job);
    return;
  }
  g_job = nullptr;
  job.worker.join();
  JobOutcome outcome;
  outcome.state = job.state.load();
  {
    std::lock_guard<std::mutex> lock(job.err_mtx);
    outcome.error = job.error;
    outcome.warnings = std::move(job.warnings);
  }
  outcome.dst = job.dst;
  outcome.in_size = job.in_size;
  outcome.out_size = job.out_size;
  outcome.show_sizes = job.show_sizes;
  delete &job;
  close_progress_window();
  if (main_window()) main_window()->activate();
  report(outcome);
}

void on_cancel(Fl_Widget*, void*) {
  if (g_job) g_job->prog.cancel.exchange(true);
}

void on_main_close(Fl_Widget*, void*) {
  if (g_job) {
    g_job->prog.cancel.exchange(true);
    // Waits for the engine's next cancellation point; its unwinding removes
    // the job's temporary files before the process goes.
    if (g_job->worker.joinable()) g_job->worker.join();
  }
  std::exit(0);
}
