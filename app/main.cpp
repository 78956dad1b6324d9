// quokka-pack: a window with two drop zones, COMPRESS and EXPAND. Paths on
// the command line are handled as drops once the window is up.
#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/job.h"
#include "app/main_window.h"
#include "app/ui_scale.h"
#include "app/window_icon.h"
#include "theme/theme_match.h"

namespace {

// The display is gone (the X server ended, the connection broke). Xlib ends
// the process when this returns; a job still running is cancelled and
// joined first, so that its temporaries go with it.
int on_display_lost(Display*) {
  std::fputs("quokka-pack: lost the connection to the display\n", stderr);
  cancel_job_and_wait();
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  char cwd[4096];
  CommandLine cl = parse_command_line(args, getcwd(cwd, sizeof cwd) ? cwd : "/");
  if (!cl.error.empty()) {
    std::fprintf(stderr, "quokka-pack: %s\n%s", cl.error.c_str(), usage_text());
    return 2;
  }
  if (cl.help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (cl.version) {
    std::printf("quokka-pack %s\n", QK_VERSION);
    return 0;
  }
  Fl::scheme("gtk+");
  // Before anything is built: every size below follows the desktop's scale.
  init_ui_scale();
  // One window class for the main window and its dialogs, matching the
  // desktop entry's StartupWMClass, so the desktop groups them as one program.
  Fl_Window::default_xclass("quokka-pack");
  // Before any window is shown: the icons apply to windows shown later.
  set_window_icons();
  Fl_Double_Window* win = build_main_window();
  win->show();
  // After show(), which opens the display and installs the toolkit's own
  // handler, which would exit at once.
  XSetIOErrorHandler(on_display_lost);
  // After show(): theme discovery reads XSETTINGS over the display
  // connection that showing the window opens.
  start_theme_matching();
  start_command_line_jobs(cl.paths);
  return Fl::run();
}
