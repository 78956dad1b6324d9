/*
 * Parses the program's arguments and queues the jobs they ask for behind an FLTK timeout, one at a
 * time. split_paths sorts the paths into ones to expand and ones to compress.
 * start_command_line_jobs queues at most one compress job, then one expand job. run_when_idle
 * starts the front job only when no job is pending and no dialog is open, checking again every
 * quarter second until the queue is empty.
 */
#include "app/command_line.h"

#include <FL/Fl.H>

#include <deque>
#include <functional>

#include "app/dialogs.h"
#include "app/drop_handlers.h"
#include "app/job.h"
#include "engine/container.h"
#include "engine/entry.h"

namespace {

const double kIdleCheckSeconds = 0.25;

// Jobs waiting to start, in order; only run_when_idle removes them, on the GUI thread.
std::deque<std::function<void()>> g_pending;

void run_when_idle(void*) {
  if (g_pending.empty()) return;
  if (!job_pending() && !dialog_showing()) {
    std::function<void()> next = std::move(g_pending.front());
    g_pending.pop_front();
    next();
  }
  // The timeout re-arms only while work remains, so polling stops once the queue is empty.
  if (!g_pending.empty()) Fl::repeat_timeout(kIdleCheckSeconds, run_when_idle);
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args, const std::string& cwd) {
  CommandLine cl;
  bool options = true;
  for (const std::string& a : args) {
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      cl.help = true;
    } else if (options && (a == "--version" || a == "-V")) {
      cl.version = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      cl.error = "unknown option: " + a;
    } else if (!a.empty()) {
      // With cwd "/home/u", "a/" becomes "/home/u/a"; with cwd "/", "a" becomes "/a", not "//a".
      // Trailing slashes are dropped, but "/" itself stays.
      std::string path = a[0] == '/' ? a : (cwd == "/" ? "" : cwd) + "/" + a;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      cl.paths.push_back(path);
    }
  }
  return cl;
}

const char* usage_text() {
  return "Usage: quokka-pack [PATH...]\n"
         "Opens the quokka-pack window. Each PATH that is a quokka-pack archive\n"
         "is expanded beside itself; all other PATHs are compressed together into\n"
         "one .zpaq archive (NAME.zpaq for one, else named after their folder).\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n";
}

PathRoles split_paths(const std::vector<std::string>& paths) {
  PathRoles roles;
  for (const std::string& p : paths)
    (qk::is_archive(p) || qk::is_other_zpaq(p) ? roles.to_expand : roles.to_compress).push_back(p);
  return roles;
}

void start_command_line_jobs(const std::vector<std::string>& paths) {
  PathRoles roles = split_paths(paths);
  if (!roles.to_compress.empty())
    g_pending.push_back([others = roles.to_compress] { compress_paths(others); });
  if (!roles.to_expand.empty())
    g_pending.push_back([archives = roles.to_expand] { expand_paths(archives, false); });
  if (!g_pending.empty()) Fl::add_timeout(kIdleCheckSeconds, run_when_idle);
}
