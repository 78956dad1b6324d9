#include "extract/block_decode.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <libzpaq.h>

#include "engine/adapters.h"
#include "engine/block_method.h"
#include "engine/bytes.h"
#include "engine/container.h"
#include "engine/error.h"
#include "engine/posix.h"
#include "engine/progress_credit.h"
#include "engine/sha1.h"
#include "extract/block_model.h"
#include "extract/lz77_decode.h"

namespace qk {
namespace {

// Cancellation and abandonment are polled after this many decoded bytes
// (a few milliseconds at the slowest level).
constexpr uint64_t kPollEvery = 4096;

void check_abandon(const std::atomic<bool>* abandon) {
  if (abandon && abandon->load(std::memory_order_relaxed)) throw Abandoned();
}

// RangeIn that also gives up as soon as the consumer no longer wants this
// block. The check rides on libzpaq's 64 KiB reads, so it costs nothing.
class BlockIn : public libzpaq::Reader {
 public:
  BlockIn(std::FILE* f, uint64_t count, Progress& p, const std::atomic<bool>* abandon)
      : range_(f, count, p), abandon_(abandon) {}
  int get() override { check_abandon(abandon_); return range_.get(); }
  int read(char* buf, int n) override { check_abandon(abandon_); return range_.read(buf, n); }
  uint64_t left() const { return range_.left(); }

 private:
  RangeIn range_;
  const std::atomic<bool>* abandon_;
};

// Receives the post-processor's output: undoes E8E9 where the block asks
// for it, bounds each segment by its recorded size, hashes it and appends
// it to the block's spool. libzpaq calls it from generated code that
// cannot pass exceptions on (they come back as "Write error"), so the
// first failure is kept to be raised again by the decode loop.
class BlockOut : public libzpaq::Writer {
 public:
  BlockOut(Spool& out, Progress& p, const std::atomic<bool>* abandon, RestoredCount* counted)
      : out_(out), progress_(p), abandon_(abandon), counted_(counted) {}

  void start_segment(uint64_t limit, bool e8e9) {
    limit_ = limit;
    written_ = 0;
    e8e9_ = e8e9;
    ahead_.start(limit);
  }
  // The inverse BWT writes nothing until it holds the whole segment, which
  // at the CM levels takes seconds to decode; so its input is counted as it
  // is decoded, one byte in standing for one byte out (CountAhead).
  void count_ahead(uint64_t n) { count(ahead_.ahead(n)); }
  void end_segment() {
    guarded([&] {
      e8e9_undo_.finish([&](unsigned char b) { stage(b); });
      drain();
    });
  }
  // SHA-1 of the segment's output; resets the hash for the next one.
  Sha1::Digest sha1() { return sha1_.digest(); }

  void put(int c) override {
    char b = char(c);
    write(&b, 1);
  }
  void write(const char* buf, int n) override {
    guarded([&] {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
      if (!e8e9_) return emit(p, size_t(n));
      for (int i = 0; i < n; ++i) e8e9_undo_.put(p[i], [&](unsigned char b) { stage(b); });
      drain();
    });
  }

  // Raises the failure kept from inside libzpaq, if there was one.
  void raise_kept() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  template <class Fn>
  void guarded(Fn&& fn) {
    try {
      fn();
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      throw;
    }
  }
  void stage(unsigned char b) {
    staged_[staged_len_++] = b;
    if (staged_len_ == sizeof staged_) drain();
  }
  void drain() {
    size_t n = staged_len_;
    staged_len_ = 0;
    emit(staged_, n);
  }
  void emit(const unsigned char* p, size_t n) {
    if (n == 0) return;
    if (n > limit_ - written_) throw_error(ErrorCode::kBlockOverrun);
    written_ += n;
    sha1_.write(p, n);
    out_.append(p, n);
    count(ahead_.output(n));
    check_cancel(progress_);
    check_abandon(abandon_);
  }

  void count(uint64_t n) {
    if (counted_)
      counted_->decoded(n);
    else
      progress_.done.fetch_add(n);
  }

  Spool& out_;
  Progress& progress_;
  const std::atomic<bool>* abandon_;
  RestoredCount* counted_;
  Sha1 sha1_;
  uint64_t limit_ = 0;
  uint64_t written_ = 0;
  bool e8e9_ = false;
  CountAhead ahead_;             // input counted before the segment's output
  E8E9Undo e8e9_undo_;
  unsigned char staged_[4096];
  size_t staged_len_ = 0;
  std::exception_ptr failure_;
};

// Passes one decoded byte (or -1 at the segment's end) to the
// post-processor, raising our own failure rather than libzpaq's report of it.
void post(libzpaq::PostProcessor& pp, BlockOut& sink, int c) {
  try {
    pp.write(c);
  } catch (const std::exception&) {
    sink.raise_kept();
    throw;
  }
}

void read_signature(libzpaq::Decoder& dec, int& level) {
  for (unsigned char want : kBlockTag) {
    if (dec.get() != want) throw_error(ErrorCode::kTruncatedArchive);
  }
  level = dec.get();
  if (level != 1 && level != 2) throw_error(ErrorCode::kUnsupportedZpaqLevel);
  if (dec.get() != 1) throw_error(ErrorCode::kUnsupportedZpaqlType);
}

// A NUL-terminated field of the segment header; returns its first bytes.
std::string read_field(libzpaq::Decoder& dec) {
  std::string text;
  for (int c; (c = dec.get()) != 0;) {
    if (c < 0) throw_error(ErrorCode::kUnexpectedEof);
    if (text.size() < 32) text.push_back(char(c));
  }
  return text;
}

// Our writer's comment is the segment's decoded size in decimal; no block
// of ours holds more than kMaxBlockLength (engine/block_method.h).
uint64_t recorded_size(const std::string& comment) {
  uint64_t size = 0;
  size_t i = 0;
  for (; i < comment.size() && comment[i] >= '0' && comment[i] <= '9' && i < 20; ++i)
    size = size * 10 + uint64_t(comment[i] - '0');
  if (i == 0) throw_error(ErrorCode::kBlockSizeMissing);
  if (size > kMaxBlockLength) throw_error(ErrorCode::kBlockTooLarge);
  return size;
}

// Reads the post-processor at the front of the first segment's data and
// returns the program to run in its place (see block_model.h), loaded into
// `pp` unless it is rebuilt natively. Null: none.
const PostProgram* load_post_program(libzpaq::Decoder& dec, libzpaq::PostProcessor& pp,
                                     BlockOut& sink) {
  int type = dec.decompress();
  if (type != 1) {
    post(pp, sink, type);  // 0: data passes unchanged; anything else is libzpaq's error
    return nullptr;
  }
  std::string code;
  for (int i = 0; i < 2; ++i) code.push_back(char(dec.decompress()));
  size_t length = size_t(uint8_t(code[0])) + 256 * size_t(uint8_t(code[1]));
  for (size_t i = 0; i < length; ++i) {
    int c = dec.decompress();
    if (c < 0) throw_error(ErrorCode::kUnexpectedEos);
    code.push_back(char(c));
  }
  const PostProgram& program = find_post_program(code);
  // BWT and LZ77 blocks are rebuilt natively (decode_segment) and their
  // programs never run: loading one would allocate its machine's memory,
  // as large as the block, only to free it unused.
  if (program.bwt || program.lz77) return &program;
  post(pp, sink, 1);
  for (char c : program.run) post(pp, sink, uint8_t(c));
  return &program;
}

// The inverse of libzpaq's BWT, exactly as its post-processor for BWT
// blocks computes it, in native code. `in` is the decoded segment: the
// transformed bytes, the end of the text coded as 255 at position `idx`,
// then idx in four bytes, least significant first.
//
// The text comes from a walk through a list four times the block's size in
// which every step is a cache miss whose address the step before gives:
// libzpaq's post-processor (one walk, run by its JIT) cost as much as
// decoding the block's model. So the walk is cut into pieces that run side
// by side. Besides the text's start, rows spread evenly over the list start
// pieces of their own: nobody knows where in the text such a row lies, but
// evenly spread rows fall at random places in it. A piece ends where it
// reaches the start of another, or the text's end, and records which;
// kLanes pieces are walked at once, so that as many misses are in flight,
// and the pieces are then passed on in the order their ends name.
namespace bwt {

// The walk's list: entry[row] = (the row that follows << 8) | in[row].
// Rows are below 2^24 - 1 (blocks are at most 16 MiB - 4 KiB), so no real
// entry is all ones: kStop marks the rows where pieces start and the row
// of the text's last byte.
constexpr uint32_t kStop = 0xffffffffu;
constexpr uint32_t kLanes = 8;
constexpr uint32_t kMaxPieces = 64;
constexpr uint32_t kMinPiece = 64 << 10;  // below this, more pieces gain nothing
constexpr uint32_t kTextEnd = ~0u;        // the follower of the text's last piece

struct Piece {
  uint32_t start_row;    // the piece's text follows this row's byte
  uint32_t start_entry;  // the list's entry at start_row, before kStop took its place
  uint32_t follower = kTextEnd;
  std::vector<unsigned char> text;
};

}  // namespace bwt

void inverse_bwt(std::vector<unsigned char>& in, BlockOut& sink, Progress& progress) {
  using namespace bwt;
  if (in.size() < 5) throw_error(ErrorCode::kArchiveCorrupted);
  const uint32_t n = uint32_t(in.size() - 4);  // the transformed text, its end included
  const uint32_t idx = uint32_t(get_le(in.data() + n, 4));
  if (idx >= n) throw_error(ErrorCode::kArchiveCorrupted);
  const uint32_t length = n - 1;
  if (length == 0) return;
  // first[c]: the list position of the first byte c, after the end's row 0.
  uint32_t first[256];
  {
    uint32_t count[256] = {0};
    for (uint32_t b = 0; b < n; ++b) ++count[in[b]];
    count[in[idx]]--;  // the end of the text sorts first, whatever it is coded as
    uint32_t sum = 1;
    for (int c = 0; c < 256; ++c) {
      first[c] = sum;
      sum += count[c];
    }
  }
  // Rows 1 to n - 1 each follow one position other than idx, so every
  // entry names a row below n whatever the data: damaged data can only make
  // a piece run in a loop, which the step budget below ends.
  std::vector<Piece> pieces;
  std::vector<uint32_t> order;  // the pieces in text order
  {
    HugeArray<uint32_t> entry(n);
    for (uint32_t b = 0; b < n; ++b) {
      if (b == idx) continue;
      entry[first[in[b]]++] = b;
    }
    for (uint32_t b = 0; b < n; ++b) entry[b] = entry[b] << 8 | in[b];

    // Piece 0 starts at the text's start, after row idx, which no row
    // leads to. Row 0 holds the text's last byte.
    pieces.push_back(Piece{idx, entry[idx], kTextEnd, {}});
    const uint32_t wanted = std::max<uint32_t>(1, std::min<uint32_t>(kMaxPieces, length / kMinPiece));
    for (uint32_t p = 1; p < wanted; ++p) {
      const uint32_t row = uint32_t(uint64_t(n) * p / wanted);
      if (row == 0 || row == idx) continue;
      pieces.push_back(Piece{row, entry[row], kTextEnd, {}});
      entry[row] = kStop;
    }
    const unsigned char last = uint8_t(entry[0]);
    entry[0] = kStop;
    for (Piece& piece : pieces) piece.text.reserve(2 * size_t(length) / pieces.size());

    uint32_t lane_piece[kLanes], lane_entry[kLanes];  // a lane's piece and current entry
    uint32_t live = 0, started = 0;
    for (; live < kLanes && started < pieces.size(); ++live, ++started) {
      lane_piece[live] = started;
      lane_entry[live] = pieces[started].start_entry;
    }
    uint64_t budget = length;  // bytes still to come
    while (live > 0) {
      for (uint32_t i = 0; i < live; ++i) {
        if (budget-- == 0) throw_error(ErrorCode::kArchiveCorrupted);
        Piece& piece = pieces[lane_piece[i]];
        const uint32_t row = lane_entry[i] >> 8;
        const uint32_t e = entry[row];
        if (e != kStop) {
          piece.text.push_back(uint8_t(e));
          lane_entry[i] = e;
          continue;
        }
        // A stop row: the piece ends with that row's own byte.
        if (row == 0) {
          piece.text.push_back(last);
        } else {
          uint32_t f = 1;
          while (pieces[f].start_row != row) ++f;  // every stop row but 0 starts a piece
          piece.follower = f;
          piece.text.push_back(uint8_t(pieces[f].start_entry));
        }
        if (started < pieces.size()) {
          lane_piece[i] = started;
          lane_entry[i] = pieces[started].start_entry;
          ++started;
        } else {
          --live;
          lane_piece[i] = lane_piece[live];
          lane_entry[i] = lane_entry[live];
          --i;
        }
      }
    }
    // Damaged lists can chain the pieces in a loop or leave some out.
    uint64_t total = 0;
    std::vector<bool> taken(pieces.size(), false);
    for (uint32_t p = 0; p != kTextEnd; p = pieces[p].follower) {
      if (taken[p]) throw_error(ErrorCode::kArchiveCorrupted);
      taken[p] = true;
      order.push_back(p);
      total += pieces[p].text.size();
    }
    if (total != length) throw_error(ErrorCode::kArchiveCorrupted);
  }
  for (uint32_t p : order) {
    const std::vector<unsigned char>& text = pieces[p].text;
    for (size_t at = 0; at < text.size();) {
      const size_t piece = std::min<size_t>(text.size() - at, size_t(1) << 16);
      sink.write(reinterpret_cast<const char*>(text.data() + at), int(piece));
      at += piece;
      check_cancel(progress);
    }
  }
}

// Expands a batch of LZ77 codes natively (lz77_decode.h) and passes the
// output they added on to the sink, in pieces it can take.
void expand_lz77(Lz77Decoder& lz77, const unsigned char* codes, size_t n, BlockOut& sink,
                 uint64_t& passed) {
  lz77.decode(codes, n);
  while (passed < lz77.size()) {
    const size_t piece = size_t(std::min<uint64_t>(lz77.size() - passed, uint64_t(1) << 20));
    sink.write(reinterpret_cast<const char*>(lz77.data() + passed), int(piece));
    passed += piece;
  }
}

void decode_segment(libzpaq::Decoder& dec, libzpaq::PostProcessor& pp, BlockOut& sink,
                    const PostProgram* program, uint64_t size, Progress& progress,
                    const std::atomic<bool>* abandon) {
  // A program's input (LZ77 codes, a BWT) is never much larger than its
  // output; data without one is the output itself.
  const uint64_t budget = program ? 2 * size + 65536 : size;
  // A BWT block is collected here and inverted natively (inverse_bwt); its
  // post-processor is never loaded into `pp`.
  const bool bwt = program && program->bwt;
  std::vector<unsigned char> collected;
  if (bwt) collected.reserve(size_t(size) + 5);
  // LZ77 codes are expanded natively too, in batches; the post-processor
  // copied every match byte by byte (lz77_decode.h).
  std::unique_ptr<Lz77Decoder> lz77;
  if (program && program->lz77) lz77 = std::make_unique<Lz77Decoder>(program->lz77_format, size);
  unsigned char codes[4096];
  size_t held = 0;
  uint64_t passed = 0;
  uint64_t n = 0;
  for (int c; (c = dec.decompress()) >= 0;) {
    if (++n > budget) throw_error(ErrorCode::kBlockOverrun);
    if (bwt) {
      collected.push_back(uint8_t(c));
    } else if (lz77) {
      codes[held++] = uint8_t(c);
      if (held == sizeof codes) {
        expand_lz77(*lz77, codes, held, sink, passed);
        held = 0;
      }
    } else {
      post(pp, sink, c);
    }
    if (n % kPollEvery == 0) {
      if (bwt) sink.count_ahead(kPollEvery);
      check_cancel(progress);
      check_abandon(abandon);
    }
  }
  if (bwt) inverse_bwt(collected, sink, progress);
  else if (lz77) expand_lz77(*lz77, codes, held, sink, passed);
  else post(pp, sink, -1);
  sink.end_segment();
}

void check_segment_end(libzpaq::Decoder& dec, BlockOut& sink) {
  int marker = dec.get();
  if (marker == 254) throw_error(ErrorCode::kChecksumMissing);
  if (marker != 253) throw_error(ErrorCode::kMissingSegmentEnd);
  char stored[20];
  for (char& c : stored) c = char(dec.get());
  if (std::memcmp(stored, sink.sha1().data(), sizeof stored) != 0)
    throw_error(ErrorCode::kChecksumMismatch);
}

uint64_t decode_verified(std::FILE* f, uint64_t start, uint64_t count, Spool& out,
                         Progress& progress, const std::atomic<bool>* abandon,
                         RestoredCount* counted) {
  if (std::fseek(f, long(start), SEEK_SET) != 0) throw_error(ErrorCode::kBlockSeekFailed);
  BlockIn in(f, count, progress, abandon);
  libzpaq::ZPAQL model;
  libzpaq::Decoder dec(model);
  dec.in = &in;
  int level = 0;
  read_signature(dec, level);
  model.read(&dec);
  if (level == 1 && model.header[6] == 0)
    throw_error(ErrorCode::kNoComponents);
  check_model(model);

  libzpaq::PostProcessor pp;
  BlockOut sink(out, progress, abandon, counted);
  pp.setOutput(&sink);
  const PostProgram* program = nullptr;
  bool first = true;
  int c;
  while ((c = dec.get()) == 1) {
    read_field(dec);  // the file name
    uint64_t size = recorded_size(read_field(dec));
    if (dec.get() != 0) throw_error(ErrorCode::kMissingReservedByte);
    if (first) {
      dec.init();
      pp.init(model.header[4], model.header[5]);
      program = load_post_program(dec, pp, sink);
      first = false;
    }
    sink.start_segment(size, program && program->e8e9);
    decode_segment(dec, pp, sink, program, size, progress, abandon);
    check_segment_end(dec, sink);
  }
  if (c != 255) throw_error(ErrorCode::kMissingSegmentOrEnd);
  // The decoder reads ahead in 64 KiB pieces; what it holds unread lies
  // beyond the block's end marker.
  return start + (count - in.left()) - uint64_t(dec.buffered());
}

}  // namespace

uint64_t decode_block(std::FILE* f, uint64_t start, uint64_t count, Spool& out,
                      Progress& progress, const std::atomic<bool>* abandon,
                      RestoredCount* counted) {
  try {
    return decode_verified(f, start, count, out, progress, abandon, counted);
  } catch (const Cancelled&) {
    throw;
  } catch (const Abandoned&) {
    throw;
  } catch (const std::exception&) {
    // A failure while a cancellation is pending (a read cut short, a
    // half-written piece) is that cancellation.
    if (progress.cancel.load()) throw Cancelled();
    throw;
  }
}

}  // namespace qk
