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

void compress_ranges(std::FILE* f, Producer& producer, const std::string& temp_dir,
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
    job.out->for_each([f](const unsigned char* p, size_t n) { write_exact(f, p, n); });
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
  if (sources.empty()) throw std::runtime_error("nothing to compress");
  for (const std::string& src : sources) require_whole_path(src, "cannot stat ");
  require_whole_path(archive, "cannot create ");

  // Each source becomes a top-level member under its own last component;
  // two with the same one would extract on top of each other. The names,
  // joined by '/' (which no name holds), go into the blocks' file name
  // field, so a reader can tell what an archive creates without decoding.
  std::string name;
  for (size_t i = 0; i < sources.size(); ++i) {
    std::string root = root_name(sources[i]);
    for (size_t j = 0; j < i; ++j)
      if (root_name(sources[j]) == root)
        throw std::runtime_error("two items named " + root + ": " + sources[j] + " and " +
                                 sources[i]);
    name += (i ? "/" : "") + root;
  }

  progress.phase.exchange(kScanning);
  progress.set_current("scanning");
  std::vector<Item> items;
  uint64_t input_size = 0;
  for (const std::string& src : sources) input_size += scan_root(src, items, progress, warn);
  progress.set_phase(kCompressing, input_size);

  const std::string part = archive + ".qkpart";
  const std::string temp_dir = opts.tmpdir.empty() ? dir_of(archive) : opts.tmpdir;
  const std::string method = std::to_string(opts.level);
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
    if (workers > 1 && input_size >= kRangeUnit) {
      compress_ranges(f.get(), producer, temp_dir, workers, progress, method, name);
    } else {
      FileOut out(f.get(), progress);
      libzpaq::compress(&producer, &out, method.c_str(), name.c_str(), nullptr, true);
      patch_tar_size(f.get(), producer.produced());
    }
  }
  if (std::fflush(f.get()) != 0) throw std::runtime_error("write failed");
  if (!f.close()) throw std::runtime_error("close failed");
  if (std::rename(part.c_str(), archive.c_str()) != 0)
    throw std::runtime_error("rename to " + archive + " failed");
  part_guard.keep();
}

}  // namespace qk
