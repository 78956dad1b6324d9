// The command line: options, and paths made absolute against the folder
// the program was started in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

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

}  // namespace
