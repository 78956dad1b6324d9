// Member writer: name and link-target rules, links old and new, the deferred
// directory pass, cleanup and cancellation.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "extractor_fixture.h"

namespace extractor_test {
namespace {

TEST_F(ExtractorTest, NamesThatCouldClimbOutAreSkipped) {
  auto x = make();
  for (const std::string name : {"../x", "a/../b", "/etc/x", "..", ""}) {
    SCOPED_TRACE(name);
    warnings_.clear();
    EXPECT_FALSE(file(*x, name, "bad"));
    ASSERT_EQ(warnings_, qk::Warnings{"skipped unsafe member: " + name});
  }
  EXPECT_TRUE(names_in(dst_).empty());
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"out", "outside"}));
}

TEST_F(ExtractorTest, OddButSafeNamesAreExtracted) {
  auto x = make();
  for (const std::string name : {"a/..b", "..a", "./x", "a//b", "a/./c"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(file(*x, name, "data of " + name));
    EXPECT_EQ(read_file(at(name)), "data of " + name);
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ExtractorTest, MembersBelowALinkMadeInThisRunAreSkipped) {
  auto x = make();
  dir(*x, "b");
  link(*x, "a", "b");
  ASSERT_TRUE(is_link(at("a")));
  EXPECT_FALSE(file(*x, "a/x", "x"));
  EXPECT_FALSE(file(*x, "a/y/z", "z"));
  dir(*x, "a/d");
  link(*x, "a/l", "t");
  EXPECT_EQ(warnings_, (qk::Warnings{"skipped member under symlink: a/x",
                                     "skipped member under symlink: a/y/z",
                                     "skipped member under symlink: a/d",
                                     "skipped member under symlink: a/l"}));
  EXPECT_TRUE(names_in(at("b")).empty());

  warnings_.clear();
  EXPECT_TRUE(file(*x, "ab/x", "not under a"));  // a prefix of the name, not a parent
  EXPECT_EQ(read_file(at("ab/x")), "not under a");
  EXPECT_TRUE(file(*x, "a", "the link's own name"));
  EXPECT_TRUE(S_ISREG(lstat_of(at("a")).st_mode));
  EXPECT_EQ(read_file(at("a")), "the link's own name");
  EXPECT_TRUE(warnings_.empty());
  // Once replaced, the path holds a file: a member below it is skipped
  // with a warning naming it, not a failure to create below a file.
  EXPECT_FALSE(file(*x, "a/late", "x"));
  EXPECT_EQ(warnings_, qk::Warnings{"skipped, file in the way: a/late"});
}

// Targets are stored as they are: build trees and configuration folders
// hold links that climb with ".." or are absolute. Only a link that cannot
// exist (an empty target) is missing, with a warning.
TEST_F(ExtractorTest, LinksComeBackWhateverTheirTarget) {
  auto x = make();
  for (const std::string target : {"../up", "/abs", "sub/../../up", "sub/./t", "t", "..t"}) {
    SCOPED_TRACE(target);
    link(*x, "d/l", target);
    char buf[256];
    ssize_t n = ::readlink(at("d/l").c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), target);
  }
  EXPECT_TRUE(warnings_.empty());
  link(*x, "e", "");
  EXPECT_EQ(warnings_, qk::Warnings{"symlink failed: " + at("e") + " (No such file or directory)"});
  EXPECT_FALSE(lexists(at("e")));
  EXPECT_EQ(names_in(dst_), (std::vector<std::string>{"d"}));  // no temporary left
  EXPECT_EQ(names_in(at("d")), (std::vector<std::string>{"l"}));
}

TEST_F(ExtractorTest, FileMemberReplacesALinkInsteadOfWritingThroughIt) {
  put_file(outside_ + "/secret", "keep me");
  ASSERT_EQ(::chmod((outside_ + "/secret").c_str(), 0640), 0);
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), at("f").c_str()), 0);
  auto x = make();
  EXPECT_TRUE(file(*x, "f", "new", 0600));
  EXPECT_TRUE(S_ISREG(lstat_of(at("f")).st_mode));
  EXPECT_EQ(read_file(at("f")), "new");
  EXPECT_EQ(read_file(outside_ + "/secret"), "keep me");
  EXPECT_EQ(lstat_of(outside_ + "/secret").st_mode & 07777, 0640u);  // the member's 0600 went to f
}

// Links that were in the target before the run: nothing may land outside,
// however the member reaches the link ("./" and "//" spell the same path).
TEST_F(ExtractorTest, NothingIsCreatedThroughALinkAlreadyInTheTarget) {
  ASSERT_EQ(::symlink(outside_.c_str(), at("a").c_str()), 0);
  ASSERT_EQ(::mkdir(at("p").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), at("p/q").c_str()), 0);
  const TarEntry cases[] = {
      entry('0', "a/x"),           entry('0', "./a/x"),  entry('0', "a//x"),
      entry('0', "a/new/deep/x"),  entry('5', "a/d"),    entry('2', "a/l", 0777, 0, "t"),
      entry('g', "a/g"),           entry('0', "p/q/x"),  entry('5', "p/q/d/"),
  };
  auto x = make();
  for (const TarEntry& e : cases) {
    SCOPED_TRACE(e.name);
    warnings_.clear();
    EXPECT_FALSE(feed(*x, e, "data"));
    EXPECT_EQ(warnings_, qk::Warnings{"skipped member under symlink: " + e.name});
  }
  x->apply_dir_attrs();
  EXPECT_TRUE(names_in(outside_).empty());
  EXPECT_EQ(lstat_of(outside_).st_mode & 07777, 0700u);
  EXPECT_TRUE(is_link(at("a")));
}

TEST_F(ExtractorTest, DirectoryMemberReplacesALinkAndLeavesItsTargetAlone) {
  const struct timespec old[2] = {{5000, 0}, {5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, outside_.c_str(), old, 0), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), at("d").c_str()), 0);
  auto x = make();
  dir(*x, "d", 0777, 123456);
  dir(*x, "d/", 0777, 123456);
  EXPECT_TRUE(file(*x, "d/x", "inside"));
  EXPECT_TRUE(warnings_.empty());
  x->apply_dir_attrs();
  struct stat st = lstat_of(outside_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 5000);
  EXPECT_TRUE(names_in(outside_).empty());
  st = lstat_of(at("d"));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(read_file(at("d/x")), "inside");
}

// The tree may change between a directory's member and the final pass; the
// pass must not follow a link that has taken the directory's place.
TEST_F(ExtractorTest, DirectoryPassNeverFollowsALink) {
  ASSERT_EQ(::mkdir((outside_ + "/q").c_str(), 0700), 0);
  auto x = make();
  dir(*x, "d", 0777, 123456);
  dir(*x, "p", 0755, 123456);
  dir(*x, "p/q", 0777, 123456);
  ASSERT_EQ(::rmdir(at("d").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), at("d").c_str()), 0);
  ASSERT_EQ(::rmdir(at("p/q").c_str()), 0);
  ASSERT_EQ(::rmdir(at("p").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), at("p").c_str()), 0);
  x->apply_dir_attrs();
  EXPECT_EQ(lstat_of(outside_).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(outside_ + "/q").st_mode & 07777, 0700u);
  EXPECT_NE(lstat_of(outside_ + "/q").st_mtime, 123456);
}

TEST_F(ExtractorTest, ExistingDirectoryIsReusedAndGetsItsAttributes) {
  ASSERT_EQ(::mkdir(at("e").c_str(), 0700), 0);
  put_file(at("e/old"), "old");
  auto x = make();
  dir(*x, "e/", 0750, 777777);
  EXPECT_TRUE(file(*x, "e/new", "new"));
  x->apply_dir_attrs();
  EXPECT_EQ(names_in(at("e")), (std::vector<std::string>{"new", "old"}));
  struct stat st = lstat_of(at("e"));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtime, 777777);
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ExtractorTest, DevicesAndFifosAreIgnoredSilently) {
  auto x = make();
  for (char type : {'3', '4', '6'}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(feed(*x, entry(type, "special", 0644, 1, "target"), "data"));
  }
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(names_in(dst_).empty());
}

inline std::pair<dev_t, ino_t> inode(const std::string& p) {
  struct stat st = lstat_of(p);
  return {st.st_dev, st.st_ino};
}

// A hard link becomes another name of a file this run extracted, and of
// nothing else: not of a file that was there before, not of one outside,
// not through a link, not of one replaced since it was extracted.
TEST_F(ExtractorTest, HardLinksNameOnlyFilesThisRunExtracted) {
  put_file(at("pre-existing"), "the user's");
  put_file(outside_ + "/secret", "outside");
  auto x = make();
  dir(*x, "d");
  EXPECT_TRUE(file(*x, "d/a", "shared", 0640, 1234));
  EXPECT_TRUE(file(*x, "b", "to be replaced", 0600));
  link(*x, "l", "d");
  EXPECT_TRUE(file(*x, "swapped", "extracted"));
  put_file(at("elsewhere"), "put there after extraction");
  ASSERT_EQ(::rename(at("elsewhere").c_str(), at("swapped").c_str()), 0);

  struct Case {
    std::string name, target, warning;  // empty: linked to d/a
  };
  const Case cases[] = {
      {"d/second", "d/a", ""},
      {"third", "./d//a", ""},                         // the same member, spelled otherwise
      {"b", "d/a", ""},                                // replaces a file of its own kind
      {"fourth", "third", ""},                         // a link of a link
      {"x1", "missing", "skipped hard link to a file not extracted: x1 -> missing"},
      {"x2", "pre-existing", "skipped hard link to a file not extracted: x2 -> pre-existing"},
      {"x3", "../outside/secret", "skipped hard link to a file not extracted: x3 -> ../outside/secret"},
      {"x4", "l/a", "skipped hard link to a file not extracted: x4 -> l/a"},
      {"x5", "d", "skipped hard link to a file not extracted: x5 -> d"},
      {"x6", "swapped", "skipped hard link, its target has changed: x6 -> swapped"},
      {"l/x7", "d/a", "skipped member under symlink: l/x7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    EXPECT_FALSE(feed(*x, entry('1', c.name, 0644, 99, c.target)));
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings_.empty()) << warnings_.front();
      EXPECT_EQ(inode(at(c.name)), inode(at("d/a")));
    } else {
      EXPECT_EQ(warnings_, qk::Warnings{c.warning});
    }
  }
  struct stat st = lstat_of(at("d/a"));
  EXPECT_EQ(st.st_nlink, 5u);  // d/a, d/second, third, b, fourth
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the link member's own mode and time change nothing
  EXPECT_EQ(st.st_mtime, 1234);
  EXPECT_EQ(read_file(at("pre-existing")), "the user's");
  EXPECT_EQ(lstat_of(at("pre-existing")).st_nlink, 1u);
  EXPECT_EQ(lstat_of(outside_ + "/secret").st_nlink, 1u);
  EXPECT_EQ(names_in(dst_), (std::vector<std::string>{"b", "d", "fourth", "l", "pre-existing",
                                                      "swapped", "third"}));
  EXPECT_EQ(names_in(at("d")), (std::vector<std::string>{"a", "second"}));

  // Extracting again over the result: the file is new, its other names
  // follow it, and a name that is already that file stays as it is.
  warnings_.clear();
  auto again = make();
  EXPECT_TRUE(file(*again, "d/a", "shared, new"));
  EXPECT_FALSE(feed(*again, entry('1', "third", 0644, 99, "d/a")));
  EXPECT_FALSE(feed(*again, entry('1', "third", 0644, 99, "d/a")));
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(inode(at("third")), inode(at("d/a")));
  EXPECT_EQ(read_file(at("third")), "shared, new");
  EXPECT_EQ(names_in(dst_).size(), 7u);  // no temporary left
}

// What stands where a member goes and is of another kind (a file where a
// directory or link comes, a directory where a file or link comes) may be
// the user's: it stays and the member is skipped, naming it. Links in the
// way are replaced; entries of the member's kind are replaced or reused.
TEST_F(ExtractorTest, AnEntryOfAnotherKindInTheWayStays) {
  ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("full").c_str(), 0755), 0);
  put_file(at("full/keep"), "k");
  for (const char* n : {"file-for-dir", "file-for-link", "file-for-hard"}) put_file(at(n), n);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("dir-for-link").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("dir-for-hard").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("t", at("link-for-dir").c_str()), 0);

  auto x = make();
  EXPECT_TRUE(file(*x, "source", "s"));
  const struct {
    TarEntry member;
    const char* warning;  // nullptr: placed
  } cases[] = {
      {entry('0', "empty"), "skipped, directory in the way: empty"},
      {entry('0', "full"), "skipped, directory in the way: full"},
      {entry('g', "full"), "skipped, directory in the way: full"},
      {entry('0', "fifo"), "skipped, file in the way: fifo"},
      {entry('5', "file-for-dir"), "skipped, file in the way: file-for-dir"},
      {entry('0', "file-for-dir/inner"), "skipped, file in the way: file-for-dir/inner"},
      {entry('2', "file-for-link", 0777, 1, "t"), "skipped, file in the way: file-for-link"},
      {entry('2', "dir-for-link", 0777, 1, "t"), "skipped, directory in the way: dir-for-link"},
      {entry('1', "dir-for-hard", 0644, 1, "source"), "skipped, directory in the way: dir-for-hard"},
      {entry('1', "file-for-hard", 0644, 1, "source"), nullptr},
      {entry('5', "link-for-dir"), nullptr},
      {entry('5', "full"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.name);
    warnings_.clear();
    feed(*x, c.member, "data");
    EXPECT_EQ(warnings_, c.warning ? qk::Warnings{c.warning} : qk::Warnings{});
  }
  EXPECT_EQ(names_in(at("empty")), std::vector<std::string>{});
  EXPECT_EQ(names_in(at("full")), std::vector<std::string>{"keep"});
  EXPECT_TRUE(S_ISFIFO(lstat_of(at("fifo")).st_mode));
  for (const char* n : {"file-for-dir", "file-for-link"}) EXPECT_EQ(read_file(at(n)), n);
  EXPECT_TRUE(S_ISDIR(lstat_of(at("dir-for-link")).st_mode));
  EXPECT_TRUE(S_ISDIR(lstat_of(at("dir-for-hard")).st_mode));
  EXPECT_EQ(read_file(at("file-for-hard")), "s");
  EXPECT_TRUE(S_ISDIR(lstat_of(at("link-for-dir")).st_mode));
}

TEST_F(ExtractorTest, FilesGetTheirModeAndTimeWhenComplete) {
  auto x = make();
  EXPECT_TRUE(file(*x, "empty", "", 0640, 424242));
  EXPECT_TRUE(file(*x, "sub/dir/full", "abc", 0400, -86400));  // parents made, read-only mode
  struct stat e = lstat_of(at("empty"));
  EXPECT_TRUE(S_ISREG(e.st_mode));
  EXPECT_EQ(e.st_size, 0);
  EXPECT_EQ(e.st_mode & 07777, 0640u);
  EXPECT_EQ(e.st_mtime, 424242);
  struct stat f = lstat_of(at("sub/dir/full"));
  EXPECT_EQ(read_file(at("sub/dir/full")), "abc");
  EXPECT_EQ(f.st_mode & 07777, 0400u);
  EXPECT_EQ(f.st_mtime, -86400);
}

// Nanoseconds reach every kind of member, directories through the final pass.
TEST_F(ExtractorTest, SubSecondTimesAreRestored) {
  auto x = make();
  TarEntry d = entry('5', "d", 0755, 1700000000);
  d.mtime_nsec = 999999999;
  TarEntry f = entry('0', "d/f", 0644, -2);
  f.mtime_nsec = 500000000;
  TarEntry l = entry('2', "d/l", 0777, 1600000000, "f");
  l.mtime_nsec = 1;
  feed(*x, d);
  feed(*x, f, "x");
  feed(*x, l);
  x->apply_dir_attrs();
  const struct {
    const char* name;
    int64_t sec;
    long nsec;
  } want[] = {{"d", 1700000000, 999999999}, {"d/f", -2, 500000000}, {"d/l", 1600000000, 1}};
  for (const auto& w : want) {
    struct stat st = lstat_of(at(w.name));
    EXPECT_EQ(st.st_mtim.tv_sec, w.sec) << w.name;
    EXPECT_EQ(st.st_mtim.tv_nsec, w.nsec) << w.name;
  }
}

TEST_F(ExtractorTest, SetIdAndStickyBitsAreRestored) {
  const uint32_t modes[] = {04755, 02750, 01777, 06711, 07777};
  auto x = make();
  for (uint32_t m : modes) {
    std::string n = std::to_string(m);
    // The high bits above 07777 (file type) are dropped, as stored modes may carry them.
    EXPECT_TRUE(file(*x, "f" + n, "x", 0100000 | m));
    dir(*x, "d" + n, 040000 | m);
  }
  x->apply_dir_attrs();
  for (uint32_t m : modes) {
    std::string n = std::to_string(m);
    SCOPED_TRACE(n);
    EXPECT_EQ(lstat_of(at("f" + n)).st_mode & 07777, m);
    EXPECT_EQ(lstat_of(at("d" + n)).st_mode & 07777, m);
  }
}

// Run without root's privileges (root ignores modes): a read-only directory
// must still receive its files, and a parent without its search bit must
// not keep its child from getting attributes, so the deepest goes first.
// A directory already there that its owner may not read still gets its
// attributes.
TEST_F(ExtractorTest, DirectoryModesComeLastAndDeepestFirst) {
  ASSERT_EQ(::mkdir(at("w").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("w").c_str(), 0311), 0);
  if (::geteuid() == 0) {
    for (const std::string& p : {root_, dst_, at("w")}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
          _exit(2);
        try {
          auto x = make();
          dir(*x, "r", 0400, 1111);
          dir(*x, "r/s", 0500, 2222);
          file(*x, "r/s/f", "deep");
          file(*x, "r/f", "top");
          dir(*x, "w", 0750, 3333);
          x->apply_dir_attrs();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  if (::geteuid() != 0) ::chmod(at("r").c_str(), 0700);  // to look inside
  EXPECT_EQ(read_file(at("r/s/f")), "deep");
  EXPECT_EQ(read_file(at("r/f")), "top");
  struct stat s = lstat_of(at("r/s"));
  EXPECT_EQ(s.st_mode & 07777, 0500u);
  EXPECT_EQ(s.st_mtime, 2222);
  struct stat w = lstat_of(at("w"));
  EXPECT_EQ(w.st_mode & 07777, 0750u);
  EXPECT_EQ(w.st_mtime, 3333);
  if (::geteuid() == 0) {
    struct stat r = lstat_of(at("r"));
    EXPECT_EQ(r.st_mode & 07777, 0400u);
    EXPECT_EQ(r.st_mtime, 1111);
  }
}

TEST_F(ExtractorTest, TargetDirectoryMayItselfBeALink) {
  const std::string via = root_ + "/via";
  ASSERT_EQ(::symlink(dst_.c_str(), via.c_str()), 0);
  auto x = make(via);
  EXPECT_TRUE(file(*x, "f", "through the target link"));
  dir(*x, "d", 0711, 99);
  link(*x, "l", "f");
  x->apply_dir_attrs();
  EXPECT_EQ(read_file(at("f")), "through the target link");
  EXPECT_EQ(lstat_of(at("d")).st_mode & 07777, 0711u);
  EXPECT_TRUE(is_link(at("l")));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ExtractorTest, HalfWrittenFileIsRemovedOnDiscardAndDestruction) {
  put_file(at("old"), "complete");
  {
    auto x = make();
    EXPECT_TRUE(file(*x, "old", "replaced"));  // finished members stay
    ASSERT_TRUE(x->on_entry(entry('0', "half")));
    x->on_data(reinterpret_cast<const unsigned char*>("par"), 3);
    x->discard_partial();
    EXPECT_FALSE(lexists(at("half")));
    ASSERT_TRUE(x->on_entry(entry('0', "half2")));
    x->on_data(reinterpret_cast<const unsigned char*>("par"), 3);
  }
  EXPECT_EQ(names_in(dst_), std::vector<std::string>{"old"});
  EXPECT_EQ(read_file(at("old")), "replaced");
}

TEST_F(ExtractorTest, CancellationStopsEveryCallback) {
  const unsigned char data[] = "abc";
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    qk::Progress progress;
    qk::Extractor x(dst_, root_, progress, &warnings_);
    if (stage == 0) progress.cancel = true;
    if (stage == 0) {
      EXPECT_THROW(x.on_entry(entry('0', "c")), qk::Cancelled);
      continue;
    }
    ASSERT_TRUE(x.on_entry(entry('0', "c")));
    x.on_data(data, 3);
    progress.cancel = true;
    if (stage == 1) {
      EXPECT_THROW(x.on_data(data, 3), qk::Cancelled);
    } else {
      EXPECT_THROW(x.on_end(), qk::Cancelled);
    }
    x.discard_partial();
    EXPECT_FALSE(lexists(at("c")));
  }
  EXPECT_TRUE(names_in(dst_).empty());
}

// Members arrive through the real parser too: a stream of the writer's own
// making lands as written.
TEST_F(ExtractorTest, FedByTheTarParser) {
  std::string stream;
  qk::TarWriter w([&](const unsigned char* p, size_t n) { stream.append(reinterpret_cast<const char*>(p), n); });
  w.directory_header("top", 0700, 10);
  w.finish_member();
  std::string body(70000, 'q');
  w.file_header("top/" + std::string(150, 'n'), body.size(), 0600, 20);
  w.write_data(body.data(), body.size());
  w.finish_member();
  w.symlink_header("top/l", std::string(120, 'n'), 30);
  w.finish_member();
  w.end();

  auto x = make();
  qk::TarParser parser([&](const TarEntry& e) { return x->on_entry(e); },
                       [&](const unsigned char* p, size_t n) { x->on_data(p, n); },
                       [&] { x->on_end(); });
  for (size_t i = 0; i < stream.size(); i += 777)
    parser.push(stream.data() + i, std::min<size_t>(777, stream.size() - i));
  ASSERT_TRUE(parser.done());
  x->apply_dir_attrs();
  EXPECT_EQ(read_file(at("top/" + std::string(150, 'n'))), body);
  EXPECT_TRUE(is_link(at("top/l")));
  EXPECT_EQ(lstat_of(at("top")).st_mode & 07777, 0700u);
  EXPECT_EQ(lstat_of(at("top")).st_mtime, 10);
}

}  // namespace
}  // namespace extractor_test
