// The contents view's filter: which names stay listed for what was typed.
#include <gtest/gtest.h>

#include "app/contents_view.h"

TEST(ContentsFilter, KeepsNamesContainingTheTextInAnyCase) {
  struct Case {
    const char* name;
    const char* filter;
    bool passes;
  };
  const Case cases[] = {
      {"tree/readme.txt", "", true},           // nothing typed: everything
      {"tree/readme.txt", "README", true},     // case does not matter
      {"tree/readme.txt", "me.t", true},       // anywhere in the name, the folder too
      {"tree/readme.txt", "tree/r", true},
      {"tree/readme.txt", "readme.txt.", false},
      {"tree/readme.txt", "q", false},
      {"a", "ab", false},                      // longer than the name
      {"Caf\xc3\xa9/x", "caf\xc3\xa9", true},  // bytes past ASCII compared as they are
      {"tree/sub/", "SUB/", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(passes_filter(c.name, c.filter), c.passes) << c.name << " / " << c.filter;
}
