// A block's input pays its progress while libzpaq compresses it: watched
// from the compressor's own output, `done` moves during the block (through
// reads, or through the output where libzpaq reads the memory directly),
// never passes the share of the bytes a reading compressor has taken, and
// stops short of the whole credit until the block is settled.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <libzpaq.h>

#include "compress/block_input.h"
#include "engine/progress.h"
#include "temp_dir.h"

namespace {

// Records `done` and the bytes the compressor had read at every output byte.
class WatchingOut : public libzpaq::Writer {
 public:
  WatchingOut(const qk::Progress& p, const qk::BlockInput& in) : progress_(p), in_(in) {}
  void put(int) override {
    seen.push_back({progress_.done.load(), uint64_t(in_.size() - in_.remaining())});
  }
  struct Seen {
    uint64_t done;
    uint64_t consumed;
  };
  std::vector<Seen> seen;

 private:
  const qk::Progress& progress_;
  const qk::BlockInput& in_;
};

uint64_t share(uint64_t credit, uint64_t bytes, uint64_t length) {
  return uint64_t((unsigned __int128)credit * bytes / length);
}

TEST(BlockInput, PaysAsTheCompressorWorksAndHoldsBackTheLastStep) {
  struct Case {
    const char* method;
    size_t length;
    bool reads;         // the method models the bytes through read()
    double expected;    // the output the analysis expects, times the length
  };
  // "0" stores, "4" and "5" are context mixing, all reading through the
  // buffer. "1" is LZ77 and "3,200,1" BWT, which read the block's memory
  // directly and are paid from their output: random bytes come out about
  // as long as they went in, so an estimate of a tenth of that is one the
  // figure has to outlive without standing still or paying the held step.
  const Case cases[] = {{"4", 340000, true, 1.0},   {"0", 340000, true, 1.0},
                        {"5", 30000, true, 1.0},    {"1", 1500000, false, 1.0},
                        {"1", 1500000, false, 0.1}, {"3,200,1", 1500000, false, 1.0}};
  const uint64_t credit = 1000003;  // the input bytes the block stands for
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("method ") + c.method + ", " + std::to_string(c.length) +
                 " bytes, expected output x" + std::to_string(c.expected));
    qk::Progress p;
    qk::ProgressLedger ledger(p);
    qk::BlockInput in(c.length + 1);
    const std::string data = qktest::pattern_bytes(c.length, 3);
    in.write(data.data(), int(data.size()));
    in.begin_paying(ledger, credit);
    in.expect_output(uint64_t(c.expected * double(c.length)));
    WatchingOut out(p, in);
    qk::PayingWriter paying(out, in);
    libzpaq::compressBlock(&in, &paying, c.method, "root", nullptr, true);

    const uint64_t hold_from = c.length > qk::BlockInput::kPayStep
                                   ? c.length - qk::BlockInput::kPayStep : 0;
    std::set<uint64_t> values;
    uint64_t last = 0;
    for (const WatchingOut::Seen& s : out.seen) {
      if (c.reads) {
        EXPECT_LE(s.done, share(credit, s.consumed, c.length)) << "paid ahead of the reads";
      }
      EXPECT_LE(s.done, share(credit, hold_from, c.length)) << "the last step was paid early";
      EXPECT_GE(s.done, last) << "done went back";
      last = s.done;
      if (s.done) values.insert(s.done);
    }
    if (hold_from >= 4 * qk::BlockInput::kPayStep) {
      EXPECT_GE(values.size(), 4u) << "done hardly moved during the block";
    }
    if (!c.reads) {
      // Still moving over the last quarter of the output.
      const size_t q = out.seen.size() * 3 / 4;
      EXPECT_LT(out.seen[q].done, out.seen.back().done) << "stood still at the end";
    }

    in.compressed();
    EXPECT_EQ(p.done.load(), share(credit, hold_from, c.length));
    in.settle();
    EXPECT_EQ(p.done.load(), credit);
    in.settle();
    EXPECT_EQ(p.done.load(), credit) << "settled twice";
  }
}

}  // namespace
