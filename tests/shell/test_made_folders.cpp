// Folders made on the user's word are taken back only while empty.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "app/made_folders.h"
#include "temp_tree.h"

namespace {

// lstat does not follow a final symlink, so a symlink at the path also counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(MadeFolders, MakesTheMissingLevelsAndTakesBackTheEmptyOnes) {
  TempTree tree;
  tree.write("have/kept.txt", "x");
  const std::string deep = tree.root + "/have/new/newer/newest";
  MadeFolders made;
  ASSERT_TRUE(made.make(deep));
  EXPECT_TRUE(exists(deep));
  // Only the levels make created are listed, from the outermost to the deepest. "have" existed
  // already and is not among them.
  EXPECT_EQ(made.made(), (std::vector<std::string>{tree.root + "/have/new", tree.root + "/have/new/newer",
                                                   deep}));
  // All three made levels are empty, so all go, while the existing "have" and its file stay.
  made.remove_empty();
  EXPECT_FALSE(exists(tree.root + "/have/new"));
  EXPECT_TRUE(exists(tree.root + "/have/kept.txt"));  // never one it did not make
}

TEST(MadeFolders, KeepsAFolderSomethingWentInto) {
  TempTree tree;
  const std::string deep = tree.root + "/a/b/c";
  MadeFolders made;
  ASSERT_TRUE(made.make(deep));
  tree.write("a/b/expanded.txt", "what the job put there");
  // c is empty and is removed. b holds the job's file, so b and its parent a stay.
  made.remove_empty();
  EXPECT_FALSE(exists(deep));  // empty: gone
  EXPECT_TRUE(exists(tree.root + "/a/b/expanded.txt"));
}

TEST(MadeFolders, AFileInTheWayFailsAndWhatWasMadeGoesAgain) {
  TempTree tree;
  tree.write("file", "in the way");
  MadeFolders made;
  // A regular file stands where a folder is needed, so make fails with ENOTDIR and records
  // nothing.
  EXPECT_FALSE(made.make(tree.root + "/file/sub"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(made.made().empty());
  ASSERT_TRUE(made.make(tree.root + "/x/y"));
  // x and y already exist from the previous call. Resolving "../../file/z" stops at the file, so
  // nothing new is made, and remove_empty still takes back the earlier x/y.
  EXPECT_FALSE(made.make(tree.root + "/x/y/../../file/z"));  // fails after making nothing new
  made.remove_empty();
  EXPECT_FALSE(exists(tree.root + "/x"));
}
