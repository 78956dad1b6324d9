// "@define-color" parsing, the colour choice and the dark test, and the
// installation into FLTK's colour map.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "debug_capture.h"
#include "temp_tree.h"
#include "theme/colors.h"
#include "theme/theme_match.h"

namespace {

// Formats a colour as six lower-case hex digits, so a failed comparison prints both sides in the
// form the cases use and keeps leading zeros such as 0a0b0c.
std::string hex(uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06x", c);
  return buf;
}

// Each value follows "@define-color x " and is checked for whether one entry is added and what
// colour it holds. Hex lengths of 3, 4, 6, 8, 12 and 16 digits give a colour; five, seven, two or
// no digits add nothing.
TEST(DefineColors, ValueForms) {
  struct Case {
    const char* value;
    bool added;
    uint32_t color;
  };
  // Twelve digits are read as four channels of three digits, each keeping its top two, so
  // 112|233|445|566 gives 11, 23, 44. Sixteen digits are four channels of four, so 1122|3344|5566
  // gives 11, 33, 55. In the rgba case each channel is clamped to 0..255, so 300 becomes FF and -5
  // becomes 00.
  const Case cases[] = {
      {"#fff;", true, 0xFFFFFF},
      {"#abc;", true, 0xAABBCC},
      {"#abcd;", true, 0xAABBCC},  // fourth digit is alpha
      {"#11223344;", true, 0x112233},
      {"#112233;", true, 0x112233},
      {"#112233445566;", true, 0x112344},
      {"#1122334455667788;", true, 0x113355},
      {"#AbCdEf;", true, 0xABCDEF},
      {"#112233 ;", true, 0x112233},
      {"#12345;", false, 0},
      {"#1234567;", false, 0},
      {"#12;", false, 0},
      {"#;", false, 0},
      {"#11223344556677889;", true, 0x113355},  // only the first 16 digits count
      {"rgba(300, -5, 10, 0.5);", true, 0xFF000A},
      {"rgb(1, 2, 3);", true, 0x010203},
      {"rgb(10,20,30);", true, 0x0A141E},
      {"rgb( 255 ,\t0,\n128);", false, 0},  // white space before a comma is not allowed
      {"rgb(1.5, 2, 3);", false, 0},
      {"rgba(1, 2);", false, 0},
      {"RGB(1, 2, 3);", false, 0},
      {"@other_color;", false, 0},
      {"shade(@bg, 0.9);", false, 0},
      {"mix(#fff, #000, 0.5);", false, 0},
      {"white;", false, 0},
      {"rgb(1, 2, 3)", false, 0},  // no ";" anywhere after it
  };
  for (const Case& c : cases) {
    ColorList list = parse_define_colors_text(std::string("@define-color x ") + c.value);
    if (!c.added) {
      EXPECT_TRUE(list.empty()) << c.value;
      continue;
    }
    // ASSERT_EQ returns from the whole test on failure, so list[0] is never read from a list of
    // the wrong size.
    ASSERT_EQ(list.size(), 1u) << c.value;
    EXPECT_EQ(list[0].first, "x");
    EXPECT_EQ(hex(list[0].second), hex(c.color)) << c.value;
  }
}

TEST(DefineColors, NamesSpacingAndOrder) {
  // Comments are not skipped here, so the definition inside one is still found. Tab, newline, CR,
  // form feed and vertical tab all separate the parts. A repeated name appears twice in file
  // order, and the name may be empty. The keyword is matched as a prefix, so "@define-colorful"
  // yields the name "ful". A reference to another colour adds nothing.
  const std::string css =
      "/* @define-color in_comment #010101; */\n"
      "@define-color\ttheme_bg_color\n\r\f\v#202020;\n"
      "@define-color  bg-color_2 rgb(1, 2, 3);\n"
      "@define-color theme_bg_color #ffffff;\n"
      "@define-color #333;\n"                    // empty name
      "@define-color\xC3\xA9t\xC3\xA9 #444;\n"   // non-ASCII: name is empty, value not "#"
      "@define-colorful #555;\n"                 // the keyword needs no separator
      "@define-color ref @theme_bg_color;\n";
  ColorList list = parse_define_colors_text(css);
  ColorList expected = {{"in_comment", 0x010101}, {"theme_bg_color", 0x202020},
                        {"bg-color_2", 0x010203},  {"theme_bg_color", 0xFFFFFF},
                        {"", 0x333333},            {"ful", 0x555555}};
  EXPECT_EQ(list, expected);
}

TEST(DefineColors, MalformedDefinitionsAreSkippedOneAtATime) {
  const std::string css =
      "@define-color a #12345; @define-color b rgb(x); @define-color c #0a0b0c;\n"
      "@define-color d";
  // A definition that fails drops only itself: the bad hex, the non-numeric rgb and the unfinished
  // "d" at the end add nothing, while c between them is still read.
  EXPECT_EQ(parse_define_colors_text(css), (ColorList{{"c", 0x0A0B0C}}));
}

// read_style_sheet must deliver the whole file past 64 KiB. On failure it must leave the output
// empty rather than holding what was there before, for a missing path and for a directory alike.
TEST(StyleSheet, ReadWholeOrNotAtAll) {
  TempTree t;
  // Large enough to be read in several pieces, with definitions on both
  // sides of a 64 KiB boundary.
  std::string css = "@define-color early #010203;\n" + std::string(70000, ' ') +
                    "@define-color late #040506;\n";
  std::string path = t.write("gtk.css", css);
  std::string text = "left over";
  EXPECT_TRUE(read_style_sheet(path, text));
  EXPECT_EQ(parse_define_colors_text(text), (ColorList{{"early", 0x010203}, {"late", 0x040506}}));
  text = "left over";
  EXPECT_FALSE(read_style_sheet(t.root + "/missing.css", text));
  EXPECT_EQ(text, "");
  text = "left over";
  EXPECT_FALSE(read_style_sheet(t.root, text));  // a directory reads as nothing
  EXPECT_EQ(text, "");
}

// Each expected value is written as {bg, base, fg, sel, dark}, and the empty case shows the
// defaults. Base equals bg when no base name is given. Within each role the names are tried in a
// fixed table order regardless of file order. For a name defined twice, the first definition is
// used. Dark is decided only from a background found in the list, so without one it stays false
// even with a white foreground.
TEST(ThemeColorChoice, NameTableAndFallbacks) {
  struct Case {
    const char* what;
    ColorList list;
    ThemeColors expected;
  };
  // In the fallback case theme_text_color beats text_color for fg, accent_bg_color beats
  // accent_color for sel, and content_bg_color serves as base.
  const Case cases[] = {
      {"empty", {}, {0xEEEEEE, 0xEEEEEE, 0x101010, 0x80A0D8, false}},
      {"theme names",
       {{"theme_bg_color", 0x202020}, {"theme_base_color", 0x181818},
        {"theme_fg_color", 0xEEEEEE}, {"theme_selected_bg_color", 0x3366CC}},
       {0x202020, 0x181818, 0xEEEEEE, 0x3366CC, true}},
      {"earlier name in the table wins over file order",
       {{"window_bg_color", 0x111111}, {"bg_color", 0x222222}, {"theme_bg_color", 0xDDDDDD}},
       {0xDDDDDD, 0xDDDDDD, 0x101010, 0x80A0D8, false}},
      {"first definition of a name wins",
       {{"bg_color", 0x222222}, {"bg_color", 0xFFFFFF}},
       {0x222222, 0x222222, 0x101010, 0x80A0D8, true}},
      {"libadwaita names",
       {{"window_bg_color", 0x242424}, {"view_bg_color", 0x1E1E1E},
        {"window_fg_color", 0xFFFFFF}, {"accent_color", 0x78AEED}},
       {0x242424, 0x1E1E1E, 0xFFFFFF, 0x78AEED, true}},
      {"fg and sel fallbacks in order",
       {{"text_color", 0x010101}, {"theme_text_color", 0x020202}, {"accent_bg_color", 0x030303},
        {"accent_color", 0x040404}, {"content_bg_color", 0x050505}},
       {0xEEEEEE, 0x050505, 0x020202, 0x030303, false}},
      {"no bg: base is the default bg and the sheet is not dark",
       {{"theme_fg_color", 0xFFFFFF}, {"theme_selected_bg_color", 0x000000}},
       {0xEEEEEE, 0xEEEEEE, 0xFFFFFF, 0x000000, false}},
  };
  for (const Case& c : cases) {
    ThemeColors got = colors_from_list(c.list, nullptr);
    EXPECT_TRUE(same_colors(got, c.expected))
        << c.what << ": bg=" << hex(got.bg) << " base=" << hex(got.base) << " fg=" << hex(got.fg)
        << " sel=" << hex(got.sel) << " dark=" << got.dark;
  }
}

// The cases pin the cut-off: grey 0x6E (110) is not dark and 0x6D (109) is. Pure green counts as
// bright while pure red or blue count as dark, so the channels are not weighted equally.
TEST(ThemeColorChoice, DarkTestIsStrictLessThan110) {
  struct Case {
    uint32_t bg;
    bool dark;
  };
  const Case cases[] = {{0x6F6F6F, false}, {0x6E6E6E, false}, {0x6D6D6D, true},
                        {0x202020, true},  {0x000000, true},  {0xFFFFFF, false},
                        {0x00FF00, false},  // green alone is bright: 182
                        {0xFF0000, true},   // red alone: 54
                        {0x0000FF, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_dark_background(c.bg), c.dark) << hex(c.bg);
    // colors_from_list must set its dark flag by the same test when the colour comes from
    // theme_bg_color.
    EXPECT_EQ(colors_from_list({{"theme_bg_color", c.bg}}, nullptr).dark, c.dark) << hex(c.bg);
  }
}

TEST(ThemeColorChoice, OlderNamesAndDiagnosticsChangeNothing) {
  // GTK 2 era names, no base colour (it follows the background); a dark
  // background. Asking for the diagnostics gives the same colours.
  const ColorList list = {{"bg_color", 0x202020}, {"fg_color", 0xABCDEF},
                          {"selected_bg_color", 0x0A0B0C}};
  ThemeColors quiet = colors_from_list(list, nullptr);
  ThemeColors told;
  // The colours from a call given a debug stream must match the silent call, and at least one
  // "[theme] " line must have been written.
  std::string log = capture_debug([&](FILE* debug) { told = colors_from_list(list, debug); });
  for (const ThemeColors& got : {quiet, told}) {
    EXPECT_EQ(hex(got.bg), "202020");
    EXPECT_EQ(hex(got.base), "202020");
    EXPECT_EQ(hex(got.fg), "abcdef");
    EXPECT_EQ(hex(got.sel), "0a0b0c");
    EXPECT_TRUE(got.dark);
  }
  EXPECT_NE(log.find("[theme] "), std::string::npos) << "no diagnostic line";
}

// With no style sheet the palette is dark when the dark-variant flag is set or the name contains
// "dark" anywhere, in any letter case. "Dar-k" shows that the letters must be adjacent.
TEST(ThemeColorChoice, WithoutStyleSheetTheNamePicksThePalette) {
  struct Case {
    const char* name;
    bool dark_variant;
    bool dark;
  };
  const Case cases[] = {{"", false, false},          {"", true, true},
                        {"Adwaita", false, false},   {"Adwaita", true, true},
                        {"My-DARK-Theme", false, true}, {"Arc-Dark", false, true},
                        {"Darkroom", false, true},   {"Dar-k", false, false}};
  for (const Case& c : cases) {
    ThemeDiscovery d;
    d.name = c.name;
    d.dark_variant = c.dark_variant;
    const ThemeColors& expected = c.dark ? kDarkPalette : kLightPalette;
    EXPECT_TRUE(same_colors(colors_for_theme(d, nullptr), expected))
        << c.name << " flag=" << c.dark_variant;
  }
}

TEST(ThemeColorChoice, StyleSheetBackgroundDecidesOverTheName) {
  TempTree t;
  ThemeDiscovery d;
  // The name says dark, but the sheet's background decides: F0F0F0 is light, so dark is false.
  d.name = "Something-dark";
  d.css = t.write("light/gtk.css", "@define-color theme_bg_color #f0f0f0;\n");
  ThemeColors c = colors_for_theme(d, nullptr);
  EXPECT_EQ(c.bg, 0xF0F0F0u);
  EXPECT_FALSE(c.dark);
  // A light sheet with the dark-variant flag keeps its colours.
  d.dark_variant = true;
  c = colors_for_theme(d, nullptr);
  EXPECT_EQ(c.bg, 0xF0F0F0u);
  // The flag sets dark without replacing the sheet's own colours.
  EXPECT_TRUE(c.dark);
}

// apply_theme writes into FLTK's global colour map, so its effect outlives the test. Each palette
// is applied in turn and read back through Fl::get_color, and last_applied_theme must return
// exactly what was applied.
TEST(ThemeApply, InstallsColoursIntoTheColourMap) {
  const ThemeColors palettes[] = {kDarkPalette, kLightPalette,
                                  ThemeColors{0x123456, 0x654321, 0xABCDEF, 0x0F1E2D, false}};
  for (const ThemeColors& p : palettes) {
    apply_theme(p);
    EXPECT_TRUE(same_colors(last_applied_theme(), p));
    struct Slot {
      Fl_Color slot;
      uint32_t rgb;
    };
    // The inactive slot is not part of ThemeColors; it is a fixed grey chosen by the dark flag.
    uint32_t inactive = p.dark ? 0x7A7A7A : 0x6F6F6F;
    const Slot slots[] = {{FL_BACKGROUND_COLOR, p.bg}, {FL_BACKGROUND2_COLOR, p.base},
                          {FL_FOREGROUND_COLOR, p.fg}, {FL_SELECTION_COLOR, p.sel},
                          {FL_INACTIVE_COLOR, inactive}};
    for (const Slot& s : slots) {
      uchar r, g, b;
      Fl::get_color(s.slot, r, g, b);
      // Reassembles the three 8-bit channels as 0xRRGGBB so the same hex helper can compare them.
      EXPECT_EQ(hex((uint32_t(r) << 16) | (g << 8) | b), hex(s.rgb)) << "slot " << s.slot;
    }
  }
}

}  // namespace
