#include "app/main_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>

#include "app/contents_view.h"
#include "app/drop_handlers.h"
#include "app/drop_zone.h"
#include "app/job.h"

namespace {

Fl_Double_Window* g_main_window = nullptr;

// While a modal window is up (the progress window, a message box) FLTK
// drops close requests for every other window. Closing the main window must
// still end the program, cancelling a running job first, so its close
// request is handed to its callback here before FLTK's own dispatch.
int dispatch_event(int event, Fl_Window* window) {
  if (event == FL_CLOSE && window && window == g_main_window) {
    window->do_callback();
    return 1;
  }
  return Fl::handle_(event, window);
}

DropZone* make_zone(int x, const char* label, DropHandler handler) {
  DropZone* zone = new DropZone(x, 40, 265, 240, label);
  zone->box(FL_BORDER_BOX);
  zone->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  zone->labelfont(FL_HELVETICA_BOLD);
  zone->labelsize(16);
  zone->color(FL_BACKGROUND_COLOR);
  zone->handler = handler;
  zone->user_data = nullptr;
  return zone;
}

}  // namespace

Fl_Double_Window* build_main_window() {
  Fl_Double_Window* win = new Fl_Double_Window(560, 300, "quokka-pack");
  win->callback(on_main_close);
  make_zone(10, "COMPRESS\n\nDrop a file or folder here\ncreates <name>.zpaq", on_drop_compress);
  make_zone(285,
            "EXPAND\n\nDrop a .zpaq archive here\nextracts next to the archive\n"
            "(Shift+drop: choose folder)\n(Ctrl+drop: look inside)",
            on_drop_extract);
  Fl_Box* heading = new Fl_Box(10, 8, 540, 26, "quokka-pack — zpaq + preprocessing");
  heading->box(FL_NO_BOX);
  heading->labelfont(FL_HELVETICA_BOLD);
  heading->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  add_look_inside_button(430, 8, 120, 26);
  win->end();
  g_main_window = win;
  Fl::event_dispatch(dispatch_event);
  return win;
}

Fl_Double_Window* main_window() { return g_main_window; }
