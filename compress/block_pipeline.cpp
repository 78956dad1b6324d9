#include "compress/block_pipeline.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "compress/analysis.h"
#include "compress/block_compress.h"
#include "compress/block_input.h"
#include "engine/adapters.h"
#include "engine/error.h"
#include "engine/spool.h"
#include "engine/work_ahead.h"

namespace qk {
namespace {

constexpr size_t kPiece = 65536;

bool debug_enabled() { return std::getenv("QKPACK_DEBUG") != nullptr; }

struct Block {
  Block(uint64_t idx, const std::string& dir, size_t capacity) : index(idx), data(capacity + 1), out(dir) {
    data.write(nullptr, int(capacity));  // one allocation of the whole block
    data.resize(0);
  }
  uint64_t index;
  BlockInput data;      // the block's input; released once compressed
  Spool out;            // its ZPAQ block (pool mode only)
  uint64_t credit = 0;  // progress the block stands for, paid by `data`
};

void log_method(const Block& b, size_t start, size_t length, const BlockSettings& s,
                const BlockTraits& traits, const std::string& method) {
  if (debug_enabled())
    std::fprintf(stderr, "block %llu at %zu: %zu bytes, level %d, R %d, type %d, method %s\n",
                 (unsigned long long)b.index, start, length, s.level, traits.redundancy, traits.type,
                 method.c_str());
}

// Analyses one block and compresses it into `w`, paying most of its credit
// as the compressor goes (block_input.h), then frees its input. Above level
// 1 a block holding long runs of zeros or of incompressible bytes is
// written as one ZPAQ block per piece (block_pieces): the extractor decodes
// ZPAQ blocks one after another whatever their number, and the models then
// spend their time on the data alone, in both directions. Level 1's LZ77
// passes over zeros quickly by itself and stores what it cannot shrink.
void compress_block(Block& b, libzpaq::Writer& w, const BlockSettings& s,
                    const Progress& progress, ProgressLedger& ledger) {
  b.data.begin_paying(ledger, b.credit);
  const char* name = b.index == 0 ? s.file_name.c_str() : nullptr;
  const std::vector<BlockPiece> pieces =
      s.level >= 2 ? block_pieces(b.data.data(), b.data.size())
                   : std::vector<BlockPiece>(1, BlockPiece{0, b.data.size()});
  if (pieces.size() <= 1) {
    BlockTraits traits;
    std::string method = block_method(s.level, b.data.data(), b.data.size(), &progress, &traits);
    b.data.expect_output(expected_output(b.data.size(), traits));
    log_method(b, 0, b.data.size(), s, traits, method);
    PayingWriter paying(w, b.data);
    compress_block_bytes(b.data, paying, method, name);
  } else {
    // The pieces are compressed from copies, so the block pays its credit
    // by output written against the output expected (block_input.h).
    std::vector<std::string> methods;
    uint64_t expected = 0;
    for (const BlockPiece& piece : pieces) {
      BlockTraits traits;
      methods.push_back(
          block_method(s.level, b.data.data() + piece.start, piece.length, &progress, &traits));
      expected += expected_output(piece.length, traits);
      log_method(b, piece.start, piece.length, s, traits, methods.back());
    }
    b.data.expect_output(expected);
    PayingWriter paying(w, b.data);
    for (size_t i = 0; i < pieces.size(); ++i) {
      libzpaq::StringBuffer part(pieces[i].length);
      part.write(reinterpret_cast<const char*>(b.data.data()) + pieces[i].start,
                 int(pieces[i].length));
      compress_block_bytes(part, paying, methods[i], i == 0 ? name : nullptr);
    }
  }
  b.data.compressed();
  b.data.reset();
}

// Cuts the input into blocks. Every read is one piece of at most 64 KiB and
// a cancellation point; of what the input adds to `done` during a read, one
// part in kReadShare stays, the rest is taken back and booked as the
// block's credit.
class BlockCutter {
 public:
  BlockCutter(libzpaq::Reader& in, Progress& progress, ProgressLedger& ledger, uint64_t length)
      : in_(in), progress_(progress), ledger_(ledger), length_(length) {
    // A tail of up to 1/16 of a block joins the block before it rather
    // than becoming a block of its own (the tar headers and end marker put
    // the stream a little over the input size the length was planned for).
    uint64_t room = kMaxBlockLength - length;
    slack_ = length / 16 < room ? length / 16 : room;
  }

  size_t capacity() const { return size_t(length_ + slack_); }
  bool ended() const { return ended_; }
  uint64_t total() const { return total_; }

  // Fills `b` with the next block; `between` runs after every piece.
  template <typename Between>
  void fill(Block& b, Between&& between) {
    b.data.write(reinterpret_cast<const char*>(carry_.data()), int(carry_.size()));
    b.credit = carry_credit_;
    carry_.clear();
    carry_credit_ = 0;
    while (!ended_ && b.data.size() < length_) {
      size_t want = size_t(length_ - b.data.size());
      size_t got = read_piece(want < kPiece ? want : kPiece, b.credit);
      b.data.write(buf_, int(got));
      between();
    }
    // Peek past the planned end: a rest within the slack stays with this
    // block, anything longer starts the next one.
    while (!ended_ && carry_.size() <= slack_) {
      size_t want = size_t(slack_ + 1 - carry_.size());
      size_t got = read_piece(want < kPiece ? want : kPiece, carry_credit_);
      carry_.insert(carry_.end(), buf_, buf_ + got);
      between();
    }
    if (ended_) {
      b.data.write(reinterpret_cast<const char*>(carry_.data()), int(carry_.size()));
      b.credit += carry_credit_;
      carry_.clear();
      carry_credit_ = 0;
    }
  }

 private:
  size_t read_piece(size_t want, uint64_t& credit) {
    check_cancel(progress_);
    uint64_t before = ledger_.input_count();
    int got = in_.read(buf_, int(want));
    uint64_t added = ledger_.input_count() - before;
    uint64_t held = added - added / kReadShare;
    progress_.done.fetch_sub(held);
    credit += held;
    if (got < 0) got = 0;
    if (size_t(got) < want) ended_ = true;  // the reader is short only at its end
    total_ += uint64_t(got);
    return size_t(got);
  }

  libzpaq::Reader& in_;
  Progress& progress_;
  ProgressLedger& ledger_;
  uint64_t length_;
  uint64_t slack_ = 0;
  bool ended_ = false;
  uint64_t total_ = 0;
  std::vector<unsigned char> carry_;
  uint64_t carry_credit_ = 0;
  char buf_[kPiece];
};

uint64_t compress_inline(libzpaq::Reader& in, std::FILE* out, const BlockSettings& s,
                         Progress& progress) {
  ProgressLedger ledger(progress);
  BlockCutter cutter(in, progress, ledger, s.block_length);
  FileOut w(out, progress, s.archive_path);
  for (uint64_t index = 0; !cutter.ended(); ++index) {
    Block b(index, s.temp_dir, cutter.capacity());
    cutter.fill(b, [] {});
    if (b.data.size() == 0) break;
    if (cutter.ended()) progress.set_current("compressing");
    compress_block(b, w, s, progress, ledger);
    b.data.settle();
  }
  return cutter.total();
}

// The main thread cuts blocks and writes the finished ones in stream order
// while the pool compresses up to `ring` blocks, the one being cut among
// them. Block i lives in slots[i % ring] from its cutting until it is
// written.
uint64_t compress_pooled(libzpaq::Reader& in, std::FILE* out, const BlockSettings& s,
                         Progress& progress) {
  ProgressLedger ledger(progress);
  BlockCutter cutter(in, progress, ledger, s.block_length);
  const size_t ring = size_t(s.workers) + 2;
  std::vector<std::unique_ptr<Block>> slots(ring);
  auto compress = [&](size_t i) {
    Block& b = *slots[i % ring];
    try {
      SpoolOut w(b.out, progress);
      compress_block(b, w, s, progress, ledger);
    } catch (...) {
      b.data.reset();
      throw;
    }
  };
  // Declared after what its jobs use: its destructor joins them.
  WorkAhead pool(s.workers, ring, progress, compress,
                 {ErrorCode::kCannotStartCompressWorker, ErrorCode::kCompressWorkerFailed});
  FileOut archive(out, progress, s.archive_path);

  size_t cut = 0, written = 0;
  auto write_next = [&] {
    if (std::exception_ptr failure = pool.wait(written)) WorkAhead::raise(progress, failure);
    Block& b = *slots[written % ring];
    b.out.for_each([&](const unsigned char* p, size_t n) {
      archive.write(reinterpret_cast<const char*>(p), int(n));
    });
    b.data.settle();
    slots[written % ring].reset();
    pool.release(written++);
  };

  while (!cutter.ended()) {
    while (cut - written >= ring) write_next();
    slots[cut % ring] = std::make_unique<Block>(cut, s.temp_dir, cutter.capacity());
    Block& filling = *slots[cut % ring];
    // Between reads, write what is finished: never the block being cut.
    cutter.fill(filling, [&] {
      while (written < cut && pool.ended(written)) write_next();
    });
    if (filling.data.size() == 0) {
      slots[cut % ring].reset();
      break;
    }
    pool.publish(++cut);
  }
  progress.set_current("compressing");
  while (written < cut) write_next();
  if (debug_enabled())
    std::fprintf(stderr, "blocks=%llu tarsize=%llu\n", (unsigned long long)cut,
                 (unsigned long long)cutter.total());
  return cutter.total();
}

}  // namespace

uint64_t block_length_for(uint64_t input_size, int workers) {
  if (workers <= 1 || input_size < kParallelMin) return kMaxBlockLength;
  uint64_t w = uint64_t(workers);
  uint64_t units = (input_size + kParallelMin - 1) / kParallelMin;
  uint64_t blocks = units < w ? units : w;
  if (input_size > w * kMaxBlockLength) {
    uint64_t rounds = (input_size + w * kMaxBlockLength - 1) / (w * kMaxBlockLength);
    blocks = w * rounds;
  }
  return (input_size + blocks - 1) / blocks;
}

uint64_t compress_blocks(libzpaq::Reader& in, std::FILE* out, const BlockSettings& settings,
                         Progress& progress) {
  if (settings.workers <= 1) return compress_inline(in, out, settings, progress);
  return compress_pooled(in, out, settings, progress);
}

}  // namespace qk
