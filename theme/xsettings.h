// xsettings.h - the GTK theme name published by the desktop's XSETTINGS manager.
//
// parse_xsettings_theme() is the whole decoder and touches nothing but the
// bytes it is given, so it can be tested on crafted data; every read is
// checked against `size` first, and malformed data simply yields "".
// read_xsettings_theme() fetches those bytes from the selection owner over
// the toolkit's already open display connection and never creates an atom.
// Both write their "[xset]" diagnostic lines to `debug` when it is not null.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Value of the first "Net/ThemeName" or "Gtk/ThemeName" string setting in
// the property data, or "" when there is none. `fmt` and `nitems` are the
// property's format and item count, used only in the diagnostic lines.
std::string parse_xsettings_theme(const unsigned char* data, size_t size,
                                  int fmt, unsigned long nitems, FILE* debug);

// Theme name from the live XSETTINGS selection of the default screen, "" when
// there is no display, no manager, no property or no theme setting.
std::string read_xsettings_theme(FILE* debug);
