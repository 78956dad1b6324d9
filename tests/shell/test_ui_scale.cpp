// The desktop's scale: from the Xft.dpi resource and GDK_SCALE to the one
// factor every size of the window goes through.
#include <gtest/gtest.h>

#include "app/ui_scale.h"

TEST(UiScale, FactorFromTheDesktopSettings) {
  struct Case {
    const char* xft_dpi;
    const char* gdk_scale;
    const char* gdk_dpi_scale;
    double factor;
  };
  const Case cases[] = {
      {"", "", "", 1.0},           // nothing said: FLTK's own sizes
      {"96", "", "", 1.0},
      {"192", "", "", 2.0},        // GNOME and KDE at 200%
      {"144", "", "", 1.5},
      {"120", "", "", 1.25},
      {"100", "", "", 1.0},        // 1.04 rounds to the nearest quarter
      {"", "2", "", 2.0},          // GDK_SCALE alone
      {"", "2", "1.5", 3.0},       // GDK_DPI_SCALE scales on top of it
      {"", "", "1.5", 1.0},        // and means nothing alone
      {"192", "2", "", 2.0},       // both say 200%: not 400%
      {"288", "2", "", 3.0},       // the larger of the two
      {"72", "", "", 1.0},         // never below FLTK's sizes
      {"960", "", "", 4.0},        // nor beyond four times
      {"lots", "two", "", 1.0},    // not numbers: ignored
      {"-192", "0", "", 1.0},      // not positive: ignored
      {"192 ", " 2", "", 2.0},     // blanks around a number are fine
      {"192x", "", "", 1.0},       // trailing text is not
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(scale_factor({c.xft_dpi, c.gdk_scale, c.gdk_dpi_scale}), c.factor)
        << "Xft.dpi=" << c.xft_dpi << " GDK_SCALE=" << c.gdk_scale
        << " GDK_DPI_SCALE=" << c.gdk_dpi_scale;
}

TEST(UiScale, XftDpiFromTheResourceDatabase) {
  struct Case {
    const char* database;
    const char* value;
  };
  const Case cases[] = {
      {"", ""},
      {"Xft.dpi:\t192\n", "192"},
      {"Xcursor.size:\t48\nXft.dpi:\t192\nXft.hinting:\t1\n", "192"},
      {"Xft.dpi: 144", "144"},                       // no final line feed
      {"Xft.dpi:\t96\nXft.dpi:\t192\n", "192"},      // the last one wins
      {"Xft.dpiX:\t192\n*.dpi:\t192\n", ""},          // other names
      {"Xft.antialias:\t1\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(xft_dpi_resource(c.database), c.value) << c.database;
}
