// The command line: options, and paths made absolute against the folder
// the program was started in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "temp_tree.h"

namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, PathsBecomeAbsolute) {
  CommandLine cl = parse_command_line({"pics", "/abs/a.zpaq", "sub/dir/", "./x", ""}, "/home/u");
  EXPECT_EQ(cl.paths, (Args{"/home/u/pics", "/abs/a.zpaq", "/home/u/sub/dir", "/home/u/./x"}));
  EXPECT_EQ(cl.error, "");
  EXPECT_EQ(parse_command_line({"etc"}, "/").paths, Args{"/etc"});
}

TEST(CommandLine, Options) {
  struct Case {
    Args args;
    bool help, version;
    const char* error;
    Args paths;
  };
  const Case cases[] = {
      {{"--help"}, true, false, "", {}},
      {{"-h", "pics"}, true, false, "", {"/w/pics"}},
      {{"--version"}, false, true, "", {}},
      {{"-V"}, false, true, "", {}},
      {{"--frobnicate", "pics"}, false, false, "unknown option: --frobnicate", {"/w/pics"}},
      // After "--" a name that starts with '-' is a file.
      {{"--", "--help", "-x"}, false, false, "", {"/w/--help", "/w/-x"}},
      {{"-"}, false, false, "", {"/w/-"}},
  };
  for (const Case& c : cases) {
    CommandLine cl = parse_command_line(c.args, "/w");
    EXPECT_EQ(cl.help, c.help) << c.args[0];
    EXPECT_EQ(cl.version, c.version) << c.args[0];
    EXPECT_EQ(cl.error, c.error) << c.args[0];
    EXPECT_EQ(cl.paths, c.paths) << c.args[0];
  }
}

// What decides is the file's first bytes, not its name: other ZPAQ
// programs' archives go to expanding (which refuses them), so that opening
// one from a file manager never wraps it into NAME.zpaq.zpaq.
TEST(CommandLine, ArchivesAreKnownByTheirFirstBytes) {
  TempTree t;
  const std::string ours = t.write("ours.bin", std::string("QKZ1\x01\x00\x00\x00", 8) + std::string(16, '\0'));
  const std::string tagged = t.write("journal.zpaq", std::string("7kSt\xa0\x31\x83\xd3\x8c\xb2\x28\xb0\xd3zPQ\x01\x01", 18));
  const std::string bare = t.write("stream.zpaq", "zPQ\x01\x01 rest of a block");
  const std::string text = t.write("notes.zpaq", "just text that happens to end in .zpaq");
  const std::string folder = t.write("dir.zpaq/inside", "x").substr(0, t.root.size() + 9);
  const std::string short_tag = t.write("cut", "7kSt");
  PathRoles roles = split_paths({text, ours, tagged, folder, bare, short_tag});
  EXPECT_EQ(roles.to_expand, (Args{ours, tagged, bare}));
  EXPECT_EQ(roles.to_compress, (Args{text, folder, short_tag}));
}

}  // namespace
