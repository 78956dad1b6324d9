// Dropped text to path, and the paths derived from a dropped path.
#include <gtest/gtest.h>

#include "app/drop_text.h"

namespace {

struct DropCase {
  const char* text;
  const char* path;
};

TEST(DropText, CleansFirstLineIntoPath) {
  const DropCase cases[] = {
      {"file:///tmp/a%20b.txt\r\n", "/tmp/a b.txt"},
      {"/tmp/100%.txt", "/tmp/100%.txt"},
      {"/tmp/x%4", "/tmp/x%4"},          // "%" + one character at the end
      {"/tmp/x%", "/tmp/x%"},
      {"/tmp/x%zz1", "/tmp/x%zz1"},      // not hexadecimal
      {"/tmp/%41%4a%4A", "/tmp/AJJ"},    // either case
      {"/tmp/%2541", "/tmp/%41"},        // decoded once, scan continues after
      {"file://", ""},
      {"file://\r\n", ""},
      {"", ""},
      {"\n/tmp/second", ""},             // only the first line counts
      {"file:///a\nfile:///b\n", "/a"},  // several items: the first
      {"/tmp/t \t\r \r", "/tmp/t"},      // trailing blanks, mixed
      {"  /tmp/lead", "  /tmp/lead"},    // leading blanks stay
      {"file://host/share", "host/share"},  // a host part is not interpreted
      {"FILE:///upper", "FILE:///upper"},   // the prefix is case-sensitive
      {"file:///caf%C3%A9", "/caf\xC3\xA9"},
      {"file:///t%0Ax", "/t\nx"},        // an encoded line feed is data
      {"file:///tmp/a%00b", ""},         // a NUL would cut the path to /tmp/a
      {"/tmp/a%00", ""},
  };
  for (const DropCase& c : cases)
    EXPECT_EQ(path_from_drop_text(c.text), c.path) << "drop text: " << c.text;
}

TEST(DropText, PercentDecodeCanProduceNulAndHighBytes) {
  std::string decoded = percent_decode("a%00b%ff");
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[1], '\0');
  EXPECT_EQ(static_cast<unsigned char>(decoded[3]), 0xFF);
}

TEST(DropText, ArchivePathAppendsExtension) {
  EXPECT_EQ(archive_path_for("/home/u/pics"), "/home/u/pics.zpaq");
  EXPECT_EQ(archive_path_for("/home/u/a.zpaq"), "/home/u/a.zpaq.zpaq");
  EXPECT_EQ(archive_path_for("rel"), "rel.zpaq");
}

TEST(DropText, ExtractDirectoryIsArchiveDirectory) {
  const DropCase cases[] = {
      {"/x.bin", "/"},
      {"x.zpaq", "."},
      {"/home/u/a.zpaq", "/home/u"},
      {"dir/a.zpaq", "dir"},
      {"/a/b/", "/a/b"},
  };
  for (const DropCase& c : cases) EXPECT_EQ(extract_dir_for(c.text), c.path) << c.text;
}

}  // namespace
