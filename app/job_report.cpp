#include "app/job_report.h"

#include <cstdio>

#include "app/format_size.h"
#include "app/job.h"

namespace {

std::string shortened(const std::string& line) {
  if (line.size() <= kWarningLineBytes) return line;
  size_t cut = kWarningLineBytes;
  // Never split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return line.substr(0, cut) + "…";
}

}  // namespace

float progress_percent(uint64_t done, uint64_t total) {
  return total ? float(done) / float(total) * 100.0f : 0.0f;
}

std::string progress_detail(uint64_t done, uint64_t total, const std::string& item) {
  return format_size(done) + " / " + format_size(total) + "   " + item;
}

std::string warnings_summary(const qk::Warnings& warnings) {
  if (warnings.empty()) return "";
  std::string text = "\n\n" + std::to_string(warnings.size()) +
                     (warnings.size() == 1 ? " warning:" : " warnings:");
  for (size_t i = 0; i < warnings.size() && i < kWarningLinesShown; ++i)
    text += "\n" + shortened(warnings[i]);
  if (warnings.size() > kWarningLinesShown) text += "\n…";
  return text;
}

bool result_is_failure(const JobOutcome& outcome) {
  return outcome.state != kJobDone && outcome.state != kJobCancelled;
}

std::string result_message(const JobOutcome& o) {
  std::string text;
  if (o.state == kJobDone) {
    if (o.out_size != 0 && o.show_sizes) {
      double ratio = o.in_size ? double(o.out_size) * 100.0 / double(o.in_size) : 0.0;
      // The paths can be long; size the buffer from them instead of guessing.
      std::string in_text = format_size(o.in_size), out_text = format_size(o.out_size);
      const char* fmt = "Done.\n%s -> %s\n%s -> %s (%.1f%%)";
      int len = std::snprintf(nullptr, 0, fmt, "input", o.dst.c_str(), in_text.c_str(),
                              out_text.c_str(), ratio);
      std::string buf(size_t(len) + 1, '\0');
      std::snprintf(&buf[0], buf.size(), fmt, "input", o.dst.c_str(), in_text.c_str(),
                    out_text.c_str(), ratio);
      buf.resize(size_t(len));
      text = buf;
    } else {
      text = "Done.";
    }
  } else if (o.state == kJobCancelled) {
    text = "Cancelled — temporary files removed.";
  } else {
    text = "Failed:\n" + o.error;
  }
  return text + warnings_summary(o.warnings);
}
