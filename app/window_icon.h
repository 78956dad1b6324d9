// window_icon.h - the window icon, taken from the icon files the program
// installs.
//
// The icon is installed as hicolor PNGs drawn for each small size (16 and
// 24 px are drawn on whole pixels, not scaled down) beside a scalable SVG.
// The window shows the same pictures: set_window_icons() loads the PNGs from
// the first data directory that has them, so every window made afterwards,
// message boxes included, carries them. The lookup starts beside the
// program (<prefix>/bin/../share), so any installation prefix works, then
// follows the XDG data directories. Without icon files the windows keep the
// window manager's default.
#pragma once

#include <string>
#include <vector>

// Sizes installed under icons/hicolor/<n>x<n>/apps, smallest first.
extern const int kIconSizes[6];

// Data directories to look in, in order: <exe dir>/../share when `exe` is a
// path, then $XDG_DATA_HOME (or $HOME/.local/share), then each element of
// $XDG_DATA_DIRS (or /usr/local/share and /usr/share when unset or empty).
// Null pointers stand for unset variables.
std::vector<std::string> icon_data_dirs(const std::string& exe, const char* home,
                                        const char* xdg_data_home, const char* xdg_data_dirs);

// The PNG icon files of the first directory that has at least one, smallest
// first; empty when none has any.
std::vector<std::string> find_icon_files(const std::vector<std::string>& data_dirs);

// Loads the installed icons and makes them every window's default; returns
// how many were loaded. Call before the first window is shown.
int set_window_icons();
