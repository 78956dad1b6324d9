// adapters.h - the libzpaq::Reader / libzpaq::Writer implementations.
//
// libzpaq never sees a file name: it reads and writes through these small
// adapters, which also count bytes into the job's qk::Progress and make
// every call a cancellation point. The check runs after the call's data has
// moved, so a cancelled call has still consumed or produced its bytes. None
// of them buffers or owns what it points to.
//
//   compression:    the block cutter  ->  libzpaq  ->  FileOut (inline), or
//                                                     SpoolOut per block (pooled)
//   extraction:     RangeIn, one block  ->  libzpaq  ->  block_decode's writer
//   archive probe:  FileIn              ->  libzpaq  ->  the root names it holds
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <libzpaq.h>

#include "engine/progress.h"
#include "engine/spool.h"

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

}  // namespace qk
