/*
 * Shows one archive's members in a window with a case-blind substring filter, and starts
 * extract-all, extract-selected and test jobs from there. open_contents_view lists the members on
 * a job thread into a shared vector. After the job ends, it creates a ContentsView that takes over
 * the vector and deletes itself when its window closes. Each list line stores its member's index
 * plus one, so filtering can hide lines while selections still map back to members_.
 */
#include "app/contents_view.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Multi_Browser.H>

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "app/dialogs.h"
#include "app/drop_handlers.h"
#include "app/format_size.h"
#include "app/job.h"
#include "app/job_report.h"
#include "app/ui_scale.h"
#include "compress/scan.h"
#include "extract/members.h"

namespace {

// Lowers ASCII only: bytes of multibyte characters pass unchanged, so letters outside ASCII match
// only in the same case.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string quoted(const std::string& name) { return "“" + name + "”"; }

// The view of one archive. It owns its window; closing the window deletes
// both (Fl::delete_widget, so it can happen inside the window's callback).
class ContentsView {
 public:
  ContentsView(const std::string& archive, std::vector<qk::ListedMember> members);

 private:
  static void on_filter(Fl_Widget*, void* self) { static_cast<ContentsView*>(self)->refill(); }
  static void on_extract_all(Fl_Widget*, void* self);
  static void on_extract_selected(Fl_Widget*, void* self);
  static void on_test(Fl_Widget*, void* self);
  static void on_close(Fl_Widget*, void* self);
  static void on_list(Fl_Widget*, void* self) { static_cast<ContentsView*>(self)->update_buttons(); }

  void refill();
  void update_buttons();
  std::string line_of(const qk::ListedMember& m) const;

  std::string archive_;
  std::vector<qk::ListedMember> members_;
  Fl_Double_Window* window_;
  Fl_Input* filter_;
  Fl_Multi_Browser* list_;
  Fl_Box* status_;
  Fl_Button* extract_selected_;
  // title_ and status_text_ back label() calls, which keep the pointer rather than a copy, so
  // these strings must live as long as the widgets.
  std::string title_;
  std::string status_text_;
};

// Names left, kind, size and date after them, in the list's columns.
const int kColumns[] = {330, 80, 90, 150, 0};

ContentsView::ContentsView(const std::string& archive, std::vector<qk::ListedMember> members)
    : archive_(archive), members_(std::move(members)) {
  title_ = "Contents of " + qk::root_name(archive);
  window_ = new Fl_Double_Window(scaled(680), scaled(440));
  window_->label(title_.c_str());
  window_->callback(on_close, this);
  window_->size_range(480, 260);

  filter_ = new Fl_Input(scaled(60), scaled(10), scaled(610), scaled(26), "Filter:");
  filter_->tooltip("Type part of a name: only the members whose name contains it stay listed");
  // Runs on every keystroke, refilling the whole list each time.
  filter_->when(FL_WHEN_CHANGED);
  filter_->callback(on_filter, this);

  list_ = new Fl_Multi_Browser(scaled(10), scaled(44), scaled(660), scaled(320));
  // FLTK keeps the pointer: the scaled widths live as long as the program.
  static int columns[5];
  for (int i = 0; i < 5; ++i) columns[i] = scaled(kColumns[i]);
  list_->column_widths(columns);
  list_->column_char('\t');
  list_->format_char(0);  // names are shown as they are, '@' included
  list_->callback(on_list, this);
  // Every selection change, including Ctrl and Shift clicks, re-checks whether Extract Selected
  // can be used.
  list_->when(FL_WHEN_CHANGED);
  list_->tooltip("Select members with the mouse (Ctrl or Shift for several)");

  status_ = new Fl_Box(scaled(10), scaled(368), scaled(660), scaled(22));
  status_->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  status_->labelsize(scaled(12));

  Fl_Button* all = new Fl_Button(scaled(10), scaled(400), scaled(120), scaled(28), "Extract &All");
  all->tooltip("Extract the whole archive next to it, as a drop on EXPAND does");
  all->callback(on_extract_all, this);
  extract_selected_ = new Fl_Button(scaled(140), scaled(400), scaled(150), scaled(28), "Extract &Selected");
  extract_selected_->tooltip("Extract the selected members next to the archive, beside what is there");
  extract_selected_->callback(on_extract_selected, this);
  Fl_Button* test = new Fl_Button(scaled(300), scaled(400), scaled(90), scaled(28), "&Test");
  test->tooltip("Decode and check everything in the archive, writing nothing");
  test->callback(on_test, this);
  Fl_Button* close = new Fl_Button(scaled(580), scaled(400), scaled(90), scaled(28), "&Close");
  close->callback(on_close, this);
  window_->resizable(list_);
  window_->end();

  // The list is filled before show, so the first frame already has the rows, the status line and
  // the button state.
  refill();
  window_->show();
  filter_->take_focus();  // typing filters at once
}

std::string ContentsView::line_of(const qk::ListedMember& m) const {
  char when[32] = "";
  // mtime is cast straight to time_t. If localtime_r fails, the date column stays empty.
  std::time_t t = std::time_t(m.mtime);
  std::tm local;
  if (localtime_r(&t, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  std::string name = m.name;
  for (char& c : name)
    if (c == '\t' || c == '\n') c = ' ';  // a name never breaks the columns
  // Only members of type '0', 'g' or '1' show a size; the others get a single space in that
  // column.
  const bool sized = m.type == '0' || m.type == 'g' || m.type == '1';
  // (An empty column would let the next one slide into its place: FLTK
  // skips it. A space keeps it.)
  return name + "\t" + qk::member_kind_text(m) + "\t" + (sized ? format_size(m.size) : " ") +
         "\t" + when;
}

void ContentsView::refill() {
  // Rebuilding the list clears any selection, so after each filter keystroke Extract Selected
  // turns inactive.
  const std::string filter = filter_->value();
  list_->clear();
  list_->add("Name\tKind\tSize\tModified");  // the heading, never selectable
  std::string logged;
  int shown = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    const qk::ListedMember& m = members_[i];
    if (!passes_filter(m.name, filter)) continue;
    // Storing index + 1 puts member 0 down as 1 rather than as a null pointer; on_extract_selected
    // subtracts the 1 again.
    list_->add(line_of(m).c_str(), reinterpret_cast<void*>(uintptr_t(i) + 1));
    logged += "\n" + m.name;
    ++shown;
    // The byte total counts only '0' and 'g' members, so a '1' member's size shows on its line but
    // not in the sum. With 5 members and 2 passing the filter, the status starts "2 of 5 members
    // shown".
    if (m.type == '0' || m.type == 'g') bytes += m.size;
  }
  status_text_ = std::to_string(shown) + " of " + std::to_string(members_.size()) +
                 (members_.size() == 1 ? " member" : " members") + " shown, " +
                 format_size(bytes) + " in their files";
  status_->label(status_text_.c_str());
  update_buttons();
  window_->redraw();
  // Logged on every refill; shell_log writes only when QKPACK_DEBUG is set.
  shell_log("contents", std::to_string(shown) + " of " + std::to_string(members_.size()) + logged);
}

void ContentsView::update_buttons() {
  if (list_->selected(1)) list_->select(1, 0);  // the heading line
  bool any = false;
  for (int line = 2; line <= list_->size() && !any; ++line) any = list_->selected(line);
  if (any)
    extract_selected_->activate();
  else
    extract_selected_->deactivate();
}

void ContentsView::on_extract_all(Fl_Widget*, void* self) {
  auto* view = static_cast<ContentsView*>(self);
  // A click while a job is pending is ignored rather than queued.
  if (job_pending()) return;
  expand_paths({view->archive_}, false);
}

void ContentsView::on_extract_selected(Fl_Widget*, void* self) {
  auto* view = static_cast<ContentsView*>(self);
  if (job_pending()) return;
  std::vector<std::string> names;
  for (int line = 2; line <= view->list_->size(); ++line) {
    if (!view->list_->selected(line)) continue;
    // Removes the +1 stored by refill to reach the member behind the line, whatever the filter
    // hides.
    size_t index = reinterpret_cast<uintptr_t>(view->list_->data(line)) - 1;
    names.push_back(view->members_[index].name);
  }
  if (names.empty()) return;
  // MemberSelection receives the full member list together with the chosen names.
  expand_members(view->archive_, qk::MemberSelection(view->members_, names));
}

void ContentsView::on_test(Fl_Widget*, void* self) {
  auto* view = static_cast<ContentsView*>(self);
  if (job_pending()) return;
  const std::string archive = view->archive_;
  // The lambda captures its own copy of the path and no pointer to the view.
  run_job(
      [archive](qk::Progress& prog, qk::Warnings* warnings, JobResult& result) {
        result.subject = qk::root_name(archive);
        qk::TestReport report = qk::test_archive(archive, qk::ArcOpts(), prog);
        const std::string counts = std::to_string(report.members) + " members read whole, " +
                                   std::to_string(report.blocks) + " blocks verified";
        if (report.intact()) {
          result.done_lines = {quoted(result.subject) + " is intact: " + counts + "."};
          return;
        }
        // The damage is what this job found, not a failure to run it: each
        // finding is one line of the scrollable list under the message.
        for (const std::string& problem : report.problems) warnings->push_back(problem);
        result.done_lines = {quoted(result.subject) + " is damaged (" + counts +
                             "). What could not be read back:"};
      },
      "Testing", "tested", archive);
}

// Serves both the Close button and the window's close box. delete_widget defers destroying the
// window until FLTK is out of the callback, while the view itself is deleted at once, so nothing
// may use view after this.
void ContentsView::on_close(Fl_Widget*, void* self) {
  auto* view = static_cast<ContentsView*>(self);
  view->window_->hide();
  Fl::delete_widget(view->window_);
  delete view;
}

}  // namespace

// Tries every start position in name and compares byte by byte. "read" matches "docs/README.md" at
// index 5.
bool passes_filter(const std::string& name, const std::string& filter) {
  if (filter.empty()) return true;
  // A filter longer than the name can never match.
  if (filter.size() > name.size()) return false;
  for (size_t at = 0; at + filter.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < filter.size() && lower(name[at + i]) == lower(filter[i])) ++i;
    if (i == filter.size()) return true;
  }
  return false;
}

void add_look_inside_button(int x, int y, int w, int h) {
  Fl_Button* button = new Fl_Button(x, y, w, h, "&Look inside…");
  button->tooltip("Choose an archive to see what it holds, test it or take out some of it "
                  "(or hold Ctrl while dropping it on EXPAND)");
  // A lambda without captures converts to the plain function pointer FLTK's callback takes.
  button->callback([](Fl_Widget*, void*) {
    choose_and_look_inside(nullptr);
  });
}

void open_contents_view(const std::string& archive) {
  // Like the view's buttons, this is ignored while a job is pending.
  if (job_pending()) return;
  // Filled on the job thread; read on the GUI thread only after the join.
  auto members = std::make_shared<std::vector<qk::ListedMember>>();
  run_job(
      [archive, members](qk::Progress& prog, qk::Warnings*, JobResult& result) {
        result.subject = qk::root_name(archive);
        qk::list_members(archive, qk::ArcOpts(), prog,
                         [&](const qk::ListedMember& m) { members->push_back(m); });
      },
      "Reading", "read", archive,
      [archive, members](const JobOutcome& outcome) {
        if (outcome.state == kJobCancelled) return true;  // the user chose to see nothing
        // A damaged archive still shows what was read before the damage;
        // the failure box, shown next, says why the list ends there.
        if (outcome.state == kJobDone || !members->empty())
          new ContentsView(archive, std::move(*members));
        // True only for a listing that finished. A damaged archive returns false even when its
        // partial view opens.
        return outcome.state == kJobDone;
      });
}
