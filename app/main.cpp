// quokka-pack: a window with two drop zones, COMPRESS and EXPAND. There is
// no command line; any arguments are ignored.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "app/main_window.h"
#include "app/window_icon.h"
#include "theme/theme_match.h"

int main() {
  Fl::scheme("gtk+");
  // One window class for the main window and its dialogs, matching the
  // desktop entry's StartupWMClass, so the desktop groups them as one program.
  Fl_Window::default_xclass("quokka-pack");
  // Before any window is shown: the icons apply to windows shown later.
  set_window_icons();
  Fl_Double_Window* win = build_main_window();
  win->show();
  // After show(): theme discovery reads XSETTINGS over the display
  // connection that showing the window opens.
  start_theme_matching();
  return Fl::run();
}
