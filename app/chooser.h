// chooser.h - picking files and folders without dragging them.
//
// A modal window of our own rather than FLTK's choosers: Fl_File_Chooser
// (which fl_dir_chooser and, without GTK, Fl_Native_File_Chooser use)
// completes names in its text field while the user types, so a path typed
// character by character comes out garbled; GTK's chooser, where FLTK 1.3
// finds it, returns files or folders but never both at once, and COMPRESS
// takes several of either. Here the location field is a plain text field:
// what is typed stays as typed.
//
// The window lists the shown folder (folders first, hidden entries left
// out) above a location field. Selecting entries fills the field with
// their names (one as a full path, several quoted); Enter or a double click
// on a folder in the list opens it, "Up" (Alt+Up) goes to the parent. The
// field starts empty, but for kFolder, where it proposes the start folder.
// The accept button, or Return in the field, takes what the field names:
//   kCompress: existing files and folders, several at once;
//   kExpand:   existing files (the caller checks that they are archives);
//              a typed folder opens it instead;
//   kFolder:   one folder. One that does not exist is taken only when the
//              user answers "Create Folder" to a question about it; the
//              chooser creates nothing itself.
// Escape, Cancel and the window's close button choose nothing.
#pragma once

#include <string>
#include <vector>

enum class ChooserMode { kCompress, kExpand, kFolder };

struct ChooserAnswer {
  std::vector<std::string> paths;  // absolute; empty when nothing was chosen
  bool create = false;             // kFolder: the folder is missing and may be made
};

ChooserAnswer run_chooser(ChooserMode mode, const std::string& start_dir);

// Pure: what the location field names, as absolute paths without "." and
// ".." steps, repeated or trailing slashes. A field that starts with a
// quote holds quoted names ("a" "b c"); otherwise it is one path. "~" and
// "~/..." start at `home`; a relative name is taken in `shown_dir`.
std::vector<std::string> parse_location(const std::string& field, const std::string& shown_dir,
                                        const std::string& home);

// Pure: the field's text for names selected in `shown_dir`: "" for none,
// the full path for one, the names quoted for several.
std::string location_text(const std::vector<std::string>& names, const std::string& shown_dir);
