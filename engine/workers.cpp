/*
 * Chooses a default worker count: processors, capped by level, then limited by half of
 * MemAvailable divided by the level's per-worker memory, never below one.
 */
#include "engine/workers.h"

#include <cstdio>
#include <sys/sysinfo.h>

#include "engine/posix.h"

namespace qk {

uint64_t worker_memory(int level) {
  static const unsigned mib[] = {32, 32, 64, 128, 128, 512};
  // Levels outside 0..5 are clamped, so level 9 takes 512 MiB.
  int i = level < 0 ? 0 : level > 5 ? 5 : level;
  return uint64_t(mib[i]) << 20;
}

namespace {

// Past these, more threads on a level's block sizes only add memory and
// contention.
int worker_cap(int level) { return level > 4 ? 8 : level >= 3 ? 16 : 32; }

}  // namespace

int worker_count(int level, int processors, uint64_t available_bytes) {
  // Caps: 8 above level 4, 16 at levels 3 and 4, and 32 below.
  int n = processors <= 0 ? 1 : (processors < worker_cap(level) ? processors : worker_cap(level));
  if (available_bytes == 0) return n;
  uint64_t e = (available_bytes / 2) / worker_memory(level);
  // Example: 1.5 GiB available at level 5 gives 768 MiB / 512 MiB = 1; anything less still gives
  // 1.
  if (e == 0) e = 1;
  return e < uint64_t(n) ? int(e) : n;
}

int worker_count(int level) {
  unsigned long long avail_kb = 0;
  // If the file cannot be read or has no MemAvailable line, avail_kb stays 0, which means no
  // memory limit.
  File f(std::fopen("/proc/meminfo", "r"));
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f.get())) {
      if (std::sscanf(line, "MemAvailable: %llu kB", &avail_kb) == 1) break;
    }
  }
  return worker_count(level, get_nprocs(), uint64_t(avail_kb) * 1024);
}

}  // namespace qk
