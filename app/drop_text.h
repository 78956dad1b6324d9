// drop_text.h - turning dropped text into file paths, and the paths derived
// from them.
//
// X11 drag and drop hands us text: from a file manager one percent-encoded
// file:// URI per line (text/uri-list), from elsewhere any text at all. Only
// local file URIs and absolute paths name files; anything else is refused
// as a whole, so a dragged word never becomes a path relative to wherever
// the program was started. All functions here are pure.
#pragma once

#include <string>
#include <vector>

struct DropItems {
  std::vector<std::string> paths;  // absolute, without a trailing '/'
  std::string refused;             // the first line that names no file; "" if none
};

// One item per line; blank lines and "#" comment lines are skipped, trailing
// blanks (space, tab, CR) removed. "file://" URIs with an empty or
// "localhost" host are percent-decoded; a line starting with "/" is taken as
// it stands. A line that is neither, another host, or a path holding a NUL
// byte (it would name a shorter path) refuses the drop.
DropItems parse_drop_text(const std::string& text);

// The folder that holds every path: for items of one folder, that folder.
std::string common_folder(const std::vector<std::string>& paths);

// The archive a drop compresses into: for one item the path with ".zpaq"
// appended; for several, in their common folder and named after it.
std::string archive_path_for(const std::vector<std::string>& dropped);

// Where an archive extracts by default: its directory ("/" for /x.bin, "."
// for a bare file name).
std::string extract_dir_for(const std::string& archive);
