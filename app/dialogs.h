// dialogs.h - the program's message boxes, in one place.
//
// Each wraps the FLTK dialog of the same kind and passes the text through
// "%s", so a '%' in a path is shown as is. When QKPACK_DEBUG is set the text
// (and the answer to a question) also goes to standard error as a
// "[shell] ..." line: message boxes cannot be read back from the X server,
// and this is how a log or an automated run tells them apart. Job starts are
// logged the same way, with their destination.
#pragma once

#include <string>

// Writes "[shell] <kind>: <text>" (line feeds as '|') when QKPACK_DEBUG is set.
void shell_log(const char* kind, const std::string& text);

void show_message(const std::string& text);  // fl_message
void show_alert(const std::string& text);    // fl_alert

// fl_choice with "Cancel" and `confirm` as the buttons; true only when the
// user picked `confirm` (closing the box counts as "Cancel").
bool ask_confirm(const std::string& question, const char* confirm);
