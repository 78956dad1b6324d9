// block_input.h - a block's input bytes, paying the block's progress as
// libzpaq reads them.
//
// A block stands for some amount of progress: the input bytes the Producer
// counted while the block was cut (its credit). Compressing a 16 MiB block
// at the higher levels takes many seconds, so paying the credit only once
// the block is written leaves the figures frozen that long. libzpaq's
// compressBlock takes the block as a StringBuffer and, when it models the
// bytes directly (context mixing, storing), reads them front to back
// through get() and read(); those calls pay the credit in proportion to the
// bytes read so far, every kPayStep bytes, with one atomic add each.
//
// `done` never runs ahead of the work: a byte is paid for once the
// compressor has taken it, and the share of the block's last kPayStep
// bytes is held back until `settle`, called when the block is in the
// archive, so the bar cannot stand full before the last block is written.
// The LZ77 and BWT paths read the block's memory directly instead; their
// credit is paid by `compressed` (all but the held-back share) and
// `settle`.
#pragma once

#include <cstdint>

#include <libzpaq.h>

#include "engine/progress.h"

namespace qk {

class BlockInput : public libzpaq::StringBuffer {
 public:
  static constexpr uint64_t kPayStep = 65536;

  explicit BlockInput(size_t initial) : libzpaq::StringBuffer(initial) {}

  // Starts paying `credit` into `progress` as the bytes written so far are
  // read back. Call once the block is complete, before compressing it.
  void begin_paying(Progress& progress, uint64_t credit) {
    progress_ = &progress;
    credit_ = credit;
    paid_ = 0;
    length_ = size();
    hold_from_ = length_ > kPayStep ? length_ - kPayStep : 0;
    next_pay_ = kPayStep;
  }

  int get() override {
    int c = libzpaq::StringBuffer::get();
    if (progress_ && consumed() >= next_pay_) pay_read();
    return c;
  }
  int read(char* buf, int n) override {
    int got = libzpaq::StringBuffer::read(buf, n);
    if (progress_ && consumed() >= next_pay_) pay_read();
    return got;
  }

  // The compressor is done with the block: pays up to the held-back share.
  void compressed() {
    if (hold_from_ < length_) pay_to(hold_from_);
  }
  // The block is in the archive: pays the rest of the credit.
  void settle() { pay_to(length_); }

  uint64_t credit() const { return credit_; }

 private:
  uint64_t consumed() const { return uint64_t(size() - remaining()); }

  void pay_read() {
    uint64_t at = consumed();
    next_pay_ = (at / kPayStep + 1) * kPayStep;
    pay_to(at < hold_from_ ? at : hold_from_);
  }

  // Brings the payment up to the share of the first `bytes` bytes.
  void pay_to(uint64_t bytes) {
    if (!progress_) return;
    // The product of two 64-bit counts goes through 128 bits.
    uint64_t due = bytes >= length_
                       ? credit_
                       : uint64_t((unsigned __int128)credit_ * bytes / length_);
    if (due > paid_) {
      progress_->done.fetch_add(due - paid_);
      paid_ = due;
    }
  }

  Progress* progress_ = nullptr;
  uint64_t credit_ = 0;
  uint64_t paid_ = 0;
  uint64_t length_ = 0;
  uint64_t hold_from_ = 0;
  uint64_t next_pay_ = 0;
};

}  // namespace qk
