#include "compress/analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/bytes.h"

namespace qk {
namespace {

// Bits an adaptive coder with Krichevsky-Trofimov estimates (every symbol
// starts at count 1/2) needs for a sequence with these 256 symbol counts.
// It depends on the counts only, not on their order, and it includes the
// cost of learning the statistics: a small block of random bytes comes out
// above 8 bits per byte instead of looking compressible, which is what a
// plain entropy of the counts would wrongly say.
double adaptive_cost_bits(const uint32_t* counts) {
  static const double kHalf = std::lgamma(0.5);
  static const double kAlphabet = std::lgamma(128.0);
  uint64_t total = 0;
  double nats = 0;
  for (int c = 0; c < 256; ++c) {
    if (!counts[c]) continue;
    total += counts[c];
    nats -= std::lgamma(counts[c] + 0.5) - kHalf;
  }
  if (!total) return 0;
  nats += std::lgamma(double(total) + 128.0) - kAlphabet;
  return nats / std::log(2.0);
}

// Bits per byte that the better of an order-0 and an order-1 adaptive model
// would spend on the block.
double order01_bits_per_byte(const unsigned char* p, size_t n) {
  std::vector<uint32_t> o1(256 * 256, 0);
  for (size_t i = 1; i < n; ++i) ++o1[size_t(p[i - 1]) << 8 | p[i]];
  // Order 0 from the same counts: every byte but the first follows one.
  uint32_t o0[256] = {};
  for (size_t k = 0; k < o1.size(); ++k) o0[k & 255] += o1[k];
  ++o0[p[0]];
  double h1 = 8;  // the first byte has no context
  for (int ctx = 0; ctx < 256; ++ctx) h1 += adaptive_cost_bits(&o1[size_t(ctx) << 8]);
  double h0 = adaptive_cost_bits(o0);
  return (h0 < h1 ? h0 : h1) / double(n);
}

// Bytes in a 64-bit word, SWAR style.
constexpr uint64_t kByteOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte of w that equals c (exact: no carry crosses
// from one byte into the next).
uint64_t bytes_equal(uint64_t w, unsigned char c) {
  const uint64_t t = w ^ (kByteOnes * c);
  return ~(((t & ~kHighBits) + ~kHighBits) | t) & kHighBits;
}

// How many bytes bytes_equal (or a mask like it) marked: each marked byte
// adds one to the top byte of the product.
int ones(uint64_t high_bits) { return int(((high_bits >> 7) * kByteOnes) >> 56); }

// Share of the block that repeats earlier content in runs of 32 bytes or
// more. Orders 0 and 1 miss long repeats, such as two copies of one photo
// in a block; LZ77 and the match model find them. Sample points are where a
// hash of the 8 bytes there has its low 6 bits clear, so the same content
// is sampled at the same places wherever it sits; a sample whose 32 bytes
// occurred before is extended as far as the copy goes, and the scan goes on
// after it, so a run of zeros counts once with its length, not once per
// position.
double repeated_share(const unsigned char* p, size_t n) {
  constexpr size_t kWindow = 32;
  constexpr int kTableBits = 18;
  if (n < 4096) return 0;
  std::vector<uint32_t> seen(size_t(1) << kTableBits, 0);  // position + 1
  uint64_t repeated = 0;
  for (size_t i = 0; i + kWindow <= n; ++i) {
    uint64_t h = get_le64(p + i) * 0x9E3779B97F4A7C15ull;
    if ((h >> 58) != 0) continue;  // 1 position in 64
    uint64_t key = (h ^ get_le64(p + i + 8) * 0xC2B2AE3D27D4EB4Full ^ get_le64(p + i + 24)) *
                   0x165667B19E3779F9ull;
    uint32_t& slot = seen[key >> (64 - kTableBits)];
    size_t from = slot;  // 0: none; else the earlier position + 1
    slot = uint32_t(i + 1);
    if (!from || std::memcmp(p + from - 1, p + i, kWindow) != 0) continue;
    size_t len = kWindow;
    while (i + len < n && p[from - 1 + len] == p[i + len]) ++len;
    repeated += len;
    i += len - 1;
  }
  return double(repeated) / double(n);
}

// Text: almost every byte other than NUL is printable ASCII, a tab or line
// end, or part of a well-formed UTF-8 sequence, and spaces or line ends
// separate words. NUL bytes are left out because a tar stream of text files
// is full of header and padding zeros; `nonzero` counts the others. The
// scan gives up as soon as too many bytes failed, which for binary data is
// within the first few hundred bytes.
bool window_is_text(const unsigned char* p, size_t n, uint64_t nonzero) {
  if (nonzero < 64) return false;
  const uint64_t max_bad = nonzero / 20;
  uint64_t bad = 0, separators = 0;
  for (size_t i = 0; i < n;) {
    // Eight ASCII bytes at once: most of a text is nothing else.
    if (i + 8 <= n) {
      const uint64_t w = get_le64(p + i);
      if ((w & kHighBits) == 0) {
        separators += ones(bytes_equal(w, ' ') | bytes_equal(w, '\n'));
        const uint64_t control = ~(w + kByteOnes * 0x60) & kHighBits;  // bytes below 32
        const uint64_t allowed = bytes_equal(w, 0) | bytes_equal(w, '\t') | bytes_equal(w, '\n') |
                                 bytes_equal(w, '\r');
        bad += ones((control & ~allowed) | bytes_equal(w, 127));
        if (bad > max_bad) return false;
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      if (c == ' ' || c == '\n') ++separators;
      else if (c == 0 || c == '\t' || c == '\r' || (c >= 32 && c != 127)) continue;
      else if (++bad > max_bad) return false;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    size_t good = len && i + len <= n ? 1 : 0;
    while (good && good < len && (p[i + good] & 0xC0) == 0x80) ++good;
    if (len && good == len) {
      i += len;
    } else {
      ++i;
      if (++bad > max_bad) return false;
    }
  }
  return separators * 64 >= nonzero;
}

// A block of the tar stream interleaves files, so text and binary data
// share it: a folder of logs beside a few programs, documents beside
// photos. The text flag gives the whole block libzpaq's text models (a
// word model at levels 4 and 5, BWT instead of LZ77 at level 3), which pay
// for themselves on the text and cost little on the rest, so the block
// counts as text when at least half of its content sits in windows that
// look like text, each window judged on its own and weighted by its
// non-NUL bytes (a tar stream pads with zeros). The windows are smaller
// than most files, so each file is judged nearly on its own, and only the
// window at a boundary between text and binary data is lost to either.
constexpr size_t kTextWindow = 4096;

bool mostly_text(const unsigned char* p, size_t n) {
  uint64_t content = 0, text = 0;
  for (size_t at = 0; at < n; at += kTextWindow) {
    size_t len = n - at < kTextWindow ? n - at : kTextWindow;
    uint64_t nonzero = len - uint64_t(std::count(p + at, p + at + len, 0));
    content += nonzero;
    if (window_is_text(p + at, len, nonzero)) text += nonzero;
  }
  return text > 0 && text * 2 >= content;
}

// x86 code: CALL (E8) and JMP (E9) with a 32-bit displacement are frequent,
// and their displacements are small, so the displacement's top byte is 00
// or FF far more often than the 2 in 256 of arbitrary data. That is where
// libzpaq's E8E9 filter (displacements made absolute) pays off.
bool looks_like_x86(const unsigned char* p, size_t n) {
  uint64_t opcodes = 0, near = 0;
  auto count = [&](size_t at) {
    ++opcodes;
    if (p[at + 4] == 0x00 || p[at + 4] == 0xFF) ++near;
  };
  size_t i = 0;
  // Eight bytes at once, looking closer only where one is E8 or E9 (with
  // its low bit set, E9): in text and most data no byte is.
  for (; i + 12 <= n; i += 8) {
    for (uint64_t hits = bytes_equal(get_le64(p + i) | kByteOnes, 0xE9); hits; hits &= hits - 1)
      count(i + size_t(__builtin_ctzll(hits) >> 3));
  }
  for (; i + 5 <= n; ++i)
    if ((p[i] & 0xFE) == 0xE8) count(i);
  return near >= 64 && near * 4096 >= n && near * 4 >= opcodes;
}

// A block counts as repeats when at least this share of it repeats earlier
// content: what is left for a model after LZ77 is then so small that
// modelling the whole block costs far more time than it saves bytes
// (engine/block_method.cpp, repeats_method).
constexpr double kMostlyRepeats = 0.99;

// A run of bytes [start, end) that becomes a piece of its own.
struct Run {
  size_t start = 0;
  size_t end = 0;
  bool incompressible = false;  // else zeros
};

// Runs of zeros of kZeroRunPiece bytes or more.
std::vector<Run> zero_runs(const unsigned char* data, size_t n) {
  std::vector<Run> runs;
  size_t i = 0;
  while (i < n) {
    const void* zero = std::memchr(data + i, 0, n - i);
    if (!zero) break;
    i = size_t(static_cast<const unsigned char*>(zero) - data);
    size_t end = i;
    while (end + 8 <= n && get_le64(data + end) == 0) end += 8;
    while (end < n && data[end] == 0) ++end;
    if (end - i >= kZeroRunPiece) runs.push_back({i, end, false});
    i = end;
  }
  return runs;
}

// Adds the bytes' order-0 counts to `counts`.
void add_order0_counts(const unsigned char* p, size_t n, uint64_t* counts) {
  // Four tables, so that runs of one byte value do not wait on one counter.
  uint32_t c4[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++c4[0][p[i]];
    ++c4[1][p[i + 1]];
    ++c4[2][p[i + 2]];
    ++c4[3][p[i + 3]];
  }
  for (; i < n; ++i) ++c4[0][p[i]];
  for (int c = 0; c < 256; ++c) counts[c] += uint64_t(c4[0][c]) + c4[1][c] + c4[2][c] + c4[3][c];
}

// Order-0 entropy of bytes with these counts, in bits per byte.
double order0_entropy(const uint64_t* counts) {
  uint64_t total = 0;
  double sum = 0;
  for (int c = 0; c < 256; ++c) {
    if (!counts[c]) continue;
    total += counts[c];
    sum += double(counts[c]) * std::log2(double(counts[c]));
  }
  return total ? std::log2(double(total)) - sum / double(total) : 0;
}

double order0_entropy(const unsigned char* p, size_t n) {
  uint64_t counts[256] = {};
  add_order0_counts(p, n, counts);
  return order0_entropy(counts);
}

// Incompressible runs are found in windows of this size: random bytes
// measure 7.9966 to 7.9976 bits per byte in them, the bulk of xz, zstd,
// deflate and JPEG XL streams 7.993 and up, while JPEG photos, which a
// context model still shrinks by a few percent, stay at 7.98 and below.
constexpr size_t kEntropyWindow = size_t(64) << 10;
constexpr double kIncompressibleBits = 7.99;
// A run's edges are placed to this precision: random 4 KiB measures 7.943
// and up (the estimate is lower for fewer bytes), text and tar headers far
// less, so a window shared with other data is not taken whole.
constexpr size_t kEdgeWindow = size_t(4) << 10;
constexpr double kIncompressibleEdgeBits = 7.92;
// What the rest of a block must measure at most for incompressible runs to
// be cut out of it: text, programs and tar headers are far below, a
// folder of photos with their headers above.
constexpr double kModelledRestBits = 7.5;

// For each window of kEntropyWindow bytes at `windows` (true: a candidate),
// whether much of its content occurs elsewhere in the block, before or
// after it. Sample points are chosen by content, as in repeated_share; a
// sample's 32 bytes are looked up among the first occurrences, and both
// the copy and the first occurrence count as repeated.
std::vector<bool> windows_with_repeats(const unsigned char* p, size_t n,
                                       const std::vector<bool>& windows) {
  constexpr size_t kBytes = 32;
  constexpr int kTableBits = 20;
  std::vector<uint32_t> first(size_t(1) << kTableBits, 0);  // position + 1
  // Counted for the tail after the last whole window too.
  const size_t counted = n / kEntropyWindow + 1;
  std::vector<uint32_t> samples(counted, 0), repeated(counted, 0);
  for (size_t i = 0; i + kBytes <= n; ++i) {
    uint64_t h = get_le64(p + i) * 0x9E3779B97F4A7C15ull;
    if ((h >> 58) != 0) continue;  // 1 position in 64
    const size_t w = i / kEntropyWindow;
    ++samples[w];
    uint64_t key = (h ^ get_le64(p + i + 8) * 0xC2B2AE3D27D4EB4Full ^ get_le64(p + i + 24)) *
                   0x165667B19E3779F9ull;
    uint32_t& slot = first[key >> (64 - kTableBits)];
    if (!slot) {
      slot = uint32_t(i + 1);
    } else if (std::memcmp(p + slot - 1, p + i, kBytes) == 0) {
      ++repeated[w];
      ++repeated[(slot - 1) / kEntropyWindow];
    }
  }
  std::vector<bool> out(windows.size(), false);
  for (size_t w = 0; w < windows.size(); ++w) out[w] = windows[w] && repeated[w] * 32 > samples[w];
  return out;
}

// Runs of incompressible bytes of kIncompressibleRunPiece or more: whole
// windows that pass the entropy test and repeat nothing, each run's edges
// then moved out over the neighbouring windows' parts that pass too.
std::vector<Run> incompressible_runs(const unsigned char* p, size_t n) {
  std::vector<Run> runs;
  const size_t windows = n / kEntropyWindow;
  std::vector<bool> random(windows, false);
  bool any = false;
  for (size_t w = 0; w < windows; ++w) {
    random[w] = order0_entropy(p + w * kEntropyWindow, kEntropyWindow) >= kIncompressibleBits;
    any = any || random[w];
  }
  if (!any) return runs;
  const std::vector<bool> repeats = windows_with_repeats(p, n, random);
  auto edge_passes = [&](size_t at) {
    return order0_entropy(p + at, kEdgeWindow) >= kIncompressibleEdgeBits;
  };
  for (size_t w = 0; w < windows;) {
    if (!random[w] || repeats[w]) {
      ++w;
      continue;
    }
    size_t end_w = w;
    while (end_w < windows && random[end_w] && !repeats[end_w]) ++end_w;
    Run r{w * kEntropyWindow, end_w * kEntropyWindow, true};
    const size_t low = w > 0 ? (w - 1) * kEntropyWindow : 0;
    while (r.start >= low + kEdgeWindow && edge_passes(r.start - kEdgeWindow)) r.start -= kEdgeWindow;
    const size_t high = std::min(n, r.end + kEntropyWindow);
    while (r.end + kEdgeWindow <= high && edge_passes(r.end)) r.end += kEdgeWindow;
    if (r.end - r.start >= kIncompressibleRunPiece) runs.push_back(r);
    w = end_w;
  }
  return runs;
}

}  // namespace

BlockTraits analyse_block(const unsigned char* data, size_t n, const Progress* progress) {
  // Each pass over a full block takes a noticeable fraction of a second on
  // a busy machine; Cancel is honoured between them.
  auto poll = [progress] { if (progress) check_cancel(*progress); };
  BlockTraits t;
  if (n == 0) return t;
  double saved = 8.0 - order01_bits_per_byte(data, n);
  poll();
  double r = saved * 32.0;
  const double repeated = repeated_share(data, n);
  double rr = repeated * 224.0;
  t.repeats = repeated >= kMostlyRepeats;
  poll();
  if (rr > r) r = rr;
  t.redundancy = r <= 0 ? 0 : r >= kMaxRedundancy ? kMaxRedundancy : int(r);
  if (mostly_text(data, n)) t.type |= kTypeText;
  poll();
  if (looks_like_x86(data, n)) t.type |= kTypeX86;
  return t;
}

std::string block_method(int level, const unsigned char* data, size_t n,
                         const Progress* progress, BlockTraits* traits) {
  BlockTraits seen;
  if (level > 0) seen = analyse_block(data, n, progress);
  if (traits) *traits = seen;
  // Level 5 gives every block a context model, also one that holds nothing
  // to model (recompressed photos, other entropy-coded data): on a folder
  // of photos that took 15 times level 4's time for 0.14% less. Such a
  // block gets level 4's method, which stores it.
  if (level >= 5 && seen.redundancy == 0 && seen.type == 0) return method_text(4, seen, n);
  return method_text(level, seen, n);
}

std::vector<BlockPiece> block_pieces(const unsigned char* data, size_t n) {
  std::vector<Run> runs = zero_runs(data, n);
  std::vector<Run> incompressible = incompressible_runs(data, n);
  uint64_t in_runs = 0;
  for (const Run& r : runs) in_runs += r.end - r.start;
  for (const Run& r : incompressible) in_runs += r.end - r.start;
  // A block with little else, or little else a model gains on (photos,
  // small ones among them, and their tar headers), is stored whole
  // anyway: cut, it would only pay a block header per piece.
  if (!incompressible.empty() && n - in_runs >= kIncompressibleRunPiece) {
    std::vector<Run> all = runs;
    all.insert(all.end(), incompressible.begin(), incompressible.end());
    std::sort(all.begin(), all.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
    uint64_t counts[256] = {};
    size_t at = 0;
    for (const Run& r : all) {
      if (r.start > at) add_order0_counts(data + at, r.start - at, counts);
      at = std::max(at, r.end);
    }
    if (n > at) add_order0_counts(data + at, n - at, counts);
    if (order0_entropy(counts) <= kModelledRestBits) runs = std::move(all);
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });

  std::vector<BlockPiece> pieces;
  auto add = [&](size_t from, size_t to) {
    if (to > from) pieces.push_back({from, to - from});
  };
  // A sliver of data shorter than an edge window between an incompressible
  // run and another run or the block's edge is the rest of the random
  // bytes the edge windows could not place (or a tar header's worth): it
  // goes with the incompressible run rather than pay a block of its own.
  size_t cut = 0;  // where the current data piece starts: 0 or a run's end
  bool last_incompressible = false;
  for (const Run& r : runs) {
    if (r.end <= cut) continue;
    size_t from = r.start > cut ? r.start : cut;
    if (from - cut < kEdgeWindow && last_incompressible && !pieces.empty()) {
      pieces.back().length += from - cut;
      cut = from;
      if (r.incompressible) {  // two runs of one kind: one piece
        pieces.back().length += r.end - from;
        cut = r.end;
        continue;
      }
    } else if (from - cut < kEdgeWindow && r.incompressible) {
      from = cut;
    }
    add(cut, from);
    add(from, r.end);
    cut = r.end;
    last_incompressible = r.incompressible;
  }
  if (n - cut < kEdgeWindow && last_incompressible && !pieces.empty())
    pieces.back().length += n - cut;
  else
    add(cut, n);
  return pieces;
}

uint64_t expected_output(uint64_t n, const BlockTraits& traits) {
  // R is in 1/32 bit saved per byte: the size shrinks by R/256.
  const uint64_t bytes = share_of(n, uint64_t(kMaxRedundancy + 1 - traits.redundancy),
                                  uint64_t(kMaxRedundancy + 1));
  return bytes ? bytes : 1;
}

}  // namespace qk
