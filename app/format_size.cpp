#include "app/format_size.h"

#include <cstdio>

std::string format_size(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB"};
  char buf[64];
  double x = double(bytes);
  if (x < 1024) {
    std::snprintf(buf, sizeof buf, "%.0f %s", x, "B");
    return buf;
  }
  int unit = 0;
  x /= 1024;
  while (x >= 1024 && unit < 2) {
    x /= 1024;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", x, units[unit]);
  return buf;
}
