#include "app/job_report.h"

#include <cstdio>

#include "app/format_size.h"

namespace {

const double kRateWindow = 4.0;    // seconds of history the speed is taken over
const double kRateMinSpan = 1.0;   // no speed before this much history
const size_t kItemBytes = 72;      // the item line keeps this much of a long name

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += (text.empty() ? "" : "\n") + l;
  return text;
}

}  // namespace

float progress_percent(uint64_t done, uint64_t total) {
  return total ? float(done) / float(total) * 100.0f : 0.0f;
}

int whole_percent(uint64_t done, uint64_t total) {
  return total ? int(qk::share_of(100, done, total)) : 0;
}

void RateMeter::add(double seconds, uint64_t done) {
  if (!samples_.empty() && done < samples_.back().second) samples_.clear();
  samples_.emplace_back(seconds, done);
  while (samples_.size() > 2 && seconds - samples_[1].first >= kRateWindow) samples_.pop_front();
}

double RateMeter::rate() const {
  if (samples_.size() < 2) return 0;
  double span = samples_.back().first - samples_.front().first;
  if (span < kRateMinSpan) return 0;
  return double(samples_.back().second - samples_.front().second) / span;
}

ProgressTexts progress_texts(const char* phase, uint64_t done, uint64_t total, double elapsed,
                             double rate, const std::string& item) {
  ProgressTexts t;
  std::string pct = std::to_string(whole_percent(done, total)) + "%";
  t.heading = std::string(phase) + (total ? " — " + pct : std::string("…"));
  // Everything counted, but the archive is still being closed and put in
  // place (or an engine counted its input ahead of the work): say so
  // instead of a bare 100%.
  if (total && done >= total) t.heading = std::string(phase) + " — finishing…";
  t.amounts = format_size(done) + (total ? " of " + format_size(total) : std::string());
  if (rate > 0) t.amounts += "  ·  " + format_size(uint64_t(rate)) + "/s";
  t.times = "Elapsed " + format_duration(elapsed);
  if (rate > 0 && total > done)
    t.times += "  ·  about " + format_duration(double(total - done) / rate) + " left";
  if (item.size() <= kItemBytes) {
    t.item = item;
  } else {
    // The end of a path says most; cut at a character boundary.
    size_t cut = item.size() - kItemBytes;
    while (cut < item.size() && (static_cast<unsigned char>(item[cut]) & 0xC0) == 0x80) ++cut;
    t.item = "…" + item.substr(cut);
  }
  return t;
}

std::string format_elapsed(double seconds) {
  if (seconds >= 59.95) return format_duration(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", seconds < 0 ? 0.0 : seconds);
  return buf;
}

std::string failure_reason(qk::ErrorCode code, const std::string& error, bool expanding) {
  if (error.empty()) return "an unexpected error";
  if (!expanding) return error;
  // What goes wrong around the archive (files, space, memory) is told as
  // it is; everything else while reading one means its bytes are not what
  // the writer left.
  switch (qk::error_kind(code)) {
    case qk::ErrorKind::kEnvironment:
      return error;
    case qk::ErrorKind::kDamaged:
    case qk::ErrorKind::kRefused:   // every member refused: what the archive holds is why
    case qk::ErrorKind::kInternal:  // not known to lie around it (std::bad_alloc among them)
      break;
  }
  return "the archive is incomplete or damaged: " + error;
}

std::string size_ratio_text(uint64_t input, uint64_t archive) {
  if (input == 0) return "";
  if (archive > input) return " (larger than the input)";
  // Tenths of a percent, rounded down, in integers: an archive a byte
  // smaller than its input must not read as 100%, and the figure is exact
  // for any size.
  uint64_t tenths = qk::share_of(1000, archive, input);
  char buf[48];
  if (archive == input)
    std::snprintf(buf, sizeof buf, " (100%%)");
  else if (tenths >= 100)  // 10% and up: whole percent is all anyone reads
    std::snprintf(buf, sizeof buf, " (%u%%)", unsigned(tenths / 10));
  else if (tenths >= 1)
    std::snprintf(buf, sizeof buf, " (%u.%u%%)", unsigned(tenths / 10), unsigned(tenths % 10));
  else
    std::snprintf(buf, sizeof buf, " (under 0.1%%)");
  return buf;
}

std::string size_line(uint64_t input, uint64_t archive) {
  return format_size(input) + " → " + format_size(archive) + size_ratio_text(input, archive);
}

std::string warnings_summary(const qk::Warnings& warnings) {
  if (warnings.empty()) return "";
  return "\n\n" + std::to_string(warnings.size()) +
         (warnings.size() == 1 ? " problem:" : " problems:");
}

std::string result_details(const JobOutcome& outcome) { return joined(outcome.warnings); }

bool result_is_failure(const JobOutcome& outcome) {
  return outcome.state != kJobDone && outcome.state != kJobCancelled;
}

DialogKind result_kind(const JobOutcome& outcome) {
  if (result_is_failure(outcome)) return DialogKind::kAlert;
  if (outcome.state == kJobDone && !outcome.warnings.empty()) return DialogKind::kAlert;
  return DialogKind::kMessage;
}

std::string result_title(const JobOutcome& outcome) {
  if (outcome.state == kJobCancelled) return "Cancelled";
  if (outcome.state != kJobDone) return "Failed";
  size_t n = outcome.warnings.size();
  if (n == 0) return "Done";
  return "Done with " + std::to_string(n) + (n == 1 ? " problem" : " problems");
}

std::string result_message(const JobOutcome& o) {
  std::string text;
  const std::string& done = joined(o.result.done_lines);
  if (o.state == kJobDone) {
    text = "Done in " + format_elapsed(o.seconds) + ".\n" + done;
  } else {
    if (o.state == kJobCancelled) {
      text = "Cancelled — temporary files removed.";
    } else {
      text = o.result.subject.empty() ? "The job failed:\n"
                                      : "“" + o.result.subject + "” could not be " + o.verb + ":\n";
      text += failure_reason(o.code, o.error, o.verb == "expanded");
    }
    if (!done.empty()) text += "\n\nFinished before that:\n" + done;
  }
  return text + warnings_summary(o.warnings);
}
