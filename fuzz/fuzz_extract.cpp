// Whole extraction of an arbitrary archive into a scratch directory.
//
// Oracles: nothing is created beside the target directory, no temporary
// file (engine/job_temps.h: spool, member temporary, temporary archive,
// staging or set-aside folder) is left anywhere in the scratch tree,
// no symbolic link made points outside the target; libFuzzer's -timeout is
// the time oracle (the test command runs it with a few seconds). Failures
// with a message are fine: most inputs are damaged archives.
//
// The scratch tree is walked once after each extraction, each entry checked
// and then removed, so the next input starts from an empty root: the file
// system calls of the walks were a large share of an execution.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/entry.h"
#include "engine/job_temps.h"
#include "engine/posix.h"
#include "extract/block_model.h"
#include "fuzz/scratch.h"

namespace {

// The scratch root, the case directory below it, the archive and the target.
std::string g_root, g_case, g_archive, g_out;

bool temporary_name(const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  using namespace qk;
  return std::strncmp(name, kSpoolPrefix, std::strlen(kSpoolPrefix)) == 0 ||
         std::strncmp(name, kStagingPrefix, std::strlen(kStagingPrefix)) == 0 ||
         std::strncmp(name, kAsidePrefix, std::strlen(kAsidePrefix)) == 0 ||
         std::strstr(name, kMemberTempMarker) || std::strstr(name, kPartMarker);
}

// `path` lies `level` directories below the root.
void check_entry(const std::string& p, const struct stat& st, int level) {
  const char* path = p.c_str();
  if (level == 1 && p != g_case) {
    std::fprintf(stderr, "created beside the case: %s\n", path);
    std::abort();
  }
  const bool under_out = p == g_out || p.compare(0, g_out.size() + 1, g_out + "/") == 0;
  if (level >= 2 && p != g_archive && !under_out) {
    std::fprintf(stderr, "created outside the target: %s\n", path);
    std::abort();
  }
  if (temporary_name(path)) {
    std::fprintf(stderr, "temporary file left: %s\n", path);
    std::abort();
  }
  if (S_ISLNK(st.st_mode)) {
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
}

[[noreturn]] void scratch_failed(const char* what, const std::string& path) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}

// Checks `path` and everything below it, then removes them (the root
// itself stays). A directory the archive left without permissions is
// opened up first, so that what lies inside is checked as well.
void check_and_remove(const std::string& path, int level) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) scratch_failed("stat", path);
  check_entry(path, st, level);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) scratch_failed("remove", path);
    return;
  }
  if ((st.st_mode & 0700) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    scratch_failed("open up", path);
  std::vector<std::string> names;
  if (!qk::dir_names(path, names)) scratch_failed("read", path);
  for (const std::string& name : names) check_and_remove(path + "/" + name, level + 1);
  if (level > 0 && ::rmdir(path.c_str()) != 0) scratch_failed("remove", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty()) {
    g_root = qkfuzz::scratch_dir();
    g_case = g_root + "/case";
    g_archive = g_case + "/in.zpaq";
    g_out = g_case + "/out";
  }
  if (::mkdir(g_case.c_str(), 0700) != 0) scratch_failed("create", g_case);
  std::FILE* f = std::fopen(g_archive.c_str(), "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

  qk::ArcOpts opts;
  // One input in 32 takes the parallel decode (when it has two
  // candidates or more); the rest decode on this thread. Starting the
  // decode and rebuild workers under ASan costs more than a whole
  // extraction of a small archive, and the pool's own paths are few.
  opts.threads = size % 32 == 1 ? 2 : 1;
  // A mutated block header may ask for any model memory up to the cap, and
  // under ASan each allocation of hundreds of megabytes (with its shadow)
  // cost more than a whole extraction: with the corpus of a long run, model
  // arrays took four fifths of the time. Fifteen inputs in sixteen may use
  // 16 MiB, which every stored and LZ77 block fits; fuzz_block covers the
  // context models themselves.
  qk::limit_model_memory(size % 16 == 3 ? 0 : 16.0 * 1024 * 1024);
  qk::Progress progress;
  qk::Warnings warnings;
  try {
    qk::extract(g_archive, g_out, opts, progress, &warnings);
  } catch (const std::exception&) {
    // a refused archive: fine, as long as it left nothing behind
  }
  check_and_remove(g_root, 0);
  return 0;
}
