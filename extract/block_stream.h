// block_stream.h - an archive's blocks, decoded and verified, in stream order.
//
// open_archive checks an archive's header; read_blocks finds its block
// candidates and decodes them (on a few workers when there are several and
// more than one thread is allowed; on the calling thread otherwise),
// handing each accepted block's output to the reader strictly in file
// order. A block's SHA-1 is verified before any of it is handed on, so
// nothing damaged ever reaches a reader. A candidate is accepted only where
// the previous accepted block ended (the first one right after the header);
// those inside a block (an older archive stored verbatim) are dropped, and
// a gap means a block whose signature was damaged.
//
// What happens at damage is the reader's choice: extraction stops at the
// first damaged block (the failure passes on as it was thrown); the
// integrity test goes on and accepts the next candidate that decodes,
// so that every damaged block is found, not only the first.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "engine/container.h"
#include "engine/posix.h"
#include "engine/progress.h"
#include "engine/progress_credit.h"
#include "engine/spool.h"
#include "engine/tar.h"

namespace qk {

// An archive opened for reading, its header checked.
struct ArchiveFile {
  std::string path;
  File file;
  ArcHeader header;
  uint64_t size = 0;  // the file's length
};

// Throws kCannotOpen or kSeekFailed (with the path and errno), or
// kNotAnArchive for a file without our header.
ArchiveFile open_archive(const std::string& path);

class BlockReader {
 public:
  virtual ~BlockReader() = default;
  // One verified block: it starts at file offset `start` and ends before `end`.
  virtual void block(uint64_t start, uint64_t end, const Spool& data) = 0;
  // The block at `start` is damaged (or missing: a gap in the chain, code
  // kBlockMissing). False ends the run with `failure`; true goes on with
  // the next candidate that decodes.
  virtual bool damaged(uint64_t start, std::exception_ptr failure) {
    (void)start, (void)failure;
    return false;
  }
};

// Decodes the blocks of `archive` into `reader`. `temp_dir` holds the
// block spools that pass the memory limit. Throws the failure of a damaged
// block the reader does not go on after, environment failures and
// qk::Cancelled. The tar stream's completeness is the reader's to judge.
// `counted`, when given, is paid its share of each block as it decodes
// (engine/progress_credit.h).
void read_blocks(ArchiveFile& archive, const std::string& temp_dir, const ArcOpts& opts,
                 Progress& progress, BlockReader& reader, RestoredCount* counted = nullptr);

// The usual reader: every block's bytes go to a tar parser, cancellation
// checked between pieces.
class TarFeed : public BlockReader {
 public:
  TarFeed(TarParser& parser, Progress& progress) : parser_(parser), progress_(progress) {}
  void block(uint64_t start, uint64_t end, const Spool& data) override;

 protected:
  TarParser& parser_;
  Progress& progress_;
};

}  // namespace qk
