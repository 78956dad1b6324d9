#include "transforms/deflate_search.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "engine/error.h"
#include "transforms/gnuzip/gnuzip.h"
#include "transforms/record.h"

namespace qk {
namespace {

// Input is handed to a candidate in pieces this size, and its output
// compared after each: small enough that a wrong candidate stops soon after
// its first block is emitted, large enough that the calls cost nothing.
constexpr size_t kSearchPiece = 16384;

struct Candidate {
  DeflateParams params;
};

// Levels in the order they are tried. zlib writes FLEVEL 0 for levels 0
// and 1, 1 for 2 to 5, 2 for 6 and 3 for 7 to 9, so a zlib header names the
// group its level is in, and a stream whose header lies was not written by
// zlib and would match nothing anyway. Without a header (gzip, ZIP) the
// default level 6 and the maximum 9 are by far the most common.
std::vector<int> level_order(int flevel) {
  switch (flevel) {
    case 0: return {1};
    case 1: return {5, 4, 3, 2};
    case 2: return {6};
    case 3: return {9, 8, 7};
    default: return {6, 9, 1, 5, 4, 3, 2, 8, 7};
  }
}

// LSB-first bit reader over a raw deflate stream; reading past its end
// clears `ok` and gives zeros.
struct BitReader {
  const unsigned char* data;
  uint64_t len;
  uint64_t bit = 0;
  bool ok = true;

  uint32_t get(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++bit) {
      if (bit >= len * 8) {
        ok = false;
        return 0;
      }
      v |= uint32_t((data[bit >> 3] >> (bit & 7)) & 1) << i;
    }
    return v;
  }
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct HuffmanCode {
  uint16_t count[16] = {};
  uint16_t symbol[320] = {};

  // False for lengths that over-subscribe the code.
  bool build(const uint8_t* lengths, int n) {
    for (int i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    uint16_t offset[16] = {};
    for (int len = 1; len < 15; ++len) offset[len + 1] = uint16_t(offset[len] + count[len]);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) symbol[offset[lengths[i]]++] = uint16_t(i);
    return true;
  }

  // The next symbol, or -1 for a code the table does not hold.
  int decode(BitReader& in) const {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      code |= int(in.get(1));
      const int n = count[len];
      if (code - n < first) return symbol[index + (code - first)];
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }
};

// How many symbols (literals and matches) the stream's first block holds,
// when that block is Huffman-coded and not the last; nothing otherwise.
// zlib ends a block only when its symbol buffer is full (1 << (memory level
// + 6), less one) or the input ends, so this count names the memory level
// of every zlib setting that could have written the stream.
std::optional<uint64_t> first_block_symbols(const unsigned char* raw, uint64_t raw_len) {
  static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  BitReader in{raw, raw_len};
  const bool last = in.get(1);
  const uint32_t type = in.get(2);
  if (last || type == 0 || type == 3 || !in.ok) return std::nullopt;
  HuffmanCode lit, dist;
  uint8_t lengths[320] = {};
  if (type == 1) {
    for (int i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (int i = 0; i < 30; ++i) lengths[288 + i] = 5;
    if (!lit.build(lengths, 288) || !dist.build(lengths + 288, 30)) return std::nullopt;
  } else {
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                       11, 4, 12, 3, 13, 2, 14, 1, 15};
    const int nlit = int(in.get(5)) + 257, ndist = int(in.get(5)) + 1, ncode = int(in.get(4)) + 4;
    if (nlit > 286 || ndist > 30) return std::nullopt;
    uint8_t code_lengths[19] = {};
    for (int i = 0; i < ncode; ++i) code_lengths[kOrder[i]] = uint8_t(in.get(3));
    HuffmanCode lencode;
    if (!lencode.build(code_lengths, 19)) return std::nullopt;
    for (int i = 0; i < nlit + ndist;) {
      const int sym = lencode.decode(in);
      if (sym < 0 || !in.ok) return std::nullopt;
      if (sym < 16) {
        lengths[i++] = uint8_t(sym);
        continue;
      }
      if (sym == 16 && i == 0) return std::nullopt;
      const uint8_t value = sym == 16 ? lengths[i - 1] : 0;
      const int repeat = sym == 16 ? 3 + int(in.get(2)) : sym == 17 ? 3 + int(in.get(3))
                                                                     : 11 + int(in.get(7));
      if (i + repeat > nlit + ndist) return std::nullopt;
      for (int k = 0; k < repeat; ++k) lengths[i++] = value;
    }
    if (!lit.build(lengths, nlit) || !dist.build(lengths + nlit, ndist)) return std::nullopt;
  }
  uint64_t symbols = 0;
  for (;;) {
    const int sym = lit.decode(in);
    if (sym < 0 || !in.ok) return std::nullopt;
    if (sym == 256) return symbols;
    ++symbols;
    if (sym < 256) continue;
    if (sym - 257 >= 29) return std::nullopt;
    in.get(kLengthExtra[sym - 257]);
    const int d = dist.decode(in);
    if (d < 0 || d >= 30) return std::nullopt;
    in.get(kDistExtra[d]);
  }
}

// The candidates' memory levels: the one the first block's symbol count
// names, none when it names no memory level zlib has, all of them (most
// common first) when the stream's first block tells nothing.
std::vector<int> memory_levels(const std::optional<uint64_t>& symbols) {
  if (!symbols) return {8, 9, 7, 6, 5, 4, 3, 2, 1};
  for (int mem_level = 1; mem_level <= 9; ++mem_level)
    if (*symbols + 1 == uint64_t(1) << (mem_level + 6)) return {mem_level};
  return {};
}

// GNU gzip's levels worth trying, in order. Its symbol buffer holds 32767
// symbols, and above level 2 it may also end a block after a multiple of
// 4096 of them, so a first block of any other count rules levels out. The
// XFL byte names level 9 (2) or 1 (4), or one of the others (0).
std::vector<int> gnu_levels(int xfl, const std::optional<uint64_t>& symbols) {
  std::vector<int> order = xfl == 2   ? std::vector<int>{9}
                           : xfl == 4 ? std::vector<int>{1}
                           : xfl == 0 ? std::vector<int>{6, 5, 4, 3, 2, 7, 8}
                                      : std::vector<int>{};
  for (int level : {9, 6, 1, 5, 4, 3, 2, 8, 7})
    if (std::find(order.begin(), order.end(), level) == order.end()) order.push_back(level);
  std::vector<int> levels;
  for (int level : order)
    if (!symbols || *symbols == 32767 || (level > 2 && *symbols > 0 && *symbols % 4096 == 0))
      levels.push_back(level);
  return levels;
}

std::vector<Candidate> zlib_candidates(const SearchHints& hints,
                                       const std::vector<int>& mem_levels) {
  const int window_bits = std::clamp(hints.window_bits, 9, 15);
  const int strategies[2] = {hints.filtered_first ? Z_FILTERED : Z_DEFAULT_STRATEGY,
                             hints.filtered_first ? Z_DEFAULT_STRATEGY : Z_FILTERED};
  std::vector<Candidate> list;
  for (int mem_level : mem_levels)
    for (int strategy : strategies)
      for (int level : level_order(hints.flevel)) {
        // Levels 1 to 3 take the fast path, which ignores Z_FILTERED: the
        // same output twice.
        if (strategy == Z_FILTERED && level <= 3) continue;
        list.push_back({DeflateParams{uint8_t(level), uint8_t(mem_level),
                                      uint8_t(window_bits), uint8_t(strategy)}});
      }
  return list;
}

// Every candidate in the order tried: GNU gzip's first when the stream sits
// behind a header GNU gzip could have written, otherwise after zlib's at
// the first memory level tried (all of zlib's when the first block names
// the memory level; before the rarer memory levels of a one-block stream,
// each of whose candidates costs the whole input). GNU gzip always writes a
// 32 KiB window.
std::vector<Candidate> candidates(const SearchHints& hints, const unsigned char* raw,
                                  uint64_t raw_len) {
  const std::optional<uint64_t> symbols = first_block_symbols(raw, raw_len);
  std::vector<Candidate> list = zlib_candidates(hints, memory_levels(symbols));
  std::vector<Candidate> gnu;
  if (hints.window_bits == 15)
    for (int level : gnu_levels(hints.gnu_xfl, symbols))
      gnu.push_back({DeflateParams{uint8_t(level), 8, 15, kGnuGzipStrategy}});
  auto at = list.begin();
  if (hints.gnu_xfl < 0)
    at = std::find_if(list.begin(), list.end(), [&](const Candidate& c) {
      return c.params.mem_level != list.front().params.mem_level;
    });
  list.insert(at, gnu.begin(), gnu.end());
  return list;
}

// zlib's encoder or GNU gzip's, as the settings say.
struct Encoder {
  z_stream zs{};
  bool ok = false;
  int (*step)(z_streamp, int) = deflate;
  int (*end)(z_streamp) = deflateEnd;

  explicit Encoder(const DeflateParams& p) {
    if (p.strategy == kGnuGzipStrategy) {
      step = qk_gnuzip_deflate;
      end = qk_gnuzip_deflateEnd;
      ok = qk_gnuzip_init(&zs, p.level) == Z_OK;
    } else {
      ok = deflateInit2(&zs, p.level, Z_DEFLATED, -int(p.window_bits), p.mem_level,
                        p.strategy) == Z_OK;
    }
  }
  ~Encoder() {
    if (ok) end(&zs);
  }
};

enum class Trial { kMatch, kDiffers, kOverBudget };

// Runs one candidate over the whole input, comparing its output with `raw`
// as it appears. `budget` is what is left of the search's work bound.
Trial try_candidate(const DeflateParams& p, const unsigned char* plain, uint64_t plain_len,
                    const unsigned char* raw, uint64_t raw_len, uint64_t& budget,
                    const Progress* progress, std::vector<unsigned char>& out) {
  Encoder enc(p);
  if (!enc.ok) return Trial::kDiffers;
  z_stream& zs = enc.zs;
  uint64_t fed = 0, matched = 0;
  for (;;) {
    const uint64_t piece = std::min<uint64_t>(kSearchPiece, plain_len - fed);
    if (piece > budget) return Trial::kOverBudget;
    budget -= piece;
    const bool last = fed + piece == plain_len;
    zs.next_in = const_cast<unsigned char*>(plain + fed);
    zs.avail_in = uInt(piece);
    fed += piece;
    int rc;
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      rc = enc.step(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Trial::kDiffers;
      const size_t produced = out.size() - zs.avail_out;
      if (produced > raw_len - matched || std::memcmp(raw + matched, out.data(), produced) != 0)
        return Trial::kDiffers;
      matched += produced;
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (progress) check_cancel(*progress);
    if (last) return matched == raw_len ? Trial::kMatch : Trial::kDiffers;
  }
}

}  // namespace

void append_deflate_params(std::vector<unsigned char>& meta, const DeflateParams& p) {
  meta.push_back(p.level);
  meta.push_back(p.mem_level);
  meta.push_back(p.window_bits);
  meta.push_back(p.strategy);
}

DeflateParams read_deflate_params(MGet& cursor) {
  DeflateParams p;
  p.level = cursor.u8();
  p.mem_level = cursor.u8();
  p.window_bits = cursor.u8();
  p.strategy = cursor.u8();
  const bool gnu = p.strategy == kGnuGzipStrategy;
  if (p.level < 1 || p.level > 9 || p.mem_level < 1 || p.mem_level > 9 || p.window_bits < 9 ||
      p.window_bits > 15 ||
      (p.strategy != Z_DEFAULT_STRATEGY && p.strategy != Z_FILTERED && !gnu) ||
      (gnu && (p.mem_level != 8 || p.window_bits != 15)))
    throw_error(ErrorCode::kCorruptTransformMetadata);
  return p;
}

std::optional<DeflateParams> find_deflate_params(const unsigned char* plain, uint64_t plain_len,
                                                 const unsigned char* raw, uint64_t raw_len,
                                                 const SearchHints& hints,
                                                 const Progress* progress) {
  uint64_t budget = kSearchFeedFactor * plain_len + kSearchFeedSlack;
  std::vector<unsigned char> out(kStreamPiece);
  for (const Candidate& c : candidates(hints, raw, raw_len)) {
    switch (try_candidate(c.params, plain, plain_len, raw, raw_len, budget, progress, out)) {
      case Trial::kMatch: return c.params;
      case Trial::kDiffers: break;
      case Trial::kOverBudget: return std::nullopt;
    }
  }
  return std::nullopt;
}

uint64_t deflate_with(const ByteReader& reader, const ByteSink& writer, const DeflateParams& p) {
  if (p.strategy == kGnuGzipStrategy) return deflate_stream_gnu(reader, writer, p.level);
  return deflate_stream_tuned(reader, writer, -int(p.window_bits), p.level, p.mem_level,
                              p.strategy);
}

}  // namespace qk
