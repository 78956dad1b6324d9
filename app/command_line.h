// command_line.h - `quokka-pack [PATH...]`, as a file manager's "Open With"
// (desktop entry %F) or a terminal calls it.
//
// Every PATH is acted on as if dropped: archives of ours are expanded (all
// of them in one job), everything else is compressed (all of it into one
// archive, as a drop of several items would). The window opens either way
// and stays open afterwards. --help and --version print and exit.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  bool help = false;
  bool version = false;
  std::string error;               // a usage error, to print with the usage
  std::vector<std::string> paths;  // absolute
};

// Pure: relative paths are made absolute against `cwd`; "--" ends options.
CommandLine parse_command_line(const std::vector<std::string>& args, const std::string& cwd);

const char* usage_text();

// Which PATHs are expanded: our archives, and those of other ZPAQ programs
// (the *.zpaq glob sends them to us too; expanding refuses them with the
// message a drop on EXPAND gives, where compressing would wrap them into
// NAME.zpaq.zpaq). Everything else is compressed. Order is kept.
struct PathRoles {
  std::vector<std::string> to_expand;
  std::vector<std::string> to_compress;
};
PathRoles split_paths(const std::vector<std::string>& paths);

// Queues the paths' jobs; they start one after the other once the window
// is idle (no job pending, no message box open).
void start_command_line_jobs(const std::vector<std::string>& paths);
