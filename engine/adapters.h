// adapters.h - the libzpaq::Reader / libzpaq::Writer implementations.
//
// libzpaq never sees a file name: it reads and writes through these small
// adapters, which also count bytes into the job's qk::Progress and make
// every call a cancellation point. The check runs after the call's data has
// moved, so a cancelled call has still consumed or produced its bytes. None
// of them buffers or owns what it points to.
//
//   compression:  Producer or SpoolIn  ->  libzpaq  ->  FileOut or SpoolOut
//   extraction:   FileIn or RangeIn    ->  libzpaq  ->  PushOut or CountSpoolOut
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include <libzpaq.h>

#include "engine/progress.h"
#include "engine/spool.h"
#include "engine/tar.h"

namespace qk {

class FileIn : public libzpaq::Reader {
 public:
  FileIn(std::FILE* f, Progress& p) : f_(f), progress_(p) {}
  int get() override;
  int read(char* buf, int n) override;
 private:
  std::FILE* f_;
  Progress& progress_;
};

// Delivers `count` bytes from the current position of `f`, then end of input.
class RangeIn : public libzpaq::Reader {
 public:
  RangeIn(std::FILE* f, uint64_t count, Progress& p) : f_(f), left_(count), progress_(p) {}
  int get() override;
  int read(char* buf, int n) override;
  uint64_t left() const { return left_; }
 private:
  std::FILE* f_;
  uint64_t left_;
  Progress& progress_;
};

// Delivers `count` bytes of `spool` from `pos`, counting them into `done`.
class SpoolIn : public libzpaq::Reader {
 public:
  SpoolIn(const Spool& s, uint64_t pos, uint64_t count, Progress& p)
      : spool_(s), pos_(pos), left_(count), progress_(p) {}
  int get() override;
  int read(char* buf, int n) override;
 private:
  const Spool& spool_;
  uint64_t pos_;
  uint64_t left_;
  Progress& progress_;
};

// `path` names the file in the "write failed: " message.
class FileOut : public libzpaq::Writer {
 public:
  FileOut(std::FILE* f, Progress& p, std::string path = std::string())
      : f_(f), progress_(p), path_(std::move(path)) {}
  void put(int c) override;
  void write(const char* buf, int n) override;
 private:
  [[noreturn]] void fail() const;
  std::FILE* f_;
  Progress& progress_;
  std::string path_;
};

class SpoolOut : public libzpaq::Writer {
 public:
  SpoolOut(Spool& s, Progress& p) : spool_(s), progress_(p) {}
  void put(int c) override;
  void write(const char* buf, int n) override;
 private:
  Spool& spool_;
  Progress& progress_;
};

// As SpoolOut, but counts what write() appends into `done`. A failed append
// is also kept in failure(): libzpaq's generated post-processing code turns
// any exception of its writer into a bare "Write error", and the decoder
// reports the kept one instead, with its path and reason.
class CountSpoolOut : public libzpaq::Writer {
 public:
  CountSpoolOut(Spool& s, Progress& p) : spool_(s), progress_(p) {}
  void put(int c) override;
  void write(const char* buf, int n) override;
  std::exception_ptr failure() const { return failure_; }
 private:
  void append(const void* p, size_t n);
  Spool& spool_;
  Progress& progress_;
  std::exception_ptr failure_;
};

// Feeds the tar parser; counts into `done` when `count` is set.
class PushOut : public libzpaq::Writer {
 public:
  PushOut(TarParser& parser, Progress& p, bool count) : parser_(parser), progress_(p), count_(count) {}
  void put(int c) override;
  void write(const char* buf, int n) override;
 private:
  TarParser& parser_;
  Progress& progress_;
  bool count_;
};

}  // namespace qk
