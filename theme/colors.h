// colors.h - four colours and a dark flag taken from a GTK theme's gtk.css.
//
// Only "@define-color" statements are read (hex and rgb()/rgba() values);
// this is not a CSS engine: comments are not recognised and references to
// other colours add nothing. Imported sheets are read too (imports.h). When
// neither the sheet nor its imports define a window background, a theme
// whose name or GTK_THEME variant says "dark" gets the built-in dark
// palette, else the light one. Everything here is free of the toolkit;
// theme_match.h installs the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "theme/discover.h"

struct ThemeColors {
  uint32_t bg;    // window background, 0xRRGGBB
  uint32_t base;  // background of content areas
  uint32_t fg;    // text
  uint32_t sel;   // selection and the drop zones' highlight
  bool dark;
};

extern const ThemeColors kLightPalette;  // also where every detection starts
extern const ThemeColors kDarkPalette;

// (name, 0xRRGGBB) in file order; a name may appear more than once.
using ColorList = std::vector<std::pair<std::string, uint32_t>>;

ColorList parse_define_colors_text(const std::string& css);
// The same, appending to `list`.
void append_define_colors(const std::string& css, ColorList& list);

// Reads a whole style sheet; false (and `text` empty) when it cannot be read.
bool read_style_sheet(const std::string& path, std::string& text);

// Luminance test on 0xRRGGBB: dark when 0.2126 R + 0.7152 G + 0.0722 B < 110.
bool is_dark_background(uint32_t bg);

// The four colours chosen from a parsed sheet by the name table (first
// definition of a name wins); `dark` from the luminance of a found bg.
ThemeColors colors_from_list(const ColorList& list, FILE* debug);

// Whether the list defines any of the window background's names.
bool defines_background(const ColorList& list);

// Colours for a discovered theme: from its style sheet and the sheets that
// imports, when they define a background; else the dark palette for a
// dark-variant flag or a name containing "dark" (any case), else the light
// colours. When the settings portal prefers dark and that result is not
// dark, the theme's own dark variant (gtk-dark.css beside its gtk.css, as
// GTK uses it) decides if it has a dark background, else the dark palette.
ThemeColors colors_for_theme(const ThemeDiscovery& theme, FILE* debug);

bool same_colors(const ThemeColors& a, const ThemeColors& b);
