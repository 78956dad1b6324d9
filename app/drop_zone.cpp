#include "app/drop_zone.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include "app/ui_scale.h"

void DropZone::set_highlight(bool on) {
  color(on ? FL_SELECTION_COLOR : FL_BACKGROUND_COLOR);
  labelcolor(on ? FL_WHITE : FL_FOREGROUND_COLOR);
  redraw();
}

void DropZone::activate_zone() {
  if (activate_handler) activate_handler(user_data);
}

void DropZone::draw() {
  Fl_Box::draw();
  if (Fl::focus() != this || !active_r()) return;
  // FLTK's own focus mark is a dotted line one pixel wide, which is easy
  // to miss on a zone this large: a solid frame in the selection colour
  // (white while a drag lights the zone up) says where Enter goes.
  const int inset = scaled(5);
  const int width = scaled(3);
  fl_color(color() == FL_SELECTION_COLOR ? FL_WHITE : FL_SELECTION_COLOR);
  for (int i = 0; i < width; ++i)
    fl_rect(x() + inset + i, y() + inset + i, w() - 2 * (inset + i), h() - 2 * (inset + i));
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
    case FL_FOCUS:
    case FL_UNFOCUS:
      redraw();
      return 1;  // taking the focus is what lets Tab reach the zone
    case FL_PUSH:
      if (Fl::event_button() != FL_LEFT_MOUSE) return 0;
      take_focus();
      pressed_ = true;
      return 1;
    case FL_RELEASE:
      // Like a button: the click counts only when released over the zone.
      if (pressed_ && Fl::event_inside(this)) {
        pressed_ = false;
        activate_zone();
      }
      pressed_ = false;
      return 1;
    case FL_KEYBOARD:
      if (Fl::focus() != this) return 0;
      switch (Fl::event_key()) {
        case FL_Enter:
        case FL_KP_Enter:
        case ' ':
          activate_zone();
          return 1;
        default:
          return 0;
      }
    default:
      return Fl_Box::handle(event);
  }
}
