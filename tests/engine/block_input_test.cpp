// A block's input pays its progress while libzpaq compresses it: watched
// from the compressor's own output, `done` moves during the block, never
// passes the share of the bytes the compressor has taken, and stops short
// of the whole credit until the block is settled.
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

TEST(BlockInput, PaysAsTheCompressorReadsAndHoldsBackTheLastStep) {
  struct Case {
    const char* method;
    size_t length;
    bool reads;  // the method models the bytes through read()
  };
  // "1" is LZ77, which reads the block's memory directly; "0" stores, and
  // "4" and "5" are context mixing, all reading through the buffer.
  const Case cases[] = {{"4", 340000, true}, {"0", 340000, true}, {"1", 340000, false},
                        {"5", 30000, true}};
  const uint64_t credit = 1000003;  // the input bytes the block stands for
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("method ") + c.method + ", " + std::to_string(c.length) + " bytes");
    qk::Progress p;
    qk::ProgressLedger ledger(p);
    qk::BlockInput in(c.length + 1);
    const std::string data = qktest::pattern_bytes(c.length, 3);
    in.write(data.data(), int(data.size()));
    in.begin_paying(ledger, credit);
    WatchingOut out(p, in);
    libzpaq::compressBlock(&in, &out, c.method, "root", nullptr, true);

    const uint64_t hold_from = c.length > qk::BlockInput::kPayStep
                                   ? c.length - qk::BlockInput::kPayStep : 0;
    std::set<uint64_t> values;
    for (const WatchingOut::Seen& s : out.seen) {
      EXPECT_LE(s.done, share(credit, s.consumed, c.length)) << "paid ahead of the reads";
      EXPECT_LE(s.done, share(credit, hold_from, c.length)) << "the last step was paid early";
      if (s.done) values.insert(s.done);
    }
    if (!c.reads) {
      EXPECT_TRUE(values.empty()) << "paid without reads";
    } else if (hold_from >= 4 * qk::BlockInput::kPayStep) {
      EXPECT_GE(values.size(), 4u) << "done hardly moved during the block";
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
