// Following "@import" when reading a theme's colours: the statement forms,
// where relative names lead, the depth limit, cycles and missing files, and
// what a theme with imports (Debian's Adwaita-dark among them) looks like.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "debug_capture.h"
#include "temp_tree.h"
#include "theme/colors.h"
#include "theme/imports.h"

namespace {

// Targets come from url() with double, single or no quotes, with surrounding blanks trimmed, or
// from a bare quoted string; anything after url(), such as a media list, is ignored. Unlike
// "@define-color", imports inside comments are skipped, and an unclosed comment hides the rest. An
// unquoted name without url(), an unclosed url( or quote, and url() outside an import yield
// nothing.
TEST(SheetImports, StatementForms) {
  struct Case {
    const char* css;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"@import url(\"a.css\");", {"a.css"}},
      {"@import url('a b.css');", {"a b.css"}},
      {"@import url( a.css );", {"a.css"}},
      {"@import url(  \"a.css\"  ) screen;", {"a.css"}},
      {"@import \"a.css\";", {"a.css"}},
      {"@import 'a.css';", {"a.css"}},
      {"@import\n\turl(\"resource:///org/gtk/x.css\");", {"resource:///org/gtk/x.css"}},
      {"@import url(\"one.css\");\n@import 'two.css';\n@import url(three.css);",
       {"one.css", "two.css", "three.css"}},
      // Imports that are commented out are not followed...
      {"/* @import url(\"old.css\"); */ @import url(\"new.css\");", {"new.css"}},
      {"/* unclosed @import url(\"x.css\");", {}},
      // ...and neither is anything that is not an import of a name.
      {"@import a.css;", {}},
      {"@import url(\"a.css\";", {}},
      {"@import \"a.css;", {}},
      {"@define-color import #fff; a { b: url(\"c.png\"); }", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SheetImport& imp : find_imports(c.css)) got.push_back(imp.target);
    EXPECT_EQ(got, c.targets) << c.css;
  }
}

// start is the index of the '@' and end is one past the ';', so the extent includes a trailing
// media list but not the text around the statement.
TEST(SheetImports, StatementExtentCoversTheSemicolon) {
  const std::string css = "x @import url(\"a.css\") screen; y";
  std::vector<SheetImport> found = find_imports(css);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(css.substr(found[0].start, found[0].end - found[0].start),
            "@import url(\"a.css\") screen;");
}

TEST(SheetImports, Resolution) {
  struct Case {
    const char* target;
    const char* importer;
    const char* path;
  };
  const Case cases[] = {
      {"a.css", "/t/Theme/gtk-3.0/gtk.css", "/t/Theme/gtk-3.0/a.css"},
      {"../common/a.css", "/t/Theme/gtk-3.0/gtk.css", "/t/Theme/gtk-3.0/../common/a.css"},
      {"sub/a.css", "/t/Theme/gtk-3.0/sub2/b.css", "/t/Theme/gtk-3.0/sub2/sub/a.css"},
      {"/abs/a.css", "/t/gtk.css", "/abs/a.css"},
      {"a.css", "gtk.css", "./a.css"},
      {"a.css", "/gtk.css", "/a.css"},
      {"file:///usr/share/x%20y.css", "/t/gtk.css", "/usr/share/x y.css"},
      {"file://host/x.css", "/t/gtk.css", ""},
      {"file://%2Fx%00.css", "/t/gtk.css", ""},
      {"resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css", "/t/gtk.css", ""},
      {"https://example.org/x.css", "/t/gtk.css", ""},
      {"", "/t/gtk.css", ""},
      {"c:x.css", "/t/gtk.css", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_import(c.target, c.importer), c.path) << c.target << " from " << c.importer;
}

// Imported colours are spliced in where the import stands, depth first. Each nested import
// resolves against the folder of the file that contains it, so more.css is read from shared and
// wrong_folder beside gtk.css never appears.
TEST(SheetImports, ColoursInDocumentOrderRelativeToEachImporter) {
  TempTree t;
  // gtk.css imports a file beside it and one in a sibling folder, which in
  // turn imports by a name relative to its own folder, not gtk.css's.
  std::string root = t.write("Theme/gtk-3.0/gtk.css",
                             "@define-color first #010101;\n"
                             "@import url(\"colors.css\");\n"
                             "@define-color middle #030303;\n"
                             "@import '../shared/base.css';\n"
                             "@define-color last #060606;\n");
  t.write("Theme/gtk-3.0/colors.css", "@define-color colors #020202;\n");
  t.write("Theme/shared/base.css", "@define-color base #040404;\n@import \"more.css\";\n");
  t.write("Theme/shared/more.css", "@define-color more #050505;\n");
  t.write("Theme/gtk-3.0/more.css", "@define-color wrong_folder #ff0000;\n");
  ColorList expected = {{"first", 0x010101}, {"colors", 0x020202}, {"middle", 0x030303},
                        {"base", 0x040404},  {"more", 0x050505},   {"last", 0x060606}};
  EXPECT_EQ(read_sheet_colors(root, nullptr), expected);
}

// Each file adds one colour. The walk stops kMaxImportDepth imports below level0, so level0
// through level kMaxImportDepth contribute, and the next import is skipped with a log line naming
// it. The chain goes on past that point, so it is the limit and not the end of the files that
// stops the walk.
TEST(SheetImports, DepthLimit) {
  TempTree t;
  // level0.css imports level1.css, ... up to level(kMaxImportDepth + 2).
  const int levels = kMaxImportDepth + 3;
  for (int i = 0; i < levels; ++i) {
    std::string next = "@import url(\"level" + std::to_string(i + 1) + ".css\");\n";
    t.write("level" + std::to_string(i) + ".css",
            "@define-color c" + std::to_string(i) + " #000000;\n" + (i + 1 < levels ? next : ""));
  }
  std::string log;
  ColorList got;
  log = capture_debug([&](FILE* debug) { got = read_sheet_colors(t.root + "/level0.css", debug); });
  // gtk.css and kMaxImportDepth levels below it.
  ASSERT_EQ(got.size(), size_t(kMaxImportDepth + 1));
  EXPECT_EQ(got.back().first, "c" + std::to_string(kMaxImportDepth));
  std::string too_deep = "level" + std::to_string(kMaxImportDepth + 1) + ".css";
  EXPECT_NE(log.find("[theme] import '" + too_deep + "' skipped: nested too deep"),
            std::string::npos)
      << log;
}

TEST(SheetImports, CyclesAndRepeatsAreReadOnce) {
  TempTree t;
  // A file already in the walk is not read again however it is reached: by its own name, by
  // another spelling of the same path, or through a symbolic link. Each skip is logged with the
  // target as written in the import.
  std::string a = t.write("a.css",
                          "@define-color a #0a0a0a;\n"
                          "@import url(\"a.css\");\n"    // itself
                          "@import url(\"b.css\");\n"
                          "@import url(\"./b.css\");\n");  // the same file spelt otherwise
  t.write("b.css", "@define-color b #0b0b0b;\n@import url(\"link-to-a.css\");\n");
  // A relative symlink target is taken from the link's own folder, so the link leads to a.css
  // beside it.
  ASSERT_EQ(symlink("a.css", (t.root + "/link-to-a.css").c_str()), 0);
  std::string log;
  ColorList got;
  log = capture_debug([&](FILE* debug) { got = read_sheet_colors(a, debug); });
  EXPECT_EQ(got, (ColorList{{"a", 0x0A0A0A}, {"b", 0x0B0B0B}}));
  EXPECT_NE(log.find("import 'a.css' skipped: already read"), std::string::npos) << log;
  EXPECT_NE(log.find("import './b.css' skipped: already read"), std::string::npos) << log;
  EXPECT_NE(log.find("import 'link-to-a.css' skipped: already read"), std::string::npos) << log;
}

TEST(SheetImports, UnreadableImportsAddNothing) {
  TempTree t;
  // A missing file logs the resolved path it could not read, and a non-file target logs that it is
  // not local. A directory named in an import adds nothing, even with a sheet inside it. The
  // definition after these imports is still read.
  std::string root = t.write("gtk.css",
                             "@import url(\"missing.css\");\n"
                             "@import url(\"folder\");\n"
                             "@import url(\"resource:///org/gtk/libgtk/theme/Adwaita/x.css\");\n"
                             "@define-color kept #123456;\n");
  t.write("folder/inside.css", "@define-color inside #ffffff;\n");
  std::string log;
  ColorList got;
  log = capture_debug([&](FILE* debug) { got = read_sheet_colors(root, debug); });
  EXPECT_EQ(got, (ColorList{{"kept", 0x123456}}));
  EXPECT_NE(log.find("import 'missing.css' skipped: cannot read " + t.root + "/missing.css"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("import 'resource:///org/gtk/libgtk/theme/Adwaita/x.css' skipped: not a "
                     "local file"),
            std::string::npos)
      << log;
  // A root sheet that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(read_sheet_colors(t.root + "/no-such.css", nullptr).empty());
}

// Builds a discovery result by hand so colors_for_theme can be tried without touching the
// environment; the dark-variant flag defaults to off.
ThemeColors theme_colors(const std::string& name, const std::string& css, bool portal_dark,
                         bool dark_variant = false) {
  ThemeDiscovery d;
  d.name = name;
  d.css = css;
  d.portal_dark = portal_dark;
  d.dark_variant = dark_variant;
  return colors_for_theme(d, nullptr);
}

// colors_for_theme follows the import, so a background defined only in the imported file sets bg,
// fg and dark.
TEST(ThemeWithImports, BackgroundFromAnImportedSheet) {
  TempTree t;
  std::string css = t.write("Deep/gtk-3.0/gtk.css", "@import url(\"gtk-contained.css\");\n");
  t.write("Deep/gtk-3.0/gtk-contained.css",
          "@define-color theme_bg_color #202428;\n@define-color theme_fg_color #eeeeee;\n");
  ThemeColors c = theme_colors("Deep", css, false);
  EXPECT_EQ(c.bg, 0x202428u);
  EXPECT_EQ(c.fg, 0xEEEEEEu);
  EXPECT_TRUE(c.dark);
}

// When the whole walk yields no background, the name decides as if there were no sheet: dark names
// get the dark palette, and light names keep the defaults. A background given as a reference such
// as @bg adds nothing. The dark-variant flag also turns a light sheet with no background dark.
TEST(ThemeWithImports, SheetWithoutBackgroundLeavesItToTheName) {
  TempTree t;
  // Debian's Adwaita-dark: one import of GTK's built-in sheet, not a file.
  std::string dark = t.write(
      "Adwaita-dark/gtk-3.0/gtk.css",
      "@import url(\"resource:///org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css\");\n");
  std::string light = t.write("Adwaita/gtk-3.0/gtk.css",
                              "/* Adwaita is now part of GTK+ 3, this file is no longer used */\n");
  std::string refs = t.write("Refs-Dark/gtk-3.0/gtk.css", "@define-color theme_bg_color @bg;\n");
  EXPECT_TRUE(same_colors(theme_colors("Adwaita-dark", dark, false), kDarkPalette));
  // A light name keeps the sheet's (default) colours.
  EXPECT_TRUE(same_colors(theme_colors("Adwaita", light, false),
                          ThemeColors{0xEEEEEE, 0xEEEEEE, 0x101010, 0x80A0D8, false}));
  EXPECT_TRUE(same_colors(theme_colors("Refs-Dark", refs, false), kDarkPalette));
  EXPECT_TRUE(same_colors(theme_colors("Adwaita", light, false, true), kDarkPalette));
  // A background anywhere in the walk outranks the name.
  std::string named = t.write("Named-dark/gtk-3.0/gtk.css", "@import 'c.css';\n");
  t.write("Named-dark/gtk-3.0/c.css", "@define-color bg_color #f8f8f8;\n");
  // A background found in an imported file outranks a name containing "dark".
  ThemeColors c = theme_colors("Named-dark", named, false);
  EXPECT_EQ(c.bg, 0xF8F8F8u);
  EXPECT_FALSE(c.dark);
}

// With portal_dark set, gtk-dark.css beside gtk.css is read, imports included, and used when its
// background is dark. If that file is missing or light, or there is no sheet at all, the dark
// palette replaces everything. A sheet whose own background is already dark is kept.
TEST(ThemeWithImports, PortalPreferringDark) {
  TempTree t;
  std::string with_variant = t.write("Var/gtk-3.0/gtk.css", "@define-color theme_bg_color #f0f0f0;\n");
  t.write("Var/gtk-3.0/gtk-dark.css", "@import url(\"dark-colors.css\");\n");
  t.write("Var/gtk-3.0/dark-colors.css",
          "@define-color theme_bg_color #1e2832;\n@define-color theme_fg_color #f0f0f0;\n");
  std::string light_variant = t.write("Lv/gtk-3.0/gtk.css", "@define-color bg_color #ffffff;\n");
  t.write("Lv/gtk-3.0/gtk-dark.css", "@define-color bg_color #eeeeee;\n");
  std::string plain = t.write("Plain/gtk-3.0/gtk.css", "@define-color bg_color #ffffff;\n");
  std::string dark = t.write("Night/gtk-3.0/gtk.css", "@define-color bg_color #101820;\n");

  // Without the preference every theme keeps its own colours.
  EXPECT_EQ(theme_colors("Var", with_variant, false).bg, 0xF0F0F0u);
  // With it: the theme's dark variant...
  ThemeColors v = theme_colors("Var", with_variant, true);
  EXPECT_EQ(v.bg, 0x1E2832u);
  EXPECT_EQ(v.fg, 0xF0F0F0u);
  EXPECT_TRUE(v.dark);
  // ...or the dark palette when there is no variant, a light one, or no sheet...
  EXPECT_TRUE(same_colors(theme_colors("Lv", light_variant, true), kDarkPalette));
  EXPECT_TRUE(same_colors(theme_colors("Plain", plain, true), kDarkPalette));
  EXPECT_TRUE(same_colors(theme_colors("", "", true), kDarkPalette));
  // ...and a theme that is dark already stays as it is.
  EXPECT_EQ(theme_colors("Night", dark, true).bg, 0x101820u);
}

}  // namespace
