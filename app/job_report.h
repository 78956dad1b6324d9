// job_report.h - what the progress window and the final message box say.
//
// Pure text building, kept apart from the widgets so it can be tested.
// Warnings are never dropped silently: a job that had any is titled with
// how many there were, shown as an alert, and hands the whole list to the
// box, where it can be scrolled and copied.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "app/dialogs.h"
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

// How big the archive is next to its input, as the size line ends:
// " (42%)", " (4.2%)", " (under 0.1%)"; " (larger than the input)" when
// compressing did not pay (tiny or already compressed input), where a
// figure like 11866.7% would only puzzle. "" for an empty input.
std::string size_ratio_text(uint64_t input, uint64_t archive);

// "<input> → <archive> (<ratio>)", the compress job's size line.
std::string size_line(uint64_t input, uint64_t archive);

// "Done", "Done with 3 problems" (when there were warnings), "Cancelled"
// or "Failed": the result box's title.
std::string result_title(const JobOutcome& outcome);

// The message text for an outcome followed by the warning count, if any.
std::string result_message(const JobOutcome& outcome);

// Every warning, one a line: the box's scrollable details ("" if none).
std::string result_details(const JobOutcome& outcome);

// True when the outcome is reported as an alert rather than a message.
bool result_is_failure(const JobOutcome& outcome);

// The box an outcome is shown in: a failure, or a job that skipped
// something, is an alert; a clean finish or a cancel is a message.
DialogKind result_kind(const JobOutcome& outcome);

// "" without warnings, else "\n\n<n> problem(s):" introducing the details.
std::string warnings_summary(const qk::Warnings& warnings);
