#include "transforms/deflate_search.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "engine/error.h"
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

std::vector<Candidate> candidates(const SearchHints& hints) {
  const int window_bits = std::clamp(hints.window_bits, 9, 15);
  const int strategies[2] = {hints.filtered_first ? Z_FILTERED : Z_DEFAULT_STRATEGY,
                             hints.filtered_first ? Z_DEFAULT_STRATEGY : Z_FILTERED};
  std::vector<Candidate> list;
  for (int mem_level : {8, 9, 7, 6, 5, 4, 3, 2, 1})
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

struct Encoder {
  z_stream zs{};
  bool ok = false;
  explicit Encoder(const DeflateParams& p) {
    ok = deflateInit2(&zs, p.level, Z_DEFLATED, -int(p.window_bits), p.mem_level,
                      p.strategy) == Z_OK;
  }
  ~Encoder() {
    if (ok) deflateEnd(&zs);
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
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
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
  if (p.level < 1 || p.level > 9 || p.mem_level < 1 || p.mem_level > 9 || p.window_bits < 9 ||
      p.window_bits > 15 || (p.strategy != Z_DEFAULT_STRATEGY && p.strategy != Z_FILTERED))
    throw_error(ErrorCode::kCorruptTransformMetadata);
  return p;
}

std::optional<DeflateParams> find_deflate_params(const unsigned char* plain, uint64_t plain_len,
                                                 const unsigned char* raw, uint64_t raw_len,
                                                 const SearchHints& hints,
                                                 const Progress* progress) {
  uint64_t budget = kSearchFeedFactor * plain_len + kSearchFeedSlack;
  std::vector<unsigned char> out(kStreamPiece);
  for (const Candidate& c : candidates(hints)) {
    switch (try_candidate(c.params, plain, plain_len, raw, raw_len, budget, progress, out)) {
      case Trial::kMatch: return c.params;
      case Trial::kDiffers: break;
      case Trial::kOverBudget: return std::nullopt;
    }
  }
  return std::nullopt;
}

uint64_t deflate_with(const ByteReader& reader, const ByteSink& writer, const DeflateParams& p) {
  return deflate_stream_tuned(reader, writer, -int(p.window_bits), p.level, p.mem_level,
                              p.strategy);
}

}  // namespace qk
