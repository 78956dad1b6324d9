// The compression entry point: scan, produce the tar stream, compress it
// with libzpaq in one stream or in parallel ranges, and move the finished
// archive into place. Nothing appears under the archive's name until it is
// complete; every failure and cancellation removes what this call created.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <libzpaq.h>

#include "compress/producer.h"
#include "compress/scan.h"
#include "engine/adapters.h"
#include "engine/bytes.h"
#include "engine/container.h"
#include "engine/entry.h"
#include "engine/posix.h"
#include "engine/workers.h"

namespace qk {
namespace {

constexpr uint64_t kRangeUnit = 4u << 20;  // multi-range threshold and range unit
constexpr size_t kSpoolPiece = 65536;

// "." for "name", "/" for "/name", else everything before the last '/'.
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary archive: its stdio stream and its name for messages (a full
// disk shows up here first, and the message says where).
struct PartFile {
  std::FILE* f;
  std::string path;
};

[[noreturn]] void fail(const char* what, const std::string& path) {
  throw std::runtime_error(what + path + errno_suffix(errno));
}

void write_exact(const PartFile& part, const void* p, size_t n) {
  if (std::fwrite(p, 1, n, part.f) != n) fail("write failed: ", part.path);
}

void seek_to(const PartFile& part, long off) {
  if (std::fseek(part.f, off, SEEK_SET) != 0) fail("seek failed: ", part.path);
}

void patch_tar_size(const PartFile& part, uint64_t tar_size) {
  unsigned char b[8];
  put_le(b, tar_size, 8);
  seek_to(part, 8);
  write_exact(part, b, 8);
}

// The archive's last path component ("" for a path ending in '/').
std::string leaf_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct RangeJob {
  uint64_t offset = 0, length = 0;
  std::unique_ptr<Spool> out;
  std::string error;
  bool cancelled = false;
};

// One range of the tar spool through its own libzpaq stream. Records its
// outcome instead of throwing: the driver joins every worker first.
void compress_range(RangeJob& job, const Spool& tar, const std::string& temp_dir,
                    Progress& progress, const std::string& method, const std::string& name) {
  try {
    job.out = std::make_unique<Spool>(temp_dir);
    SpoolIn in(tar, job.offset, job.length, progress);
    SpoolOut out(*job.out, progress);
    libzpaq::compress(&in, &out, method.c_str(), name.c_str(), nullptr, true);
  } catch (const Cancelled&) {
    job.cancelled = true;
  } catch (const std::exception& e) {
    job.error = e.what();
  } catch (...) {
    job.error = "compress worker failed";
  }
}

void compress_ranges(const PartFile& f, Producer& producer, const std::string& temp_dir,
                     int workers, Progress& progress, const std::string& method,
                     const std::string& name) {
  Spool tar(temp_dir);
  std::vector<char> piece(kSpoolPiece);
  for (;;) {
    check_cancel(progress);
    int n = producer.read(piece.data(), int(piece.size()));
    if (n <= 0) break;
    tar.append(piece.data(), size_t(n));
  }
  uint64_t z = tar.size();
  uint64_t b = (z + kRangeUnit - 1) / kRangeUnit;
  if (b > uint64_t(workers)) b = uint64_t(workers);
  if (b == 0) b = 1;
  if (std::getenv("QKPACK_DEBUG"))
    std::fprintf(stderr, "blocks=%d tarsize=%llu\n", int(b), (unsigned long long)z);
  patch_tar_size(f, z);
  seek_to(f, long(kHeaderSize));
  progress.total.exchange(z);
  progress.done.exchange(0);
  progress.set_current("compressing");

  uint64_t len = (z + b - 1) / b;
  std::vector<RangeJob> jobs(b);
  for (uint64_t i = 0; i < b; ++i) {
    jobs[i].offset = i * len < z ? i * len : z;
    uint64_t end = (i + 1) * len < z ? (i + 1) * len : z;
    jobs[i].length = end - jobs[i].offset;
  }
  std::vector<std::thread> threads;
  std::string start_error;
  for (RangeJob& job : jobs) {
    try {
      threads.emplace_back(compress_range, std::ref(job), std::cref(tar), std::cref(temp_dir),
                           std::ref(progress), std::cref(method), std::cref(name));
    } catch (const std::exception& e) {
      // Stop the ones already running, then report after joining them.
      start_error = std::string("cannot start compress worker: ") + e.what();
      progress.cancel.exchange(true);
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  if (!start_error.empty()) throw std::runtime_error(start_error);
  for (const RangeJob& job : jobs)
    if (!job.error.empty()) throw std::runtime_error(job.error);
  for (const RangeJob& job : jobs)
    if (job.cancelled) throw Cancelled();
  for (const RangeJob& job : jobs)
    job.out->for_each([&f](const unsigned char* p, size_t n) { write_exact(f, p, n); });
}

}  // namespace

void compress(const std::string& src, const std::string& archive, const ArcOpts& opts,
              Progress& progress, Warnings* warnings) {
  Warnings own;
  Warnings& warn = warnings ? *warnings : own;
  require_whole_path(src, "cannot stat ");
  require_whole_path(archive, "cannot create ");
  if (opts.level < ArcOpts::kMinLevel || opts.level > ArcOpts::kMaxLevel)
    throw std::runtime_error("unsupported compression level " + std::to_string(opts.level));

  progress.phase.exchange(kScanning);
  progress.set_current("scanning");
  std::vector<Item> items;
  uint64_t input_size = scan_root(src, items, progress, warn);
  progress.set_phase(kCompressing, input_size);

  const std::string dir = dir_of(archive);
  const std::string temp_dir = opts.tmpdir.empty() ? dir : opts.tmpdir;
  const std::string method = std::to_string(opts.level);
  const std::string name = root_name(src);
  const int workers = opts.threads >= 1 ? opts.threads : worker_count(opts.level);

  // The temporary archive gets a fresh name of its own beside the archive
  // (two runs writing the same archive never share it) and is created with
  // O_EXCL|O_NOFOLLOW, so nothing planted under such a name is followed or
  // overwritten. Creation, rename and removal all go through one descriptor
  // of the directory.
  const std::string leaf = leaf_of(archive);
  Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (leaf.empty()) throw std::runtime_error("cannot create " + archive + errno_suffix(EISDIR));
  if (!dir_fd.valid()) fail("cannot create ", archive);
  std::string part_leaf;
  Fd part_fd(create_unique_file(dir_fd.get(), leaf, ".qkpart", part_leaf));
  const PartFile part_name{nullptr, archive.substr(0, archive.size() - leaf.size()) + part_leaf};
  if (!part_fd.valid()) fail("cannot create ", part_name.path);
  TempPath part_guard;  // removed on every exit but the rename
  part_guard.set_at(dir_fd.get(), part_leaf, part_name.path);
  File f(::fdopen(part_fd.get(), "wb"));
  if (!f) fail("cannot create ", part_name.path);
  part_fd.release();
  const PartFile part{f.get(), part_name.path};

  ArcHeader header;
  header.input_size = input_size;
  unsigned char hb[kHeaderSize];
  encode_header(header, hb);
  write_exact(part, hb, sizeof hb);

  {
    Producer producer(items, temp_dir, opts.transforms, opts.exact, progress, &warn);
    if (workers > 1 && input_size >= kRangeUnit) {
      compress_ranges(part, producer, temp_dir, workers, progress, method, name);
    } else {
      FileOut out(f.get(), progress, part.path);
      libzpaq::compress(&producer, &out, method.c_str(), name.c_str(), nullptr, true);
      patch_tar_size(part, producer.produced());
    }
  }
  // On disk before it takes the archive's name: a crash right after the
  // rename must not leave an empty or partial file there.
  if (std::fflush(f.get()) != 0) fail("write failed: ", part.path);
  if (::fsync(fileno(f.get())) != 0) fail("write failed: ", part.path);
  if (!f.close()) fail("close failed: ", part.path);
  if (::renameat(dir_fd.get(), part_leaf.c_str(), dir_fd.get(), leaf.c_str()) != 0)
    throw std::runtime_error("rename to " + archive + " failed" + errno_suffix(errno));
  part_guard.keep();
}

}  // namespace qk
