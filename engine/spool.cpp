/*
 * Collects appended bytes for reading back by offset. Bytes are kept in memory up to kMemoryLimit.
 * The first append that would pass it moves everything to a nameless temporary file in dir_, and
 * all later appends go there too. Every method chooses between memory and file by whether fd_ is
 * open. read_at and for_each read back from either store. src_spool and src_sub make Src views
 * that keep only a pointer to the spool or parent Src, so that object must outlive the view.
 */
#include "engine/spool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "engine/job_temps.h"
#include "engine/posix.h"

namespace qk {

Spool::Spool(std::string dir) : dir_(std::move(dir)) {}

Spool::~Spool() {
  // The file has no name, so closing its last descriptor frees its space.
  if (fd_ >= 0) ::close(fd_);
}

void Spool::write_all(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    // A write that accepts no bytes is reported as ENOSPC.
    if (w <= 0)
      throw_error(ErrorCode::kSpoolWriteFailed, dir_, w < 0 ? errno : ENOSPC);
    p += w;
    n -= size_t(w);
  }
}

// The file never has a name that outlives the process: an O_TMPFILE has
// none at all, and where the file system cannot make one, the mkstemp name
// is unlinked at once. Even a SIGKILL leaves nothing in `dir` that a later
// run would find (and archive).
void Spool::spill() {
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean the file system or kernel cannot make an O_TMPFILE, so a named file is made
  // and unlinked at once.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string tmpl = dir_ + "/" + kSpoolPrefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.data());
  }
  if (fd < 0) throw_error(ErrorCode::kCannotCreateTemp, dir_, errno);
  fd_ = fd;
  write_all(memory_.data(), memory_.size());
  // Swapping with an empty vector releases the buffer's memory, which clear() would keep.
  std::vector<unsigned char>().swap(memory_);
}

void Spool::append(const void* data, size_t n) {
  if (n == 0) return;
  if (fd_ < 0) {
    // An append that fits stays in memory. One that would pass the limit spills the bytes already
    // held, then goes to the file itself.
    if (size_ + n <= kMemoryLimit) {
      const unsigned char* p = static_cast<const unsigned char*>(data);
      memory_.insert(memory_.end(), p, p + n);
      size_ += n;
      return;
    }
    spill();
  }
  write_all(data, n);
  size_ += n;
}

size_t Spool::read_at(uint64_t pos, void* buf, size_t n) const {
  // A position at or past the end reads nothing and returns 0.
  if (pos >= size_) return 0;
  uint64_t left = size_ - pos;
  size_t want = n < left ? n : size_t(left);
  if (fd_ < 0) {
    std::memcpy(buf, memory_.data() + pos, want);
    return want;
  }
  // pread may return fewer bytes than asked, and the caller gets that short count.
  ssize_t r = ::pread(fd_, buf, want, off_t(pos));
  if (r < 0) throw_error(ErrorCode::kSpoolReadFailed, dir_, errno);
  return size_t(r);
}

void Spool::for_each(const ByteSink& fn) const {
  if (fd_ < 0) {
    if (!memory_.empty()) fn(memory_.data(), memory_.size());
    return;
  }
  std::vector<unsigned char> buf(kPiece);
  for (uint64_t off = 0; off < size_;) {
    size_t count = size_ - off < kPiece ? size_t(size_ - off) : kPiece;
    ssize_t r = ::pread(fd_, buf.data(), count, off_t(off));
    if (r < 0) throw_error(ErrorCode::kSpoolReadFailed, dir_, errno);
    // A file shorter than size_ ends the walk without an error.
    if (r == 0) return;
    fn(buf.data(), size_t(r));
    off += uint64_t(r);
  }
}

Src src_spool(const Spool& spool, uint64_t offset, uint64_t length) {
  Src s;
  s.size = length;
  const Spool* sp = &spool;
  // The view's offset is added to each read, so position 0 of the view is `offset` in the spool.
  s.read = [sp, offset](uint64_t p, unsigned char* buf, size_t n) {
    return sp->read_at(offset + p, buf, n);
  };
  return s;
}

Src src_sub(const Src& source, uint64_t offset, uint64_t length) {
  Src s;
  s.size = length;
  const Src* parent = &source;
  s.read = [parent, offset](uint64_t p, unsigned char* buf, size_t n) {
    return parent->read(offset + p, buf, n);
  };
  return s;
}

}  // namespace qk
