// debug_capture.h - what a function writes to its debug stream, as text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Calls fn(stream) with an in-memory stream and returns everything written.
template <typename Fn>
std::string capture_debug(Fn fn) {
  char* text = nullptr;
  size_t len = 0;
  FILE* stream = open_memstream(&text, &len);
  if (!stream) return "(open_memstream failed)";
  fn(stream);
  std::fclose(stream);
  std::string log(text, len);
  std::free(text);
  return log;
}
