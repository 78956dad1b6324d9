// block_input.h - a block's input bytes, paying the block's progress as
// libzpaq reads them (the rules are in engine/progress_credit.h).
//
// A block stands for some amount of progress: the input bytes the Producer
// counted while the block was cut (its credit). Block compression
// (block_compress.h) takes the block as a StringBuffer and, when it models
// the bytes directly (context mixing, storing), reads them front to back
// through get() and read(); those calls pay the credit in proportion to the
// bytes read so far, every kPayStep bytes, holding back the share of the
// last kPayStep bytes until `settle`, called when the block is in the
// archive. The LZ77 and BWT paths read the block's memory directly
// instead; for them the compressed bytes written so far stand for the
// progress (`wrote`, fed by PayingWriter), measured against the output the
// block analysis expects (estimate_share), and a block whose output comes
// out smaller than expected is paid the difference by `compressed`. A block
// on the reading path writes only its few hundred header bytes before the
// first read, so output pays nothing once a read has been seen.
#pragma once

#include <cstdint>

#include <libzpaq.h>

#include "engine/progress_credit.h"

namespace qk {

class BlockInput : public libzpaq::StringBuffer {
 public:
  static constexpr uint64_t kPayStep = 65536;

  explicit BlockInput(size_t initial) : libzpaq::StringBuffer(initial) {}

  // Starts paying `credit` through `ledger` as the bytes written so far are
  // read back. Call once the block is complete, before compressing it.
  void begin_paying(ProgressLedger& ledger, uint64_t credit) {
    ledger_ = &ledger;
    credit_ = Credit(credit);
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
    uint64_t bytes = uint64_t(estimate_share(total, expected_output_) * double(hold_from_));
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
    if (ledger_) ledger_->pay(credit_.due(bytes, length_));
  }

  ProgressLedger* ledger_ = nullptr;
  Credit credit_;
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
