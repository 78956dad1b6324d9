// main_window.h - the program's only window: a heading and two drop zones.
//
// build_main_window() creates the window with its children (not yet shown)
// and remembers it, so the job runner can grey it out while a job is
// pending. It is built once per process. It opens at 560 x 300 times the
// desktop's scale (ui_scale.h) and may be made larger (never smaller); the
// zones grow with it. Ctrl+O and Ctrl+E open the zones' choosers.
#pragma once

#include <FL/Fl_Double_Window.H>

Fl_Double_Window* build_main_window();

// The window build_main_window() made, or null before it ran.
Fl_Double_Window* main_window();
