// analysis.h - what a block of the tar stream looks like, and the method
// text the block is compressed with (block_compress.h).
//
// libzpaq expands a method "L,R,t" into a model that suits the data: for
// level L it stores or runs fast LZ77 when the redundancy estimate R is low,
// adds a word model when t says text and the E8E9 filter when t says x86
// code. A bare "L" makes it assume highly redundant binary data for every
// block, which models photos and archives byte by byte for nothing. So every
// block is analysed first (analyse_block) and block_method turns the result
// into the method text. block_method is the one place in the program that
// makes method texts; everything it can produce:
//
//   "0,0,0"                       level 0 (stored; nothing is analysed)
//   "L,R,t"  L in 1..5, R in 0..255, t in 0..3
//   "xB,..."                      libzpaq's expert form, where levels 1 and 2
//                                 choose better for compressible blocks than
//                                 libzpaq's own expansion (analysis.cpp says
//                                 how); B is the block size field 0..4
//
// L is the level clamped to 0..5 (libzpaq's levels 6 to 9 build the same
// models as 5). R estimates how much smaller than 8 bits a byte can be
// coded, in 1/32 bit per byte: 0 for random data, about 150 for prose, 255
// for long runs. t is kTypeBinary, kTypeText, kTypeX86 or both flags.
// for_each_block_method walks this whole set, for code that has to
// recognise the models our compressor writes.
//
// Archives written before the analysis carry bare "L" methods; extraction
// never sees method texts, only the models they expanded to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/progress.h"

namespace qk {

constexpr int kMaxMethodLevel = 5;
constexpr int kMaxRedundancy = 255;
constexpr int kTypeBinary = 0;
constexpr int kTypeText = 1;
constexpr int kTypeX86 = 2;
// Blocks are at most 16 MiB - 4096 bytes: block size field 4 (2^4 MiB).
constexpr int kMaxBlockSizeBits = 4;

struct BlockTraits {
  int redundancy = 0;  // 0..255
  int type = kTypeBinary;  // kTypeText and kTypeX86 flags
};

// Order-0 and order-1 coding cost, repeated strings and an x86 call/jump
// test over the whole block; a text test per 4 KiB window, the block
// counting as text when at least half of its content is in text windows.
// Reads only; any size, including 0. With a progress record, cancellation
// is polled between the passes.
BlockTraits analyse_block(const unsigned char* data, size_t n,
                          const Progress* progress = nullptr);

// The method text for one block at `level` (clamped to 0..kMaxMethodLevel).
// Level 0 skips the analysis (and reports default traits). With `traits`,
// the analysis' result is stored there too.
std::string block_method(int level, const unsigned char* data, size_t n,
                         const Progress* progress = nullptr, BlockTraits* traits = nullptr);

// A rough compressed size for `n` bytes with these traits, from the
// redundancy estimate alone (at least 1). Only a guide for progress: the
// real size of any level can be half or twice of it.
uint64_t expected_output(uint64_t n, const BlockTraits& traits);

// The method text for a block of `n` bytes with these traits, as listed
// above.
std::string method_text(int level, const BlockTraits& traits, size_t n);

// Calls `fn` once for every text block_method can return.
void for_each_block_method(const std::function<void(const std::string&)>& fn);

}  // namespace qk
