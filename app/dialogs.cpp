#include "app/dialogs.h"

#include <FL/fl_ask.H>

#include <cstdio>
#include <cstdlib>

void shell_log(const char* kind, const std::string& text) {
  if (!std::getenv("QKPACK_DEBUG")) return;
  std::fprintf(stderr, "[shell] %s: ", kind);
  for (char c : text) std::fputc(c == '\n' ? '|' : c, stderr);  // one line per dialog
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void show_message(const std::string& text) {
  shell_log("message", text);
  fl_message("%s", text.c_str());
}

void show_alert(const std::string& text) {
  shell_log("alert", text);
  fl_alert("%s", text.c_str());
}

bool ask_confirm(const std::string& question, const char* confirm) {
  shell_log("question", question);
  bool yes = fl_choice("%s", "Cancel", confirm, nullptr, question.c_str()) == 1;
  shell_log("answer", yes ? confirm : "Cancel");
  return yes;
}
