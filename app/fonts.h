// fonts.h - a font that has the glyphs of a text, found through fontconfig.
//
// FLTK 1.3 draws a text with Xft in one font, and Xft shows a box for every
// character that font lacks: "日本" in a file name comes out as two boxes
// under the default "sans" face (DejaVu Sans on Debian) although a font with
// those glyphs is installed. font_for_text() keeps the widget's own font when
// it has every character of the text, and otherwise asks fontconfig for the
// installed fonts in order of preference for the same family and style and
// takes the first that has them all (or, when none has, the one that has the
// most), registering it with FLTK under a free font number. Every label that
// can hold a name from the disk goes through it.
#pragma once

#include <FL/Enumerations.H>

#include <cstdint>
#include <string>
#include <vector>

// The Unicode code points of a UTF-8 text; a byte that does not start a
// valid sequence stands for itself (as FLTK draws it).
std::vector<uint32_t> code_points(const std::string& utf8);

// `base` (an FLTK font number) when its face has every character of
// `text`, else a font of the same style that has them, or has the most.
Fl_Font font_for_text(const std::string& text, Fl_Font base);
