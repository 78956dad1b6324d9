#include "theme/theme_match.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <cstdlib>

#include "theme/portal.h"

namespace {

const double kRecheckSeconds = 3.0;
// How often a query under way is looked at: an answer shows within a frame.
const double kAnswerPollSeconds = 0.02;
// The longest start-up waits for the portal, so that the window is first
// painted in the right colours; a slower portal is heard a moment later.
const int kStartupWaitMs = 250;

ThemeColors g_last_applied = kLightPalette;

Fl_Color to_fl(uint32_t rgb) {
  return fl_rgb_color(uchar(rgb >> 16), uchar(rgb >> 8), uchar(rgb));
}

// One portal client for the life of the program. It is never destroyed:
// closing a bus connection at exit would only delay the exit.
SettingsPortal& portal() {
  static SettingsPortal* instance = new SettingsPortal(
      session_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR")));
  return *instance;
}

void apply_if_changed() {
  ThemeColors now = detect_theme();
  if (!same_colors(now, g_last_applied)) apply_theme(now);
}

// Runs while a portal query is under way; a changed answer is applied at
// once rather than at the next re-check.
void take_portal_answers(void*) {
  if (portal().take_answers()) apply_if_changed();
  if (portal().busy()) Fl::repeat_timeout(kAnswerPollSeconds, take_portal_answers);
}

void ask_portal() {
  portal().ask();
  if (portal().busy() && !Fl::has_timeout(take_portal_answers))
    Fl::add_timeout(kAnswerPollSeconds, take_portal_answers);
}

}  // namespace

ThemeColors detect_theme() {
  FILE* debug = theme_debug_stream();
  ThemeDiscovery theme = discover_theme(debug);
  theme.portal_dark = portal().color_scheme() == ColorScheme::kPreferDark;
  if (debug) std::fprintf(debug, "[theme] portal color-scheme=%d\n", int(portal().color_scheme()));
  return colors_for_theme(theme, debug);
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
  // The answer to this query arrives after the colours below were chosen;
  // take_portal_answers() applies it when it differs.
  ask_portal();
  portal().take_answers();
  apply_if_changed();
  Fl::repeat_timeout(kRecheckSeconds, recheck_theme);
}

void start_theme_matching() {
  portal().ask();
  portal().settle(kStartupWaitMs);
  portal().take_answers();
  apply_theme(detect_theme());
  Fl::add_timeout(kRecheckSeconds, recheck_theme);
  if (portal().busy()) Fl::add_timeout(kAnswerPollSeconds, take_portal_answers);
}
