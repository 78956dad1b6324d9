// drop_zone.h - a box that accepts drag and drop and reports a file path.
//
// While a drag hovers, the zone is drawn in the selection colour with a white
// label, so the user sees where the drop will land. On the drop (FL_PASTE)
// the text is parsed into paths (drop_text.h) and passed to `handler`
// together with whether Shift was held; text that names no file reaches
// the handler as `refused`, so it can say what was dropped. A zone without a handler still
// highlights but ignores drops.
#pragma once

#include <FL/Fl_Box.H>

#include "app/drop_text.h"

using DropHandler = void (*)(const DropItems& items, bool shift, void* user_data);

class DropZone : public Fl_Box {
 public:
  DropZone(int x, int y, int w, int h, const char* label = nullptr)
      : Fl_Box(x, y, w, h, label) {}
  int handle(int event) override;

  DropHandler handler = nullptr;
  void* user_data = nullptr;

 private:
  void set_highlight(bool on);
};
