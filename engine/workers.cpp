#include "engine/workers.h"

#include <cstdio>
#include <sys/sysinfo.h>

#include "engine/posix.h"

namespace qk {

uint64_t worker_memory(int level) {
  static const unsigned mib[] = {32, 32, 64, 128, 128, 512};
  int i = level < 0 ? 0 : level > 5 ? 5 : level;
  return uint64_t(mib[i]) << 20;
}

int worker_cap(int level) { return level > 4 ? 8 : level >= 3 ? 16 : 32; }

int worker_count(int level) {
  int n = get_nprocs();
  n = n <= 0 ? 1 : (n < worker_cap(level) ? n : worker_cap(level));

  File f(std::fopen("/proc/meminfo", "r"));
  if (!f) return n;
  unsigned long long avail_kb = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f.get())) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &avail_kb) == 1) break;
  }
  if (avail_kb == 0) return n;
  uint64_t e = (uint64_t(avail_kb) * 1024 / 2) / worker_memory(level);
  if (e == 0) e = 1;
  return e < uint64_t(n) ? int(e) : n;
}

}  // namespace qk
