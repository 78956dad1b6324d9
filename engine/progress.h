// progress.h - the contract between the desktop shell and the engine.
//
// One qk::Progress per job: the engine reports a phase, two byte counters and
// the current item name into it, and the caller asks it to stop through
// `cancel`. All scalars are lock-free atomics; only `current` takes `mtx`.
// The caller owns the record, the options and the warning list; the engine
// holds references to them for one call of qk::compress / qk::extract and
// joins every thread it started before that call returns or throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qk {

// kReading: listing an archive; kTesting: checking it, writing nothing.
enum Phase : int32_t { kScanning = 0, kCompressing = 1, kExtracting = 2, kReading = 3, kTesting = 4 };

// Display names, indexed by the phase number.
inline const char* phase_name(int32_t phase) {
  static const char* const names[] = {"Scanning", "Compressing", "Extracting", "Reading",
                                      "Testing"};
  return phase >= 0 && phase < int32_t(sizeof names / sizeof names[0]) ? names[phase] : "Working";
}

// The share `part / whole` of `amount` (all of it when part >= whole), for
// credit paid out as work advances. The product of two 64-bit counts goes
// through 128 bits.
inline uint64_t share_of(uint64_t amount, uint64_t part, uint64_t whole) {
  if (part >= whole) return amount;
  return uint64_t((unsigned __int128)amount * part / whole);
}

struct Progress {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<bool> cancel{false};
  std::atomic<int32_t> phase{0};
  std::mutex mtx;        // guards `current` and nothing else
  std::string current;

  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Phase change: phase, then total, then done, as separate stores.
  void set_phase(int32_t p, uint64_t t) {
    phase.exchange(p);
    total.exchange(t);
    done.exchange(0);
  }
  void set_current(const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    current = name;
  }
  std::string current_copy() {
    std::lock_guard<std::mutex> lock(mtx);
    return current;
  }
};

struct ArcOpts {
  // libzpaq reads a method's further digits as block-size and model
  // choices, so "10" would not be a level above 5 but level 1 with other
  // blocks: only these levels are accepted.
  static constexpr int32_t kMinLevel = 0, kMaxLevel = 5;
  // More workers than this gains nothing on any machine the program runs
  // on and only multiplies the memory held by blocks in flight.
  static constexpr int32_t kMaxThreads = 256;

  int32_t level = 4;
  bool transforms = true;
  // Keep a transform only when its rebuild is byte-identical to the file
  // (by default an equivalent file is enough).
  bool exact = false;
  std::string tmpdir;    // empty: the destination's own directory
  int32_t threads = 0;   // < 1: automatic
};

// Raised at a cancellation point; always carries "cancelled". Every handler
// that cleans up or records errors lets it pass unchanged.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

using Warnings = std::vector<std::string>;

inline void check_cancel(const Progress& p) {
  if (p.cancel.load()) throw Cancelled();
}

}  // namespace qk
