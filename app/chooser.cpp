/*
 * Runs a modal window that lists one folder's entries above a free-text location field, and
 * returns the absolute paths that field names when the user accepts. The constructor builds the
 * widgets and shows the start folder. run() spins the FLTK event loop until the window hides, then
 * hands back answer_, which stays empty unless accept() filled it. List events go to
 * list_changed(), which writes location_text() into the field. accept() reads the field back
 * through parse_location(), so the field text is the only route from a selection to the answer.
 */
#include "app/chooser.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multi_Browser.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app/dialogs.h"
#include "app/fonts.h"
#include "app/main_window.h"
#include "app/plain_text.h"
#include "app/ui_scale.h"
#include "engine/posix.h"

namespace {

// "/a/./b//c/../d/" -> "/a/b/d"; the text alone decides, links are not
// looked at (a user typing ".." means the folder above in the path typed).
std::string normalized(const std::string& path) {
  // Each slash-separated step is taken in turn. Because start runs up to path.size() inclusive,
  // the empty step after a trailing slash is also visited and dropped, like the empty steps
  // between doubled slashes.
  std::vector<std::string> steps;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string step = path.substr(start, end - start);
    // A ".." removes the last kept step; at the root there is nothing to remove, so "/.." stays
    // "/". Tracing "/a/./b//c/../d/" keeps a, b and c, then ".." removes c, then d is added,
    // giving "/a/b/d".
    if (step == "..") {
      if (!steps.empty()) steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    start = end + 1;
  }
  // Every kept step is written with a leading slash, so even a relative input such as "a/b" comes
  // out as "/a/b". When no steps are left, the result is "/".
  std::string out;
  for (const std::string& s : steps) out += "/" + s;
  return out.empty() ? "/" : out;
}

// Turns one name from the field into an absolute, normalized path. With home "/home/u", "~/x/.."
// gives "/home/u". With shown folder "/tmp", "a/../b" gives "/tmp/b". A name like "~user" matches
// neither tilde form and is taken relative to the shown folder.
std::string absolute(const std::string& name, const std::string& shown_dir,
                     const std::string& home) {
  if (name == "~") return normalized(home);
  if (name.compare(0, 2, "~/") == 0) return normalized(home + name.substr(1));
  if (!name.empty() && name[0] == '/') return normalized(name);
  return normalized(shown_dir + "/" + name);
}

// One listed item: the name exactly as readdir gave it, and whether stat found a folder. is_dir
// decides both the trailing slash shown in the list and whether opening the line changes folder.
struct Entry {
  std::string name;
  bool is_dir;
};

// The shown folder's entries, folders first, each group in byte order.
// Hidden entries are left out: a user after one can type its name.
std::vector<Entry> list_folder(const std::string& dir, bool folders_only, int& err) {
  std::vector<Entry> entries;
  // err is cleared first so callers can test it even on success. A failed opendir leaves its errno
  // in err and returns an empty list.
  err = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = errno;
    return entries;
  }
  while (dirent* e = ::readdir(d)) {
    // The leading-dot test also drops the "." and ".." entries that readdir returns.
    if (e->d_name[0] == '.') continue;
    struct stat st;  // links are followed: a link to a folder opens like one
    // An entry whose stat fails, such as a link that points nowhere, counts as a file, so
    // folders-only mode skips it.
    bool is_dir = ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (folders_only && !is_dir) continue;
    entries.push_back({e->d_name, is_dir});
  }
  ::closedir(d);
  // Folders sort before files, and names within each group compare as bytes. With folder "b" and
  // files "a.txt" and "C", the order is b, C, a.txt, because uppercase bytes sort before lowercase
  // ones.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.is_dir != b.is_dir ? a.is_dir : a.name < b.name;
  });
  return entries;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owns the window through window_. Widgets created before end() become its children, so the raw
// widget pointers stay valid as long as window_ does. Each static callback gets this object as
// user data and forwards to a member.
class Chooser {
 public:
  Chooser(ChooserMode mode, const std::string& start_dir);
  ChooserAnswer run();

 private:
  static void on_list(Fl_Widget*, void* self) { static_cast<Chooser*>(self)->list_changed(); }
  static void on_field(Fl_Widget*, void* self) { static_cast<Chooser*>(self)->accept(); }
  static void on_accept(Fl_Widget*, void* self) { static_cast<Chooser*>(self)->accept(); }
  // Going up works on the text: shown_ plus "/.." is normalized, so "/" stays "/".
  static void on_up(Fl_Widget*, void* self) {
    auto* c = static_cast<Chooser*>(self);
    c->show_folder(normalized(c->shown_ + "/.."));
  }
  // Hiding the window ends the loop in run() with answer_.paths still empty, which stands for
  // nothing chosen.
  static void on_cancel(Fl_Widget*, void* self) { static_cast<Chooser*>(self)->window_->hide(); }

  void show_folder(const std::string& dir);
  void list_changed();
  void accept();
  bool accept_folder(const std::string& path);
  std::vector<std::string> selected_names() const;

  ChooserMode mode_;
  std::string home_;
  // Changed only after a folder has been read, so a folder that fails to open leaves both the
  // listing and shown_ as they were.
  std::string shown_;
  // Runs parallel to list_: browser line n, counted from 1, is entries_[n-1].
  std::vector<Entry> entries_;
  std::unique_ptr<Fl_Window> window_;
  PlainText* folder_label_ = nullptr;
  Fl_Browser* list_ = nullptr;
  Fl_Input* field_ = nullptr;
  // Returned by run(); only accept() fills it, just before hiding the window.
  ChooserAnswer answer_;
};

const char* title_for(ChooserMode mode) {
  switch (mode) {
    case ChooserMode::kCompress: return "Choose what to compress — quokka-pack";
    case ChooserMode::kExpand: return "Choose archives to expand — quokka-pack";
    default: return "Choose where to expand — quokka-pack";
  }
}

const char* accept_label(ChooserMode mode) {
  switch (mode) {
    case ChooserMode::kCompress: return "Compress";
    case ChooserMode::kExpand: return "Expand";
    default: return "Expand Here";
  }
}

Chooser::Chooser(ChooserMode mode, const std::string& start_dir) : mode_(mode) {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to "/", so home_ is never empty and "~" always resolves.
  home_ = home && *home ? home : "/";
  const int w = scaled(560), h = scaled(430), pad = scaled(10), row = scaled(28);
  window_.reset(new Fl_Window(w, h, title_for(mode)));
  Fl_Button* up = new Fl_Button(pad, pad, scaled(70), row, "Up");
  up->callback(on_up, this);
  up->shortcut(FL_ALT + FL_Up);
  up->tooltip("The folder above (Alt+Up)");
  folder_label_ = new PlainText(pad + scaled(80), pad, w - 2 * pad - scaled(80), row);
  folder_label_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  const int list_y = pad + row + scaled(6);
  // The list gets the height left over after the top row, the location row, the button row and the
  // margins. As the window's resizable widget, it is the part that grows.
  const int list_h = h - list_y - 2 * row - scaled(34);
  // kFolder returns one folder, so its browser allows a single selection; the other modes allow
  // several, which location_text then quotes.
  if (mode == ChooserMode::kFolder)
    list_ = new Fl_Hold_Browser(pad, list_y, w - 2 * pad, list_h);
  else
    list_ = new Fl_Multi_Browser(pad, list_y, w - 2 * pad, list_h);
  list_->format_char(0);  // names are shown as they are, '@' included
  list_->textsize(FL_NORMAL_SIZE);
  // FL_WHEN_NOT_CHANGED still calls list_changed for a click or Enter on a line that is already
  // selected, which a double click on the same line needs.
  list_->when(FL_WHEN_CHANGED | FL_WHEN_ENTER_KEY | FL_WHEN_NOT_CHANGED);
  list_->callback(on_list, this);
  const int field_y = list_y + list_h + scaled(10);
  field_ = new Fl_Input(pad + scaled(80), field_y, w - 2 * pad - scaled(80), row, "Location:");
  field_->textsize(FL_NORMAL_SIZE);
  // ENTER_KEY_ALWAYS fires on Return even when the text is unchanged, so Return on the start
  // folder proposed in kFolder accepts it.
  field_->when(FL_WHEN_ENTER_KEY_ALWAYS);
  field_->callback(on_field, this);
  const int button_y = h - pad - row;
  const int bw = scaled(110);
  Fl_Button* cancel = new Fl_Button(w - 2 * bw - 2 * pad, button_y, bw, row, "Cancel");
  cancel->callback(on_cancel, this);
  Fl_Return_Button* ok = new Fl_Return_Button(w - bw - pad, button_y, bw, row, accept_label(mode));
  ok->callback(on_accept, this);
  window_->end();
  window_->set_modal();
  window_->callback(on_cancel, this);  // Escape and the close button
  window_->resizable(list_);
  window_->size_range(scaled(400), scaled(300));
  // A start folder that is not a directory falls back to home. Normalizing keeps shown_ free of
  // ".", ".." and trailing slashes, so joins like shown_ + "/" + name stay in one form.
  show_folder(is_dir(start_dir) ? normalized(start_dir) : home_);
  if (mode == ChooserMode::kFolder) field_->value(shown_.c_str());
}

void Chooser::show_folder(const std::string& dir) {
  int err = 0;
  // In kFolder only folders are listed, since files could not be chosen there.
  std::vector<Entry> entries = list_folder(dir, mode_ == ChooserMode::kFolder, err);
  if (err != 0) {
    // On failure nothing changes: the list, the label and shown_ still describe the last folder
    // that opened.
    show_alert("Cannot open the folder", "Cannot open the folder " + dir + qk::errno_suffix(err) + ".");
    return;
  }
  shown_ = dir;
  entries_ = std::move(entries);
  folder_label_->copy_label(shown_.c_str());
  folder_label_->labelfont(font_for_text(shown_, FL_HELVETICA_BOLD));
  list_->clear();
  std::string all_names;
  for (const Entry& e : entries_) {
    // The trailing "/" appears only in the list; entries_ keeps the bare name that paths are built
    // from.
    std::string line = e.is_dir ? e.name + "/" : e.name;
    list_->add(line.c_str());
    all_names += line;
  }
  // One font serves the whole list. It is chosen from all the names together, so a name in another
  // script among them still finds its glyphs.
  list_->textfont(font_for_text(all_names, FL_HELVETICA));
  // Nothing is proposed for COMPRESS and EXPAND: Return on an untouched
  // field must not take the whole folder shown.
  if (mode_ != ChooserMode::kFolder) field_->value("");
  window_->redraw();
}

std::vector<std::string> Chooser::selected_names() const {
  std::vector<std::string> names;
  for (int line = 1; line <= list_->size(); ++line)
    if (list_->selected(line)) names.push_back(entries_[size_t(line - 1)].name);
  return names;
}

void Chooser::list_changed() {
  const int line = list_->value();
  // A double click arrives as a push with event_clicks above zero. A single click falls through
  // and only refreshes the field.
  const bool opened = Fl::event_clicks() > 0 && Fl::event() == FL_PUSH;  // a double click
  const bool entered = Fl::event() == FL_KEYBOARD &&
                       (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter);
  // Opening needs a current line; with none, the event only rewrites the field from the selection.
  if ((opened || entered) && line > 0) {
    const Entry& e = entries_[size_t(line - 1)];
    if (e.is_dir) {
      show_folder(normalized(shown_ + "/" + e.name));
      return;
    }
    // Opening a file counts as choosing it: the field gets that one file's full path and accept()
    // runs, whatever else was selected.
    field_->value(location_text({e.name}, shown_).c_str());
    accept();
    return;
  }
  // Any other change rewrites the field from the whole selection, replacing what was typed. One
  // name gives shown_/name, several give quoted names, and none empties the field.
  field_->value(location_text(selected_names(), shown_).c_str());
}

// Decides whether a kFolder path may be returned. An existing folder passes. An existing
// non-folder, or a stat failure other than ENOENT, shows an alert and refuses. A missing path
// passes only if the user presses the second button, which also sets answer_.create.
bool Chooser::accept_folder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    show_alert("Not a folder", path + "\nis not a folder. Choose a folder to expand into.");
    return false;
  }
  // errno still holds the failure from stat here, because nothing runs in between.
  if (errno != ENOENT) {
    show_alert("Cannot use the folder", "Cannot use " + path + qk::errno_suffix(errno) + ".");
    return false;
  }
  // Nothing is made on the way to a question: a path mistyped must not
  // leave folders behind. Both Return and Escape keep to Cancel.
  DialogContent question{DialogKind::kQuestion, "No such folder",
                         path + "\ndoes not exist. Create it and expand there?",
                         {"Cancel", "&Create Folder"}, 0, 0, ""};
  // Escape and the close box give the cancel index 0, so only "Create Folder" yields 1.
  if (run_dialog(question) != 1) return false;
  answer_.create = true;
  return true;
}

void Chooser::accept() {
  // A field of blanks gives no paths, and the window stays open without any message.
  std::vector<std::string> paths = parse_location(field_->value(), shown_, home_);
  if (paths.empty()) return;
  if (mode_ == ChooserMode::kFolder) {
    // Several quoted names in kFolder are refused rather than taking the first one.
    if (paths.size() != 1) {
      show_alert("One folder", "Choose one folder to expand into.");
      return;
    }
    if (!accept_folder(paths[0])) return;
  } else {
    // A folder typed while looking for archives is where to look next.
    if (mode_ == ChooserMode::kExpand && paths.size() == 1 && is_dir(paths[0])) {
      show_folder(paths[0]);
      return;
    }
    // lstat is used, so a link whose target is gone still counts as found. The first path that
    // cannot be found stops the accept and keeps the window open.
    for (const std::string& p : paths) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) {
        show_alert("Cannot find it", "Cannot use " + p + qk::errno_suffix(errno) + ".");
        return;
      }
    }
  }
  // paths are set last, so every refusal above leaves answer_.paths empty. Only accept_folder, in
  // kFolder, can have set create.
  answer_.paths = paths;
  window_->hide();
}

ChooserAnswer Chooser::run() {
  // The window is centred over the main window when that is showing; otherwise the window manager
  // places it.
  Fl_Window* main = main_window();
  if (main && main->shown())
    window_->position(main->x() + (main->w() - window_->w()) / 2,
                      main->y() + (main->h() - window_->h()) / 2);
  window_->show();
  field_->take_focus();
  // All of it selected: typing replaces the proposed location, End keeps it.
  field_->position(field_->size(), 0);
  while (window_->shown()) Fl::wait();
  return answer_;
}

}  // namespace

// When the first non-blank is not a quote, the field is a single path. It is trimmed of spaces and
// tabs at the front and of spaces, tabs and line breaks at the end; inner spaces are kept.
std::vector<std::string> parse_location(const std::string& field, const std::string& shown_dir,
                                        const std::string& home) {
  std::vector<std::string> paths;
  size_t first = field.find_first_not_of(" \t");
  if (first == std::string::npos) return paths;
  if (field[first] != '"') {
    size_t last = field.find_last_not_of(" \t\r\n");
    paths.push_back(absolute(field.substr(first, last - first + 1), shown_dir, home));
    return paths;
  }
  // "a" "b c" "say \"hi\"": backslash escapes a quote or itself.
  std::string name;
  bool inside = false;
  // Text outside quotes is skipped. With shown folder /tmp, the field "a" x "b c" gives /tmp/a and
  // "/tmp/b c".
  for (size_t i = first; i < field.size(); ++i) {
    char c = field[i];
    if (!inside) {
      if (c == '"') inside = true;
      continue;
    }
    // A backslash takes the next character literally; a backslash as the very last character is
    // kept as itself.
    if (c == '\\' && i + 1 < field.size()) {
      name += field[++i];
    } else if (c == '"') {
      inside = false;
      // Empty quotes add no path.
      if (!name.empty()) paths.push_back(absolute(name, shown_dir, home));
      name.clear();
    } else {
      name += c;
    }
  }
  // An unclosed final quote still yields its name, so a field left open keeps what was typed.
  if (inside && !name.empty()) paths.push_back(absolute(name, shown_dir, home));
  return paths;
}

// Produces the text that parse_location reads back relative to shown_dir. One name becomes a plain
// full path, with "/" handled so "etc" gives "/etc" and not "//etc". Several names are each
// quoted, with any quote or backslash escaped by a backslash.
std::string location_text(const std::vector<std::string>& names, const std::string& shown_dir) {
  if (names.empty()) return "";
  if (names.size() == 1) return shown_dir == "/" ? "/" + names[0] : shown_dir + "/" + names[0];
  std::string text;
  for (const std::string& n : names) {
    text += text.empty() ? "\"" : " \"";
    for (char c : n) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

ChooserAnswer run_chooser(ChooserMode mode, const std::string& start_dir) {
  // The Chooser lives in this frame and is destroyed on return, after run() has copied answer_
  // out.
  Chooser chooser(mode, start_dir);
  return chooser.run();
}
