#include "engine/adapters.h"

#include <cerrno>
#include <cstring>

#include "engine/error.h"
#include "engine/posix.h"

namespace qk {
namespace {

bool starts_with(const char* text, const char* head) {
  return std::strncmp(text, head, std::strlen(head)) == 0;
}

// libzpaq says what went wrong only in words. They are read here, once,
// and become a code; nothing after this point looks at them again. Memory
// and its writer (libzpaq's generated code turns any exception of a writer
// into "Write error") are trouble around the data; everything else the
// library reports is about the data it was given.
ErrorCode zpaq_error_code(const char* msg) {
  if (starts_with(msg, "Out of memory") || starts_with(msg, "allocx failed"))
    return ErrorCode::kZpaqOutOfMemory;
  if (starts_with(msg, "Write error")) return ErrorCode::kZpaqWriteError;
  return ErrorCode::kZpaqBadData;
}

}  // namespace
}  // namespace qk

// libzpaq reports every error through this hook, which must not return.
// The failure keeps the library's words as its message.
void libzpaq::error(const char* msg) { qk::throw_error(qk::zpaq_error_code(msg), msg); }

namespace qk {
namespace {

size_t clamp(int n, uint64_t left) {
  return uint64_t(n) < left ? size_t(n) : size_t(left);
}

}  // namespace

int FileIn::read(char* buf, int n) {
  size_t got = std::fread(buf, 1, size_t(n), f_);
  check_cancel(progress_);
  return int(got);
}

int FileIn::get() {
  unsigned char c;
  size_t got = std::fread(&c, 1, 1, f_);
  check_cancel(progress_);
  return got ? c : -1;
}

int RangeIn::read(char* buf, int n) {
  if (left_ == 0) return 0;
  size_t got = std::fread(buf, 1, clamp(n, left_), f_);
  left_ -= got;
  check_cancel(progress_);
  return int(got);
}

int RangeIn::get() {
  if (left_ == 0) return -1;
  unsigned char c;
  size_t got = std::fread(&c, 1, 1, f_);
  left_ -= got;
  check_cancel(progress_);
  return got ? c : -1;
}

void FileOut::fail() const {
  throw_error(ErrorCode::kWriteFailed, path_, errno);
}

void FileOut::write(const char* buf, int n) {
  if (std::fwrite(buf, 1, size_t(n), f_) != size_t(n)) fail();
  check_cancel(progress_);
}

void FileOut::put(int c) {
  if (std::fputc(c & 0xFF, f_) == EOF) fail();
  check_cancel(progress_);
}

void SpoolOut::write(const char* buf, int n) {
  spool_.append(buf, size_t(n));
  check_cancel(progress_);
}

// libzpaq reads a whole block (up to 16 MiB) before it compresses it and
// then emits the result byte by byte through put(), so put() is the only
// place where a cancellation can be seen during a block: without this check
// a Cancel waits for the block to finish, tens of seconds at level 4. An
// atomic load per output byte costs nothing next to the context models.
void SpoolOut::put(int c) {
  unsigned char b = static_cast<unsigned char>(c);
  spool_.append(&b, 1);
  check_cancel(progress_);
}

}  // namespace qk
