/*
 * Turns byte counts, durations and long texts into short strings for people to read. format_size
 * and format_duration write into a fixed 64-byte buffer with snprintf. shortened and
 * with_long_words_broken both step over UTF-8 continuation bytes so that no character is split.
 * with_long_words_broken splits the text at spaces and line feeds and hands each word to
 * broken_word, which asks the caller's width_of how wide each piece would be drawn.
 */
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
  // The unit index stops at GiB, so 5 TiB gives 5120.0 GiB.
  while (x >= 1024 && unit < 2) {
    x /= 1024;
    ++unit;
  }
  std::snprintf(buf, sizeof buf, "%.1f %s", x, units[unit]);
  return buf;
}

std::string format_duration(double seconds) {
  // Rounds to the nearest second, and zero or negative input gives 0; 59.6 s becomes 60, shown as
  // "1:00".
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

namespace {

size_t next_char(const std::string& s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// One word as lines no wider than `width` (bar a single wide character).
std::string broken_word(const std::string& word, double width,
                        const std::function<double(const std::string&)>& width_of) {
  std::string out;
  size_t start = 0;
  // Each pass emits the longest prefix that fits and then measures the remaining tail again.
  while (start < word.size() && width_of(word.substr(start)) > width) {
    size_t end = next_char(word, start);  // at least one character per line
    size_t after_slash = 0;
    for (size_t next = next_char(word, end);
         end < word.size() && width_of(word.substr(start, next - start)) <= width;
         next = next_char(word, next)) {
      if (word[end] == '/') after_slash = end + 1;
      end = next;
    }
    if (word[end - 1] == '/') after_slash = end;
    // When the fitted run holds a '/', the break goes just after the last one: "a/bcdef" with room
    // for "a/bc" gives "a/" and then "bcdef".
    if (after_slash > start && end < word.size()) end = after_slash;
    out += word.substr(start, end - start);
    if (end < word.size()) out += '\n';
    start = end;
  }
  return out + word.substr(start);
}

}  // namespace

std::string with_long_words_broken(const std::string& text, double width,
                                   const std::function<double(const std::string&)>& width_of) {
  std::string out;
  size_t start = 0;
  // The `<=` lets a text that ends in a separator pass once more for its empty last word, and the
  // break below always ends the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(" \n", start);
    if (end == std::string::npos) end = text.size();
    out += broken_word(text.substr(start, end - start), width, width_of);
    if (end == text.size()) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}
