// Whole extraction of an arbitrary archive into a scratch directory.
//
// Oracles: nothing is created beside the target directory, no temporary
// file (engine/job_temps.h: spool, member temporary, temporary archive,
// staging or set-aside folder) is left anywhere in the scratch tree,
// no symbolic link made points outside the target; libFuzzer's -timeout is
// the time oracle (the test command runs it with a few seconds). Failures
// with a message are fine: most inputs are damaged archives.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/entry.h"
#include "engine/job_temps.h"
#include "engine/posix.h"
#include "fuzz/scratch.h"

namespace {

std::string g_case;  // the directory nftw callbacks check against

bool temporary_name(const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  using namespace qk;
  return std::strncmp(name, kSpoolPrefix, std::strlen(kSpoolPrefix)) == 0 ||
         std::strncmp(name, kStagingPrefix, std::strlen(kStagingPrefix)) == 0 ||
         std::strncmp(name, kAsidePrefix, std::strlen(kAsidePrefix)) == 0 ||
         std::strstr(name, kMemberTempMarker) || std::strstr(name, kPartMarker);
}

int check_entry(const char* path, const struct stat* st, int, struct FTW*) {
  std::string p = path;
  const std::string out = g_case + "/out", in = g_case + "/in.zpaq";
  const bool under_out = p == out || p.compare(0, out.size() + 1, out + "/") == 0;
  if (p != g_case && p != in && !under_out) {
    std::fprintf(stderr, "created outside the target: %s\n", path);
    std::abort();
  }
  if (temporary_name(path)) {
    std::fprintf(stderr, "temporary file left: %s\n", path);
    std::abort();
  }
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target - 1);
    target[n < 0 ? 0 : n] = 0;
    std::string t = target;
    if (t.empty() || t[0] == '/' || t == ".." || t.compare(0, 3, "../") == 0 ||
        t.find("/../") != std::string::npos || (t.size() >= 3 && t.compare(t.size() - 3, 3, "/..") == 0)) {
      std::fprintf(stderr, "link leaves the target: %s -> %s\n", path, target);
      std::abort();
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = qkfuzz::scratch_dir();
  g_case = root + "/case";
  qk::remove_tree(g_case);
  if (::mkdir(g_case.c_str(), 0700) != 0) std::abort();
  const std::string archive = g_case + "/in.zpaq";
  std::FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

  qk::ArcOpts opts;
  // One input in eight takes the parallel decode (when it has two
  // candidates or more); the rest decode on this thread. Starting the
  // decode and rebuild workers under ASan costs more than a whole
  // extraction of a small archive, and the pool's own paths are few.
  opts.threads = size % 8 == 1 ? 2 : 1;
  qk::Progress progress;
  qk::Warnings warnings;
  try {
    qk::extract(archive, g_case + "/out", opts, progress, &warnings);
  } catch (const std::exception&) {
    // a refused archive: fine, as long as it left nothing behind
  }
  nftw(g_case.c_str(), check_entry, 16, FTW_PHYS);
  // Only the case directory may exist under the root.
  nftw(root.c_str(), [](const char* path, const struct stat*, int, struct FTW* w) {
    if (w->level == 1 && std::string(path) != g_case) {
      std::fprintf(stderr, "created beside the case: %s\n", path);
      std::abort();
    }
    return 0;
  }, 16, FTW_PHYS);
  return 0;
}
