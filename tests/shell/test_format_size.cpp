// Byte counts as shown in the progress window and the result message.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "app/format_size.h"

TEST(FormatSize, UnitsAndRounding) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // quotient just below 1024: unit stays, print rounds
      {1048576, "1.0 MiB"},
      {5 * 1048576 + 524288, "5.5 MiB"},
      {(uint64_t(1) << 30) - 1, "1024.0 MiB"},
      {uint64_t(1) << 30, "1.0 GiB"},
      {uint64_t(1) << 40, "1024.0 GiB"},  // GiB is the largest unit
      {UINT64_MAX, "17179869184.0 GiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatDuration, MinutesAndHours) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},     {-3, "0:00"},      {7.4, "0:07"},       {59.6, "1:00"},
      {750, "12:30"},  {3599.4, "59:59"}, {3723, "1:02:03"}, {360000, "100:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.first), c.second) << c.first;
}

TEST(Shortened, CutsAtACharacterBoundary) {
  EXPECT_EQ(shortened("abc", 3), "abc");
  EXPECT_EQ(shortened("abcd", 3), "abc…");
  EXPECT_EQ(shortened("ab\xC3\xBC" "c", 3), "ab…");         // "ü" would be split: it goes
  EXPECT_EQ(shortened("a\xE2\x82\xAC" "b", 3), "a…");       // so does a 3-byte "€"
}

TEST(LongWords, BrokenWhereTheyWouldBeCut) {
  // One unit of width per byte, so the widths below read as byte counts.
  auto bytes = [](const std::string& s) { return double(s.size()); };
  struct Case {
    const char* text;
    double width;
    const char* want;
  } cases[] = {
      {"short words stay as they are", 6, "short words stay as they are"},
      {"", 4, ""},
      {"abcdefghij", 4, "abcd\nefgh\nij"},                  // no '/': cut where it fits
      {"/home/user/pics.zpaq", 11, "/home/user/\npics.zpaq"},  // after a '/' when one fits
      {"/ab/cdefghijkl", 6, "/ab/\ncdefgh\nijkl"},
      {"to /a/b/c\nx yyyyyy", 4, "to /a/\nb/c\nx yyyy\nyy"},  // spaces and line feeds kept
      {"a\xC3\xBC\xC3\xBC", 2, "a\n\xC3\xBC\n\xC3\xBC"},          // never inside "ü"
      {"abc", 0, "a\nb\nc"},                                // always one character a line
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_long_words_broken(c.text, c.width, bytes), c.want) << c.text;
}
