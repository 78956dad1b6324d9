// Decodes the candidates on a pool of workers, a few blocks ahead (or on
// the job thread when one thread is asked for), and hands the accepted ones
// on in file order. Memory stays bounded for any
// archive size: decoding runs at most a few blocks ahead of the reader, and
// each spool is released once handed on.

#include "extract/block_stream.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/error.h"
#include "engine/work_ahead.h"
#include "engine/workers.h"
#include "extract/block_decode.h"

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

// Only damage lets a reader go on; a full disk or a cancellation ends the
// run whatever the reader wants.
bool is_damage(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.kind() == ErrorKind::kDamaged;
  } catch (...) {
    return false;
  }
}

// The accepting rule over the candidates, in file order: where the next
// real block must begin and what the reader decided at damage.
class Chain {
 public:
  explicit Chain(BlockReader& reader) : reader_(reader) {}

  // False when the candidate at `start` lies inside a block already
  // accepted and is dropped. A candidate past the expected start means the
  // real block there lost its signature: that is damage too.
  bool wanted(uint64_t start, std::exception_ptr& failure) {
    if (resync_) return start >= expected_;
    if (start > expected_) {
      auto gap = std::make_exception_ptr(Error(ErrorCode::kBlockMissing));
      if (!reader_.damaged(expected_, gap)) {
        failure = gap;
        return false;
      }
      resync_ = true;
      return true;
    }
    return start == expected_;
  }

  // The decoded candidate at `start`: handed to the reader, or its failure
  // settled. Returns the failure that ends the run, if any.
  std::exception_ptr settle(uint64_t start, uint64_t end, const Spool* out,
                            std::exception_ptr outcome) {
    if (!outcome) {
      try {
        reader_.block(start, end, *out);
      } catch (...) {
        return std::current_exception();
      }
      expected_ = end;
      resync_ = false;
      return nullptr;
    }
    if (!is_damage(outcome) || !reader_.damaged(start, outcome)) return outcome;
    // Where the damaged block ends is unknown: the next candidate that
    // decodes is taken for the next block.
    resync_ = true;
    expected_ = start + 1;
    return nullptr;
  }

  uint64_t expected() const { return expected_; }

 private:
  BlockReader& reader_;
  uint64_t expected_ = kHeaderSize;  // where the next accepted block must begin
  bool resync_ = false;              // after damage: any later candidate will do
};

void decode_parallel(ArchiveFile& archive, const std::string& temp_dir,
                     const std::vector<uint64_t>& starts, int workers, Progress& progress,
                     BlockReader& reader, RestoredCount* counted) {
  std::vector<Block> blocks(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) blocks[i].start = starts[i];
  const std::string& path = archive.path;
  const uint64_t archive_size = archive.size;
  auto decode = [&](size_t i) {
    Block& b = blocks[i];
    if (b.abandon.load()) throw Abandoned();
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) throw_error(ErrorCode::kCannotOpen, path, errno);
    auto out = std::make_unique<Spool>(temp_dir);
    b.end = decode_block(f.get(), b.start, archive_size - b.start, *out, progress, &b.abandon,
                         counted);
    b.out = std::move(out);
  };
  auto abandon_from = [&](size_t i, uint64_t below) {
    for (size_t j = i; j < blocks.size() && blocks[j].start < below; ++j) blocks[j].abandon.store(true);
  };
  // Declared after `blocks`, which its jobs use: its destructor joins them.
  WorkAhead pool(workers, size_t(workers) + 2, progress, decode,
                 {ErrorCode::kCannotStartDecodeWorker, ErrorCode::kDecodeWorkerFailed});
  pool.publish(blocks.size());

  Chain chain(reader);
  std::exception_ptr failure;
  for (size_t i = 0; i < blocks.size() && !failure; ++i) {
    Block& b = blocks[i];
    const bool wanted = chain.wanted(b.start, failure);
    if (failure) break;
    std::exception_ptr outcome = pool.wait(i);
    if (wanted) {
      failure = chain.settle(b.start, b.end, b.out.get(), outcome);
      if (!failure && !outcome) abandon_from(i + 1, b.end);
    }
    b.out.reset();  // released as soon as it is consumed
    pool.release(i);
  }
  if (failure) {
    abandon_from(0, UINT64_MAX);  // the running decodes stop at their next check
    WorkAhead::raise(progress, failure);
  }
}

// The candidates decoded on the job thread, one after another, each
// verified and handed on before the next is looked at; a candidate inside
// a block already accepted is never decoded. What one thread asked for,
// or a single candidate, gets: no worker to start, nothing decoded in vain.
void decode_in_turn(ArchiveFile& archive, const std::string& temp_dir,
                    const std::vector<uint64_t>& starts, Progress& progress, BlockReader& reader,
                    RestoredCount* counted) {
  Chain chain(reader);
  for (uint64_t start : starts) {
    std::exception_ptr failure;
    if (!chain.wanted(start, failure)) {
      if (failure) std::rethrow_exception(failure);
      continue;
    }
    Spool out(temp_dir);
    uint64_t end = 0;
    std::exception_ptr outcome;
    try {
      end = decode_block(archive.file.get(), start, archive.size - start, out, progress, nullptr,
                         counted);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      outcome = std::current_exception();
    }
    failure = chain.settle(start, end, &out, outcome);
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

ArchiveFile open_archive(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"));
  std::FILE* f = file.get();
  if (!f) throw_error(ErrorCode::kCannotOpen, path, errno);
  unsigned char hb[kHeaderSize];
  ArcHeader header;
  if (std::fread(hb, 1, sizeof hb, f) != sizeof hb || !decode_header(hb, header))
    throw_error(ErrorCode::kNotAnArchive);
  if (std::fseek(f, 0, SEEK_END) != 0) throw_error(ErrorCode::kSeekFailed, path, errno);
  long end = std::ftell(f);
  if (end < 0) throw_error(ErrorCode::kSeekFailed, path, errno);
  return ArchiveFile{path, std::move(file), header, uint64_t(end)};
}

void TarFeed::block(uint64_t, uint64_t, const Spool& data) {
  data.for_each([&](const unsigned char* p, size_t n) {
    parser_.push(p, n);
    check_cancel(progress_);
  });
}

void read_blocks(ArchiveFile& archive, const std::string& temp_dir, const ArcOpts& opts,
                 Progress& progress, BlockReader& reader, RestoredCount* counted) {
  std::vector<uint64_t> starts = find_block_starts(archive.file.get(), true);
  if (starts.empty()) return;  // the reader finds its stream cut short
  int workers = opts.threads >= 1 ? opts.threads : worker_count(4);
  if (size_t(workers) > starts.size()) workers = int(starts.size());
  if (workers <= 1) {
    decode_in_turn(archive, temp_dir, starts, progress, reader, counted);
    return;
  }
  decode_parallel(archive, temp_dir, starts, workers, progress, reader, counted);
}

}  // namespace qk
