// lz77_parser.h - level 1's LZ77 parse, written in libzpaq's variable-length
// codes.
//
// A level-1 block ("xB,1,..." or, with the E8E9 filter, "xB,5,...") holds
// LZ77 codes that the post-processor in the block expands: a run of
// literals, or a match of length 4 or more at some offset back (the code
// layout is libzpaq's, described above its LZBuffer). libzpaq's own parser
// spends three quarters of level 1's time in hash tables of 2^22 entries
// or more, where nearly every probe misses the cache, and parses greedily.
// This one keeps small tables that stay in a core's own cache, plus a
// table of sampled positions (anchors) that covers the whole block for far
// repeats, and looks one byte ahead before taking a match (lazy matching).
// Where nothing matches for a while it probes ever more sparsely, so random
// data passes quickly.
//
// The parameters are those of the method text, with libzpaq's meaning:
//   min_match   shortest match, also the length hashed for the short table
//               (4..8; codes cannot say less than 4)
//   long_order  bytes hashed for the tables of long matches (the long
//               table and the anchors), tried first; 0 for none
//               (otherwise min_match+1..16)
//   log_ways    the short table keeps 2^log_ways positions per hash (0..3)
//   hash_bits   log2 of the number of hashes of the short and long tables
//               (10..22); the anchor table is sized by the block
//
// Contract: read() returns the codes of in[0..n) in order, then 0; they
// expand to exactly those bytes through the post-processor libzpaq
// generates for the block size field `block_bits` (block_bits 4 and below
// code offsets up to 2^24, each step above doubles that). The input is only
// read, and must stay unchanged until the last code is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <libzpaq.h>

namespace qk {

struct Lz77Params {
  int min_match = 4;
  int long_order = 12;
  int log_ways = 1;
  int hash_bits = 16;
};

class Lz77Parser : public libzpaq::Reader {
 public:
  // Throws std::invalid_argument for parameters outside the ranges above.
  Lz77Parser(const unsigned char* in, size_t n, int block_bits, const Lz77Params& params);

  int get() override;
  int read(char* buf, int n) override;

 private:
  struct Match {
    uint32_t length = 0;
    uint32_t offset = 0;
    int score = 0;  // roughly the bits it saves over literals; > 0 to be taken
  };

  struct Probe {
    uint32_t at = 0;
    uint64_t head = 0;  // the min_match bytes at `at`
    size_t short_slot = 0;  // first way of at's bucket in short_table_
    uint32_t short_tag = 0;
    uint32_t long_slot = 0;
    uint32_t long_tag = 0;           // also the anchor's
    uint32_t anchor_slot = kNoSlot;  // kNoSlot unless `at` is an anchor
  };
  static constexpr uint32_t kNoSlot = ~uint32_t(0);

  void fill();  // parses on until kChunk code bytes are ready or the input ends
  Probe probe(uint32_t at) const;
  uint32_t position_in(uint32_t entry, uint32_t tag) const;
  Match best_match(const Probe& p, uint32_t pending_literals) const;
  void remember(const Probe& p);
  uint32_t common_length(uint32_t earlier, uint32_t at, uint32_t limit) const;

  void put_bits(uint32_t value, int count);
  void put_literals(uint32_t end, uint32_t count);
  void put_match(uint32_t length, uint32_t offset);
  void flush_bits();

  const unsigned char* in_;
  const uint32_t n_;
  const uint32_t parse_end_;  // positions from here on are literals
  const int offset_low_bits_;
  const uint32_t min_match_;
  const uint32_t long_order_;
  const int ways_;
  const int hash_bits_;
  const bool tagged_;  // entries carry a tag (lz77_parser.cpp)
  const int anchor_bits_;
  // Entries: position + 1 with a tag, 0 for none.
  std::vector<uint32_t> short_table_;   // newest first per hash
  std::vector<uint32_t> long_table_;    // one per hash
  std::vector<uint32_t> anchor_table_;  // the same, for anchors only

  uint32_t at_ = 0;                // next position to parse
  uint32_t pending_literals_ = 0;  // bytes before at_ not yet coded
  uint32_t misses_ = 0;            // positions in a row without a match
  bool ended_ = false;

  std::string codes_;  // coded, not yet read
  size_t read_at_ = 0;
  uint64_t bits_ = 0;
  int bit_count_ = 0;
};

}  // namespace qk
