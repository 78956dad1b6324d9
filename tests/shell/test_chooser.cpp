// What the chooser's location field means: a typed path, or the quoted
// names a selection put there, resolved in the folder shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/chooser.h"

using Paths = std::vector<std::string>;

TEST(Chooser, LocationFieldNamesAbsolutePaths) {
  struct Case {
    const char* field;
    Paths paths;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"/a/b/c/d", {"/a/b/c/d"}},
      {"/a/b/c/d/", {"/a/b/c/d"}},                 // a trailing slash
      {"//a///b/./c/../d", {"/a/b/d"}},
      {"/..", {"/"}},
      {"notes.txt", {"/shown/dir/notes.txt"}},      // relative: in the folder shown
      {"../up", {"/shown/up"}},
      {"~", {"/home/u"}},
      {"~/Documents", {"/home/u/Documents"}},
      {"~other", {"/shown/dir/~other"}},           // not a home: a name
      {"  spaced name.txt ", {"/shown/dir/spaced name.txt"}},
      {"a \"quote\".txt", {"/shown/dir/a \"quote\".txt"}},  // quotes inside one name
      {"\"a\" \"b c\"", {"/shown/dir/a", "/shown/dir/b c"}},
      {"\"say \\\"hi\\\"\" \"back\\\\slash\"", {"/shown/dir/say \"hi\"", "/shown/dir/back\\slash"}},
      {"\"/abs/x\" \"rel\"", {"/abs/x", "/shown/dir/rel"}},
      {"\"unfinished", {"/shown/dir/unfinished"}},
      {"\"\" \"x\"", {"/shown/dir/x"}},            // an empty pair names nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_location(c.field, "/shown/dir", "/home/u"), c.paths) << c.field;
}

TEST(Chooser, SelectionTextReadsBackAsTheSamePaths) {
  const std::vector<Paths> selections = {
      {}, {"one file.txt"}, {"a", "b c"}, {"say \"hi\"", "back\\slash", "日本"}};
  for (const Paths& names : selections) {
    Paths want;
    for (const std::string& n : names) want.push_back("/shown/dir/" + n);
    EXPECT_EQ(parse_location(location_text(names, "/shown/dir"), "/shown/dir", "/h"), want)
        << location_text(names, "/shown/dir");
  }
  EXPECT_EQ(location_text({"etc"}, "/"), "/etc");
}
