// scratch.h - the scratch directory a fuzz target works in, made once per
// process under $TMPDIR (or /tmp), and the check that nothing is left in it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qkfuzz {

inline std::string scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qkfuzzXXXXXX";
  if (!mkdtemp(&tmpl[0])) std::abort();
  return tmpl;
}

// Aborts, naming the first entry, unless `dir` is empty: every spool and
// temporary file a run makes must be gone once it returns.
inline void require_empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) std::abort();
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      std::fprintf(stderr, "left behind: %s/%s\n", dir.c_str(), n.c_str());
      std::abort();
    }
  }
  closedir(d);
}

}  // namespace qkfuzz
