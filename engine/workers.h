// workers.h - how many worker threads a job uses when the caller leaves it
// to us: one per processor, capped by level, and no more than half of the
// available memory allows at the level's per-worker model size.
#pragma once

#include <cstdint>

namespace qk {

int worker_count(int level);

// Per-worker memory (bytes) and cap for a level; exposed for the tests.
uint64_t worker_memory(int level);
int worker_cap(int level);

}  // namespace qk
