#include "app/main_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>

#include "app/contents_view.h"
#include "app/drop_handlers.h"
#include "app/drop_zone.h"
#include "app/job.h"
#include "app/ui_scale.h"

namespace {

Fl_Double_Window* g_main_window = nullptr;

// Ctrl+O and Ctrl+E open the zones' choosers from anywhere in the window.
class MainWindow : public Fl_Double_Window {
 public:
  MainWindow(int w, int h, const char* title) : Fl_Double_Window(w, h, title) {}
  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_state() & FL_CTRL)) {
      switch (Fl::event_key()) {
        case 'o': choose_and_compress(nullptr); return 1;
        case 'e': choose_and_expand(nullptr); return 1;
        default: break;
      }
    }
    return Fl_Double_Window::handle(event);
  }
};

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

DropZone* make_zone(int x, const char* label, DropHandler handler, ActivateHandler activate) {
  DropZone* zone = new DropZone(scaled(x), scaled(40), scaled(265), scaled(240), label);
  zone->box(FL_BORDER_BOX);
  zone->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  zone->labelfont(FL_HELVETICA_BOLD);
  zone->labelsize(scaled(16));
  zone->color(FL_BACKGROUND_COLOR);
  zone->handler = handler;
  zone->activate_handler = activate;
  zone->user_data = nullptr;
  return zone;
}

}  // namespace

Fl_Double_Window* build_main_window() {
  Fl_Double_Window* win = new MainWindow(scaled(560), scaled(300), "quokka-pack");
  win->callback(on_main_close);
  // The zones share what the window gains, the heading keeps its height:
  // FLTK stretches the children inside the resizable box in proportion.
  // Made first and hidden, so that no event (a drag over a zone above all)
  // ever stops at it.
  Fl_Box* growth = new Fl_Box(scaled(10), scaled(40), scaled(540), scaled(240));
  growth->box(FL_NO_BOX);
  growth->hide();
  win->resizable(growth);
  make_zone(10,
            "COMPRESS\n\nDrop files or folders here\nor click to choose (Ctrl+O)\n"
            "creates <name>.zpaq",
            on_drop_compress, choose_and_compress);
  make_zone(285,
            "EXPAND\n\nDrop a .zpaq archive here\nor click to choose (Ctrl+E)\n"
            "extracts next to the archive\n(Shift+drop: choose folder)\n(Ctrl+drop: look inside)",
            on_drop_extract, choose_and_expand);
  Fl_Box* heading =
      new Fl_Box(scaled(10), scaled(8), scaled(540), scaled(26), "quokka-pack — zpaq + preprocessing");
  heading->box(FL_NO_BOX);
  heading->labelfont(FL_HELVETICA_BOLD);
  heading->labelsize(scaled(14));
  heading->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  win->size_range(scaled(560), scaled(300));
  add_look_inside_button(scaled(430), scaled(8), scaled(120), scaled(26));
  win->end();
  g_main_window = win;
  Fl::event_dispatch(dispatch_event);
  return win;
}

Fl_Double_Window* main_window() { return g_main_window; }
