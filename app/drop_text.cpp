#include "app/drop_text.h"

#include "compress/scan.h"
#include "engine/paths.h"

namespace {

// The path a line names, or "" when it names no local file.
std::string path_of_line(const std::string& line) {
  std::string path;
  if (line.compare(0, 5, "file:") == 0) {
    std::string rest = line.substr(5);
    if (rest.compare(0, 2, "//") == 0) {
      size_t slash = rest.find('/', 2);
      std::string host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
      if (slash == std::string::npos || !(host.empty() || host == "localhost")) return "";
      rest = rest.substr(slash);
    }
    if (rest.empty() || rest[0] != '/') return "";
    path = qk::percent_decode(rest);
  } else if (!line.empty() && line[0] == '/') {
    path = line;
  } else {
    return "";
  }
  // "%00" would cut the path short at the system call: "/tmp/a%00b" would
  // compress /tmp/a into an archive written over /tmp/a itself.
  if (path.find('\0') != std::string::npos) return "";
  return qk::without_trailing_slashes(path);  // "pics/" is "pics"
}

}  // namespace

DropItems parse_drop_text(const std::string& text) {
  DropItems items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string path = path_of_line(line);
    if (path.empty()) {
      items.paths.clear();
      items.refused = line;
      return items;
    }
    items.paths.push_back(path);
  }
  return items;
}

std::string common_folder(const std::vector<std::string>& paths) {
  if (paths.empty()) return ".";
  std::string common = qk::dir_of(paths[0]);
  for (const std::string& p : paths) {
    // Shorten `common` until it is `p`'s parent or one of its ancestors.
    while (!(common == "/" ||
             (p.compare(0, common.size(), common) == 0 && p.size() > common.size() &&
              p[common.size()] == '/')))
      common = qk::dir_of(common);
  }
  return common;
}

std::string archive_path_for(const std::vector<std::string>& dropped) {
  if (dropped.size() == 1) return dropped[0] + ".zpaq";
  std::string folder = common_folder(dropped);
  std::string name = qk::root_name(folder == "/" ? "" : folder);
  return qk::join_path(folder, name + ".zpaq");
}

std::string extract_dir_for(const std::string& archive) { return qk::dir_of(archive); }

