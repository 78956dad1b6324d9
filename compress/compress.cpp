// The compression entry point: scan, produce the tar stream, compress it
// block by block (block_pipeline.h: on this thread, or by a pool of workers
// while this thread reads and writes), and move the finished archive into
// place. Nothing appears under the archive's name until it is
// complete; every failure and cancellation removes what this call created.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/block_pipeline.h"
#include "compress/producer.h"
#include "compress/scan.h"
#include "engine/bytes.h"
#include "engine/container.h"
#include "engine/entry.h"
#include "engine/posix.h"
#include "engine/workers.h"

namespace qk {
namespace {

// "." for "name", "/" for "/name", else everything before the last '/'.
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_exact(std::FILE* f, const void* p, size_t n) {
  if (std::fwrite(p, 1, n, f) != n) throw std::runtime_error("write failed");
}

void seek_to(std::FILE* f, long off) {
  if (std::fseek(f, off, SEEK_SET) != 0) throw std::runtime_error("seek failed");
}

void patch_tar_size(std::FILE* f, uint64_t tar_size) {
  unsigned char b[8];
  put_le(b, tar_size, 8);
  seek_to(f, 8);
  write_exact(f, b, 8);
}

}  // namespace

void compress(const std::string& src, const std::string& archive, const ArcOpts& opts,
              Progress& progress, Warnings* warnings) {
  Warnings own;
  Warnings& warn = warnings ? *warnings : own;
  require_whole_path(src, "cannot stat ");
  require_whole_path(archive, "cannot create ");

  progress.phase.exchange(kScanning);
  progress.set_current("scanning");
  std::vector<Item> items;
  uint64_t input_size = scan_root(src, items, progress, warn);
  progress.set_phase(kCompressing, input_size);

  const std::string part = archive + ".qkpart";
  const std::string temp_dir = opts.tmpdir.empty() ? dir_of(archive) : opts.tmpdir;
  const std::string name = root_name(src);
  const int workers = opts.threads >= 1 ? opts.threads : worker_count(opts.level);

  File f(std::fopen(part.c_str(), "wb"));
  if (!f) throw std::runtime_error("cannot create " + part);
  TempPath part_guard(part);  // removed on every exit but the rename

  ArcHeader header;
  header.input_size = input_size;
  unsigned char hb[kHeaderSize];
  encode_header(header, hb);
  write_exact(f.get(), hb, sizeof hb);

  {
    Producer producer(items, temp_dir, opts.transforms, opts.exact, progress, &warn);
    BlockSettings blocks;
    blocks.level = opts.level;
    // Small inputs stay one stream on this thread: a pool would have one
    // block to work on.
    blocks.workers = input_size >= kParallelMin ? workers : 1;
    blocks.block_length = block_length_for(input_size, blocks.workers);
    blocks.file_name = name;
    blocks.temp_dir = temp_dir;
    patch_tar_size(f.get(), compress_blocks(producer, f.get(), blocks, progress));
  }
  if (std::fflush(f.get()) != 0) throw std::runtime_error("write failed");
  if (!f.close()) throw std::runtime_error("close failed");
  if (std::rename(part.c_str(), archive.c_str()) != 0)
    throw std::runtime_error("rename to " + archive + " failed");
  part_guard.keep();
}

}  // namespace qk
