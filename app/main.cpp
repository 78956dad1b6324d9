#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

int main() {
  Fl_Double_Window win(560, 300, "quokka-pack");
  win.end();
  win.show();
  return Fl::run();
}
