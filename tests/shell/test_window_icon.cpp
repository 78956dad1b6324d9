// Where the window icon is looked for, and which files are taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/window_icon.h"
#include "temp_tree.h"

namespace {

using Dirs = std::vector<std::string>;

// The executable's folder plus "/../share" comes first when the path is non-empty. Next comes
// XDG_DATA_HOME, or HOME/.local/share when that is unset or empty, and nothing when HOME is also
// unset. Last come the non-empty XDG_DATA_DIRS entries, or /usr/local/share and /usr/share when
// that variable is unset or empty.
TEST(WindowIcon, DataDirectoryOrder) {
  struct Case {
    const char* exe;
    const char* home;
    const char* data_home;
    const char* data_dirs;
    Dirs expected;
  };
  const Case cases[] = {
      {"/opt/qk/bin/quokka-pack", "/h", nullptr, nullptr,
       {"/opt/qk/bin/../share", "/h/.local/share", "/usr/local/share", "/usr/share"}},
      {"/opt/qk/bin/quokka-pack", "/h", "/xdg", "/a::/b:", {"/opt/qk/bin/../share", "/xdg", "/a", "/b"}},
      {"", "/h", "", "", {"/h/.local/share", "/usr/local/share", "/usr/share"}},
      {"", nullptr, nullptr, "/only", {"/only"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(icon_data_dirs(c.exe, c.home, c.data_home, c.data_dirs), c.expected) << c.exe;
}

// Only a file named after the program under icons/hicolor/NxN/apps counts; other programs' icons
// and a folder with the icon's name do not. The first directory holding any such file supplies
// every size it has, here 16 then 48, and later directories are ignored.
TEST(WindowIcon, FirstDirectoryWithAnyIconWins) {
  TempTree t;
  auto icon = [&](const std::string& dir, int size) {
    std::string n = std::to_string(size);
    return t.write(dir + "/icons/hicolor/" + n + "x" + n + "/apps/quokka-pack.png", "png");
  };
  // "empty" has only other programs' icons and a folder where ours would be.
  t.write("empty/icons/hicolor/16x16/apps/other.png", "png");
  t.write("empty/icons/hicolor/24x24/apps/quokka-pack.png/inside", "");
  std::string small = icon("partial", 16);
  std::string large = icon("partial", 48);
  icon("full", 16);
  icon("full", 24);
  Dirs dirs = {t.root + "/missing", t.root + "/empty", t.root + "/partial", t.root + "/full"};
  EXPECT_EQ(find_icon_files(dirs), (Dirs{small, large}));
  EXPECT_TRUE(find_icon_files({t.root + "/missing", t.root + "/empty"}).empty());
}

}  // namespace
