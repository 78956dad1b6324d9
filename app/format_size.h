// format_size.h - numbers and texts for people: byte counts ("1023 B",
// "1.0 KiB", ... "GiB"), durations, and texts cut to fit a window.
#pragma once
#include <cstdint>
#include <string>

std::string format_size(uint64_t bytes);

// Whole seconds as "0:07", "12:30" or "1:02:03".
std::string format_duration(double seconds);

// `text` cut to at most `max_bytes` bytes at a character boundary, with "…"
// when cut, so a long name or dropped text cannot stretch a window.
std::string shortened(const std::string& text, size_t max_bytes);
