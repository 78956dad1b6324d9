// extractor_fixture.h - a scratch target directory and member feeding for
// the member writer's tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/tar.h"
#include "extract/extractor.h"
#include "temp_dir.h"

namespace extractor_test {


using qk::TarEntry;

// Only type, name, link, mode and mtime are set; every other field keeps its default.
inline TarEntry entry(char type, const std::string& name, uint32_t mode = 0644, int64_t mtime = 1000000,
               const std::string& link = "") {
  TarEntry e;
  e.type = type;
  e.name = name;
  e.link = link;
  e.mode = mode;
  e.mtime = mtime;
  return e;
}

using qktest::read_file;
using qktest::remove_tree;

// Sorting lets tests compare against a literal vector whatever order list_dir returns.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names = qktest::list_dir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

inline void put_file(const std::string& path, const std::string& bytes) {
  qktest::write_file(path, bytes);
}

// lstat does not follow links, so a link counts as existing even when its target is missing.
inline bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
inline bool is_link(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// A missing entry fails the test without aborting it, and the zeroed stat is returned.
inline struct stat lstat_of(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class ExtractorTest : public qktest::TempDirTest {
 protected:
  // out is the extraction target; outside is a 0700 sibling that tests use as a link target to
  // detect anything landing outside out.
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir_;
    dst_ = root_ + "/out";
    outside_ = root_ + "/outside";
    ASSERT_EQ(::mkdir(dst_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0700), 0);
  }

  // An empty dst selects out; warnings the extractor reports are collected in warnings_ for the
  // tests to compare.
  std::unique_ptr<qk::Extractor> make(const std::string& dst = "") {
    return std::make_unique<qk::Extractor>(dst.empty() ? dst_ : dst, root_, progress_, &warnings_);
  }
  std::string at(const std::string& name) const { return dst_ + "/" + name; }

  // What the parser does for one member: entry, data when asked for, end.
  bool feed(qk::Extractor& x, const TarEntry& e, const std::string& data = "") {
    // Calls come in the parser's order: on_data only when on_entry wanted the member and there is
    // data, on_end every time, even for a skipped member.
    bool want = x.on_entry(e);
    if (want && !data.empty())
      x.on_data(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    x.on_end();
    return want;
  }
  bool file(qk::Extractor& x, const std::string& name, const std::string& data,
            uint32_t mode = 0644, int64_t mtime = 1000000) {
    // Type '0' is a regular file, '2' a symbolic link and '5' a directory, as in tar headers.
    return feed(x, entry('0', name, mode, mtime), data);
  }
  void link(qk::Extractor& x, const std::string& name, const std::string& target) {
    feed(x, entry('2', name, 0777, 1000000, target));
  }
  void dir(qk::Extractor& x, const std::string& name, uint32_t mode = 0755, int64_t mtime = 1000000) {
    feed(x, entry('5', name, mode, mtime));
  }

  std::string root_, dst_, outside_;
  qk::Progress progress_;
  qk::Warnings warnings_;
};

}  // namespace extractor_test
