// block_input.h - a block's input bytes, paying the block's progress as
// libzpaq reads them.
//
// A block stands for some amount of progress: the input bytes the Producer
// counted while the block was cut (its credit). Compressing a 16 MiB block
// at the higher levels takes many seconds, so paying the credit only once
// the block is written leaves the figures frozen that long. Block
// compression (block_compress.h) takes the block as a StringBuffer and,
// when it models the bytes directly (context mixing, storing), reads them
// front to back through get() and read(); those calls pay the credit in
// proportion to the bytes read so far, every kPayStep bytes.
//
// `done` never runs ahead of the work: a byte is paid for once the
// compressor has taken it, and the share of the block's last kPayStep
// bytes is held back until `settle`, called when the block is in the
// archive, so the bar cannot stand full before the last block is written.
// The LZ77 and BWT paths read the block's memory directly instead, never
// calling get() or read(); for them the compressed bytes written so far
// stand for the progress (`wrote`, fed by PayingWriter), measured against
// the output the block analysis expects. Those estimates can be off by a
// factor of two either way, so the first three quarters of the expected
// output pay in proportion and the rest approaches the held-back share
// without reaching it: the figure keeps moving however far the estimate
// is off, and a block whose output comes out smaller than expected is
// paid the difference by `compressed`. A block on the reading path writes
// only its few hundred header bytes before the first read, so output pays
// nothing once a read has been seen.
#pragma once

#include <cstdint>
#include <mutex>

#include <libzpaq.h>

#include "engine/progress.h"

namespace qk {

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

class BlockInput : public libzpaq::StringBuffer {
 public:
  static constexpr uint64_t kPayStep = 65536;

  explicit BlockInput(size_t initial) : libzpaq::StringBuffer(initial) {}

  // Starts paying `credit` through `ledger` as the bytes written so far are
  // read back. Call once the block is complete, before compressing it.
  void begin_paying(ProgressLedger& ledger, uint64_t credit) {
    ledger_ = &ledger;
    credit_ = credit;
    paid_ = 0;
    length_ = size();
    hold_from_ = length_ > kPayStep ? length_ - kPayStep : 0;
    next_pay_ = kPayStep;
    expected_output_ = length_;
    next_output_pay_ = kPayStep;
  }
  // The compressed size the analysis expects; 0 is taken as 1.
  void expect_output(uint64_t bytes) { expected_output_ = bytes ? bytes : 1; }

  // The compressor has written `total` bytes of the block's output.
  void wrote(uint64_t total) {
    if (!ledger_ || consumed() != 0 || total < next_output_pay_) return;
    next_output_pay_ = (total / kPayStep + 1) * kPayStep;
    double x = double(total) / double(expected_output_);
    // Past 3/4, 1 - 1/(16x - 8): the same value and slope at 3/4, and
    // still moving visibly at ten times the expected output.
    double share = x <= 0.75 ? x : 1.0 - 1.0 / (16.0 * x - 8.0);
    uint64_t bytes = uint64_t(share * double(hold_from_));
    pay_to(bytes < hold_from_ ? bytes : hold_from_);
  }

  int get() override {
    int c = libzpaq::StringBuffer::get();
    if (ledger_ && consumed() >= next_pay_) pay_read();
    return c;
  }
  int read(char* buf, int n) override {
    int got = libzpaq::StringBuffer::read(buf, n);
    if (ledger_ && consumed() >= next_pay_) pay_read();
    return got;
  }

  // The compressor is done with the block: pays up to the held-back share.
  void compressed() {
    if (hold_from_ < length_) pay_to(hold_from_);
  }
  // The block is in the archive: pays the rest of the credit.
  void settle() { pay_to(length_); }

 private:
  uint64_t consumed() const { return uint64_t(size() - remaining()); }

  void pay_read() {
    uint64_t at = consumed();
    next_pay_ = (at / kPayStep + 1) * kPayStep;
    pay_to(at < hold_from_ ? at : hold_from_);
  }

  // Brings the payment up to the share of the first `bytes` bytes.
  void pay_to(uint64_t bytes) {
    if (!ledger_) return;
    const uint64_t due = share_of(credit_, bytes, length_);
    if (due > paid_) {
      ledger_->pay(due - paid_);
      paid_ = due;
    }
  }

  ProgressLedger* ledger_ = nullptr;
  uint64_t credit_ = 0;
  uint64_t paid_ = 0;
  uint64_t length_ = 0;
  uint64_t hold_from_ = 0;
  uint64_t next_pay_ = 0;
  uint64_t expected_output_ = 1;
  uint64_t next_output_pay_ = 0;
};

// Passes everything on to `out` and tells `input` how much was written.
class PayingWriter : public libzpaq::Writer {
 public:
  PayingWriter(libzpaq::Writer& out, BlockInput& input) : out_(out), input_(input) {}
  void put(int c) override {
    out_.put(c);
    input_.wrote(++written_);
  }
  void write(const char* buf, int n) override {
    out_.write(buf, n);
    written_ += uint64_t(n);
    input_.wrote(written_);
  }

 private:
  libzpaq::Writer& out_;
  BlockInput& input_;
  uint64_t written_ = 0;
};

}  // namespace qk
