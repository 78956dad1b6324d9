// dialogs.h - the program's message boxes and questions, in one place.
//
// Every box is a small modal window of our own rather than fl_message and
// friends: it carries a title, opens centred over the main window (not
// wherever the pointer happens to be), gives its default button the
// keyboard focus, and lets the caller choose which button Return presses
// and which one Escape or closing the box means. For every question that
// could replace something, both are the harmless answer.
//
// When QKPACK_DEBUG is set the text of each box, its details after a line
// feed (and the answer) also go to
// standard error as a "[shell] <kind>: ..." line: boxes cannot be read back
// from the X server, and this is how a log or an automated run tells them
// apart. Job starts are logged the same way, with their destination.
#pragma once

#include <string>
#include <vector>

// Writes "[shell] <kind>: <text>" (line feeds as '|') when QKPACK_DEBUG is set.
void shell_log(const char* kind, const std::string& text);

enum class DialogKind { kMessage, kAlert, kQuestion };

struct DialogContent {
  DialogKind kind = DialogKind::kMessage;
  std::string title;                 // shown as "<title> — quokka-pack"
  std::string text;
  std::vector<std::string> buttons;  // left to right; "&R" makes R press it
  int default_button = 0;            // Return
  int cancel_button = 0;             // Escape and the window's close button
  // A list too long for the text, one item a line (every warning of a job):
  // shown under it in a read-only area that scrolls, wraps long lines and
  // lets the user select and copy (Ctrl+C) any of it. "" for none.
  std::string details;
};

// Shows the box and waits for an answer; returns the index of the button.
int run_dialog(const DialogContent& dialog);

// True while a box is open (a nested event loop is running in it).
bool dialog_showing();

void show_message(const std::string& title, const std::string& text);
void show_alert(const std::string& title, const std::string& text);

// Opens `folder` in the desktop's file manager: xdg-open started directly
// with an argument vector (no shell ever sees the name). False, with errno
// set, when it could not be started; one that starts and then fails is
// reported in an alert when it ends.
bool open_folder(const std::string& folder);
