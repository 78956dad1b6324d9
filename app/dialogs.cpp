#include "app/dialogs.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/fonts.h"
#include "app/format_size.h"
#include "app/main_window.h"
#include "app/plain_text.h"
#include "app/ui_scale.h"

extern char** environ;

namespace {

// Sizes at a scale of 1 (ui_scale.h): every one goes through scaled().
const int kWidth = 480;
const int kTextLeft = 75;
const int kTextWidth = kWidth - 90;  // PlainText keeps 3 px each side
const int kButtonHeight = 26;
const int kDetailsHeight = 160;  // about ten lines; the rest scrolls

int g_depth = 0;  // boxes open, counting nested ones

struct Answer {
  Fl_Window* window;
  int index;
  int* chosen;
};

void on_button(Fl_Widget*, void* data) {
  Answer* a = static_cast<Answer*>(data);
  *a->chosen = a->index;
  a->window->hide();
}

void on_window_close(Fl_Widget* w, void* data) {
  *static_cast<int*>(data) = -1;  // replaced by the cancel button below
  w->hide();
}

const char* icon_label(DialogKind kind) {
  switch (kind) {
    case DialogKind::kAlert: return "!";
    case DialogKind::kQuestion: return "?";
    default: return "i";
  }
}

const char* log_kind(DialogKind kind) {
  switch (kind) {
    case DialogKind::kAlert: return "alert";
    case DialogKind::kQuestion: return "question";
    default: return "message";
  }
}

// An xdg-open that was started for a folder.
struct Opener {
  pid_t pid;
  std::string folder;
};

// Reaps a finished xdg-open; it usually hands over to the file manager and
// exits at once, but nothing here waits for it. One that ends in failure
// (no file manager, no handler for folders) says so: otherwise the click
// on Open Folder would simply do nothing.
void reap_opener(void* data) {
  auto* opener = static_cast<Opener*>(data);
  int status = 0;
  if (::waitpid(opener->pid, &status, WNOHANG) == 0) {
    Fl::repeat_timeout(0.5, reap_opener, data);
    return;
  }
  std::unique_ptr<Opener> done(opener);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const std::string how = WIFEXITED(status)
                              ? "ended with status " + std::to_string(WEXITSTATUS(status))
                              : "was ended by signal " + std::to_string(WTERMSIG(status));
  show_alert("Cannot open the folder",
             "Cannot open the folder " + done->folder + ":\nxdg-open " + how + ".");
}

// "&Replace" -> "Replace": the '&' marks the key that presses the button.
std::string without_ampersand(const std::string& label) {
  std::string out;
  for (char c : label)
    if (c != '&') out += c;
  return out;
}

}  // namespace

void shell_log(const char* kind, const std::string& text) {
  if (!std::getenv("QKPACK_DEBUG")) return;
  std::fprintf(stderr, "[shell] %s: ", kind);
  for (char c : text) std::fputc(c == '\n' ? '|' : c, stderr);  // one line per dialog
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int run_dialog(const DialogContent& dialog) {
  shell_log(log_kind(dialog.kind),
            dialog.details.empty() ? dialog.text : dialog.text + "\n" + dialog.details);
  const int width = scaled(kWidth), text_left = scaled(kTextLeft), text_width = scaled(kTextWidth);
  const int button_h = scaled(kButtonHeight), margin = scaled(15), gap = scaled(10);
  // A name in another script needs a face that has its glyphs (fonts.h);
  // the text is measured in the face it will be drawn in.
  const Fl_Font text_font = font_for_text(dialog.text, FL_HELVETICA);
  fl_font(text_font, FL_NORMAL_SIZE);
  // FLTK wraps only at spaces; a path wider than the box would be cut at
  // its edge, so such words are broken where they reach it.
  const std::string shown =
      with_long_words_broken(dialog.text, text_width - 6, [](const std::string& word) {
        return fl_width(word.c_str(), int(word.size()));
      });
  int text_w = text_width, text_h = 0;  // a width given: lines wrap at it
  fl_measure(shown.c_str(), text_w, text_h, 0);
  int body_h = text_h < scaled(50) ? scaled(50) : text_h;
  int details_h = dialog.details.empty() ? 0 : gap + scaled(kDetailsHeight);
  int height = margin + body_h + details_h + margin + button_h + gap;

  Fl_Window* win = new Fl_Window(width, height);
  std::string title = dialog.title + " — quokka-pack";
  win->copy_label(title.c_str());
  Fl_Box* icon = new Fl_Box(margin, margin, scaled(50), scaled(50), icon_label(dialog.kind));
  icon->box(FL_THIN_UP_BOX);
  icon->color(FL_SELECTION_COLOR);
  icon->labelcolor(FL_WHITE);
  icon->labelfont(FL_TIMES_BOLD);
  icon->labelsize(scaled(34));
  PlainText* text = new PlainText(text_left, margin, text_width, body_h);
  text->copy_label(shown.c_str());
  text->labelfont(text_font);
  text->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_TOP);
  // The display does not own its buffer; this one outlives the window,
  // which is deleted below before the function returns.
  Fl_Text_Buffer details_buffer;
  if (!dialog.details.empty()) {
    details_buffer.text(dialog.details.c_str());
    Fl_Text_Display* details = new Fl_Text_Display(text_left, margin + body_h + gap,
                                                   width - text_left - gap, scaled(kDetailsHeight));
    details->buffer(&details_buffer);
    details->textfont(font_for_text(dialog.details, FL_HELVETICA));
    details->textsize(FL_NORMAL_SIZE - 1);
    // Paths have no spaces to break at; wrapping at the edge keeps all of
    // a deep one in view instead of cut off to the right.
    details->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  }

  int chosen = -1;
  std::vector<Answer> answers(dialog.buttons.size());
  std::vector<int> widths;
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);  // the buttons' labels
  int x = width - gap;
  for (const std::string& label : dialog.buttons) {
    int bw = int(fl_width(label.c_str())) + scaled(40);
    widths.push_back(bw < scaled(90) ? scaled(90) : bw);
    x -= widths.back() + gap;
  }
  // Created left to right, so Tab walks the row in reading order.
  Fl_Button* focus = nullptr;
  for (size_t i = 0; i < dialog.buttons.size(); ++i) {
    x += gap;
    int y = height - gap - button_h;
    Fl_Button* b = int(i) == dialog.default_button
                       ? new Fl_Return_Button(x, y, widths[i], button_h)
                       : new Fl_Button(x, y, widths[i], button_h);
    b->copy_label(dialog.buttons[i].c_str());
    answers[i] = Answer{win, int(i), &chosen};
    b->callback(on_button, &answers[i]);
    if (int(i) == dialog.default_button) focus = b;
    x += widths[i];
  }
  win->end();
  win->callback(on_window_close, &chosen);
  win->set_modal();
  Fl_Window* main = main_window();
  if (main && main->shown())
    win->position(main->x() + (main->w() - width) / 2, main->y() + (main->h() - height) / 2);
  else
    win->position((Fl::w() - width) / 2, (Fl::h() - height) / 2);
  win->show();
  if (focus) focus->take_focus();

  ++g_depth;
  while (win->shown()) Fl::wait();
  --g_depth;
  delete win;

  int answer = chosen >= 0 ? chosen : dialog.cancel_button;
  if (dialog.buttons.size() > 1) shell_log("answer", without_ampersand(dialog.buttons[size_t(answer)]));
  return answer;
}

bool dialog_showing() { return g_depth > 0; }

void show_message(const std::string& title, const std::string& text) {
  run_dialog(DialogContent{DialogKind::kMessage, title, text, {"&Close"}, 0, 0, ""});
}

void show_alert(const std::string& title, const std::string& text) {
  run_dialog(DialogContent{DialogKind::kAlert, title, text, {"&Close"}, 0, 0, ""});
}

bool open_folder(const std::string& folder) {
  std::string program = "xdg-open";
  // The folder is one argument of its own: no shell, no word splitting, and
  // "--" is not needed because the path is absolute or starts with "./".
  std::string arg = folder.empty() || folder[0] == '/' ? folder : "./" + folder;
  char* argv[] = {&program[0], &arg[0], nullptr};
  pid_t pid;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  Fl::add_timeout(0.2, reap_opener, new Opener{pid, folder});
  return true;
}
