// workers.h - how many worker threads a job uses when the caller leaves it
// to us: one per processor, capped by level, and no more than half of the
// available memory allows at the level's per-worker model size (one worker
// is always allowed).
#pragma once

#include <cstdint>

namespace qk {

// The count for this machine: its processors and /proc/meminfo's
// MemAvailable.
int worker_count(int level);

// The same decision for a given machine: `processors` as get_nprocs()
// reports them (0 or less: unknown, taken as one) and `available_bytes` of
// memory (0: unknown, no memory limit). Separate so the rule can be checked
// on machines other than the one running the tests.
int worker_count(int level, int processors, uint64_t available_bytes);

// What one worker of a level may take (bytes): the figure the memory limit
// divides by.
uint64_t worker_memory(int level);

}  // namespace qk
