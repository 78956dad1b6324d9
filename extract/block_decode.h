// block_decode.h - decoding one ZPAQ block, verified, into a spool.
//
// libzpaq's plain decompress() reads each segment's stored SHA-1 and drops
// it, so a damaged block could decode to wrong bytes without a word. Here
// every segment's SHA-1 is compared with the decoded bytes (our writer
// always stores one) before anything of the block is handed on.
//
// The decode loop is our own (libzpaq's public Decoder and PostProcessor
// driven byte by byte) so that nothing read from the file runs unchecked:
// the block's programs must pass block_model.h before they run, the
// decoded output of a segment may not exceed the size our writer records in
// its comment, and cancellation is polled every few thousand bytes even
// while nothing is written. A BWT block's post-processor is recognised
// but not run: the block's text is rebuilt by native code that gives the
// same bytes in less time (block_decode.cpp, inverse_bwt).
//
// It also reports where the block ended in the file. Candidate block starts
// come from a signature scan that can also hit the 18 signature bytes inside
// a block that stored an older archive verbatim; the extraction driver uses
// the end of each real block to tell which candidate is the next real one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "engine/progress.h"
#include "engine/progress_credit.h"
#include "engine/spool.h"

namespace qk {

// Thrown out of a decode whose candidate start turned out to lie inside an
// earlier block: its result is not wanted any more. That is no failure, so
// it is no std::exception and has no message: a handler that records
// failures cannot take it for one.
struct Abandoned {};

// Decodes exactly one block that starts at file offset `start` of `f` and
// lies within the next `count` bytes, appending the output to `out` and
// counting it into progress.done, or into `counted` when given (a BWT block
// as its data is decoded, since the inverse BWT writes only at the end).
// Returns the offset just past the block.
// Throws a qk::Error on damage (kZpaqBadData with the library's message,
// kUnknownModel, kBlockOverrun, kBlockSizeMissing, kBlockTooLarge,
// kChecksumMismatch or kChecksumMissing on a bad or absent SHA-1, ...),
// qk::Cancelled, and qk::Abandoned once `abandon` is set.
uint64_t decode_block(std::FILE* f, uint64_t start, uint64_t count, Spool& out,
                      Progress& progress, const std::atomic<bool>* abandon = nullptr,
                      RestoredCount* counted = nullptr);

}  // namespace qk
