// block_method.h - the method texts our compressor hands libzpaq, in one
// place: it builds the text for a block, reads a text back into its fields,
// and lists every text the compressor can write, the list from which the
// extractor makes its allowlist of post-processors (extract/block_model.h).
//
// libzpaq takes two forms of method text:
//
//   "L,R,t"   level L in 0..5, redundancy R in 0..255, type t in 0..3;
//             libzpaq's compressBlock expands it into a model that suits
//             the block: it stores or runs fast LZ77 when R is low, adds a
//             word model when t says text and the E8E9 filter when t says
//             x86 code, and picks the block size field from the block's
//             size. A bare "L" (what archives made before the analysis
//             used) makes it assume highly redundant binary data.
//   "xB,K,.." the expert form, which libzpaq's makeConfig reads field by
//             field (MethodFields); levels 1, 2 and 4 use it where they choose
//             better than libzpaq's own expansion (method_text says how).
//
// Everything method_text can return:
//
//   "0,0,0"                        level 0 (stored; nothing is analysed)
//   "L,R,t"   L in 1..5, R in 0..255, t in 0..3
//   "xB,1,4,12,0,H" "xB,5,4,12,0,H"                level 1, redundant blocks
//   "xB,3c0" "xB,7c0" "xB,2,8,0,6,S,1c0,0,511" "xB,6,8,0,6,S,1c0,0,511"
//                                                 level 2, compressible blocks
//   "xB,0ci1,1,1,1,2am16" "xB,0ci1,1,1,1,2awm16" "xB,4ci1,1,1,1,2am16"
//   "xB,4ci1,1,1,1,2awm16"                        level 4, context mixing
//   "xB,1,4,12,0,Hci1,1,1" "xB,5,4,12,0,Hci1,1,1"
//                                                 levels 2 to 5, blocks that
//                                                 are nearly all repeats
//
// with B the block size field 0..kMaxBlockSizeField, H = 12 + B and
// S = 21 + B. for_each_block_method walks this whole set.
//
// Contract: method_text depends only on its arguments; parse_expert_method
// reads a text exactly as libzpaq's makeConfig does (it calls it);
// post_fields(m, B) names the post-processor libzpaq puts into a block
// compressed under m whose size needs field B. None of them throws for
// texts our compressor makes; makeConfig itself may throw for others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qk {

constexpr int kMaxMethodLevel = 5;  // libzpaq's levels 6 to 9 build the same models as 5
constexpr int kMaxRedundancy = 255;
constexpr int kTypeBinary = 0;
constexpr int kTypeText = 1;
constexpr int kTypeX86 = 2;

// libzpaq's block size field B allows blocks of 2^B MiB - 4096 bytes. It
// cuts its own input at 16 MiB - 4096 bytes, and so does our pipeline, so
// no block of ours needs more than field 4.
constexpr int kMaxBlockSizeField = 4;
constexpr uint64_t block_size_limit(int field) { return (uint64_t(1) << (20 + field)) - 4096; }
constexpr uint64_t kMaxBlockLength = block_size_limit(kMaxBlockSizeField);

// The smallest block size field whose limit holds `n` bytes; libzpaq's
// expansion of "L,R,t" picks the same.
int block_size_field(uint64_t n);

// The kind K of an expert method: what runs before the context model.
constexpr int kKindNone = 0;       // the model codes the bytes as they are
constexpr int kKindLz77Bits = 1;   // LZ77 with variable-length codes
constexpr int kKindLz77Bytes = 2;  // LZ77 with byte-aligned codes
constexpr int kKindBwt = 3;        // Burrows-Wheeler transform
constexpr int kKindE8e9 = 4;       // added to a kind: the E8E9 filter first

// What the analysis of a block found (compress/analysis.h).
struct BlockTraits {
  int redundancy = 0;      // 0..kMaxRedundancy, in 1/32 bit saved per byte
  int type = kTypeBinary;  // kTypeText and kTypeX86 flags
  bool repeats = false;    // nearly every byte repeats earlier content (zero runs, copies)
};

// The method text for a block of `n` bytes at `level` (clamped to
// 0..kMaxMethodLevel) with these traits, as listed above.
std::string method_text(int level, const BlockTraits& traits, size_t n);

// Calls `fn` once for every text method_text can return.
void for_each_block_method(const std::function<void(const std::string&)>& fn);

// The numeric fields of an expert method "xB,K,...", in makeConfig's order.
struct MethodFields {
  int block_bits = 0;    // B
  int kind = kKindNone;  // K, plus kKindE8e9 with the filter
  int min_match = 0;     // LZ77: shortest match
  int long_order = 0;    // LZ77: bytes hashed for long matches, 0 for none
  int log_searches = 0;  // LZ77: log2 of the places probed per hash
  int hash_bits = 0;     // LZ77: log2 of the hash table's entries
  int lookahead = 0;     // LZ77: bytes looked ahead before taking a match

  // libzpaq runs the E8E9 filter for kinds 4 to 7.
  bool e8e9() const { return kind >= kKindE8e9 && kind <= kKindE8e9 + kKindBwt; }
  // The kind without the filter.
  int base_kind() const { return e8e9() ? kind - kKindE8e9 : kind; }
};

// An expert method as libzpaq's makeConfig reads it: the model source and
// the values of its $1..$9, as libzpaq's Compressor::startBlock and
// Compiler take them, and the same values by name.
struct ExpertMethod {
  std::string config;
  int args[9] = {0};
  MethodFields fields;
};

// Reads an expert text ("x" and at least one more character) into `out`;
// false, with `out` untouched, for any other text.
bool parse_expert_method(const std::string& method, ExpertMethod& out);

// The expert text of these fields, "xB,K,M,L,S,H,A": parse_expert_method
// reads it back to the same fields.
std::string expert_text(const MethodFields& fields);

// The fields that decide the post-processor (PCOMP) libzpaq puts into a
// block compressed under `method` whose size needs block size field
// `field` (an expert text carries its own): B, K and M, the others 0.
// makeConfig generates that post-processor from expert_text of them; kind
// kKindNone means the block has none. For "L,R,t" they follow libzpaq's
// own expansion, which chooses the kind and minimum match from R * 4 + t.
MethodFields post_fields(const std::string& method, int field);

}  // namespace qk
