// drop_handlers.h - what a drop on each zone (or a path on the command
// line) does.
//
// Both handlers ignore drops while a job is pending (the main window is
// greyed out then, but a drop already in flight can still arrive) and
// refuse dropped text that names no file with an alert quoting it.
//
// compress_paths: one item makes <item>.zpaq beside it; several make one
// archive in their common folder, named after it. An existing archive is
// replaced only when the user picks "Overwrite"; Return and Escape cancel.
//
// expand_paths: every item must be an archive of ours, or nothing starts.
// With `choose_folder` the user picks where to expand (chooser.h); a folder
// that does not exist is made only when the user agreed to, and removed
// again after the job if nothing went into it.
// When what an archive would create already exists, the user picks Replace,
// Keep Both or Cancel (the default); several archives expand one after the
// other in one job. A damaged archive's members that decoded before the
// damage are kept in "<name> (incomplete)", and the failure box says how
// many.
#pragma once

#include <string>
#include <vector>

#include "app/drop_text.h"
#include "app/job.h"
#include "extract/expand.h"
#include "extract/members.h"

void on_drop_compress(const DropItems& items, bool shift, void* user_data);
void on_drop_extract(const DropItems& items, bool shift, void* user_data);

void compress_paths(const std::vector<std::string>& paths);

// A click on a zone, Enter or Space on it, Ctrl+O or Ctrl+E: open the
// chooser for that zone and go on as a drop of what was chosen would.
// Nothing happens while a job is pending or a box is open.
void choose_and_compress(void* user_data);
void choose_and_expand(void* user_data);
// The same chooser, for an archive to open in the contents view.
void choose_and_look_inside(void* user_data);
// `choose_folder`: ask where to expand (Shift held on the drop).
void expand_paths(const std::vector<std::string>& paths, bool choose_folder);

// Ctrl held on a drop on EXPAND, or "Look inside…": opens the contents
// view of the one archive given, or says why not.
void look_inside(const std::vector<std::string>& paths);

// Extracts the members `selection` picked next to the archive (the folder
// a drop on EXPAND uses), beside what is there: a name that exists gets the
// first free "name (N)".
void expand_members(const std::string& archive, const qk::MemberSelection& selection);

// One archive to expand and the names the user agreed to replace in it.
struct ExpandPlan {
  std::string archive;
  std::string dir;
  std::vector<std::string> replace;
};

// The job body's expansion of one plan (the members `selection` picked, or
// all). On a failure that left a damaged archive's members in an
// "... (incomplete)" folder, a line saying how many were saved goes into
// `result` before the failure passes on.
void expand_keeping(const ExpandPlan& plan, const qk::MemberSelection* selection,
                    qk::ExpandResult& r, qk::Progress& prog, qk::Warnings* warnings,
                    JobResult& result);

// "Saved 3 files that decoded before the damage in “name (incomplete)”".
std::string kept_line(const qk::ExpandResult& r);
