/*
 * Turns a drop, a chooser answer or a look-inside request into a compress or expand job, after
 * checking the paths and asking the user about anything that would be replaced. Each entry point
 * returns early while a job is pending. Inputs are validated with not_an_archive or
 * archive_path_for, questions go through run_dialog, and run_job gets a lambda that copies
 * everything it needs, because the body runs after the caller has returned. Expansion goes through
 * expand_keeping, which records salvaged members in the JobResult before a failure passes on.
 * g_last_folder is the only state kept from one call to the next.
 */
#include "app/drop_handlers.h"

#include <FL/Fl.H>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/chooser.h"
#include "app/contents_view.h"
#include "app/dialogs.h"
#include "app/format_size.h"
#include "app/job.h"
#include "app/job_report.h"
#include "app/made_folders.h"
#include "compress/scan.h"
#include "engine/container.h"
#include "engine/entry.h"
#include "engine/posix.h"
#include "extract/expand.h"

namespace {

// Byte limit for the refused text quoted in the alert, so a long dragged passage cannot flood the
// box.
const size_t kQuotedTextBytes = 80;


std::string quoted(const std::string& name) { return "“" + name + "”"; }

// A true result stops the caller; parse_drop_text has already emptied paths whenever it sets
// refused.
bool refuse_text(const DropItems& items) {
  if (items.refused.empty()) return false;
  show_alert("Not a file", "Only files and folders can be dropped here.\nThe drop held the text " +
                               quoted(shortened(items.refused, kQuotedTextBytes)) + ".");
  return true;
}

// Archives of the zpaq tools share our extension but not our format.
bool looks_like_other_zpaq(const std::string& path) {
  // The extension alone earns the hint; the size test needs at least one character before ".zpaq",
  // so a bare ".zpaq" name gets it only from is_other_zpaq.
  return qk::is_other_zpaq(path) ||
         (path.size() > 5 && path.compare(path.size() - 5, 5, ".zpaq") == 0);
}

// Why `path` cannot be expanded, or "" when it is one of our archives.
std::string not_an_archive(const std::string& path) {
  // Checking stat first gives a missing path and a folder their own messages, so is_archive is
  // asked only about something that exists and is not a folder.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return "Cannot read " + path + qk::errno_suffix(errno) + ".";
  if (S_ISDIR(st.st_mode))
    return path + "\nis a folder, not an archive. Drop folders on COMPRESS to archive them.";
  if (qk::is_archive(path)) return "";
  // The fopen probe separates an unreadable file, reported with fopen's errno, from a readable one
  // that simply is not ours.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return "Cannot read " + path + qk::errno_suffix(errno) + ".";
  }
  std::string text = path + "\nis not a quokka-pack archive.";
  if (looks_like_other_zpaq(path))
    text += "\nArchives made by other .zpaq tools are a different format; "
            "open them with the tool that made them.";
  return text;
}

std::string compress_subject(const std::vector<std::string>& paths) {
  // One path gives its root name; three paths give "3 items in " followed by the root name of
  // their common folder.
  if (paths.size() == 1) return qk::root_name(paths[0]);
  return std::to_string(paths.size()) + " items in " + qk::root_name(common_folder(paths));
}

// Three names {a, b, c} give “a”, “b” and “c”; one name gets no separator; an empty list gives "".
std::string names_list(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + quoted(names[i]);
  return text;
}

// Asks about the roots of `plan.archive` that exist already. False: skip it.
bool settle_clashes(ExpandPlan& plan) {
  // Only roots that already exist in plan.dir count as clashes; with none, no question is asked.
  std::vector<std::string> clashes;
  for (const std::string& root : qk::archive_roots(plan.archive))
    if (qk::entry_exists(plan.dir + "/" + root)) clashes.push_back(root);
  if (clashes.empty()) return true;
  std::vector<std::string> kept;
  for (const std::string& c : clashes) {
    struct stat st;
    // Whether the existing entry is a folder is passed to free_name together with the name, for
    // the Keep Both text.
    bool is_dir = ::stat((plan.dir + "/" + c).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    kept.push_back(qk::free_name(plan.dir, c, is_dir));
  }
  std::string text = names_list(clashes) + (clashes.size() == 1 ? " already exists" : " already exist") +
                     " in " + plan.dir + ".\n\nReplace: the archive's copy takes its place; "
                     "what is there now is deleted.\nKeep Both: the archive's copy becomes " +
                     names_list(kept) + ".";
  // Cancel is both the default and the cancel button, so Return, Escape and closing the box all
  // skip this archive. Replace puts every clash in plan.replace; Keep Both leaves it empty.
  DialogContent dialog{DialogKind::kQuestion, "Already exists", text,
                  {"&Replace", "&Keep Both", "Cancel"}, 2, 2, ""};
  int answer = run_dialog(dialog);
  if (answer == 2) return false;
  if (answer == 0) plan.replace = clashes;
  return true;
}

std::string placed_line(const std::string& archive, const std::string& dir,
                        const qk::ExpandResult& r) {
  // With dir "/" and one placed "x" this gives "/x" rather than "//x"; with dir "/home/u" and two
  // placed names it gives "/home/u: “a” and “b”".
  std::string where = r.placed.size() == 1 ? (dir == "/" ? "" : dir) + "/" + r.placed[0]
                                           : dir + ": " + names_list(r.placed);
  return quoted(qk::root_name(archive)) + " → " + where + " (" + std::to_string(r.files) +
         (r.files == 1 ? " file)" : " files)");
}

}  // namespace

void expand_keeping(const ExpandPlan& plan, const qk::MemberSelection* selection,
                    qk::ExpandResult& r, qk::Progress& prog, qk::Warnings* warnings,
                    JobResult& result) {
  // expand_into fills r as it goes, so a non-empty r.kept after a throw means members were saved.
  // The exception is rethrown unchanged.
  try {
    qk::expand_into(plan.archive, plan.dir, plan.replace, selection, qk::ArcOpts(), prog,
                    warnings, r);
  } catch (...) {
    // The failure box lists this under what was finished before the failure.
    if (!r.kept.empty()) {
      result.done_lines.push_back(kept_line(r));
      result.folder = plan.dir;
    }
    throw;
  }
}

std::string kept_line(const qk::ExpandResult& r) {
  return "Saved " + std::to_string(r.kept_files) + (r.kept_files == 1 ? " file" : " files") +
         " that decoded before the damage in “" + r.kept + "”";
}

// Shift has no meaning for compressing, so it is ignored.
void on_drop_compress(const DropItems& items, bool /*shift*/, void* /*user_data*/) {
  if (job_pending() || refuse_text(items) || items.paths.empty()) return;
  compress_paths(items.paths);
}

void on_drop_extract(const DropItems& items, bool shift, void* /*user_data*/) {
  if (job_pending() || refuse_text(items) || items.paths.empty()) return;
  // The Ctrl state is read from FLTK's current event, and it wins over Shift.
  if (Fl::event_state(FL_CTRL)) {
    look_inside(items.paths);
    return;
  }
  expand_paths(items.paths, shift);
}

void look_inside(const std::vector<std::string>& paths) {
  if (paths.size() != 1) {
    show_alert("One archive at a time",
               "Look inside takes one archive; " + std::to_string(paths.size()) +
                   " items were given.");
    return;
  }
  std::string why = not_an_archive(paths[0]);
  if (!why.empty()) {
    show_alert("Not an archive", why);
    return;
  }
  open_contents_view(paths[0]);
}

void expand_members(const std::string& archive, const qk::MemberSelection& selection) {
  // No names to replace: per the header, clashing names get a free "name (N)". The plan and
  // selection are copied into the lambda because the job outlives this call.
  ExpandPlan plan{archive, extract_dir_for(archive), {}};
  run_job(
      [plan, selection](qk::Progress& prog, qk::Warnings* warnings, JobResult& result) {
        result.subject = qk::root_name(plan.archive);
        qk::ExpandResult r;
        expand_keeping(plan, &selection, r, prog, warnings, result);
        result.done_lines.push_back(placed_line(plan.archive, plan.dir, r));
        result.folder = plan.dir;
      },
      "Expanding", "expanded", plan.dir);
}

void compress_paths(const std::vector<std::string>& paths) {
  std::string archive = archive_path_for(paths);
  if (qk::entry_exists(archive)) {
    // Cancel is button 0 and both defaults, so anything but an explicit Overwrite returns.
    DialogContent dialog{DialogKind::kQuestion, "Archive exists", archive + " exists.\nOverwrite?",
                    {"Cancel", "&Overwrite"}, 0, 0, ""};
    if (run_dialog(dialog) != 1) return;
  }
  std::string subject = compress_subject(paths);
  run_job(
      [paths, archive, subject](qk::Progress& prog, qk::Warnings* warnings, JobResult& result) {
        result.subject = subject;
        qk::compress(paths, archive, qk::ArcOpts(), prog, warnings);
        struct stat st;
        // A failed stat leaves the output size 0; the input size stays 0 unless archive_input_size
        // sets it.
        uint64_t out = ::stat(archive.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
        uint64_t in = 0;
        qk::archive_input_size(archive, in);
        result.done_lines = {quoted(subject) + " → " + archive, size_line(in, out)};
        result.folder = extract_dir_for(archive);
      },
      "Compressing", "compressed", archive);
}

void expand_paths(const std::vector<std::string>& paths, bool choose_folder) {
  // Every path is checked before any question, so one bad item stops the whole drop.
  for (const std::string& p : paths) {
    std::string why = not_an_archive(p);
    if (!why.empty()) {
      show_alert("Not an archive", why + (paths.size() > 1 ? "\nNothing was expanded." : ""));
      return;
    }
  }
  std::string chosen;
  // Folders made on the user's word, removed again after the job if it put
  // nothing in them; shared with the job body, which outlives this call.
  auto made = std::make_shared<MadeFolders>();
  if (choose_folder) {
    ChooserAnswer answer = run_chooser(ChooserMode::kFolder, extract_dir_for(paths[0]));
    if (answer.paths.empty()) return;
    chosen = answer.paths[0];
    if (answer.create && !made->make(chosen)) {
      // errno is saved first because remove_empty may make system calls that change it.
      const int err = errno;
      made->remove_empty();
      show_alert("Cannot create the folder",
                 "Cannot create the folder " + chosen + qk::errno_suffix(err) + ".");
      return;
    }
  }
  std::vector<ExpandPlan> plans;
  for (const std::string& p : paths) {
    // An archive whose clash question was answered Cancel is left out; the others still expand.
    ExpandPlan plan{p, chosen.empty() ? extract_dir_for(p) : chosen, {}};
    if (settle_clashes(plan)) plans.push_back(plan);
  }
  // Every archive was cancelled: any folder made for this drop is removed again, since nothing
  // will go into it.
  if (plans.empty()) {
    made->remove_empty();
    return;
  }
  // Whatever becomes of the job (done, failed, cancelled, or no thread to
  // run it), the body goes with it, and the folders go with the body: on
  // the job thread after its last step, before the GUI joins it.
  struct TakeBack {
    std::shared_ptr<MadeFolders> made;
    ~TakeBack() { made->remove_empty(); }
  };
  // Each copy of the lambda holds take_back; the destructor runs when the last copy goes, whether
  // or not the body ran.
  std::shared_ptr<TakeBack> take_back(new TakeBack{made});
  run_job(
      [plans, take_back](qk::Progress& prog, qk::Warnings* warnings, JobResult& result) {
        // done_lines accumulate across plans, but subject and folder are overwritten, so they end
        // up naming the last archive finished or the one that was running when a failure was
        // thrown.
        for (const ExpandPlan& plan : plans) {
          result.subject = qk::root_name(plan.archive);
          qk::ExpandResult r;
          expand_keeping(plan, nullptr, r, prog, warnings, result);
          result.done_lines.push_back(placed_line(plan.archive, plan.dir, r));
          result.folder = plan.dir;
        }
      },
      "Expanding", "expanded", plans[0].dir);
}

namespace {

// Where a chooser opens: the folder of the last choice, else the home
// folder, else the folder the program was started in.
std::string g_last_folder;

std::string chooser_start() {
  if (!g_last_folder.empty()) return g_last_folder;
  if (const char* home = std::getenv("HOME")) return home;
  char cwd[4096];
  // A failed getcwd falls back to "/".
  return ::getcwd(cwd, sizeof cwd) ? cwd : "/";
}

// While a job is pending or a box is open, a click or key on a zone does nothing.
bool chooser_allowed() { return !job_pending() && !dialog_showing(); }

}  // namespace

void choose_and_compress(void*) {
  if (!chooser_allowed()) return;
  ChooserAnswer answer = run_chooser(ChooserMode::kCompress, chooser_start());
  if (answer.paths.empty()) return;
  // The folder is remembered even when the user then declines to overwrite.
  g_last_folder = common_folder(answer.paths);
  compress_paths(answer.paths);
}

void choose_and_expand(void*) {
  if (!chooser_allowed()) return;
  ChooserAnswer answer = run_chooser(ChooserMode::kExpand, chooser_start());
  if (answer.paths.empty()) return;
  g_last_folder = common_folder(answer.paths);
  expand_paths(answer.paths, false);
}

void choose_and_look_inside(void*) {
  if (!chooser_allowed()) return;
  // This uses the expand chooser; look_inside itself rejects a choice of more than one item.
  ChooserAnswer answer = run_chooser(ChooserMode::kExpand, chooser_start());
  if (answer.paths.empty()) return;
  g_last_folder = common_folder(answer.paths);
  look_inside(answer.paths);
}
