/*
 * Makes each missing level of a path and records only the ones this call created, so that
 * remove_empty removes nothing that was already there.
 */
#include "app/made_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool MadeFolders::make(const std::string& path) {
  // Only prefixes that end before a '/' or at the end of the path are tried, so the root "/" is
  // skipped.
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      made_.push_back(prefix);
      continue;
    }
    if (errno != EEXIST) return false;
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

void MadeFolders::remove_empty() const {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if (::rmdir(it->c_str()) != 0) return;  // not empty (or gone): its parents hold it
}
