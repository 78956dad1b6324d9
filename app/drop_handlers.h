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
// other in one job.
#pragma once

#include <string>
#include <vector>

#include "app/drop_text.h"

void on_drop_compress(const DropItems& items, bool shift, void* user_data);
void on_drop_extract(const DropItems& items, bool shift, void* user_data);

void compress_paths(const std::vector<std::string>& paths);

// A click on a zone, Enter or Space on it, Ctrl+O or Ctrl+E: open the
// chooser for that zone and go on as a drop of what was chosen would.
// Nothing happens while a job is pending or a box is open.
void choose_and_compress(void* user_data);
void choose_and_expand(void* user_data);
// `choose_folder`: ask where to expand (Shift held on the drop).
void expand_paths(const std::vector<std::string>& paths, bool choose_folder);
