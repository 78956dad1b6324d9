// The XSETTINGS decoder on crafted property data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "theme/xsettings.h"

namespace {

// Writes XSETTINGS property data in either byte order, remembering where
// each string value ends so tests can reason about truncation.
class SettingsData {
 public:
  explicit SettingsData(bool msb, uint32_t count, char order_byte = 0) : msb_(msb) {
    bytes.push_back(uint8_t(order_byte ? order_byte : (msb ? 'B' : 'l')));
    bytes.insert(bytes.end(), {0, 0, 0});
    u32(7);  // serial
    u32(count);
  }
  void add_int(const std::string& name, uint32_t value) {
    head(0, name);
    u32(value);
  }
  void add_color(const std::string& name) {
    head(2, name);
    for (uint16_t channel : {0x1111, 0x2222, 0x3333, 0xFFFF}) u16(channel);
  }
  // Returns the offset just past the value's last byte (before padding).
  size_t add_string(const std::string& name, const std::string& value) {
    head(1, name);
    u32(uint32_t(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    size_t end = bytes.size();
    pad();
    return end;
  }
  void add_unknown_type(uint8_t type, const std::string& name) {
    head(type, name);
    u32(0);
  }
  std::string parse(size_t size, FILE* debug = nullptr) const {
    // An exactly sized heap copy, so a read past the end is a real overrun
    // that sanitizers and valgrind report.
    std::vector<unsigned char> copy(bytes.begin(), bytes.begin() + long(size));
    return parse_xsettings_theme(copy.data(), copy.size(), 8, size, debug);
  }
  std::string parse() const { return parse(bytes.size()); }

  std::vector<uint8_t> bytes;

 private:
  void u16(uint32_t v) {
    if (msb_) bytes.insert(bytes.end(), {uint8_t(v >> 8), uint8_t(v)});
    else bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  void u32(uint32_t v) {
    if (msb_) bytes.insert(bytes.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  void pad() {
    while (bytes.size() % 4) bytes.push_back(0);
  }
  void head(uint8_t type, const std::string& name) {
    bytes.push_back(type);
    bytes.push_back(0);
    u16(uint32_t(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    pad();
    u32(3);  // last-change serial
  }
  bool msb_;
};

TEST(XSettings, FindsThemeNameAmongOtherSettingsInBothByteOrders) {
  for (bool msb : {false, true}) {
    for (const char* key : {"Net/ThemeName", "Gtk/ThemeName"}) {
      SettingsData d(msb, 4);
      d.add_int("Gtk/CursorThemeSize", 24);
      d.add_color("Gtk/Color");
      d.add_string("Net/IconThemeName", "Papirus");  // 17 bytes: not a theme key
      d.add_string(key, "Adwaita-dark");
      EXPECT_EQ(d.parse(), "Adwaita-dark") << "msb=" << msb << " " << key;
    }
  }
}

TEST(XSettings, EveryTruncationIsSafeAndYieldsNameOnlyWhenComplete) {
  for (bool msb : {false, true}) {
    SettingsData d(msb, 4);
    d.add_int("Net/DoubleClickTime", 400);
    d.add_color("Gtk/Color");
    size_t name_end = d.add_string("Net/ThemeName", "Greybird");
    d.add_string("Xft/RGBA", "rgb");
    for (size_t len = 0; len <= d.bytes.size(); ++len) {
      std::string expected = len >= name_end ? "Greybird" : "";
      EXPECT_EQ(d.parse(len), expected) << "msb=" << msb << " length " << len;
    }
  }
}

TEST(XSettings, SettingCountMustBeOneToThousand) {
  struct Case {
    uint32_t count;
    bool found;
  };
  // The count only limits how many settings are read: a count larger than
  // the data holds ends when the data does.
  const Case cases[] = {{0, false}, {1, true}, {1000, true}, {1001, false}, {0xFFFFFFFF, false}};
  for (bool msb : {false, true})
    for (const Case& c : cases) {
      SettingsData d(msb, c.count);
      d.add_string("Net/ThemeName", "Arc");
      EXPECT_EQ(d.parse(), c.found ? "Arc" : "") << "count " << c.count << " msb=" << msb;
    }
}

TEST(XSettings, CountStopsBeforeLaterSettings) {
  SettingsData d(false, 1);
  d.add_int("Net/CursorBlink", 1);
  d.add_string("Net/ThemeName", "Arc");
  EXPECT_EQ(d.parse(), "");
}

TEST(XSettings, NameLengthLimit) {
  struct Case {
    size_t long_name;
    bool theme_first;
    bool found;
  };
  const Case cases[] = {
      {255, false, true},   // the longest allowed name is skipped normally
      {256, false, false},  // too long: the parse ends before the theme
      {256, true, true},    // ... but a name taken before it is kept
      {300, false, false},
  };
  for (bool msb : {false, true})
    for (const Case& c : cases) {
      SettingsData d(msb, 2);
      if (c.theme_first) d.add_string("Gtk/ThemeName", "Numix");
      d.add_string(std::string(c.long_name, 'n'), "v");
      if (!c.theme_first) d.add_string("Gtk/ThemeName", "Numix");
      EXPECT_EQ(d.parse(), c.found ? "Numix" : "")
          << "length " << c.long_name << " first=" << c.theme_first << " msb=" << msb;
    }
}

TEST(XSettings, FirstOfTheTwoThemeSettingsWins) {
  for (bool msb : {false, true}) {
    SettingsData net_first(msb, 2);
    net_first.add_string("Net/ThemeName", "FromNet");
    net_first.add_string("Gtk/ThemeName", "FromGtk");
    EXPECT_EQ(net_first.parse(), "FromNet");
    SettingsData gtk_first(msb, 2);
    gtk_first.add_string("Gtk/ThemeName", "FromGtk");
    gtk_first.add_string("Net/ThemeName", "FromNet");
    EXPECT_EQ(gtk_first.parse(), "FromGtk");
  }
}

TEST(XSettings, OnlyExactNamesAndStringTypeCount) {
  const char* near_misses[] = {"net/themename", "Net/ThemeNam", "Net/ThemeNameX",
                               "Gtk/ThemeName "};
  for (const char* name : near_misses) {
    SettingsData d(true, 1);
    d.add_string(name, "Nope");
    EXPECT_EQ(d.parse(), "") << name;
  }
  SettingsData integer(true, 1);
  integer.add_int("Net/ThemeName", 5);
  EXPECT_EQ(integer.parse(), "");
}

TEST(XSettings, UnknownTypeEndsTheParse) {
  SettingsData d(false, 2);
  d.add_unknown_type(3, "Odd/Setting");
  d.add_string("Net/ThemeName", "Arc");
  EXPECT_EQ(d.parse(), "");
}

TEST(XSettings, WrongOrderByteFallsBackToMostSignificantFirst) {
  // Big-endian data whose header byte claims little-endian: the first pass
  // reads a huge count and stops, the forced second pass finds the name.
  SettingsData d(true, 1, 'l');
  d.add_string("Net/ThemeName", "Arc-Dark");
  EXPECT_EQ(d.parse(), "Arc-Dark");
  // The reverse is not rescued: there is no forced little-endian pass.
  SettingsData reverse(false, 1, 'B');
  reverse.add_string("Net/ThemeName", "Arc-Dark");
  EXPECT_EQ(reverse.parse(), "");
}

TEST(XSettings, EmptyThemeValueCountsAsNoName) {
  SettingsData d(false, 2);
  d.add_string("Net/ThemeName", "");
  d.add_string("Gtk/ThemeName", "Second");
  EXPECT_EQ(d.parse(), "Second");
}

TEST(XSettings, DebugLinesDescribeEachPassAndRecord) {
  SettingsData d(false, 2);
  d.add_int("Net/CursorBlink", 1);
  d.add_string("Net/ThemeName", "Arc");
  std::string name;
  std::string log = capture_debug([&](FILE* debug) { name = d.parse(d.bytes.size(), debug); });
  EXPECT_EQ(name, "Arc");
  char pass_line[128];
  std::snprintf(pass_line, sizeof pass_line, "[xset] order=6c msb=0 count=2 fmt=8 n=%zu\n",
                d.bytes.size());
  EXPECT_EQ(log, std::string(pass_line) + "  rec type=0 name='Net/CursorBlink'\n" +
                     "  rec type=1 name='Net/ThemeName'\n");
}

TEST(XSettings, NoNameMeansASecondBigEndianPass) {
  SettingsData d(false, 0);
  std::string name = "(not parsed)";
  std::string log = capture_debug([&](FILE* debug) { name = d.parse(d.bytes.size(), debug); });
  EXPECT_EQ(name, "");
  EXPECT_NE(log.find("[xset] order=6c msb=0 count=0 fmt=8 n=12\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[xset] order=6c msb=1 count=0 fmt=8 n=12\n"), std::string::npos) << log;
}

}  // namespace
