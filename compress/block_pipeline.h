// block_pipeline.h - the tar stream, cut into blocks, analysed and
// compressed by libzpaq, appended to the archive in stream order.
//
// compress_blocks reads its input (the Producer) in 64 KiB pieces and cuts
// it into blocks of block_length bytes; each block is analysed
// (analysis.h) and compressed (block_compress.h) into one ordinary ZPAQ
// block, the first one carrying the file name, so the archive is exactly
// what libzpaq's own compress() writes apart from the per-block methods.
//
// With one worker everything runs on the calling thread, block after block,
// straight into the archive (inline). With more, a pool of
// workers compresses blocks while the caller goes on reading, and the
// caller writes finished blocks strictly in order. At most workers + 2
// blocks exist at any time (being read, waiting, being compressed, waiting
// to be written), so memory stays bounded whatever the input size: a block
// holds its input until it is compressed and its output until it is
// written, each at most 16 MiB and kept in memory (a qk::Spool that does
// not reach its spill limit).
//
// Progress (rules in engine/progress_credit.h): of whatever the input adds
// to `done` while a block is read (the Producer counts input bytes), one
// part in kReadShare stays and the rest is taken back as the block's credit, paid again as the compressor works
// through the block (block_input.h), the last share only once the block is
// written. So the bar follows compression rather than reading, which runs
// ahead, yet moves during a slow read and during a long block, and is full
// only when the last block is in the archive. The caller sets `total`.
//
// Failures (engine/work_ahead.h): a cancellation is reported as such;
// otherwise the first failing block in stream order decides the message.
// Every worker has been joined before compress_blocks returns or throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <libzpaq.h>

#include "engine/block_method.h"  // kMaxBlockLength
#include "engine/progress.h"

namespace qk {

// Inputs below this size are never split.
constexpr uint64_t kParallelMin = 4u << 20;
// Reading is work of its own (opening files, inflating members to transform
// them) and at the fast levels most of the work: one part in kReadShare of
// each input byte is counted when it is read, the rest when compressed.
constexpr uint64_t kReadShare = 8;

struct BlockSettings {
  int level = 4;
  int workers = 1;
  uint64_t block_length = kMaxBlockLength;  // 1 .. kMaxBlockLength
  std::string file_name;                    // stored in the first block
  std::string temp_dir;                     // for block outputs past 16 MiB
  std::string archive_path;                 // names the archive in write errors
};

// Block length for an input of `input_size` bytes: whole libzpaq blocks for
// one worker and for inputs under 4 MiB; otherwise the input is split into
// a multiple of `workers` blocks of equal length, at least 4 MiB each
// where the input allows it, so that the last round of blocks keeps every
// worker busy instead of leaving one block to a single core.
uint64_t block_length_for(uint64_t input_size, int workers);

// Compresses everything `in` delivers and appends the blocks to `out` at its
// current position; returns the number of input bytes (the tar size).
uint64_t compress_blocks(libzpaq::Reader& in, std::FILE* out, const BlockSettings& settings,
                         Progress& progress);

}  // namespace qk
