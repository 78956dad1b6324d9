#include "engine/sparse_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <unistd.h>

#include "engine/error.h"

namespace qk {

namespace {

bool all_zero(const unsigned char* p, size_t n) {
  static const unsigned char kZeros[kSparseBlock] = {};
  return std::memcmp(p, kZeros, n) == 0;
}

}  // namespace

SparseWriter::SparseWriter(Fd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), block_(new unsigned char[kSparseBlock]) {}

void SparseWriter::write(const unsigned char* p, size_t n) {
  while (n > 0) {
    if (held_ == 0 && n >= kSparseBlock) {
      // Whole blocks of the piece go out without a copy.
      put_block(p, kSparseBlock);
      p += kSparseBlock;
      n -= kSparseBlock;
      continue;
    }
    size_t take = std::min(n, kSparseBlock - held_);
    std::memcpy(block_.get() + held_, p, take);
    held_ += take;
    p += take;
    n -= take;
    if (held_ == kSparseBlock) {
      held_ = 0;
      put_block(block_.get(), kSparseBlock);
    }
  }
}

// The block at offset_: written when it holds anything but zeros, skipped
// (left a hole, or zeros read back past the end until ftruncate) otherwise.
void SparseWriter::put_block(const unsigned char* p, size_t n) {
  if (!all_zero(p, n)) {
    uint64_t at = offset_;
    while (n > 0) {
      ssize_t w = ::pwrite(fd_.get(), p, n, off_t(at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw_error(ErrorCode::kWriteFailed, path_, w < 0 ? errno : ENOSPC);
      p += w;
      n -= size_t(w);
      at += uint64_t(w);
    }
  }
  offset_ += kSparseBlock;
}

void SparseWriter::finish() {
  const uint64_t length = size();
  if (held_ > 0) {
    put_block(block_.get(), held_);
    held_ = 0;
  }
  offset_ = length;
  // Skipped blocks at the end leave the file short until its length is set.
  if (::ftruncate(fd_.get(), off_t(length)) != 0)
    throw_error(ErrorCode::kWriteFailed, path_, errno);
}

bool SparseWriter::close() {
  if (!fd_.valid()) return true;
  return ::close(fd_.release()) == 0;
}

}  // namespace qk
