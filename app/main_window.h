// main_window.h - the program's only window: a heading and two drop zones.
//
// build_main_window() creates the 560 x 300 window with its children (not
// yet shown) and remembers it, so the job runner can grey it out while a
// job is pending. It is built once per process.
#pragma once

#include <FL/Fl_Double_Window.H>

Fl_Double_Window* build_main_window();

// The window build_main_window() made, or null before it ran.
Fl_Double_Window* main_window();
