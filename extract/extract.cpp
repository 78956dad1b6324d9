// The extraction entry point: check the header, find the block candidates,
// decode blocks (in parallel when there are several) and feed their output,
// strictly in file order, to the tar parser and the member extractor.
//
// Every block is decoded into a spool and its SHA-1 verified before any of
// it reaches the extractor, so damaged data never becomes a finished file.
// A candidate is accepted only where the previous real block ended (the
// first one right after the header); the ones inside a block (an older
// archive stored verbatim) are dropped, and a gap means a block whose
// signature was damaged, which fails the run instead of letting a later
// block pass for the start of the stream.
// Decoding runs at most a few blocks ahead of the consumer, and each spool
// is released once pushed, so memory stays bounded for any archive size.
// Transformed members are rebuilt on the extractor's own workers meanwhile
// (extractor.h), and all of them are in place before the directory pass.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>
#include <fcntl.h>

#include "engine/container.h"
#include "engine/entry.h"
#include "engine/error.h"
#include "engine/posix.h"
#include "engine/tar.h"
#include "engine/work_ahead.h"
#include "engine/workers.h"
#include "extract/block_decode.h"
#include "extract/extractor.h"

namespace qk {
namespace {

// One block candidate. Set before the pool starts: `start`. Written by the
// job that decodes it, read by the consumer after WorkAhead::wait: `out`,
// `end`. `abandon` is the consumer's word to a job to stop early: the
// candidate lies inside a block already accepted, or the run is failing.
struct Block {
  uint64_t start = 0;
  uint64_t end = 0;               // just past the block, once decoded
  std::unique_ptr<Spool> out;
  std::atomic<bool> abandon{false};
};

void push_spool(const Spool& s, TarParser& parser, Progress& progress) {
  s.for_each([&](const unsigned char* p, size_t n) {
    parser.push(p, n);
    check_cancel(progress);
  });
}

// Decodes the candidates on a pool of workers, a few blocks ahead, and
// pushes the accepted ones in file order. A candidate is accepted where the
// previous accepted block ended; those before that point lie inside it and
// are dropped whatever their decoding gave, one past it means a block is
// missing. The first failure ends the run (WorkAhead::raise).
void decode_parallel(const std::string& archive, const std::string& temp_dir,
                     uint64_t archive_size, const std::vector<uint64_t>& starts, int workers,
                     TarParser& parser, Progress& progress) {
  std::vector<Block> blocks(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) blocks[i].start = starts[i];
  auto decode = [&](size_t i) {
    Block& b = blocks[i];
    if (b.abandon.load()) throw Abandoned();
    File f(std::fopen(archive.c_str(), "rb"));
    if (!f) throw_error(ErrorCode::kCannotOpen, archive, errno);
    auto out = std::make_unique<Spool>(temp_dir);
    b.end = decode_block(f.get(), b.start, archive_size - b.start, *out, progress, &b.abandon);
    b.out = std::move(out);
  };
  auto abandon_from = [&](size_t i, uint64_t below) {
    for (size_t j = i; j < blocks.size() && blocks[j].start < below; ++j) blocks[j].abandon.store(true);
  };
  // Declared after `blocks`, which its jobs use: its destructor joins them.
  WorkAhead pool(workers, size_t(workers) + 2, progress, decode,
                 {ErrorCode::kCannotStartDecodeWorker, ErrorCode::kDecodeWorkerFailed});
  pool.publish(blocks.size());

  std::exception_ptr failure;
  uint64_t expected = kHeaderSize;  // where the next accepted block must begin
  for (size_t i = 0; i < blocks.size() && !failure; ++i) {
    Block& b = blocks[i];
    if (b.start > expected) {
      failure = std::make_exception_ptr(Error(ErrorCode::kBlockMissing));
      break;
    }
    std::exception_ptr outcome = pool.wait(i);
    if (b.start == expected) {
      failure = outcome;
      if (!failure) {
        try {
          push_spool(*b.out, parser, progress);
          expected = b.end;
          abandon_from(i + 1, b.end);
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    b.out.reset();  // released as soon as it is consumed
    pool.release(i);
  }
  if (failure) {
    abandon_from(0, UINT64_MAX);  // the running decodes stop at their next check
    WorkAhead::raise(progress, failure);
  }
}

// One candidate: decoded on the job thread, verified, then pushed.
void decode_single(const std::string& temp_dir, std::FILE* f, uint64_t start, uint64_t size,
                   TarParser& parser, Progress& progress) {
  Spool out(temp_dir);
  decode_block(f, start, size - start, out, progress);
  push_spool(out, parser, progress);
}

}  // namespace

void extract(const std::string& archive, const std::string& dst, const ArcOpts& opts,
             Progress& progress, Warnings* warnings) {
  Warnings own;
  Warnings* warn = warnings ? warnings : &own;
  require_whole_path(archive, ErrorCode::kCannotOpen);
  require_whole_path(dst, ErrorCode::kCannotCreate);

  File f(std::fopen(archive.c_str(), "rb"));
  if (!f) throw_error(ErrorCode::kCannotOpen, archive, errno);
  unsigned char hb[kHeaderSize];
  ArcHeader header;
  if (std::fread(hb, 1, sizeof hb, f.get()) != sizeof hb || !decode_header(hb, header))
    throw_error(ErrorCode::kNotAnArchive);
  if (std::fseek(f.get(), 0, SEEK_END) != 0) throw_error(ErrorCode::kSeekFailed, archive, errno);
  long end = std::ftell(f.get());
  if (end < 0) throw_error(ErrorCode::kSeekFailed, archive, errno);
  const uint64_t archive_size = uint64_t(end);

  progress.set_phase(kExtracting, header.tar_size);
  const int mkdir_error = make_dirs(dst);
  if (!Fd(::open(dst.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).valid()) {
    // A target below a directory that could not be made is missing because
    // of that mkdir (say, no permission), not "no such file".
    const int err = errno == ENOENT && mkdir_error ? mkdir_error : errno;
    throw_error(ErrorCode::kCannotCreate, dst, err);
  }
  const std::string temp_dir = opts.tmpdir.empty() ? dst : opts.tmpdir;
  const int workers = opts.threads >= 1 ? opts.threads : worker_count(4);
  // Transformed members are rebuilt beside the decoding, on as many
  // workers; with one thread asked for, on the job thread.
  Extractor extractor(dst, temp_dir, progress, warn, workers > 1 ? workers : 0);
  TarParser parser([&](const TarEntry& e) {
                      progress.set_current(e.name);  // the progress window names it
                      return extractor.on_entry(e);
                    },
                   [&](const unsigned char* p, size_t n) { extractor.on_data(p, n); },
                   [&] { extractor.on_end(); });
  try {
    std::vector<uint64_t> starts = find_block_starts(f.get(), true);
    if (!starts.empty() && starts.front() != kHeaderSize) {
      throw_error(ErrorCode::kBlockMissing);  // the first block's signature is damaged
    } else if (starts.size() == 1) {
      decode_single(temp_dir, f.get(), starts[0], archive_size, parser, progress);
    } else if (starts.size() > 1) {
      const int decoders = size_t(workers) > starts.size() ? int(starts.size()) : workers;
      decode_parallel(archive, temp_dir, archive_size, starts, decoders, parser, progress);
    }
    if (!parser.done()) throw_error(ErrorCode::kTruncatedArchive);
    extractor.finish_rebuilds();
  } catch (...) {
    extractor.discard_partial();
    throw;
  }
  extractor.apply_dir_attrs();
  // Every member refused (unsafe names, links in the way, ...): the warning
  // lines say why, but the run as a whole did not do what it was asked.
  if (extractor.members() > 0 && extractor.created() == 0)
    throw_error(ErrorCode::kNothingExtracted);
}

}  // namespace qk
