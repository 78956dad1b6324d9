// Member order of a compressed tree: the directories first, each before
// its contents, then links, then the files of git object stores, then the
// other files by extension (letters folded, none first) and name in byte
// order (capitals before lower case, bytes above
// 0x7f last, a name before the longer names it starts), and a file's
// second names last. Checked on the archive itself, so that the order is
// the one extraction will meet.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/container.h"
#include "engine/entry.h"
#include "engine/posix.h"
#include "engine/spool.h"
#include "extract/block_decode.h"
#include "tar_recorder.h"
#include "temp_dir.h"

namespace {

class ScanOrderTest : public qktest::TempDirTest {};

TEST_F(ScanOrderTest, DirectoriesFirstThenObjectStoresThenFilesByKindThenSecondNames) {
  const std::string src = path("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  // Created out of order, so that neither creation nor directory order
  // happens to match.
  for (const char* f : {"b", "\xc3\xa4", "a.txt", "B", "a-", ".profile", "c.TXT", "d.c"})
    qktest::write_file(src + "/" + f, f);
  ASSERT_EQ(::mkdir((src + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/a/y").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/a.d").c_str(), 0755), 0);
  qktest::write_file(src + "/a/y/z", "z");
  qktest::write_file(src + "/a/y/e.txt", "e");
  qktest::write_file(src + "/a/x", "x");
  qktest::write_file(src + "/a.d/f", "f");
  ASSERT_EQ(::symlink("b", (src + "/a/w").c_str()), 0);
  // A repository: its object store goes before every other file, the rest
  // of ".git" sorts like any file.
  for (const char* d : {"/r", "/r/.git", "/r/.git/objects", "/r/.git/objects/pack",
                        "/r/.git/objects/ab"})
    ASSERT_EQ(::mkdir((src + d).c_str(), 0755), 0);
  qktest::write_file(src + "/r/.git/objects/pack/p.pack", "pack");
  qktest::write_file(src + "/r/.git/objects/ab/cdef", "loose");
  qktest::write_file(src + "/r/.git/HEAD", "head");
  // "a/v.c" is scanned before "d.c": it carries the content, "d.c" links to it.
  ASSERT_EQ(::link((src + "/d.c").c_str(), (src + "/a/v.c").c_str()), 0);

  qk::ArcOpts opts;
  opts.level = 1;
  opts.threads = 1;
  qk::Progress progress;
  qk::Warnings warnings;
  const std::string arc = path("src.zpaq");
  qk::compress(src, arc, opts, progress, &warnings);
  EXPECT_EQ(warnings, qk::Warnings{});

  qktest::Recorder tar;
  qk::File f(std::fopen(arc.c_str(), "rb"));
  ASSERT_TRUE(f);
  const uint64_t size = qktest::read_file(arc).size();
  for (uint64_t start : qk::find_block_starts(f.get())) {
    qk::Spool out(dir_);
    qk::decode_block(f.get(), start, size - start, out, progress);
    out.for_each([&](const unsigned char* p, size_t n) { tar.parser.push(p, n); });
  }
  ASSERT_TRUE(tar.parser.done());
  std::vector<std::string> names;
  for (const qktest::Member& m : tar.members) names.push_back(m.entry.name);
  const std::vector<std::string> want = {
      // directories, in the scan's order
      "src/", "src/a/", "src/a/y/", "src/a.d/", "src/r/", "src/r/.git/",
      "src/r/.git/objects/", "src/r/.git/objects/ab/", "src/r/.git/objects/pack/",
      // links
      "src/a/w",
      // the object store, by kind and name
      "src/r/.git/objects/ab/cdef", "src/r/.git/objects/pack/p.pack",
      // files without an extension (a leading dot opens none), by name
      "src/.profile", "src/B", "src/a-", "src/a.d/f", "src/a/x", "src/a/y/z", "src/b",
      "src/r/.git/HEAD", "src/\xc3\xa4",
      // ".c", then ".txt" and ".TXT" together
      "src/a/v.c", "src/a.txt", "src/a/y/e.txt", "src/c.TXT",
      // second names
      "src/d.c"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(tar.members.back().entry.type, '1');
  EXPECT_EQ(tar.members.back().entry.link, "src/a/v.c");
}

}  // namespace
