// drop_zone.h - a box that accepts drag and drop and reports a file path,
// and that can be clicked or used from the keyboard instead.
//
// While a drag hovers, the zone is drawn in the selection colour with a white
// label, so the user sees where the drop will land. On the drop (FL_PASTE)
// the text is parsed into paths (drop_text.h) and passed to `handler`
// together with whether Shift was held; text that names no file reaches
// the handler as `refused`, so it can say what was dropped. A zone without a handler still
// highlights but ignores drops.
//
// Dragging is not the only way in: the zone takes the keyboard focus (Tab
// moves between the zones), draws a frame in the selection colour inside its
// border while it has it, and a click, Enter or Space calls `activate_handler`
// (which opens a chooser), so the window works without a file manager or a
// mouse.
#pragma once

#include <FL/Fl_Box.H>

#include "app/drop_text.h"

using DropHandler = void (*)(const DropItems& items, bool shift, void* user_data);
using ActivateHandler = void (*)(void* user_data);

class DropZone : public Fl_Box {
 public:
  DropZone(int x, int y, int w, int h, const char* label = nullptr)
      : Fl_Box(x, y, w, h, label) {}
  int handle(int event) override;

  DropHandler handler = nullptr;
  ActivateHandler activate_handler = nullptr;
  void* user_data = nullptr;

 protected:
  void draw() override;

 private:
  void set_highlight(bool on);
  void activate_zone();
  bool pressed_ = false;  // a click began on the zone
};
