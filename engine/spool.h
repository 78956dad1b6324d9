// spool.h - the engine's one temporary byte store, and random-access sources.
//
// A qk::Spool is append-only. It stays in memory up to 16 MiB and moves
// itself, whole, into a temporary file in `dir` on the first append that
// would pass that limit. The file has no name (O_TMPFILE, or a "qkspool"
// name unlinked at once), so closing it on destruction, or the process
// ending in any way, frees it. It is
// filled by one thread and only read afterwards, so any number of threads
// may call read_at() (positioned reads) at once after the last append.
//
// A qk::Src is a sized random-access view over a spool (src_spool) or over a
// window of another source (src_sub); it must not outlive what it views.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qk {

// A byte sink: takes every byte it is given, in order, or throws.
using ByteSink = std::function<void(const unsigned char*, size_t)>;

class Spool {
 public:
  static constexpr uint64_t kMemoryLimit = 16u << 20;  // 16,777,216 bytes
  static constexpr size_t kPiece = 65536;               // for_each piece size

  explicit Spool(std::string dir);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void append(const void* data, size_t n);
  // Bytes stored at `pos` (at most n); 0 at or past the end.
  size_t read_at(uint64_t pos, void* buf, size_t n) const;
  // Delivers the whole content in order: one call while in memory, pieces of
  // 64 KiB once file-backed; an empty spool makes no call.
  void for_each(const ByteSink& fn) const;
  uint64_t size() const { return size_; }

  bool file_backed() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // the unnamed temporary file, -1 while in memory

 private:
  void spill();
  void write_all(const void* data, size_t n);

  std::vector<unsigned char> memory_;
  int fd_ = -1;
  std::string dir_;
  uint64_t size_ = 0;
};

struct Src {
  uint64_t size = 0;
  uint64_t pos = 0;
  // Random access; does not clamp to size (sequential readers do).
  std::function<size_t(uint64_t pos, unsigned char* buf, size_t n)> read;

  // Sequential read from `pos`, clamped to size; 0 at the end.
  size_t next(void* buf, size_t n) {
    if (pos >= size) return 0;
    uint64_t left = size - pos;
    size_t want = n < left ? n : size_t(left);
    size_t got = read(pos, static_cast<unsigned char*>(buf), want);
    pos += got;
    return got;
  }
};

Src src_spool(const Spool& spool, uint64_t offset, uint64_t length);
Src src_sub(const Src& source, uint64_t offset, uint64_t length);

}  // namespace qk
