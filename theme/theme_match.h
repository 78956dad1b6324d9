// theme_match.h - keeps the toolkit's colour map in step with the desktop.
//
// start_theme_matching() must run on the GUI thread after the main window is
// shown (discovery reads XSETTINGS through the display connection that
// showing opens) and before Fl::run(). It installs the detected colours once
// and re-checks every 3.0 s for the life of the program, repainting only
// when something changed. The settings portal's dark preference (portal.h)
// takes part: start-up waits a quarter second at most for its first answer,
// later answers are applied as they arrive, and no re-check waits for one.
#pragma once

#include "theme/colors.h"

// Discovery, the portal's last answer and the colour choice, with
// QKPACK_DEBUG_THEME diagnostics.
ThemeColors detect_theme();

// Remembers `colors` as the last applied, installs them into FLTK's colour
// map and redraws every top-level window.
void apply_theme(const ThemeColors& colors);

// What apply_theme() installed last (the light palette before the first call).
const ThemeColors& last_applied_theme();

// Timer callback: ask the portal again, re-detect, apply on change, re-arm
// for 3.0 s.
void recheck_theme(void*);

void start_theme_matching();
