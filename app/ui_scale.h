// ui_scale.h - how much larger than FLTK's defaults the program draws, as
// the desktop asks.
//
// FLTK 1.3 draws every size in pixels as given, so on a desktop scaled to
// 200% the window would stay half the size of its neighbours with 12-16 px
// text. The desktop says how it is scaled in two places: the Xft.dpi X
// resource (GNOME and KDE write 192 at 200%; Xft and every toolkit read it
// for text) and GDK_SCALE (and GDK_DPI_SCALE) in the environment, which GTK
// programs follow. scale_factor() turns those into one factor, and every
// window, widget and font size of the program goes through scaled().
// Desktops that set both say the same thing twice, so the larger of the two
// is taken, not their product.
#pragma once

#include <string>

struct ScaleSettings {
  std::string xft_dpi;        // the Xft.dpi resource's value, "" when unset
  std::string gdk_scale;      // $GDK_SCALE, "" when unset
  std::string gdk_dpi_scale;  // $GDK_DPI_SCALE, "" when unset
};

// 1.0 at 96 dpi and without GDK_SCALE; Xft.dpi / 96, or GDK_SCALE times
// GDK_DPI_SCALE, whichever is larger, kept between 1 and 4 and rounded to a
// quarter. Values that are not numbers, or not positive, are ignored.
double scale_factor(const ScaleSettings& settings);

// The value of "Xft.dpi" in an X resource database text (the root window's
// RESOURCE_MANAGER, one "name:\tvalue" a line); "" when it has none.
std::string xft_dpi_resource(const std::string& database);

// Reads the settings from the display (which must be open) and the
// environment, and sets the factor scaled() uses, FLTK's normal text size
// and its scroll bars. Call once, before the first window is built.
void init_ui_scale();

// The factor in use (1.0 until init_ui_scale() ran).
double ui_scale();

// `pixels` at the factor in use, rounded to whole pixels.
int scaled(int pixels);
