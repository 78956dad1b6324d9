// The automatic worker count, judged by what a user relies on rather than
// by its tables: at least one worker, never more than the processors or
// than half the available memory holds at the level's per-worker size, a
// bigger machine never gets fewer workers, a heavier level never more, and
// a machine with memory to spare uses every processor it has.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <climits>
#include <cstdio>
#include <string>

#include "engine/workers.h"

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t GiB = uint64_t(1) << 30;

const int kLevels[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 5, 6, 9, INT_MAX};
// Unknown (0, negative), one, a few, many.
const int kProcessors[] = {INT_MIN, -1, 0, 1, 2, 3, 4, 8, 12, 16, 32, 64, 256};
// Unknown (0), less than one worker's share, around the figures, plenty.
const uint64_t kMemory[] = {0,        1,        16 * MiB, 64 * MiB, 100 * MiB, 256 * MiB,
                            600 * MiB, 1 * GiB, 3 * GiB,  8 * GiB,  64 * GiB,  1024 * GiB};

std::string machine(int level, int processors, uint64_t bytes) {
  return "level " + std::to_string(level) + ", " + std::to_string(processors) + " processors, " +
         std::to_string(bytes) + " bytes available";
}

// Calls fn(level, processors, bytes) on every machine the tables make.
template <class Fn>
void for_each_machine(Fn fn) {
  for (int level : kLevels)
    for (int procs : kProcessors)
      for (uint64_t bytes : kMemory) {
        SCOPED_TRACE(machine(level, procs, bytes));
        fn(level, procs, bytes);
      }
}

TEST(Workers, StaysWithinTheProcessorsAndTheMemory) {
  for_each_machine([](int level, int procs, uint64_t bytes) {
    const int n = qk::worker_count(level, procs, bytes);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, procs > 1 ? procs : 1);
    // All workers together fit in half the available memory; one
    // worker is always allowed, or nothing could run at all.
    if (bytes > 0 && n > 1) {
      EXPECT_LE(uint64_t(n) * qk::worker_memory(level), bytes / 2);
    }
  });
}

TEST(Workers, ABiggerMachineNeverGetsFewer) {
  for_each_machine([](int level, int procs, uint64_t bytes) {
    const int n = qk::worker_count(level, procs, bytes);
    for (uint64_t more : kMemory)
      if (bytes > 0 && more > bytes) {  // 0 is unknown, not little
        EXPECT_GE(qk::worker_count(level, procs, more), n) << "with " << more << " bytes";
      }
    for (int more : kProcessors)
      if (more > procs) {
        EXPECT_GE(qk::worker_count(level, more, bytes), n) << "with " << more << " processors";
      }
    // Unknown memory sets no limit, so it is never stricter than a known amount.
    EXPECT_GE(qk::worker_count(level, procs, 0), n) << "with unknown memory";
  });
}

TEST(Workers, AHeavierLevelNeverGetsMore) {
  for (int procs : kProcessors)
    for (uint64_t bytes : kMemory)
      for (size_t i = 1; i < sizeof kLevels / sizeof kLevels[0]; ++i) {
        SCOPED_TRACE(machine(kLevels[i], procs, bytes));
        EXPECT_LE(qk::worker_count(kLevels[i], procs, bytes),
                  qk::worker_count(kLevels[i - 1], procs, bytes));
        EXPECT_GE(qk::worker_memory(kLevels[i]), qk::worker_memory(kLevels[i - 1]));
      }
}

TEST(Workers, AnOrdinaryMachineUsesEveryProcessor) {
  // Up to eight processors and 64 GiB: every level runs one worker per
  // processor, the desktop machines the program is made for.
  for (int level : kLevels)
    for (int procs = 1; procs <= 8; ++procs) {
      SCOPED_TRACE(machine(level, procs, 64 * GiB));
      EXPECT_EQ(qk::worker_count(level, procs, 64 * GiB), procs);
    }
}

TEST(Workers, ScarceMemoryLimitsTheCount) {
  // 8 processors but room for two workers' models: the memory decides.
  for (int level : {1, 3, 5}) {
    const uint64_t two_workers = 2 * 2 * qk::worker_memory(level);
    SCOPED_TRACE(machine(level, 8, two_workers));
    EXPECT_EQ(qk::worker_count(level, 8, two_workers), 2);
    EXPECT_EQ(qk::worker_count(level, 8, two_workers - 1), 1);
  }
}

uint64_t mem_available_bytes() {
  unsigned long long kb = 0;
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) break;
    std::fclose(f);
  }
  return uint64_t(kb) * 1024;
}

TEST(Workers, ThisMachineStaysWithinItsBounds) {
  const int procs = get_nprocs();
  for (int level : kLevels) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Memory moves between the two readings; the bound is taken after.
    const int n = qk::worker_count(level);
    const uint64_t avail = mem_available_bytes();
    EXPECT_GE(n, 1);
    if (procs > 0) {
      EXPECT_LE(n, procs);
    }
    if (avail > 0 && n > 1) {
      EXPECT_LE(uint64_t(n) * qk::worker_memory(level), avail);  // half of it, give or take the drift
    }
  }
}

}  // namespace
