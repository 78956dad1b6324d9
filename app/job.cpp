#include "app/job.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Window.H>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/dialogs.h"
#include "app/fonts.h"
#include "app/job_report.h"
#include "app/main_window.h"
#include "app/plain_text.h"
#include "app/ui_scale.h"
#include "engine/posix.h"

namespace {

const double kPollSeconds = 0.08;

// The one pending job; owned by the GUI thread, emptied before it is joined.
Job* g_job = nullptr;

// The progress window while a job is pending, with the widgets the poll updates.
struct ProgressWindow {
  Fl_Window* window = nullptr;
  Fl_Box* heading = nullptr;
  Fl_Progress* bar = nullptr;
  PlainText* amounts = nullptr;
  PlainText* times = nullptr;
  PlainText* item = nullptr;
  Fl_Button* cancel = nullptr;
  RateMeter meter;
  std::string bar_text;  // the bar's label, which FLTK does not copy
} g_progress;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PlainText* text_line(int y, int size) {
  PlainText* box = new PlainText(scaled(10), scaled(y), scaled(440), scaled(20));
  box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  box->labelsize(scaled(size));
  return box;
}

void open_progress_window(const char* title) {
  Fl_Window* win = new Fl_Window(scaled(460), scaled(172));
  win->copy_label((std::string(title) + " — quokka-pack").c_str());
  win->set_modal();
  win->callback(on_cancel);
  g_progress.window = win;
  g_progress.heading = new Fl_Box(scaled(10), scaled(8), scaled(440), scaled(24), "Working");
  g_progress.heading->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  g_progress.heading->labelfont(FL_HELVETICA_BOLD);
  g_progress.bar = new Fl_Progress(scaled(10), scaled(36), scaled(440), scaled(24));
  g_progress.bar->minimum(0);
  g_progress.bar->maximum(100);
  g_progress.bar->value(0);
  // FLTK fills the bar in yellow unless told otherwise; the theme's
  // selection colour keeps it in line with the desktop, light or dark.
  g_progress.bar->selection_color(FL_SELECTION_COLOR);
  g_progress.amounts = text_line(64, 12);
  g_progress.times = text_line(84, 12);
  g_progress.item = text_line(104, 11);
  g_progress.cancel = new Fl_Button(scaled(360), scaled(136), scaled(90), scaled(26), "Cancel");
  g_progress.cancel->callback(on_cancel);
  win->end();
  Fl_Window* main = main_window();
  if (main && main->shown()) win->position(main->x() + scaled(50), main->y() + scaled(64));
  win->show();
  // Asks the window manager to activate the window, so Escape reaches it
  // even when the drop came from another program that still has the focus.
  g_progress.cancel->take_focus();
  if (main) main->deactivate();
  Fl::add_timeout(kPollSeconds, poll_job);
}

void close_progress_window() {
  if (!g_progress.window) return;
  g_progress.window->hide();
  Fl::delete_widget(g_progress.window);
  g_progress = ProgressWindow();
}

// With QKPACK_DEBUG, each new state of the window's four lines goes to
// standard error as "[progress] heading|amounts|times|item": the figures
// cannot be read back from the X server, and a log or an automated run
// shows what the user saw.
void log_progress(const ProgressTexts& t) {
  static std::string last;
  if (!std::getenv("QKPACK_DEBUG")) return;
  std::string line = t.heading + "|" + t.amounts + "|" + t.times + "|" + t.item;
  if (line == last) return;
  last = line;
  std::fprintf(stderr, "[progress] %s\n", line.c_str());
  std::fflush(stderr);
}

void refresh_progress_window(Job& job) {
  uint64_t done = job.prog.done.load();
  uint64_t total = job.prog.total.load();
  double elapsed = seconds_since(job.started);
  g_progress.meter.add(elapsed, done);
  ProgressTexts t = progress_texts(qk::phase_name(job.prog.phase.load()), done, total, elapsed,
                                   g_progress.meter.rate(), job.prog.current_copy());
  float pct = progress_percent(done, total);
  g_progress.bar->value(pct);
  g_progress.bar_text = total ? std::to_string(whole_percent(done, total)) + "%" : "";
  g_progress.bar->label(g_progress.bar_text.c_str());
  g_progress.bar->redraw();
  if (!job.prog.cancel.load()) g_progress.heading->copy_label(t.heading.c_str());
  g_progress.amounts->copy_label(t.amounts.c_str());
  g_progress.times->copy_label(t.times.c_str());
  log_progress(t);
  g_progress.item->labelfont(font_for_text(t.item, FL_HELVETICA));
  g_progress.item->copy_label(t.item.c_str());
}

void report(const JobOutcome& outcome) {
  DialogContent dialog{result_kind(outcome), result_title(outcome), result_message(outcome),
                       {"&Close"}, 0, 0, result_details(outcome)};
  const std::string& folder = outcome.result.folder;
  if (result_is_failure(outcome) || outcome.state != kJobDone || folder.empty()) {
    run_dialog(dialog);
    return;
  }
  dialog.buttons = {"&Open Folder", "&Close"};
  dialog.default_button = dialog.cancel_button = 1;
  if (run_dialog(dialog) == 0 && !open_folder(folder))
    show_alert("Cannot open the folder",
               "Cannot open the folder " + folder + ":\nxdg-open could not be started" +
                   qk::errno_suffix(errno));
}

}  // namespace

void run_job_thread(Job& job, const JobBody& body) {
  qk::Warnings warnings;
  int32_t outcome = kJobFailed;
  std::string error;
  qk::ErrorCode code = qk::ErrorCode::kForeign;
  try {
    body(job.prog, &warnings, job.result);
    // An engine that finished anyway after Cancel was pressed still counts
    // as cancelled: the user asked for nothing to be kept.
    outcome = job.prog.cancel.load() ? kJobCancelled : kJobDone;
  } catch (const qk::Cancelled&) {
    outcome = kJobCancelled;
  } catch (const std::exception& e) {
    error = e.what();
    code = qk::error_code(e);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lock(job.err_mtx);
  job.error = error;
  job.error_code = code;
  job.warnings = std::move(warnings);
  // Last touch of the Job besides releasing the lock: once `state` leaves
  // Running the GUI may join and destroy it.
  job.state.exchange(outcome);
}

bool job_pending() { return g_job != nullptr; }

void run_job(JobBody body, const char* title, const char* verb, const std::string& dst,
             JobFinished finished) {
  Job* job = new Job;
  job->verb = verb;
  job->finished = std::move(finished);
  try {
    job->worker = std::thread([job, body = std::move(body)]() { run_job_thread(*job, body); });
  } catch (const std::system_error& e) {
    // No thread, no job: the window stays as it was and the user can retry.
    delete job;
    show_alert("Failed", std::string("The job could not start:\ncannot start the job thread: ") +
                             e.what());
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
    outcome.code = job.error_code;
    outcome.warnings = std::move(job.warnings);
  }
  outcome.result = std::move(job.result);
  outcome.verb = job.verb;
  outcome.seconds = seconds_since(job.started);
  JobFinished finished = std::move(job.finished);
  delete &job;
  close_progress_window();
  if (main_window()) main_window()->activate();
  if (finished && finished(outcome)) return;
  report(outcome);
}

// Cancel, Escape and the window manager's close button: all three ask the
// job to stop. The window stays until the engine has cleaned up, so the
// user sees that the cancel is under way, not a job left running unseen.
void on_cancel(Fl_Widget*, void*) {
  if (!g_job) return;
  g_job->prog.cancel.exchange(true);
  if (g_progress.cancel) g_progress.cancel->deactivate();
  if (g_progress.heading) g_progress.heading->copy_label("Cancelling…");
}

void cancel_job_and_wait() {
  if (!g_job) return;
  g_job->prog.cancel.exchange(true);
  // Waits for the engine's next cancellation point; its unwinding removes
  // the job's temporary files before the process goes.
  if (g_job->worker.joinable()) g_job->worker.join();
}

void on_main_close(Fl_Widget*, void*) {
  // FLTK closes a window on Escape as if its close button had been
  // pressed; on the main window that ended the program at a stray key.
  const bool escape = Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape;
  static bool asking = false;  // a second close while the question is up
  if (asking) return;
  if (g_job || escape) {
    DialogContent question =
        g_job ? DialogContent{DialogKind::kQuestion, "Quit",
                              "A job is still running.\nCancel it and quit?",
                              {"&Keep Working", "Cancel Job and &Quit"}, 0, 0, ""}
              : DialogContent{DialogKind::kQuestion, "Quit", "Quit quokka-pack?",
                              {"Cancel", "&Quit"}, 1, 0, ""};
    asking = true;
    const int answer = run_dialog(question);
    asking = false;
    if (answer != 1) return;
  }
  cancel_job_and_wait();
  std::exit(0);
}
