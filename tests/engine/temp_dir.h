// temp_dir.h - a scratch directory per test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libzpaq.h>

#include "compress/block_compress.h"
#include "engine/posix.h"

namespace qktest {

// A test may leave a tree with modes like 0400; the engine's remover copes.
inline void remove_tree(const std::string& path) { qk::remove_tree(path); }

// Names in `dir` (not . and ..), unsorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  qk::dir_names(dir, names);
  return names;
}

// The whole file, or "" when it cannot be opened.
inline std::string read_file(const std::string& path) {
  std::string s;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// A libzpaq reader that delivers a string, then end of input; the string
// must outlive it.
class StringIn : public libzpaq::Reader {
 public:
  explicit StringIn(const std::string& s) : s_(s) {}
  int get() override { return pos_ < s_.size() ? (unsigned char)s_[pos_++] : -1; }
  int read(char* buf, int n) override {
    size_t k = s_.copy(buf, size_t(n), pos_);
    pos_ += k;
    return int(k);
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

// A libzpaq writer that keeps what it is given, in `s`.
struct StringOut : libzpaq::Writer {
  void put(int c) override { s.push_back(char(c)); }
  void write(const char* buf, int n) override { s.append(buf, size_t(n)); }
  std::string s;
};

// One block of `data` as the compressor writes it for `method`, its
// segment named "x".
inline std::string block_of(const std::string& data, const std::string& method) {
  libzpaq::StringBuffer in;
  in.write(data.data(), int(data.size()));
  StringOut out;
  qk::compress_block_bytes(in, out, method, "x");
  return out.s;
}

// Text with x86-like calls and jumps (E8/E9, three address bytes, then
// 00 or FF), so the E8E9 filter has work on both sides.
inline std::string code_like(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "mov eax, " + std::to_string(x % 300) + "; ";
    s.push_back(char(x & 1 ? 0xE8 : 0xE9));
    s.push_back(char(x >> 8));
    s.push_back(char(x >> 16));
    s.push_back(char(x >> 24));
    s.push_back(char(x & 2 ? 0x00 : 0xFF));
  }
  s.resize(n);
  return s;
}

// Deterministic, poorly compressible bytes.
inline std::string pattern_bytes(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qk-engine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { remove_tree(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace qktest
