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

class FileOut : public libzpaq::Writer {
 public:
  FileOut(std::FILE* f, Progress& p) : f_(f), progress_(p) {}
  void put(int c) override;
  void write(const char* buf, int n) override;
 private:
  std::FILE* f_;
  Progress& progress_;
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

// As SpoolOut, but counts what write() appends into `done`.
class CountSpoolOut : public libzpaq::Writer {
 public:
  CountSpoolOut(Spool& s, Progress& p) : spool_(s), progress_(p) {}
  void put(int c) override;
  void write(const char* buf, int n) override;
 private:
  Spool& spool_;
  Progress& progress_;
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
