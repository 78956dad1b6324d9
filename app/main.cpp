// quokka-pack: a window with two drop zones, COMPRESS and EXPAND. There is
// no command line; any arguments are ignored.
#include <FL/Fl.H>

#include "app/main_window.h"
#include "theme/theme_match.h"

int main() {
  Fl::scheme("gtk+");
  Fl_Double_Window* win = build_main_window();
  win->show();
  // After show(): theme discovery reads XSETTINGS over the display
  // connection that showing the window opens.
  start_theme_matching();
  return Fl::run();
}
