// Byte counts as shown in the progress window and the result message.
#include <gtest/gtest.h>

#include <cstdint>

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
