#include "app/drop_handlers.h"

#include <FL/Fl_File_Chooser.H>
#include <sys/stat.h>

#include "app/dialogs.h"
#include "app/drop_text.h"
#include "app/job.h"
#include "engine/entry.h"

void on_drop_compress(const std::string& path, bool /*shift*/, void* /*user_data*/) {
  if (job_pending()) return;
  std::string archive = archive_path_for(path);
  struct stat st;
  if (stat(archive.c_str(), &st) == 0 && !ask_confirm(archive + " exists.\nOverwrite?", "Overwrite"))
    return;
  // For a folder this is the size of the directory entry, not of the tree;
  // the engine does the real scanning.
  uint64_t in_size = stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  run_job(
      [path, archive](qk::Progress& prog, qk::Warnings* warnings) {
        qk::compress(path, archive, qk::ArcOpts(), prog, warnings);
      },
      "Compressing", true, archive, in_size);
}

void on_drop_extract(const std::string& path, bool shift, void* /*user_data*/) {
  if (job_pending()) return;
  if (!qk::is_archive(path)) {
    show_alert("Not a quokka-pack archive (.zpaq).");
    return;
  }
  std::string target = extract_dir_for(path);
  if (shift) {
    const char* chosen = fl_dir_chooser("Extract to…", target.c_str(), 0);
    if (!chosen) return;
    target = chosen;
  }
  run_job(
      [path, target](qk::Progress& prog, qk::Warnings* warnings) {
        qk::extract(path, target, qk::ArcOpts(), prog, warnings);
      },
      "Extracting", false, target, 0);
}
