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

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>

#include "engine/container.h"
#include "engine/entry.h"
#include "engine/error.h"
#include "engine/posix.h"
#include "engine/tar.h"
#include "engine/workers.h"
#include "extract/block_decode.h"
#include "extract/extractor.h"

namespace qk {
namespace {

struct Block {
  uint64_t start = 0;
  uint64_t end = 0;               // just past the block, once decoded
  std::unique_ptr<Spool> out;
  std::exception_ptr err;         // what made the decode fail
  bool abandoned = false;         // stopped because its result was not wanted
  bool done = false;              // guarded by Decode::lock
  std::atomic<bool> abandon{false};
};

// State shared between the consumer (job thread) and the decode workers.
struct Decode {
  const std::string& archive;
  const std::string& temp_dir;
  uint64_t archive_size;
  Progress& progress;
  std::vector<Block> blocks;
  std::atomic<int> next_block{0};
  size_t window;                  // how far decoding may run ahead
  std::mutex lock;
  std::condition_variable wake;
  int running = 0;
  size_t consumed = 0;            // blocks before this are finished with

  Decode(const std::string& a, const std::string& t, uint64_t size, Progress& p,
         const std::vector<uint64_t>& starts, size_t ahead)
      : archive(a), temp_dir(t), archive_size(size), progress(p), blocks(starts.size()),
        window(ahead) {
    for (size_t i = 0; i < starts.size(); ++i) blocks[i].start = starts[i];
  }

  void finish(Block& b) {
    { std::lock_guard<std::mutex> g(lock); b.done = true; }
    wake.notify_all();
  }
};

// Decodes `b`, recording its outcome in it rather than throwing.
void decode_into(Decode& d, Block& b, std::FILE* f) {
  try {
    b.out = std::make_unique<Spool>(d.temp_dir);
    b.end = decode_block(f, b.start, d.archive_size - b.start, *b.out, d.progress, &b.abandon);
  } catch (const Cancelled&) {
    d.progress.cancel.exchange(true);  // stop the other threads too
    b.out.reset();
  } catch (const Abandoned&) {
    b.abandoned = true;
    b.out.reset();
  } catch (...) {
    b.err = current_failure(ErrorCode::kDecodeWorkerFailed);
    b.out.reset();
  }
}

void decode_worker(Decode& d) {
  // A worker without its own handle still claims blocks like the others and
  // fails each one it claims; it never touches a block another worker owns,
  // whose spool may be in the middle of being written.
  File f(std::fopen(d.archive.c_str(), "rb"));
  const std::exception_ptr open_error =
      f ? nullptr : std::make_exception_ptr(Error(ErrorCode::kCannotOpen, d.archive, errno));
  while (!d.progress.cancel.load()) {
    {
      // Hold back while enough decoded blocks wait for the consumer.
      std::unique_lock<std::mutex> g(d.lock);
      while (size_t(d.next_block.load()) >= d.consumed + d.window && !d.progress.cancel.load())
        d.wake.wait_for(g, std::chrono::milliseconds(50));
    }
    if (d.progress.cancel.load()) break;
    int i = d.next_block.fetch_add(1);
    if (i >= int(d.blocks.size())) break;
    Block& b = d.blocks[size_t(i)];
    if (b.abandon.load()) {
      b.abandoned = true;
    } else if (!f) {
      b.err = open_error;
    } else {
      decode_into(d, b, f.get());
    }
    d.finish(b);
  }
  {
    std::lock_guard<std::mutex> g(d.lock);
    --d.running;
  }
  d.wake.notify_all();
}

void push_spool(const Spool& s, TarParser& parser, Progress& progress) {
  s.for_each([&](const unsigned char* p, size_t n) {
    parser.push(p, n);
    check_cancel(progress);
  });
}

// Consumes the blocks in file order; raises the run's outcome after every
// worker has been joined.
void decode_parallel(Decode& d, int workers, TarParser& parser) {
  std::vector<std::thread> threads;
  d.running = workers;
  std::exception_ptr start_error;
  for (int w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(decode_worker, std::ref(d));
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(d.lock);
      d.running -= workers - w;
      start_error = std::make_exception_ptr(Error(ErrorCode::kCannotStartDecodeWorker, e.what()));
      break;
    }
  }
  if (threads.empty()) std::rethrow_exception(start_error);

  std::exception_ptr first_error;
  bool stopped = false;
  std::exception_ptr pending;
  uint64_t expected = kHeaderSize;  // where the next real block must begin
  auto give_up_after = [&](size_t i) {
    for (size_t j = i + 1; j < d.blocks.size(); ++j) d.blocks[j].abandon.exchange(true);
  };

  for (size_t i = 0; i < d.blocks.size(); ++i) {
    Block& b = d.blocks[i];
    bool done;
    {
      std::unique_lock<std::mutex> g(d.lock);
      d.wake.wait(g, [&] { return b.done || d.running == 0; });
      done = b.done;
    }
    bool real = b.start == expected;   // inside an accepted block when below
    if (b.start > expected && !stopped && !first_error && !pending) {
      first_error = std::make_exception_ptr(Error(ErrorCode::kBlockMissing));
      give_up_after(i);
    }
    if (d.progress.cancel.load()) {
      if (real && b.err && !first_error) first_error = b.err;
      stopped = true;
      give_up_after(i);
    } else if (!real) {
      // a signature inside the data of the block before: not a block
    } else if (done) {
      if (b.err || b.abandoned) {
        if (!first_error) first_error = b.err;
        give_up_after(i);
      } else if (!stopped && !first_error && !pending) {
        try {
          push_spool(*b.out, parser, d.progress);
          expected = b.end;
          for (size_t j = i + 1; j < d.blocks.size() && d.blocks[j].start < b.end; ++j)
            d.blocks[j].abandon.exchange(true);
        } catch (const Cancelled&) {
          d.progress.cancel.exchange(true);
          stopped = true;
          give_up_after(i);
        } catch (...) {
          pending = std::current_exception();
          give_up_after(i);
        }
      }
    } else if (!first_error && !stopped) {
      first_error = std::make_exception_ptr(Error(ErrorCode::kBlockSkipped));
    }
    b.out.reset();  // release the decoded block as soon as it is consumed
    {
      std::lock_guard<std::mutex> g(d.lock);
      d.consumed = i + 1;
    }
    d.wake.notify_all();
  }
  for (std::thread& t : threads) t.join();

  if (stopped) throw Cancelled();
  if (pending) std::rethrow_exception(pending);
  if (first_error) std::rethrow_exception(first_error);
  if (start_error && !parser.done()) std::rethrow_exception(start_error);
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
  Extractor extractor(dst, temp_dir, progress, warn);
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
      int workers = opts.threads >= 1 ? opts.threads : worker_count(4);
      if (size_t(workers) > starts.size()) workers = int(starts.size());
      Decode d(archive, temp_dir, archive_size, progress, starts, size_t(workers) + 2);
      decode_parallel(d, workers, parser);
    }
    if (!parser.done()) throw_error(ErrorCode::kTruncatedArchive);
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
