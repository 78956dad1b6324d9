// Dropped text to paths, and the archive and folder names derived from them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/drop_text.h"

namespace {

struct DropCase {
  const char* text;
  std::vector<std::string> paths;
  const char* refused;
};

TEST(DropText, FileUrisAndAbsolutePathsOnly) {
  const DropCase cases[] = {
      {"file:///tmp/a%20b.txt\r\n", {"/tmp/a b.txt"}, ""},
      {"file:///a\r\nfile:///b%2Fc\r\n", {"/a", "/b/c"}, ""},   // every item
      {"file://localhost/srv/x", {"/srv/x"}, ""},
      {"file:/short/form", {"/short/form"}, ""},
      {"file:///home/u/pics/", {"/home/u/pics"}, ""},            // folders may end in '/'
      {"file:///caf%C3%A9", {"/caf\xC3\xA9"}, ""},
      {"file:///t%0Ax", {"/t\nx"}, ""},                            // an encoded line feed is data
      {"/tmp/100%41.txt", {"/tmp/100%41.txt"}, ""},                // a plain path is literal
      {"/tmp/t \t\r \r\n\n", {"/tmp/t"}, ""},                  // trailing blanks, empty lines
      {"# from a uri-list\r\nfile:///x\r\n", {"/x"}, ""},       // comments skipped
      {"", {}, ""},
      {"\r\n", {}, ""},
      // Anything that names no local file refuses the whole drop.
      {"multi", {}, "multi"},
      {"Documents\n", {}, "Documents"},
      {"file:///ok\nrelative/path\n", {}, "relative/path"},
      {"  /tmp/lead", {}, "  /tmp/lead"},                          // not absolute as it stands
      {"file://host/share", {}, "file://host/share"},              // another machine
      {"file://", {}, "file://"},
      {"FILE:///upper", {}, "FILE:///upper"},
      {"https://example.org/a.zip", {}, "https://example.org/a.zip"},
      {"file:///tmp/a%00b", {}, "file:///tmp/a%00b"},              // a NUL would cut the path to /tmp/a
  };
  for (const DropCase& c : cases) {
    DropItems items = parse_drop_text(c.text);
    EXPECT_EQ(items.paths, c.paths) << "drop text: " << c.text;
    EXPECT_EQ(items.refused, c.refused) << "drop text: " << c.text;
  }
}

struct NamingCase {
  std::vector<std::string> dropped;
  const char* archive;
};

TEST(DropText, ArchiveOfOneOrSeveralItems) {
  const NamingCase cases[] = {
      {{"/home/u/pics"}, "/home/u/pics.zpaq"},
      {{"/home/u/a.zpaq"}, "/home/u/a.zpaq.zpaq"},
      // Several: in their common folder, named after it.
      {{"/home/u/docs/a.txt", "/home/u/docs/sub"}, "/home/u/docs/docs.zpaq"},
      {{"/home/u/docs/x/a", "/home/u/docs/y/b"}, "/home/u/docs/docs.zpaq"},
      {{"/home/u/docs/a", "/home/u/docsmore/b"}, "/home/u/u.zpaq"},  // not a name prefix
      {{"/home/u/a", "/etc/b"}, "/archive.zpaq"},                     // only "/" in common
      {{"/a", "/b"}, "/archive.zpaq"},
  };
  for (const NamingCase& c : cases)
    EXPECT_EQ(archive_path_for(c.dropped), c.archive) << c.dropped[0] << " ...";
}

TEST(DropText, ExtractDirectoryIsArchiveDirectory) {
  const std::pair<const char*, const char*> cases[] = {
      {"/x.bin", "/"},
      {"x.zpaq", "."},
      {"/home/u/a.zpaq", "/home/u"},
      {"dir/a.zpaq", "dir"},
      {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_dir_for(c.first), c.second) << c.first;
}

}  // namespace
