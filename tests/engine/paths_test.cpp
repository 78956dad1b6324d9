// Path text helpers: the edge cases every caller relies on ("", "/", no
// '/', trailing '/'), file-URI percent-decoding and search-path splitting.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/paths.h"

namespace {

TEST(Paths, DirAndLeafOfEveryShape) {
  struct Case {
    const char* path;
    const char* dir;       // dir_of
    const char* leaf;      // leaf_of
    const char* trimmed;   // without_trailing_slashes
  };
  const Case cases[] = {
      {"", ".", "", ""},
      {"/", "/", "", "/"},
      {"//", "/", "", "/"},
      {"name", ".", "name", "name"},
      {"/name", "/", "name", "/name"},
      {"a/b", "a", "b", "a/b"},
      {"/home/u/a.zpaq", "/home/u", "a.zpaq", "/home/u/a.zpaq"},
      // A trailing '/' ends an empty leaf: an archive path "out/" names no
      // file to create, and the folder it names is "out" itself.
      {"out/", "out", "", "out"},
      {"/a/b/", "/a/b", "", "/a/b"},
      {"a//", "a/", "", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    EXPECT_EQ(qk::dir_of(c.path), c.dir);
    EXPECT_EQ(qk::leaf_of(c.path), c.leaf);
    EXPECT_EQ(qk::without_trailing_slashes(c.path), c.trimmed);
  }
  // A dropped folder's own name, whatever slashes follow it.
  EXPECT_EQ(qk::leaf_of(qk::without_trailing_slashes("/home/u/pics//")), "pics");
  EXPECT_EQ(qk::leaf_of(qk::without_trailing_slashes("/")), "");
}

TEST(Paths, JoinNeverDoublesTheRootSlash) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"/", "x.zpaq"}, "/x.zpaq"},
      {{"", "gtk.css"}, "/gtk.css"},
      {{".", "a"}, "./a"},
      {{"/usr/bin", "../share"}, "/usr/bin/../share"},
      {{"d/a", "m.qktmpAb12Cd"}, "d/a/m.qktmpAb12Cd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qk::join_path(c.first.first, c.first.second), c.second) << c.first.first;
  // Taking a path apart and joining it again gives it back.
  for (const char* p : {"/x", "/home/u/a.zpaq", "a/b"})
    EXPECT_EQ(qk::join_path(qk::dir_of(p), qk::leaf_of(p)), p);
}

TEST(Paths, PercentDecodeEdges) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x%4", "/x%4"}, {"/x%", "/x%"}, {"/x%zz1", "/x%zz1"},
      {"/%41%4a%4A", "/AJJ"}, {"/%2541", "/%41"},  // decoded once, scan continues after
      {"/b%2Fc", "/b/c"}, {"/a%20b", "/a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(qk::percent_decode(c.first), c.second) << c.first;
}

TEST(Paths, PercentDecodeCanProduceNulAndHighBytes) {
  std::string decoded = qk::percent_decode("a%00b%ff");
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[1], '\0');
  EXPECT_EQ(static_cast<unsigned char>(decoded[3]), 0xFF);
}

TEST(Paths, SearchPathKeepsOrderAndSkipsEmptyElements) {
  using List = std::vector<std::string>;
  EXPECT_EQ(qk::split_search_path("/usr/local/share:/usr/share"),
            (List{"/usr/local/share", "/usr/share"}));
  EXPECT_EQ(qk::split_search_path("::/a::/b:"), (List{"/a", "/b"}));
  EXPECT_EQ(qk::split_search_path(""), List{});
  EXPECT_EQ(qk::split_search_path("/only"), List{"/only"});
}

}  // namespace
