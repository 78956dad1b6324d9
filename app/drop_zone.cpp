#include "app/drop_zone.h"

#include <FL/Fl.H>


void DropZone::set_highlight(bool on) {
  color(on ? FL_SELECTION_COLOR : FL_BACKGROUND_COLOR);
  labelcolor(on ? FL_WHITE : FL_FOREGROUND_COLOR);
  redraw();
}

int DropZone::handle(int event) {
  switch (event) {
    case FL_DND_ENTER:
    case FL_DND_DRAG:
      set_highlight(true);
      return 1;  // accepting the drag is what makes FLTK deliver the drop
    case FL_DND_LEAVE:
    case FL_DND_RELEASE:
      set_highlight(false);
      return 1;
    case FL_PASTE: {
      set_highlight(false);
      int state = Fl::event_state();
      const char* text = Fl::event_text();
      if (!text || !handler) return 1;
      DropItems items = parse_drop_text(text);
      if (!items.paths.empty() || !items.refused.empty())
        handler(items, (state & FL_SHIFT) != 0, user_data);
      return 1;
    }
    default:
      return Fl_Box::handle(event);
  }
}
