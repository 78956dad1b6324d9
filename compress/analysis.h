// analysis.h - what a block of the tar stream looks like, and so which
// method text it is compressed with.
//
// libzpaq expands a method "L,R,t" into a model that suits the data, but a
// bare "L" makes it assume highly redundant binary data for every block,
// which models photos and archives byte by byte for nothing. So every
// block is analysed first (analyse_block) and block_method turns the result
// into the method text through method_text (engine/block_method.h, which
// lists every text that can come out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/block_method.h"
#include "engine/progress.h"

namespace qk {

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

// A run of zeros at least this long is compressed as a block of its own
// (block_pieces).
constexpr size_t kZeroRunPiece = size_t(1) << 20;

// So is a run of incompressible bytes at least this long (random bytes,
// compressed streams the transforms cannot open), when the block holds at
// least as much other data besides.
constexpr size_t kIncompressibleRunPiece = size_t(256) << 10;

// One part of a block: bytes [start, start + length).
struct BlockPiece {
  size_t start = 0;
  size_t length = 0;
};

// The block cut around its runs of zeros of kZeroRunPiece bytes or more (a
// sparse file's holes, a disk image's empty space) and its runs of
// incompressible bytes of kIncompressibleRunPiece or more. Each run becomes
// a piece of its own and so does the data between runs, so the data gets
// the model its own traits call for while the zeros get the cheap method of
// a block of repeats and the incompressible bytes are stored, instead of
// one model paying per byte for all of them. Incompressible means: order-0
// entropy of almost 8 bits in every 64 KiB window (the run's edges found to
// 4 KiB) and nearly none of its content found elsewhere in the block (a
// second copy of a compressed file stays with the model, which finds it).
// A block that holds less than kIncompressibleRunPiece bytes of other data,
// or other data of almost 8 bits per byte too (small photos beside large
// ones), is not cut for them: it is stored whole anyway. The pieces
// cover the block in order; a block without runs is one piece (none for an
// empty block).
std::vector<BlockPiece> block_pieces(const unsigned char* data, size_t n);

// A rough compressed size for `n` bytes with these traits, from the
// redundancy estimate alone (at least 1). Only a guide for progress: the
// real size of any level can be half or twice of it.
uint64_t expected_output(uint64_t n, const BlockTraits& traits);

}  // namespace qk
