// Extracting beside existing entries: never replaced unless agreed, "Keep
// both" names, several sources in one archive, and clean failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/entry.h"
#include "extract/expand.h"
#include "temp_dir.h"

namespace {

using qktest::list_dir;
using qktest::read_file;
using qktest::write_file;

// One row of the numbered_name table: the source name, the number to insert, whether it names a
// folder, and the name expected back.
struct NumberedCase {
  const char* name;
  int n;
  bool is_dir;
  const char* want;
};

// Traced from the rows: for a file the " (n)" goes before the last dot unless that dot is the
// first character, so "backup.tar.gz" with 2 gives "backup.tar (2).gz" and ".bashrc" gives
// ".bashrc (2)"; for a folder it always goes at the end.
TEST(NumberedName, KeepsTheExtensionOfFilesOnly) {
  const NumberedCase cases[] = {
      {"small", 2, true, "small (2)"},
      {"photos.2024", 3, true, "photos.2024 (3)"},  // a folder's dot is part of its name
      {"notes.txt", 2, false, "notes (2).txt"},
      {"backup.tar.gz", 2, false, "backup.tar (2).gz"},
      {".bashrc", 2, false, ".bashrc (2)"},        // a leading dot is no extension
      {"README", 10, false, "README (10)"},
  };
  // Streaming c.name into the failure message tells which row failed, since every row runs inside
  // this one test.
  for (const NumberedCase& c : cases)
    EXPECT_EQ(qk::numbered_name(c.name, c.n, c.is_dir), c.want) << c.name;
}

// Scratch-directory fixture; path() resolves a relative name under that directory.
class ExpandTest : public qktest::TempDirTest {
 protected:
  // src/tree (a folder with two files) and src/b.txt, archived together.
  std::string make_two_root_archive() {
    ::mkdir(path("src").c_str(), 0755);
    ::mkdir(path("src/tree").c_str(), 0755);
    write_file(path("src/tree/one"), "first file\n");
    write_file(path("src/tree/two"), qktest::pattern_bytes(5000));
    write_file(path("src/b.txt"), "beside\n");
    // The archive is written inside src beside its own sources, so expanding back into src meets
    // existing "tree" and "b.txt" entries.
    std::string archive = path("src/src.zpaq");
    qk::Progress progress;
    qk::compress(std::vector<std::string>{path("src/tree"), path("src/b.txt")}, archive,
                 qk::ArcOpts(), progress, nullptr);
    return archive;
  }

  // Runs qk::expand with default options, a fresh Progress and a null last argument; replace lists
  // the top-level names the caller agrees may be overwritten, none by default.
  qk::ExpandResult expand(const std::string& archive, const std::string& dir,
                          const std::vector<std::string>& replace = {}) {
    qk::Progress progress;
    return qk::expand(archive, dir, replace, qk::ArcOpts(), progress, nullptr);
  }

  // Nothing of the staging or the moved-aside entries may stay behind.
  void expect_no_staging(const std::string& dir) {
    // rfind(prefix, 0) != 0 holds exactly when the name does not start with that prefix.
    for (const std::string& n : list_dir(dir))
      EXPECT_TRUE(n.rfind(".qkexpand-", 0) != 0 && n.rfind(".qkreplace-", 0) != 0) << n;
  }
};

TEST_F(ExpandTest, SeveralSourcesBecomeTopLevelMembersNamedInTheFirstBlock) {
  std::string archive = make_two_root_archive();
  // The roots come back in the order the sources were given to compress, not sorted.
  EXPECT_EQ(qk::archive_roots(archive), (std::vector<std::string>{"tree", "b.txt"}));

  ::mkdir(path("out").c_str(), 0755);
  qk::ExpandResult r = expand(archive, path("out"));
  // placed is copied and sorted before comparing, so this check does not rely on the order expand
  // reports.
  std::vector<std::string> placed = r.placed;
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<std::string>{"b.txt", "tree"}));
  // Counts the three regular files tree/one, tree/two and b.txt; the folder tree itself is not
  // counted.
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(read_file(path("out/tree/one")), "first file\n");
  EXPECT_EQ(read_file(path("out/tree/two")), qktest::pattern_bytes(5000));
  EXPECT_EQ(read_file(path("out/b.txt")), "beside\n");
  expect_no_staging(path("out"));
}

TEST_F(ExpandTest, SameNamedSourcesAreRefused) {
  ::mkdir(path("x").c_str(), 0755);
  ::mkdir(path("y").c_str(), 0755);
  write_file(path("x/same"), "1");
  write_file(path("y/same"), "2");
  qk::Progress progress;
  // compress must refuse two sources with the same final name, and the message is checked for that
  // reason.
  try {
    qk::compress(std::vector<std::string>{path("x/same"), path("y/same")}, path("out.zpaq"),
                 qk::ArcOpts(), progress, nullptr);
    FAIL() << "two roots named 'same' were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("two items named same"), std::string::npos) << e.what();
  }
  struct stat st;
  // stat failing shows the refused compress left no archive file behind.
  EXPECT_NE(::stat(path("out.zpaq").c_str(), &st), 0);
}

TEST_F(ExpandTest, AnExistingRootIsKeptUnlessItsNameIsAgreed) {
  std::string archive = make_two_root_archive();
  // The user's edited copy beside the archive, plus a "(2)" already taken.
  write_file(path("src/tree/one"), "edited by the user\n");
  // After archiving, one is edited and extra is added, so the folder now differs from the
  // archive's copy in content and in membership.
  write_file(path("src/tree/extra"), "only in the folder\n");
  ::mkdir(path("src/tree (2)").c_str(), 0755);

  // Not agreed: both kept, the archive's copy under the first free number.
  qk::ExpandResult kept = expand(archive, path("src"));
  // Worked: "tree (2)" is taken, so the archive's tree gets the next free number, 3; b.txt has no
  // numbered copy yet, so it becomes "b (2).txt".
  EXPECT_EQ(kept.placed, (std::vector<std::string>{"b (2).txt", "tree (3)"}));
  EXPECT_EQ(read_file(path("src/tree/one")), "edited by the user\n");
  EXPECT_EQ(read_file(path("src/tree (3)/one")), "first file\n");
  EXPECT_EQ(read_file(path("src/b (2).txt")), "beside\n");

  // Agreed for "tree" only: the folder becomes exactly the archive's copy;
  // b.txt, not named, is still kept.
  qk::ExpandResult replaced = expand(archive, path("src"), {"tree"});
  // "b (2).txt" now exists from the previous run, so the unagreed b.txt moves on to "b (3).txt",
  // while the agreed "tree" keeps its own name.
  EXPECT_EQ(replaced.placed, (std::vector<std::string>{"b (3).txt", "tree"}));
  EXPECT_EQ(read_file(path("src/tree/one")), "first file\n");
  std::vector<std::string> tree = list_dir(path("src/tree"));
  std::sort(tree.begin(), tree.end());
  // extra is gone: an agreed root is swapped whole for the archive's copy, not merged into.
  EXPECT_EQ(tree, (std::vector<std::string>{"one", "two"}));
  expect_no_staging(path("src"));
}

TEST_F(ExpandTest, AReadOnlyRootKeepsItsModeAndTimeWhenMoved) {
  ::mkdir(path("ro").c_str(), 0755);
  write_file(path("ro/f"), "x");
  ::chmod(path("ro").c_str(), 0555);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  // The folder is made read-only after its file is written and given a fixed mtime, so compress
  // records both.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("ro").c_str(), times, 0), 0);
  qk::Progress progress;
  qk::compress(path("ro"), path("ro.zpaq"), qk::ArcOpts(), progress, nullptr);
  ::mkdir(path("out").c_str(), 0755);
  expand(path("ro.zpaq"), path("out"));
  struct stat st;
  ASSERT_EQ(::stat(path("out/ro").c_str(), &st), 0);
  // Mode and time must survive even though the folder is no longer writable once placed.
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(ExpandTest, ADamagedArchiveLeavesTheFolderAsItWas) {
  std::string archive = make_two_root_archive();
  std::string bytes = read_file(archive);
  // Dropping the last 40 bytes truncates the archive, so expand must throw.
  write_file(archive, bytes.substr(0, bytes.size() - 40));  // cut short
  EXPECT_THROW(expand(archive, path("src")), std::runtime_error);
  std::vector<std::string> names = list_dir(path("src"));
  std::sort(names.begin(), names.end());
  // The listing is exactly what was there before: no staging folder and no partly placed root
  // remain.
  EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "src.zpaq", "tree"}));
  EXPECT_EQ(read_file(path("src/tree/one")), "first file\n");
}

TEST_F(ExpandTest, RootsAreUnknownForFilesThatAreNoArchive) {
  // Three inputs to archive_roots: a four-byte file, a file with a fixed header followed by filler
  // bytes, and a path that does not exist; each must give an empty list.
  write_file(path("short.zpaq"), "QKZ1");
  write_file(path("noblock.zpaq"), std::string("QKZ1\x01\0\0\0", 8) + std::string(16, '\0') +
                                       qktest::pattern_bytes(300));
  EXPECT_TRUE(qk::archive_roots(path("short.zpaq")).empty());
  EXPECT_TRUE(qk::archive_roots(path("noblock.zpaq")).empty());
  EXPECT_TRUE(qk::archive_roots(path("missing.zpaq")).empty());
}

}  // namespace
