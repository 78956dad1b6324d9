// plain_text.h - a box whose label is shown exactly as it is.
//
// FLTK reads "@..." at the start or after the last '@' of a label as a
// symbol name, so "me@host" in a path would be drawn as a symbol or lost.
// File names and dropped text can hold anything, so every label made of
// them is drawn with symbols turned off.
#pragma once

#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>

class PlainText : public Fl_Box {
 public:
  PlainText(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {}

 protected:
  void draw() override {
    draw_box();
    if (!label()) return;
    fl_font(labelfont(), labelsize());
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_push_clip(x(), y(), w(), h());
    fl_draw(label(), x() + 3, y(), w() - 6, h(), align(), nullptr, 0);
    fl_pop_clip();
  }
};
