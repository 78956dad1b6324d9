// job_report.h - what the progress window and the final message box say.
//
// Pure text building, kept apart from the widgets so it can be tested.
// Warnings are never dropped silently: a job that had any says how many and
// lists the first few, so the user learns that something was skipped.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "app/job.h"
#include "engine/progress.h"

struct JobOutcome {
  int32_t state = 0;  // a JobState
  std::string error;
  qk::ErrorCode code = qk::ErrorCode::kForeign;  // error's code
  JobResult result;
  std::string verb;      // "compressed" or "expanded"
  double seconds = 0;    // from start to end
  qk::Warnings warnings;
};

// Progress bar value, 0 to 100, in single precision; 0 while the total is
// unknown (0), whatever has been done.
float progress_percent(uint64_t done, uint64_t total);

// The whole percentage shown as text, rounded down: 100 only once `done`
// has reached `total`, however large the total (a float would round the
// last few bytes of a 100 GB job up to 100%).
int whole_percent(uint64_t done, uint64_t total);

// Bytes per second over the last few seconds, so the speed (and the time
// left computed from it) follows what the job does now, not its average.
// A count that goes down (the next phase starts over) starts a new meter.
class RateMeter {
 public:
  void add(double seconds, uint64_t done);
  // 0 until samples span at least a second.
  double rate() const;

 private:
  std::deque<std::pair<double, uint64_t>> samples_;
};

// The progress window's four lines.
struct ProgressTexts {
  std::string heading;  // "Compressing — 42%"
  std::string amounts;  // "12.3 MiB of 40.0 MiB  ·  5.2 MiB/s"
  std::string times;    // "Elapsed 0:07  ·  about 0:12 left"
  std::string item;     // the current file, its end kept when long
};

ProgressTexts progress_texts(const char* phase, uint64_t done, uint64_t total, double elapsed,
                             double rate, const std::string& item);

// Under a minute "4.2 s", above it "1:02" (or "1:02:03").
std::string format_elapsed(double seconds);

// The engine's failure text, as the user should read it: while expanding,
// a failure that is not trouble around the archive (by its code's kind,
// never by its words) says the archive is damaged.
std::string failure_reason(qk::ErrorCode code, const std::string& error, bool expanding);

// At most this many warning lines are quoted; more are shown as "…".
const size_t kWarningLinesShown = 5;
// A quoted line longer than this many bytes is cut (at a character
// boundary) and ends in "…", so a deep path cannot make the box wider
// than the screen.
const size_t kWarningLineBytes = 160;

// "Done", "Cancelled" or "Failed": the result box's title.
const char* result_title(const JobOutcome& outcome);

// The message text for an outcome followed by the warning summary, if any.
std::string result_message(const JobOutcome& outcome);

// True when the outcome is reported as an alert rather than a message.
bool result_is_failure(const JobOutcome& outcome);

// "" without warnings, else "\n\n<n> warning(s):\n" and the first lines.
std::string warnings_summary(const qk::Warnings& warnings);
