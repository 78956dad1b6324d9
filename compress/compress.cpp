// The compression entry point: scan, produce the tar stream, compress it
// block by block (block_pipeline.h: on this thread, or by a pool of workers
// while this thread reads and writes), and move the finished archive into
// place. Nothing appears under the archive's name until it is
// complete; every failure and cancellation removes what this call created.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "compress/block_pipeline.h"
#include "compress/producer.h"
#include "compress/scan.h"
#include "engine/bytes.h"
#include "engine/container.h"
#include "engine/entry.h"
#include "engine/error.h"
#include "engine/job_temps.h"
#include "engine/paths.h"
#include "engine/posix.h"
#include "engine/workers.h"

namespace qk {
namespace {

// The temporary archive: its stdio stream and its name for messages (a full
// disk shows up here first, and the message says where).
struct PartFile {
  std::FILE* f;
  std::string path;
};

[[noreturn]] void fail(ErrorCode code, const std::string& path) {
  throw_error(code, path, errno);
}

void write_exact(const PartFile& part, const void* p, size_t n) {
  if (std::fwrite(p, 1, n, part.f) != n) fail(ErrorCode::kWriteFailed, part.path);
}

void seek_to(const PartFile& part, long off) {
  if (std::fseek(part.f, off, SEEK_SET) != 0) fail(ErrorCode::kSeekFailed, part.path);
}

// The header's two sizes, known only once the stream is written.
void patch_sizes(const PartFile& part, uint64_t tar_size, uint64_t input_size) {
  unsigned char b[16];
  put_le(b, tar_size, 8);
  put_le(b + 8, input_size, 8);
  seek_to(part, 8);
  write_exact(part, b, 16);
}

}  // namespace

void compress(const std::string& src, const std::string& archive, const ArcOpts& opts,
              Progress& progress, Warnings* warnings) {
  compress(std::vector<std::string>{src}, archive, opts, progress, warnings);
}

void compress(const std::vector<std::string>& sources, const std::string& archive,
              const ArcOpts& opts, Progress& progress, Warnings* warnings) {
  Warnings own;
  Warnings& warn = warnings ? *warnings : own;
  if (sources.empty()) throw_error(ErrorCode::kNothingToCompress);
  for (const std::string& src : sources) require_whole_path(src, ErrorCode::kCannotStat);
  require_whole_path(archive, ErrorCode::kCannotCreate);
  if (opts.level < ArcOpts::kMinLevel || opts.level > ArcOpts::kMaxLevel)
    throw_error(ErrorCode::kUnsupportedLevel, std::to_string(opts.level));

  // Each source becomes a top-level member under its own last component;
  // two with the same one would extract on top of each other. The names,
  // joined by '/' (which no name holds), go into the blocks' file name
  // field, so a reader can tell what an archive creates without decoding.
  std::string name;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::string root = root_name(sources[i]);
    for (size_t j = 0; j < i; ++j)
      if (root_name(sources[j]) == root)
        throw_error(ErrorCode::kTwoItemsNamed, root + ": " + sources[j] + " and " + sources[i]);
    name += (i ? "/" : "") + root;
  }

  progress.phase.exchange(kScanning);
  progress.set_current("scanning");
  std::vector<Item> items;
  uint64_t input_size = 0;
  for (const std::string& src : sources) input_size += scan_root(src, items, progress, warn);
  order_by_kind(items);
  progress.set_phase(kCompressing, input_size);

  const std::string dir = dir_of(archive);
  const std::string temp_dir = opts.tmpdir.empty() ? dir : opts.tmpdir;
  const int workers = opts.threads >= 1 ? opts.threads : worker_count(opts.level);

  // The temporary archive gets a fresh name of its own beside the archive
  // (two runs writing the same archive never share it) and is created with
  // O_EXCL|O_NOFOLLOW, so nothing planted under such a name is followed or
  // overwritten. Creation, rename and removal all go through one descriptor
  // of the directory.
  const std::string leaf = leaf_of(archive);
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (leaf.empty()) throw_error(ErrorCode::kCannotCreate, archive, EISDIR);
  if (!dir_fd.valid()) fail(ErrorCode::kCannotCreate, archive);
  remove_stale_temps(dir);
  std::string part_leaf;
  Fd part_fd;
  {
    CreationLock creating(dir_fd.get());
    part_fd.reset(create_unique_file(dir_fd.get(), leaf, kPartMarker, part_leaf));
    if (part_fd.valid()) try_own(part_fd.get());
  }
  const PartFile part_name{nullptr, archive.substr(0, archive.size() - leaf.size()) + part_leaf};
  if (!part_fd.valid()) fail(ErrorCode::kCannotCreate, part_name.path);
  // The owner's lock lives as long as any descriptor of the file: this one
  // keeps it past the stdio stream's close, until the rename.
  Fd part_lock(::fcntl(part_fd.get(), F_DUPFD_CLOEXEC, 0));
  TempPath part_guard;  // removed on every exit but the rename
  part_guard.set_at(dir_fd.get(), part_leaf, part_name.path);
  File f(::fdopen(part_fd.get(), "wb"));
  if (!f) fail(ErrorCode::kCannotCreate, part_name.path);
  part_fd.release();
  const PartFile part{f.get(), part_name.path};

  ArcHeader header;
  header.input_size = input_size;
  unsigned char hb[kHeaderSize];
  encode_header(header, hb);
  write_exact(part, hb, sizeof hb);

  {
    const XfKinds kinds = xf_kinds_for_level(opts.level);
    // Files are transformed ahead on as many workers as compress blocks:
    // a slow transform then waits behind the models, not in front of them.
    Producer producer(items, temp_dir, opts.transforms, opts.exact, progress, &warn,
                      workers > 1 ? workers : 0, kinds);
    BlockSettings blocks;
    blocks.level = opts.level;
    // The blocks are cut from the stream, which the transforms make longer
    // than the files (a folder of jars and PNG images often doubles). Below
    // workers x 16 MiB the block length is the stream's length divided
    // among the workers, so the stream is estimated there: cut by the
    // files' size, a doubled stream would come out as twice as many
    // blocks, each modelled from scratch (some 5% larger archives). With
    // --exact most transformed files are stored as they are (only a
    // byte-identical rebuild is kept), so the files' size is the better
    // guess there: an estimate of twice the stream would leave one worker
    // with nearly all of it.
    uint64_t stream_size = input_size;
    if (workers > 1 && opts.transforms && !opts.exact &&
        input_size <= uint64_t(workers) * kMaxBlockLength)
      stream_size = estimate_stream_length(items, true, kinds);
    // Small inputs stay one stream on this thread: a pool would have one
    // block to work on.
    blocks.workers = stream_size >= kParallelMin ? workers : 1;
    blocks.block_length = block_length_for(stream_size, blocks.workers);
    blocks.file_name = name;
    blocks.temp_dir = temp_dir;
    blocks.archive_path = part.path;
    const uint64_t tar_size = compress_blocks(producer, part.f, blocks, progress);
    // What was archived, not what was scanned: files left out with a
    // warning (unreadable, gone) are not in the archive, so neither the
    // size line nor an extraction's total may count them.
    patch_sizes(part, tar_size, producer.archived());
  }
  // On disk before it takes the archive's name: a crash right after the
  // rename must not leave an empty or partial file there.
  if (std::fflush(f.get()) != 0) fail(ErrorCode::kWriteFailed, part.path);
  if (::fsync(fileno(f.get())) != 0) fail(ErrorCode::kWriteFailed, part.path);
  if (!f.close()) fail(ErrorCode::kCloseFailed, part.path);
  if (::renameat(dir_fd.get(), part_leaf.c_str(), dir_fd.get(), leaf.c_str()) != 0)
    throw_error(ErrorCode::kRenameToFailed, archive, errno);
  part_guard.keep();
}

}  // namespace qk
