#include "compress/lz77_parser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/block_method.h"
#include "engine/bytes.h"

namespace qk {
namespace {

// libzpaq's own limits on one code, which its post-processor is known to
// handle: literal runs of up to 4096 bytes, matches of up to 49152.
constexpr uint32_t kMaxLiteralRun = 4096;
constexpr uint32_t kMaxMatch = 49152;
// Positions this close to the end are not looked up: hashing reads up to
// 16 bytes ahead, lazy matching one position more.
constexpr uint32_t kParseTail = 32;
// Inside a match only its first positions go into the tables: in long
// matches of redundant data the rest are rarely the best source again, and
// hashing every one of them costs more than the matches they would find.
constexpr uint32_t kRememberInMatch = 16;
// The long table keeps the last position of each hash, so it forgets
// within a few hundred kilobytes; a file that reappears megabytes later
// would be coded again. So the anchor table keeps anchors only: positions
// where the hash of the next long_order bytes has its low kAnchorBits
// clear, about 1 in 16. The same content has its anchors at the same
// places wherever it sits, so a repeat is found at its first anchor and
// grown backwards from there, and with 16 times fewer positions the table
// holds the whole block's anchors for the price of a small one.
constexpr int kAnchorBits = 4;
constexpr uint64_t kAnchorMask = (uint64_t(1) << kAnchorBits) - 1;
// Taking a match one byte later costs that byte as a literal (8 bits and
// some run length): the later match must save more than that.
constexpr int kLazyMargin = 9;
// After 2^kSkipShift positions in a row without a match the parse probes
// every second position, after twice as many every third, and so on up to
// every kMaxSkip-th: random data then costs little, and the first matches
// after it are found a few bytes late at most.
constexpr int kSkipShift = 6;
constexpr uint32_t kMaxSkip = 32;
// Code bytes prepared per fill.
constexpr size_t kChunk = 1 << 14;

// Number of bits in x: floor(log2(x)) + 1, 0 for 0.
int bit_length(uint32_t x) { return x ? 32 - __builtin_clz(x) : 0; }

// The first `k` bytes (1..8) at p as a little-endian number.
uint64_t prefix(const unsigned char* p, uint32_t k) {
  uint64_t v = get_le64(p);
  return k >= 8 ? v : v & ((uint64_t(1) << (8 * k)) - 1);
}

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

uint32_t mix(uint64_t v, int bits) { return uint32_t((v * kGolden) >> (64 - bits)); }

// Table entries hold position + 1, and in blocks under 16 MiB a tag of 8
// hash bits above it that the table's own index does not use. A probe
// whose tag differs is a different context: it is dropped without reading
// the block at the candidate's position, which is a cache miss nearly
// every time.
constexpr int kTagShift = 24;
uint32_t tag_of(uint64_t hash) { return uint32_t(hash >> 16 & 0xFF) << kTagShift; }

// `value`, once it is known to lie in low..high.
int checked(int value, int low, int high, const char* what) {
  if (value < low || value > high)
    throw std::invalid_argument(std::string("LZ77 ") + what + " " + std::to_string(value) +
                                " is outside " + std::to_string(low) + ".." + std::to_string(high));
  return value;
}

}  // namespace

Lz77Parser::Lz77Parser(const unsigned char* in, size_t n, int block_bits, const Lz77Params& p)
    : in_(in),
      n_(uint32_t(n)),
      parse_end_(n > kParseTail ? uint32_t(n - kParseTail) : 0),
      offset_low_bits_(std::max(checked(block_bits, 0, 11, "block size field") - 4, 0)),
      min_match_(uint32_t(checked(p.min_match, 4, 8, "minimum match"))),
      long_order_(uint32_t(p.long_order == 0 ? 0 : checked(p.long_order, p.min_match + 1, 16,
                                                           "long match order"))),
      ways_(1 << checked(p.log_ways, 0, 3, "log2 of ways")),
      hash_bits_(checked(p.hash_bits, 10, 22, "hash bits")),
      tagged_(n < (size_t(1) << kTagShift)),
      // A slot for about every anchor of the block, within 2^10..2^22.
      anchor_bits_(std::min(std::max(bit_length(uint32_t(n >> kAnchorBits)), 10), 22)) {
  if (n > block_size_limit(block_bits))
    throw std::invalid_argument("LZ77 block of " + std::to_string(n) +
                                " bytes is too large for its block size field");
  short_table_.assign(size_t(ways_) << hash_bits_, 0);
  if (long_order_) {
    long_table_.assign(size_t(1) << hash_bits_, 0);
    anchor_table_.assign(size_t(1) << anchor_bits_, 0);
  }
  codes_.reserve(kChunk + 2 * kMaxLiteralRun);
}

int Lz77Parser::get() {
  unsigned char c;
  return read(reinterpret_cast<char*>(&c), 1) == 1 ? c : -1;
}

int Lz77Parser::read(char* buf, int n) {
  if (read_at_ == codes_.size()) {
    codes_.clear();
    read_at_ = 0;
    fill();
  }
  size_t k = std::min(size_t(n > 0 ? n : 0), codes_.size() - read_at_);
  std::memcpy(buf, codes_.data() + read_at_, k);
  read_at_ += k;
  return int(k);
}

// The tables are looked up and then updated at the same position: the
// hashes are computed once for both.
Lz77Parser::Probe Lz77Parser::probe(uint32_t at) const {
  Probe p;
  p.at = at;
  p.head = prefix(in_ + at, min_match_);
  const uint64_t short_hash = p.head * kGolden;
  p.short_slot = size_t(short_hash >> (64 - hash_bits_)) * ways_;
  p.short_tag = tagged_ ? tag_of(short_hash) : 0;
  if (long_order_) {
    uint64_t v = get_le64(in_ + at);
    if (long_order_ > 8) v ^= mix(prefix(in_ + at + 8, long_order_ - 8), 32) * 0xC2B2AE3D27D4EB4Full;
    else v = prefix(in_ + at, long_order_);
    const uint64_t h = v * kGolden;
    p.long_slot = uint32_t(h >> (64 - hash_bits_));
    p.long_tag = tagged_ ? tag_of(h) : 0;
    if ((h & kAnchorMask) == 0) p.anchor_slot = uint32_t(h >> (64 - anchor_bits_));
  }
  return p;
}

// The position in `entry` if it is one and its tag is `tag`, else kNoSlot.
uint32_t Lz77Parser::position_in(uint32_t entry, uint32_t tag) const {
  const uint32_t stored = tagged_ ? entry & ((1u << kTagShift) - 1) : entry;
  if (stored == 0 || (tagged_ && (entry & ~((1u << kTagShift) - 1)) != tag)) return kNoSlot;
  return stored - 1;
}

uint32_t Lz77Parser::common_length(uint32_t earlier, uint32_t at, uint32_t limit) const {
  uint32_t l = 0;
  while (l + 8 <= limit) {
    uint64_t diff = get_le64(in_ + earlier + l) ^ get_le64(in_ + at + l);
    if (diff) return l + uint32_t(__builtin_ctzll(diff) >> 3);
    l += 8;
  }
  while (l < limit && in_[earlier + l] == in_[at + l]) ++l;
  return l;
}

void Lz77Parser::remember(const Probe& p) {
  // Newest first: each position moves one way down, the last drops out.
  // (Written as a carry, not a copy loop, which compilers turn into a
  // call to memmove for a few bytes.)
  uint32_t* bucket = &short_table_[p.short_slot];
  uint32_t carry = (p.at + 1) | p.short_tag;
  for (int k = 0; k < ways_; ++k) std::swap(carry, bucket[k]);
  if (long_order_) long_table_[p.long_slot] = (p.at + 1) | p.long_tag;
  if (p.anchor_slot != kNoSlot) anchor_table_[p.anchor_slot] = (p.at + 1) | p.long_tag;
}

// The best match for the bytes at `at` among the remembered positions.
// Scores are libzpaq's: 8 bits per matched byte, less the offset's bits and
// a match code's overhead, less a little when the match breaks a literal
// run. The long and anchor tables are tried first; the short one only when
// they found no long match.
Lz77Parser::Match Lz77Parser::best_match(const Probe& p, uint32_t pending_literals) const {
  const uint32_t at = p.at;
  const uint32_t limit = std::min(n_ - at, kMaxMatch);
  Match best;
  auto try_long = [&](uint32_t entry) {
    const uint32_t from = position_in(entry, p.long_tag);
    if (from == kNoSlot) return;
    const uint32_t l = common_length(from, at, limit);
    const int score = int(l) * 8 - bit_length(at - from) - 11;
    if (l >= long_order_ && score > best.score) best = {l, at - from, score};
  };
  if (long_order_) try_long(long_table_[p.long_slot]);
  if (p.anchor_slot != kNoSlot) try_long(anchor_table_[p.anchor_slot]);
  if (best.length) return best;
  const uint32_t* bucket = &short_table_[p.short_slot];
  for (int k = 0; k < ways_ && bucket[k]; ++k) {
    const uint32_t from = position_in(bucket[k], p.short_tag);
    if (from == kNoSlot || prefix(in_ + from, min_match_) != p.head) continue;
    // Candidates come newest first, each further back than the one
    // before: to win it must be longer, so it must match the next byte.
    if (best.length && (best.length >= limit || in_[from + best.length] != in_[at + best.length]))
      continue;
    uint32_t l = common_length(from, at, limit);
    int score = int(l) * 8 - bit_length(at - from) - 2 * (pending_literals > 0) - 11;
    if (score > best.score) best = {l, at - from, score};
    if (best.length >= 128) break;
  }
  return best;
}

void Lz77Parser::fill() {
  while (!ended_ && codes_.size() < kChunk) {
    if (at_ >= parse_end_) {
      pending_literals_ += n_ - at_;
      at_ = n_;
      put_literals(n_, pending_literals_);
      flush_bits();
      ended_ = true;
      break;
    }
    const Probe here = probe(at_);
    Match m = best_match(here, pending_literals_);
    remember(here);
    if (m.score <= 0 || m.length < min_match_) {
      // Data that keeps matching nothing is most likely incompressible:
      // probe ever more sparsely, and every byte again after a match.
      const uint32_t step = std::min(1 + (misses_++ >> kSkipShift), kMaxSkip);
      const uint32_t next = std::min(at_ + step, parse_end_);
      pending_literals_ += next - at_;
      at_ = next;
      if (pending_literals_ >= kMaxLiteralRun) {
        put_literals(at_, pending_literals_);
        pending_literals_ = 0;
      }
      continue;
    }
    misses_ = 0;
    // Lazy matching: a better match one byte on wins, and the byte
    // becomes a literal.
    while (m.length < 64 && at_ + 1 < parse_end_) {
      const Probe ahead = probe(at_ + 1);
      Match next = best_match(ahead, pending_literals_ + 1);
      if (next.score <= m.score + kLazyMargin || next.length < min_match_) break;
      ++at_;
      ++pending_literals_;
      remember(ahead);
      m = next;
    }
    // Grow the match backwards into the literals before it (those
    // positions are in the tables already).
    const uint32_t remembered_to = at_;
    while (pending_literals_ > 0 && m.offset < at_ && m.length < kMaxMatch &&
           in_[at_ - m.offset - 1] == in_[at_ - 1]) {
      --at_;
      --pending_literals_;
      ++m.length;
    }
    put_literals(at_, pending_literals_);
    pending_literals_ = 0;
    put_match(m.length, m.offset);
    const uint32_t end = at_ + m.length;
    const uint32_t stop = std::min({end, at_ + kRememberInMatch, parse_end_});
    for (uint32_t j = remembered_to + 1; j < stop; ++j) remember(probe(j));
    at_ = end;
  }
}

void Lz77Parser::put_bits(uint32_t value, int count) {
  if (count < 32) value &= (1u << count) - 1;
  bits_ |= uint64_t(value) << bit_count_;
  bit_count_ += count;
  while (bit_count_ >= 8) {
    codes_.push_back(char(bits_));
    bits_ >>= 8;
    bit_count_ -= 8;
  }
}

void Lz77Parser::flush_bits() {
  if (bit_count_ > 0) codes_.push_back(char(bits_));
  bits_ = 0;
  bit_count_ = 0;
}

// Literals: 00, the run length in interleaved Elias gamma code (the
// leading 1 implied, each further bit preceded by 1, then a 0), the bytes.
void Lz77Parser::put_literals(uint32_t end, uint32_t count) {
  uint32_t from = end - count;
  while (from < end) {
    const uint32_t run = std::min(end - from, kMaxLiteralRun);
    put_bits(0, 2);
    for (int b = bit_length(run) - 2; b >= 0; --b) {
      put_bits(1, 1);
      put_bits((run >> b) & 1, 1);
    }
    put_bits(0, 1);
    // Four bytes per call while they last: fewer than 8 bits wait in
    // bits_, so 32 more fit.
    uint32_t j = from;
    for (; j + 4 <= from + run; j += 4) put_bits(get_le32(in_ + j), 32);
    for (; j < from + run; ++j) put_bits(in_[j], 8);
    from += run;
  }
}

// Match: mm,mmm (the offset's length in bits beyond the implied leading
// 1), the length's bits above its low two in interleaved gamma code, the
// low two bits, then the offset: its low offset_low_bits_, then the rest.
void Lz77Parser::put_match(uint32_t length, uint32_t offset) {
  const uint32_t off = offset + (1u << offset_low_bits_) - 1;
  const int high_bits = bit_length(off) - 1 - offset_low_bits_;
  put_bits((high_bits + 8) >> 3, 2);
  put_bits(high_bits & 7, 3);
  for (int b = bit_length(length) - 2; b >= 2; --b) {
    put_bits(1, 1);
    put_bits((length >> b) & 1, 1);
  }
  put_bits(0, 1);
  put_bits(length & 3, 2);
  put_bits(off, offset_low_bits_);
  put_bits(off >> offset_low_bits_, high_bits);
}

}  // namespace qk
