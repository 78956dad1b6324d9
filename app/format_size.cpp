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

std::string format_duration(double seconds) {
  uint64_t s = seconds > 0 ? uint64_t(seconds + 0.5) : 0;
  char buf[64];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02u:%02u", (unsigned long long)(s / 3600),
                  unsigned(s / 60 % 60), unsigned(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%u:%02u", unsigned(s / 60), unsigned(s % 60));
  return buf;
}

std::string shortened(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}
