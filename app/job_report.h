// job_report.h - what the progress window and the final message box say.
//
// Pure text building, kept apart from the widgets so it can be tested.
// Warnings are never dropped silently: a job that had any says how many and
// lists the first few, so the user learns that something was skipped.
#pragma once

#include <cstdint>
#include <string>

#include "engine/progress.h"

struct JobOutcome {
  int32_t state = 0;  // a JobState
  std::string error;
  std::string dst;
  uint64_t in_size = 0;
  uint64_t out_size = 0;
  bool show_sizes = false;
  qk::Warnings warnings;
};

// Progress bar value, 0 to 100, in single precision; 0 while the total is
// unknown (0), whatever has been done.
float progress_percent(uint64_t done, uint64_t total);

// The progress window's detail line: "<done> / <total>   <item>".
std::string progress_detail(uint64_t done, uint64_t total, const std::string& item);

// At most this many warning lines are quoted; more are shown as "…".
const size_t kWarningLinesShown = 5;
// A quoted line longer than this many bytes is cut (at a character
// boundary) and ends in "…", so a deep path cannot make the box wider
// than the screen.
const size_t kWarningLineBytes = 160;

// The message text for an outcome ("Done.", the sizes, "Cancelled — ...",
// "Failed:\n...") followed by the warning summary, if any.
std::string result_message(const JobOutcome& outcome);

// True when the outcome is reported as an alert rather than a message.
bool result_is_failure(const JobOutcome& outcome);

// "" without warnings, else "\n\n<n> warning(s):\n" and the first lines.
std::string warnings_summary(const qk::Warnings& warnings);
