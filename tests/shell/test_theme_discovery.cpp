// Theme name from GTK_THEME, the theme directory order and the gtk.css search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "temp_tree.h"
#include "theme/discover.h"

namespace {

using Dirs = std::vector<std::string>;

// Only the text after the last colon is treated as a variant. It is always removed from the name,
// and dark becomes true only when it is exactly "dark" in lower case. A value without a colon is
// the name unchanged, even "Foo-dark".
TEST(ThemeDiscovery, GtkThemeValueSplit) {
  struct Case {
    const char* value;
    const char* name;
    bool dark;
  };
  const Case cases[] = {
      {"Foo", "Foo", false},      {"Foo-dark", "Foo-dark", false}, {"Foo:dark", "Foo", true},
      {":dark", "", true},        {"A:b:dark", "A:b", true},       {"A:Dark", "A", false},
      {"A:darker", "A", false},   {"A:", "A", false},              {"A:dark:b", "A:dark", false},
  };
  for (const Case& c : cases) {
    std::string name = "stale";
    // Name and dark start opposite to the expected result, so the test proves split_gtk_theme
    // assigns both every time.
    bool dark = !c.dark;
    split_gtk_theme(c.value, name, dark);
    EXPECT_EQ(name, c.name) << c.value;
    EXPECT_EQ(dark, c.dark) << c.value;
  }
}

// The first entry is XDG_DATA_HOME/themes, or HOME/.local/share/themes when that is unset or
// empty. HOME/.themes follows only when HOME is set, even to an empty string. Then comes each
// non-empty XDG_DATA_DIRS entry plus /themes. /usr/share/themes is always last, even when already
// listed.
TEST(ThemeDiscovery, DirectoryOrder) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* data_dirs;
    Dirs dirs;
  };
  const Case cases[] = {
      {"/h", nullptr, nullptr, {"/h/.local/share/themes", "/h/.themes", "/usr/share/themes"}},
      {"/h", "", nullptr, {"/h/.local/share/themes", "/h/.themes", "/usr/share/themes"}},
      {"/h", "/xdh", nullptr, {"/xdh/themes", "/h/.themes", "/usr/share/themes"}},
      {nullptr, nullptr, nullptr, {"/.local/share/themes", "/usr/share/themes"}},
      {nullptr, "/xdh", nullptr, {"/xdh/themes", "/usr/share/themes"}},
      {"", nullptr, nullptr, {"/.local/share/themes", "/.themes", "/usr/share/themes"}},
      {"/h", "/xdh", "/a:/b",
       {"/xdh/themes", "/h/.themes", "/a/themes", "/b/themes", "/usr/share/themes"}},
      {"/h", nullptr, "::/a::/usr/share:",
       {"/h/.local/share/themes", "/h/.themes", "/a/themes", "/usr/share/themes",
        "/usr/share/themes"}},
      {"/h", nullptr, "", {"/h/.local/share/themes", "/h/.themes", "/usr/share/themes"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(theme_dirs(c.home, c.data_home, c.data_dirs), c.dirs)
        << "HOME=" << (c.home ? c.home : "(unset)")
        << " XDG_DATA_HOME=" << (c.data_home ? c.data_home : "(unset)")
        << " XDG_DATA_DIRS=" << (c.data_dirs ? c.data_dirs : "(unset)");
}

// Within one theme directory gtk-3.0 is preferred to gtk-3.20, which wins over gtk-4.0 and
// gtk-2.0. Across directories the earlier directory wins, whatever subdirectory it holds. An empty
// string means nothing was found.
TEST(ThemeDiscovery, StyleSheetSearchOrder) {
  TempTree t;
  const std::string first = t.root + "/first", second = t.root + "/second";
  // Subdirectory preference inside one theme directory.
  t.write("first/Sub/gtk-4.0/gtk.css", "");
  t.write("first/Sub/gtk-2.0/gtk.css", "");
  t.write("first/Sub/gtk-3.20/gtk.css", "");
  EXPECT_EQ(find_style_sheet("Sub", {first}), first + "/Sub/gtk-3.20/gtk.css");
  t.write("first/Sub/gtk-3.0/gtk.css", "");
  EXPECT_EQ(find_style_sheet("Sub", {first}), first + "/Sub/gtk-3.0/gtk.css");
  // Directory order beats subdirectory preference.
  t.write("second/Both/gtk-3.0/gtk.css", "");
  t.write("first/Both/gtk-2.0/gtk.css", "");
  EXPECT_EQ(find_style_sheet("Both", {first, second}), first + "/Both/gtk-2.0/gtk.css");
  EXPECT_EQ(find_style_sheet("Both", {second, first}), second + "/Both/gtk-3.0/gtk.css");
  // Missing themes and directories.
  EXPECT_EQ(find_style_sheet("Missing", {first, second, t.root + "/nope"}), "");
  EXPECT_EQ(find_style_sheet("Sub", {}), "");
  // Only gtk.css counts, not another file in the right place.
  t.write("first/Other/gtk-3.0/gtk-dark.css", "");
  EXPECT_EQ(find_style_sheet("Other", {first}), "");
}

// Sets or unsets one environment variable for the life of the object.
class EnvVar {
 public:
  // Remembers whether the variable existed, and its value, so the destructor can restore either
  // state. name_ keeps the caller's pointer, so the name must outlive the object. setenv copies
  // the value, so a temporary string is enough for that argument.
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Objects in one scope are destroyed in reverse order, so nested overrides of the same variable
  // unwind back to the original.
  ~EnvVar() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

TEST(ThemeDiscovery, HomeThemesWinOverLaterDirectories) {
  TempTree t;
  t.write("home/.themes/Twin/gtk-3.0/gtk.css", "");
  t.write("data/themes/Twin/gtk-3.0/gtk.css", "");
  EnvVar home("HOME", (t.root + "/home").c_str());
  // XDG_DATA_HOME points at a folder with no themes, so the first directory holds nothing. The
  // copy under HOME/.themes must then beat the identical one under XDG_DATA_DIRS.
  EnvVar data_home("XDG_DATA_HOME", (t.root + "/empty").c_str());
  EnvVar data_dirs("XDG_DATA_DIRS", (t.root + "/data").c_str());
  EnvVar gtk_theme("GTK_THEME", "Twin");
  ThemeDiscovery d = discover_theme(nullptr);
  EXPECT_EQ(d.name, "Twin");
  EXPECT_EQ(d.css, t.root + "/home/.themes/Twin/gtk-3.0/gtk.css");
}

// The sheet exists only under XDG_DATA_HOME. A name with no theme on disk, such as "Foo-dark",
// keeps its full name and gets no sheet.
TEST(ThemeDiscovery, FromEnvironmentWithoutDisplay) {
  TempTree t;
  t.write("data/themes/Foo/gtk-3.0/gtk.css", "");
  EnvVar home("HOME", t.root.c_str());
  EnvVar data_home("XDG_DATA_HOME", (t.root + "/data").c_str());
  EnvVar data_dirs("XDG_DATA_DIRS", nullptr);
  struct Case {
    const char* gtk_theme;
    const char* name;
    bool dark;
    bool css;
  };
  const Case cases[] = {
      {"Foo:dark", "Foo", true, true},
      {"Foo", "Foo", false, true},
      {"Foo-dark", "Foo-dark", false, false},
      // Unset, empty or only a variant: XSETTINGS is asked, and without a
      // display it has no answer.
      {nullptr, "", false, false},
      {"", "", false, false},
      {":dark", "", true, false},
  };
  for (const Case& c : cases) {
    // Sets GTK_THEME for this iteration only; the outer overrides stay in force for the whole
    // test.
    EnvVar gtk_theme("GTK_THEME", c.gtk_theme);
    ThemeDiscovery d = discover_theme(nullptr);
    const char* shown = c.gtk_theme ? c.gtk_theme : "(unset)";
    EXPECT_EQ(d.name, c.name) << shown;
    EXPECT_EQ(d.dark_variant, c.dark) << shown;
    EXPECT_EQ(d.css, c.css ? t.root + "/data/themes/Foo/gtk-3.0/gtk.css" : "") << shown;
  }
}

// HOME points nowhere and both XDG variables are unset, so no sheet can be found. The result must
// be the same with and without a diagnostics stream, and portal_dark must stay false.
TEST(ThemeDiscovery, WithoutDisplayOrSheetNothingIsFound) {
  EnvVar home("HOME", "/nonexistent-home");
  EnvVar data_home("XDG_DATA_HOME", nullptr);
  EnvVar data_dirs("XDG_DATA_DIRS", nullptr);
  struct Case {
    const char* gtk_theme;  // null: unset
    const char* name;
    bool dark_variant;
  };
  // No display (the unit tests run without one) and no GTK_THEME: no name.
  // A GTK_THEME naming a theme that is nowhere: the name, without a sheet.
  const Case cases[] = {{nullptr, "", false},
                        {"NoSuchTheme-qk", "NoSuchTheme-qk", false},
                        {"NoSuchTheme-qk:dark", "NoSuchTheme-qk", true}};
  for (const Case& c : cases) {
    EnvVar theme("GTK_THEME", c.gtk_theme);
    SCOPED_TRACE(c.gtk_theme ? c.gtk_theme : "(unset)");
    ThemeDiscovery found;
    std::string log = capture_debug([&](FILE* debug) { found = discover_theme(debug); });
    EXPECT_EQ(found.name, c.name);
    EXPECT_EQ(found.dark_variant, c.dark_variant);
    EXPECT_EQ(found.css, "");
    EXPECT_FALSE(found.portal_dark);
    EXPECT_EQ(discover_theme(nullptr).name, found.name) << "the diagnostics changed the outcome";
    EXPECT_NE(log.find("[theme] "), std::string::npos) << "no diagnostic line";
  }
}

// The stream depends only on whether the variable exists: unset gives null, and set, even to an
// empty string, gives stderr.
TEST(ThemeDiscovery, DebugStreamFollowsVariablePresence) {
  {
    EnvVar debug("QKPACK_DEBUG_THEME", nullptr);
    EXPECT_EQ(theme_debug_stream(), nullptr);
  }
  {
    EnvVar debug("QKPACK_DEBUG_THEME", "");  // set but empty still counts
    EXPECT_EQ(theme_debug_stream(), stderr);
  }
}

}  // namespace
