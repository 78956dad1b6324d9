// progress_credit.h - how work reaches the progress bar: the rules, and the
// helpers every counting place uses.
//
// `Progress::done` counts bytes of the files, the sizes the user knows them
// by: while compressing, the bytes of the files as the tar stream is
// produced; while extracting, the bytes of the files as they are restored
// (RestoredCount), never the tar stream, which holds PNG, gzip and ZIP data
// inflated to many times its size. Its total is known in advance (the
// scan's sum, the archive header's input size). The rules:
//
// 1. Never ahead of the work. A byte is counted once the stage that takes
//    longest with it has taken it, not when it was merely read.
// 2. Never standing still for long. Work that takes seconds per piece
//    (compressing a 16 MiB block at a high level, rebuilding a transformed
//    file) holds back the count of its input as a Credit and pays it in
//    proportion as that work advances, so the figures keep moving.
// 3. Never full before the end. The share of the last piece of a block is
//    held back until the block is in the archive (settled), so the bar
//    cannot stand full while the last block is still being written.
// 4. Estimates pay with a brake. Where only an estimate of the work exists
//    (the compressed size the analysis expects), the first three quarters
//    pay in proportion and the rest approaches the held-back share without
//    reaching it (estimate_share): the figure moves however far the
//    estimate is off, and the difference is paid once the work is done.
// 5. Counting ahead is taken back. A stage that can show nothing for a
//    long time (the inverse BWT holds a whole segment before writing) may
//    count its input ahead of its output, up to 15/16 of what it will
//    write; CountAhead then takes those bytes off what the output counts.
//    Extraction decodes whole blocks before a file of them is written, so
//    its decoding counts ahead too: up to half of the files' share of the
//    stream decoded, taken back as the files are written (RestoredCount).
//
// Every payment goes through `done` with an atomic addition; the places
// that take held-back counts out of `done` while other threads pay into it
// go through one ProgressLedger, so the two are never confused.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/progress.h"

namespace qk {

// An amount of progress that stands for some work, paid in shares as the
// work advances: each call pays what is due for `part` of `whole`, never
// more than the amount and never anything twice.
class Credit {
 public:
  Credit() = default;
  explicit Credit(uint64_t amount) : amount_(amount) {}

  uint64_t amount() const { return amount_; }
  // The payment now due for `part` of `whole` done (all of it at the end).
  uint64_t due(uint64_t part, uint64_t whole) {
    const uint64_t share = share_of(amount_, part, whole);
    if (share <= paid_) return 0;
    const uint64_t now = share - paid_;
    paid_ = share;
    return now;
  }

 private:
  uint64_t amount_ = 0;
  uint64_t paid_ = 0;
};

// Rule 4: the share of held-back work to pay when `done` of an expected
// `expected` has been seen: in proportion up to 3/4, then 1 - 1/(16x - 8),
// which has the same value and slope at 3/4 and still moves visibly at ten
// times the expected amount. Always below 1.
inline double estimate_share(uint64_t done, uint64_t expected) {
  const double x = double(done) / double(expected ? expected : 1);
  return x <= 0.75 ? x : 1.0 - 1.0 / (16.0 * x - 8.0);
}

// Payments into `done` made while the input may be adding to it too. The
// reading thread learns what a read added by taking `input_count` before
// and after it: each payment moves `done` and the ledger's own sum under
// the same lock as that reading, so a payment made by a compressing thread
// in the middle of a read is never mistaken for input.
class ProgressLedger {
 public:
  explicit ProgressLedger(Progress& progress) : progress_(progress) {}
  ProgressLedger(const ProgressLedger&) = delete;
  ProgressLedger& operator=(const ProgressLedger&) = delete;

  void pay(uint64_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> lock(mtx_);
    progress_.done.fetch_add(n);
    paid_ += n;
  }
  // `done` less every payment: what everything else has added to it.
  uint64_t input_count() {
    std::lock_guard<std::mutex> lock(mtx_);
    return progress_.done.load() - paid_;
  }

 private:
  Progress& progress_;
  std::mutex mtx_;
  uint64_t paid_ = 0;
};

// Rule 5 for one segment of `size` bytes: input counted ahead of output,
// up to 15/16 of the size, and taken off the output as it comes.
class CountAhead {
 public:
  void start(uint64_t size) {
    cap_ = size - size / 16;
    counted_ = left_ = 0;
  }
  // Counts up to `n` bytes ahead; returns how many to add to `done` now.
  uint64_t ahead(uint64_t n) {
    if (counted_ >= cap_) return 0;
    if (n > cap_ - counted_) n = cap_ - counted_;
    counted_ += n;
    left_ += n;
    return n;
  }
  // `n` bytes of output: returns how many of them to add to `done`.
  uint64_t output(uint64_t n) {
    const uint64_t already = left_ < n ? left_ : n;
    left_ -= already;
    return n - already;
  }

 private:
  uint64_t cap_ = 0;
  uint64_t counted_ = 0;
  uint64_t left_ = 0;
};

// Extraction's count (rules 1 and 5): the files' bytes as they are written,
// out of `files_size`; decoding, which can take seconds per block before
// anything is written, counts half the files' share of each decoded stream
// byte ahead of them. `done` stands at the larger of the two, so it moves
// while a block decodes, keeps moving while its files are rebuilt (a PNG
// re-deflated takes far longer than it took to decode), and is full only
// once every file is written. Files larger than the total (an archive whose
// header undercounts) raise the total rather than overrun it.
//
// Any thread may call either, and the extractor calls restored() for every
// 64 KiB it writes, from the rebuild workers too, so the counters are
// atomic rather than behind a lock. Each call adds its bytes, then pays
// what the figures it reads make due; the payment moves `paid_` forward by
// compare-and-swap, so every byte is paid once, and the call that adds last
// reads every other call's addition, so nothing stays unpaid at the end.
// `done` never passes `total`: the total is raised before the larger files
// size is published, and what restored() pays counts the written bytes
// only up to the files size it read.
class RestoredCount {
 public:
  RestoredCount(Progress& progress, uint64_t stream_size, uint64_t files_size)
      : progress_(progress), stream_size_(stream_size), files_size_(files_size) {}
  RestoredCount(const RestoredCount&) = delete;
  RestoredCount& operator=(const RestoredCount&) = delete;

  // `n` bytes of the stream decoded (a decoder's CountAhead figures too).
  void decoded(uint64_t n) {
    decoded_.fetch_add(n);
    settle();
  }
  // `n` bytes of a file written.
  void restored(uint64_t n) {
    const uint64_t written = restored_.fetch_add(n) + n;
    if (written > files_size_.load()) raise_files_size(written);
    settle();
  }

 private:
  // Only for an archive whose header undercounts its files: rare enough
  // for a lock, which keeps the total and the files size moving together.
  void raise_files_size(uint64_t written) {
    std::lock_guard<std::mutex> lock(raise_mtx_);
    const uint64_t files = files_size_.load();
    if (written <= files) return;
    progress_.total.fetch_add(written - files);
    files_size_.store(written);
  }

  void settle() {
    const uint64_t files = files_size_.load();
    const uint64_t written = std::min(restored_.load(), files);
    const uint64_t ahead = share_of(files / 2, decoded_.load(), stream_size_);
    const uint64_t due = std::max(ahead, written);
    uint64_t paid = paid_.load();
    while (due > paid && !paid_.compare_exchange_weak(paid, due)) {
    }
    if (due > paid) progress_.done.fetch_add(due - paid);
  }

  Progress& progress_;
  const uint64_t stream_size_;
  std::atomic<uint64_t> files_size_;
  std::atomic<uint64_t> decoded_{0};
  std::atomic<uint64_t> restored_{0};
  std::atomic<uint64_t> paid_{0};
  std::mutex raise_mtx_;
};

}  // namespace qk
