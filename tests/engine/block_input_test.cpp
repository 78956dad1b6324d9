// A block's input pays its progress while libzpaq compresses it. Watched
// from the compressor's own output, as the progress window would see it:
// `done` never goes back, moves during a long block (through the reads, or
// through the output where libzpaq reads the block's memory directly),
// never pays for bytes a reading compressor has not taken yet, stays short
// of the block's whole credit until the block is settled, and then stands
// at exactly that credit.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

// done / credit <= consumed / length, without rounding.
bool within_reads(uint64_t done, uint64_t credit, uint64_t consumed, uint64_t length) {
  return (unsigned __int128)done * length <= (unsigned __int128)credit * consumed;
}

TEST(BlockInput, PaysAsTheCompressorWorksAndSettlesExactly) {
  constexpr uint64_t kOther = 4321;  // bytes the input counted meanwhile, not the block's
  struct Case {
    const char* method;
    size_t length;
    uint64_t credit;    // the input bytes the block stands for
    bool reads;         // the method models the bytes through read()
    double expected;    // the output the analysis expects, times the length
    bool long_block;    // long enough that the figure must visibly move
  };
  // "0" stores, "4" and "5" are context mixing, all reading through the
  // buffer. "1" is LZ77 and "3,200,1" BWT, which read the block's memory
  // directly and are paid from their output: random bytes come out about
  // as long as they went in, so an estimate of a tenth of that is one the
  // figure has to outlive without standing still or reaching the credit.
  // The credit differs from the length when transforms changed the bytes:
  // far fewer (a stored member) or far more (inflated deflate streams).
  const Case cases[] = {
      {"4", 340000, 1000003, true, 1.0, true},       {"0", 340000, 1000003, true, 1.0, true},
      {"5", 30000, 1000003, true, 1.0, false},       {"1", 1500000, 1000003, false, 1.0, true},
      {"1", 1500000, 1000003, false, 0.1, true},     {"3,200,1", 1500000, 1000003, false, 1.0, true},
      {"4", 340000, 7, true, 1.0, false},            {"4", 340000, uint64_t(1) << 42, true, 1.0, true},
      {"1", 1500000, uint64_t(1) << 42, false, 1.0, true}, {"4", 100, 1000003, true, 1.0, false},
      {"4", 340000, 0, true, 1.0, false},
      // Whole steps: the last read lands exactly on a payment.
      {"0", 5 * qk::BlockInput::kPayStep, 1000003, true, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("method ") + c.method + ", " + std::to_string(c.length) +
                 " bytes for " + std::to_string(c.credit) + ", expected output x" +
                 std::to_string(c.expected));
    qk::Progress p;
    qk::ProgressLedger ledger(p);
    p.done += kOther;
    qk::BlockInput in(c.length + 1);
    const std::string data = qktest::pattern_bytes(c.length, 3);
    in.write(data.data(), int(data.size()));
    in.begin_paying(ledger, c.credit);
    in.expect_output(uint64_t(c.expected * double(c.length)));
    WatchingOut out(p, in);
    qk::PayingWriter paying(out, in);
    libzpaq::compressBlock(&in, &paying, c.method, "root", nullptr, true);
    ASSERT_FALSE(out.seen.empty());

    std::set<uint64_t> values;
    uint64_t last = 0;
    for (const WatchingOut::Seen& s : out.seen) {
      ASSERT_GE(s.done, kOther);
      const uint64_t paid = s.done - kOther;
      if (c.reads) {
        EXPECT_TRUE(within_reads(paid, c.credit, s.consumed, c.length))
            << "paid " << paid << " after reading " << s.consumed << " bytes";
      }
      if (c.credit > 0) {
        EXPECT_LT(paid, c.credit) << "the block was paid in full while it was compressed";
      }
      EXPECT_GE(paid, last) << "done went back";
      last = paid;
      values.insert(paid);
    }
    if (c.long_block) {
      EXPECT_GE(values.size(), 5u) << "done hardly moved during the block";
    }
    if (!c.reads) {
      // Still moving over the last quarter of the output.
      const size_t q = out.seen.size() * 3 / 4;
      EXPECT_LT(out.seen[q].done, out.seen.back().done) << "stood still at the end";
    }

    in.compressed();
    const uint64_t after_compressed = p.done.load() - kOther;
    EXPECT_GE(after_compressed, last) << "done went back once compressed";
    if (c.credit > 0) {
      EXPECT_LT(after_compressed, c.credit) << "full before the block was in the archive";
    }
    in.settle();
    EXPECT_EQ(p.done.load(), kOther + c.credit);
    in.settle();
    EXPECT_EQ(p.done.load(), kOther + c.credit) << "settled twice";
    // The payments are told apart from the input's own counting.
    EXPECT_EQ(ledger.input_count(), kOther);
  }
}

}  // namespace
