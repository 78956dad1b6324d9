// discover.h - which GTK theme the desktop uses, and where its gtk.css lies.
//
// discover_theme() never fails: every problem ends in an empty name or an
// empty style-sheet path, and the colour code falls back to built-in
// palettes. Nothing is cached, so each call (every 3.0 s) sees the desktop's
// current choice. The pieces that depend only on their inputs are exposed
// for tests: the GTK_THEME split, the theme directory list built from
// environment values, and the style-sheet search over given directories.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct ThemeDiscovery {
  std::string name;           // "" when no theme was named
  bool dark_variant = false;  // only GTK_THEME's ":dark" suffix sets it
  std::string css;            // path of the theme's gtk.css, "" when none
  // The desktop settings portal prefers dark (portal.h); discover_theme()
  // leaves it false, the caller fills it in.
  bool portal_dark = false;
};

// Splits a GTK_THEME value: "Foo:dark" is name "Foo" with the dark flag,
// "A:b:dark" is "A:b" with it, "A:Dark" is "A" without it.
void split_gtk_theme(const std::string& value, std::string& name, bool& dark_variant);

// Theme directories in search order. Null pointers stand for unset
// variables; the list always ends with /usr/share/themes.
std::vector<std::string> theme_dirs(const char* home, const char* xdg_data_home,
                                    const char* xdg_data_dirs);

// First existing <dir>/<name>/<gtk-3.0|gtk-3.20|gtk-4.0|gtk-2.0>/gtk.css,
// directories outermost; "" when there is none.
std::string find_style_sheet(const std::string& name, const std::vector<std::string>& dirs);

// Environment (GTK_THEME, then XSETTINGS), then the style-sheet search.
// Diagnostic lines go to `debug` when it is not null.
ThemeDiscovery discover_theme(FILE* debug);

// stderr when QKPACK_DEBUG_THEME is set (to anything, even ""), else null.
FILE* theme_debug_stream();
