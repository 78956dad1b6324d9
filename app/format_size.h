// format_size.h - numbers and texts for people: byte counts ("1023 B",
// "1.0 KiB", ... "GiB"), durations, and texts cut to fit a window.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

std::string format_size(uint64_t bytes);

// Whole seconds as "0:07", "12:30" or "1:02:03".
std::string format_duration(double seconds);

// `text` cut to at most `max_bytes` bytes at a character boundary, with "…"
// when cut, so a long name or dropped text cannot stretch a window.
std::string shortened(const std::string& text, size_t max_bytes);

// `text` with a line feed put inside every word (run without spaces or line
// feeds) that `width_of` finds wider than `width`, so that a box which wraps
// only at spaces shows a long path whole instead of cutting it at its edge.
// A word is broken after its last '/' that fits, else at the last character
// that fits (never inside a UTF-8 sequence), and always after at least one
// character.
std::string with_long_words_broken(const std::string& text, double width,
                                   const std::function<double(const std::string&)>& width_of);
