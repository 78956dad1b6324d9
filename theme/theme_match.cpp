#include "theme/theme_match.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

namespace {

const double kRecheckSeconds = 3.0;
ThemeColors g_last_applied = kLightPalette;

Fl_Color to_fl(uint32_t rgb) {
  return fl_rgb_color(uchar(rgb >> 16), uchar(rgb >> 8), uchar(rgb));
}

}  // namespace

ThemeColors detect_theme() {
  FILE* debug = theme_debug_stream();
  return colors_for_theme(discover_theme(debug), debug);
}

const ThemeColors& last_applied_theme() { return g_last_applied; }

void apply_theme(const ThemeColors& colors) {
  g_last_applied = colors;
  Fl::set_color(FL_BACKGROUND_COLOR, to_fl(colors.bg));
  Fl::set_color(FL_BACKGROUND2_COLOR, to_fl(colors.base));
  Fl::set_color(FL_FOREGROUND_COLOR, to_fl(colors.fg));
  Fl::set_color(FL_SELECTION_COLOR, to_fl(colors.sel));
  // Greyed-out text has to stay readable on either kind of background.
  Fl::set_color(FL_INACTIVE_COLOR, colors.dark ? fl_rgb_color(122, 122, 122)
                                               : fl_rgb_color(111, 111, 111));
  for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) w->redraw();
}

void recheck_theme(void*) {
  ThemeColors now = detect_theme();
  if (!same_colors(now, g_last_applied)) apply_theme(now);
  Fl::repeat_timeout(kRecheckSeconds, recheck_theme);
}

void start_theme_matching() {
  apply_theme(detect_theme());
  Fl::add_timeout(kRecheckSeconds, recheck_theme);
}
