// The job thread's outcome recording and the texts a finished job reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/format_size.h"
#include "app/job.h"
#include "app/job_report.h"

namespace {

// Runs `body` the way run_job's thread does, on a thread of its own.
void run_on_thread(Job& job, JobBody body) {
  job.worker = std::thread([&job, body]() { run_job_thread(job, body); });
  job.worker.join();
}

std::string temp_file_with(size_t size) {
  char path[] = "/tmp/qkshell-jobXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string data(size, 'x');
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(size));
  close(fd);
  return path;
}

TEST(JobThread, OutcomeOfEachWayTheBodyCanEnd) {
  struct Case {
    const char* what;
    JobBody body;
    int32_t state;
    const char* error;
  };
  const Case cases[] = {
      {"normal return", [](qk::Progress&, qk::Warnings*) {}, kJobDone, ""},
      {"qk::Cancelled", [](qk::Progress&, qk::Warnings*) { throw qk::Cancelled(); },
       kJobCancelled, ""},
      {"returned after cancel",
       [](qk::Progress& p, qk::Warnings*) { p.cancel.exchange(true); }, kJobCancelled, ""},
      {"runtime_error",
       [](qk::Progress&, qk::Warnings*) { throw std::runtime_error("cannot create /x"); },
       kJobFailed, "cannot create /x"},
      {"logic_error", [](qk::Progress&, qk::Warnings*) { throw std::logic_error("bug"); },
       kJobFailed, "bug"},
      {"not an exception", [](qk::Progress&, qk::Warnings*) { throw 42; }, kJobFailed, ""},
  };
  for (const Case& c : cases) {
    Job job;
    run_on_thread(job, c.body);
    EXPECT_EQ(job.state.load(), c.state) << c.what;
    EXPECT_EQ(job.error, c.error) << c.what;
  }
}

TEST(JobThread, WarningsReachTheJob) {
  Job job;
  run_on_thread(job, [](qk::Progress&, qk::Warnings* w) {
    ASSERT_NE(w, nullptr);
    w->push_back("cannot open /a");
    w->push_back("special file skipped: /dev/null");
    throw std::runtime_error("late failure");
  });
  EXPECT_EQ(job.state.load(), kJobFailed);
  EXPECT_EQ(job.warnings, (qk::Warnings{"cannot open /a", "special file skipped: /dev/null"}));
}

TEST(JobThread, OutSizeIsTheArchiveSizeAfterSuccessOnly) {
  const size_t archive_size = 12345;
  std::string archive = temp_file_with(archive_size);
  struct Case {
    bool show_sizes;
    bool fail;
    uint64_t out_size;
  };
  const Case cases[] = {{true, false, archive_size}, {false, false, 0}, {true, true, 0}};
  for (const Case& c : cases) {
    Job job;
    job.show_sizes = c.show_sizes;
    job.dst = archive;
    bool fail = c.fail;
    run_on_thread(job, [fail](qk::Progress&, qk::Warnings*) {
      if (fail) throw std::runtime_error("x");
    });
    EXPECT_EQ(job.out_size, c.out_size) << "show_sizes=" << c.show_sizes << " fail=" << c.fail;
  }
  unlink(archive.c_str());

  Job missing;
  missing.show_sizes = true;
  missing.dst = archive;  // removed above: nothing to measure
  run_on_thread(missing, [](qk::Progress&, qk::Warnings*) {});
  EXPECT_EQ(missing.state.load(), kJobDone);
  EXPECT_EQ(missing.out_size, 0u);
}

TEST(JobProgress, BarValue) {
  struct Case {
    uint64_t done, total;
    float percent;
  };
  const Case cases[] = {
      {0, 0, 0.0f},    {12345, 0, 0.0f},  // unknown total: the bar stays empty
      {0, 200, 0.0f},  {50, 200, 25.0f}, {200, 200, 100.0f},
      {uint64_t(1) << 40, uint64_t(1) << 41, 50.0f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(JobProgress, DetailLine) {
  EXPECT_EQ(progress_detail(0, 0, "scanning"), "0 B / 0 B   scanning");
  EXPECT_EQ(progress_detail(1023, 1048575, "dir/a b.txt"), "1023 B / 1024.0 KiB   dir/a b.txt");
  EXPECT_EQ(progress_detail(1024, uint64_t(3) << 30, ""), "1.0 KiB / 3.0 GiB   ");
}

JobOutcome outcome(int32_t state) {
  JobOutcome o;
  o.state = state;
  o.dst = "/home/u/pics.zpaq";
  return o;
}

TEST(JobReport, DoneWithSizes) {
  JobOutcome o = outcome(kJobDone);
  o.show_sizes = true;
  o.in_size = 4 * 1048576;
  o.out_size = 1048576;
  EXPECT_EQ(result_message(o), "Done.\ninput -> /home/u/pics.zpaq\n" + format_size(o.in_size) +
                                   " -> " + format_size(o.out_size) + " (25.0%)");
  EXPECT_FALSE(result_is_failure(o));

  o.in_size = 0;  // nothing to divide by: the ratio shows as 0
  EXPECT_EQ(result_message(o), "Done.\ninput -> /home/u/pics.zpaq\n0 B -> " +
                                   format_size(o.out_size) + " (0.0%)");
}

TEST(JobReport, PlainDoneWhenSizesAreNotShown) {
  JobOutcome extraction = outcome(kJobDone);
  extraction.out_size = 100;  // show_sizes false: an extraction
  EXPECT_EQ(result_message(extraction), "Done.");
  JobOutcome unknown_size = outcome(kJobDone);
  unknown_size.show_sizes = true;
  unknown_size.in_size = 100;
  EXPECT_EQ(result_message(unknown_size), "Done.");
}

TEST(JobReport, LongPathsAndPercentSignsAreKept) {
  JobOutcome o = outcome(kJobDone);
  o.show_sizes = true;
  o.dst = "/" + std::string(3000, 'p') + "/100%s.zpaq";
  o.in_size = 200;
  o.out_size = 100;
  EXPECT_EQ(result_message(o), "Done.\ninput -> " + o.dst + "\n200 B -> 100 B (50.0%)");
}

TEST(JobReport, CancelledAndFailed) {
  EXPECT_EQ(result_message(outcome(kJobCancelled)), "Cancelled — temporary files removed.");
  EXPECT_FALSE(result_is_failure(outcome(kJobCancelled)));
  JobOutcome failed = outcome(kJobFailed);
  failed.error = "read failed: /x";
  EXPECT_EQ(result_message(failed), "Failed:\nread failed: /x");
  EXPECT_TRUE(result_is_failure(failed));
  EXPECT_EQ(result_message(outcome(kJobFailed)), "Failed:\n");
}

TEST(JobReport, WarningsAreCountedAndTheFirstFewQuoted) {
  qk::Warnings warnings;
  EXPECT_EQ(warnings_summary(warnings), "");
  std::string expected_lines;
  for (size_t n = 1; n <= kWarningLinesShown + 2; ++n) {
    std::string line = "cannot open /w" + std::to_string(n);
    warnings.push_back(line);
    if (n <= kWarningLinesShown) expected_lines += "\n" + line;
    std::string head = n == 1 ? "1 warning:" : std::to_string(n) + " warnings:";
    std::string tail = n > kWarningLinesShown ? "\n…" : "";
    EXPECT_EQ(warnings_summary(warnings), "\n\n" + head + expected_lines + tail) << n;
  }
  JobOutcome o = outcome(kJobCancelled);
  o.warnings = {"skipped special file: /p"};
  EXPECT_EQ(result_message(o),
            "Cancelled — temporary files removed.\n\n1 warning:\nskipped special file: /p");
}

TEST(JobReport, LongWarningLinesAreCutAtACharacterBoundary) {
  const std::string fits(kWarningLineBytes, 'a');
  EXPECT_EQ(warnings_summary({fits}), "\n\n1 warning:\n" + fits);
  EXPECT_EQ(warnings_summary({fits + "b"}), "\n\n1 warning:\n" + fits + "…");
  // "ü" is two bytes; one that would be split in half goes entirely.
  const std::string before(kWarningLineBytes - 1, 'a');
  EXPECT_EQ(warnings_summary({before + "\xC3\xBC" + "tail"}),
            "\n\n1 warning:\n" + before + "…");
  const std::string three_byte = before + "\xE2\x82\xAC" + "tail";  // "€"
  EXPECT_EQ(warnings_summary({three_byte}), "\n\n1 warning:\n" + before + "…");
}

}  // namespace
