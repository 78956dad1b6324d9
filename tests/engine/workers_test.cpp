// The automatic worker count: per-level caps and memory figures, and the
// bounds the count keeps on this machine.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <climits>
#include <cstdio>

#include "engine/workers.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(Workers, MemoryPerWorkerClampsTheLevel) {
  struct Case {
    int level;
    uint64_t bytes;
  };
  const Case cases[] = {{INT_MIN, 32 * MiB}, {-1, 32 * MiB}, {0, 32 * MiB},  {1, 32 * MiB},
                        {2, 64 * MiB},       {3, 128 * MiB}, {4, 128 * MiB}, {5, 512 * MiB},
                        {6, 512 * MiB},      {9, 512 * MiB}, {INT_MAX, 512 * MiB}};
  for (const Case& c : cases) EXPECT_EQ(qk::worker_memory(c.level), c.bytes) << "level " << c.level;
}

TEST(Workers, CapByLevel) {
  struct Case {
    int level;
    int cap;
  };
  const Case cases[] = {{INT_MIN, 32}, {-1, 32}, {0, 32}, {1, 32}, {2, 32}, {3, 16},
                        {4, 16},       {5, 8},   {6, 8},  {100, 8}, {INT_MAX, 8}};
  for (const Case& c : cases) EXPECT_EQ(qk::worker_cap(c.level), c.cap) << "level " << c.level;
}

uint64_t mem_available_kb() {
  unsigned long long kb = 0;
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) break;
    std::fclose(f);
  }
  return kb;
}

TEST(Workers, CountStaysWithinItsBounds) {
  const int procs = get_nprocs();
  const uint64_t avail = mem_available_kb();
  for (int level : {INT_MIN, -1, 0, 1, 2, 3, 4, 5, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    int n = qk::worker_count(level);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, qk::worker_cap(level));
    if (procs > 0) {
      EXPECT_LE(n, procs);
    }
    // All workers together stay within half the available memory (one
    // worker is always allowed).
    if (avail > 0 && n > 1) {
      EXPECT_LE(uint64_t(n) * qk::worker_memory(level), avail * 1024 / 2);
    }
  }
}

}  // namespace
