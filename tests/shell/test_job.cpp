// The job thread's outcome recording and the texts a finished job reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/format_size.h"
#include "app/job.h"
#include "app/job_report.h"
#include "engine/entry.h"
#include "engine/error.h"
#include "temp_tree.h"

namespace {

// Runs `body` the way run_job's thread does, on a thread of its own.
void run_on_thread(Job& job, JobBody body) {
  // The lambda keeps job by reference and copies body. The join makes the body finish before the
  // test reads the job's fields.
  job.worker = std::thread([&job, body]() { run_job_thread(job, body); });
  job.worker.join();
}

TEST(JobThread, OutcomeOfEachWayTheBodyCanEnd) {
  struct Case {
    const char* what;
    JobBody body;
    int32_t state;
    const char* error;
  };
  // Every non-engine ending gives kForeign as the code. A thrown non-exception value (42) fails
  // the job with an empty error text. A body that returns normally after the cancel flag was set
  // counts as cancelled, not done.
  const Case cases[] = {
      {"normal return", [](qk::Progress&, qk::Warnings*, JobResult&) {}, kJobDone, ""},
      {"qk::Cancelled",
       [](qk::Progress&, qk::Warnings*, JobResult&) { throw qk::Cancelled(); }, kJobCancelled,
       ""},
      {"returned after cancel",
       [](qk::Progress& p, qk::Warnings*, JobResult&) { p.cancel.exchange(true); },
       kJobCancelled, ""},
      {"runtime_error",
       [](qk::Progress&, qk::Warnings*, JobResult&) {
         throw std::runtime_error("cannot create /x");
       },
       kJobFailed, "cannot create /x"},
      {"logic_error",
       [](qk::Progress&, qk::Warnings*, JobResult&) { throw std::logic_error("bug"); },
       kJobFailed, "bug"},
      {"not an exception", [](qk::Progress&, qk::Warnings*, JobResult&) { throw 42; },
       kJobFailed, ""},
  };
  for (const Case& c : cases) {
    Job job;
    run_on_thread(job, c.body);
    EXPECT_EQ(job.state.load(), c.state) << c.what;
    EXPECT_EQ(job.error, c.error) << c.what;
    EXPECT_EQ(job.error_code, qk::ErrorCode::kForeign) << c.what << ": none of the engine's";
  }
  Job job;
  run_on_thread(job, [](qk::Progress&, qk::Warnings*, JobResult&) {
    // An engine error keeps its code. Its text is the message followed by the system's wording for
    // EACCES in parentheses.
    qk::throw_error(qk::ErrorCode::kCannotCreate, "/x", EACCES);
  });
  EXPECT_EQ(job.state.load(), kJobFailed);
  EXPECT_EQ(job.error, "cannot create /x (Permission denied)");
  EXPECT_EQ(job.error_code, qk::ErrorCode::kCannotCreate);
}

TEST(JobThread, WarningsAndTheFinishedPartReachTheJobEvenOnFailure) {
  Job job;
  run_on_thread(job, [](qk::Progress&, qk::Warnings* w, JobResult& r) {
    // ASSERT_NE inside the lambda returns only from the lambda. The body's push to warnings and
    // its result fields must survive the exception thrown afterwards.
    ASSERT_NE(w, nullptr);
    w->push_back("cannot open /a");
    r.done_lines.push_back("“a.zpaq” → /w/a (2 files)");
    r.subject = "b.zpaq";
    throw std::runtime_error("late failure");
  });
  EXPECT_EQ(job.state.load(), kJobFailed);
  EXPECT_EQ(job.warnings, (qk::Warnings{"cannot open /a"}));
  EXPECT_EQ(job.result.done_lines, (std::vector<std::string>{"“a.zpaq” → /w/a (2 files)"}));
  EXPECT_EQ(job.result.subject, "b.zpaq");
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

TEST(JobProgress, PercentTextReachesAHundredOnlyWhenDone) {
  struct Case {
    uint64_t done, total;
    int percent;
  };
  const uint64_t tera = uint64_t(1) << 40;
  // The value is rounded down, so 2 of 3 gives 66, not 67. Done beyond the total gives 100. tera−1
  // of tera gives 99, although 99.9999…% computed as a float would print 100.
  const Case cases[] = {
      {0, 0, 0},      {5, 0, 0},       {1, 3, 33},          {2, 3, 66},
      {199, 200, 99}, {200, 200, 100}, {201, 200, 100},
      // A float would call this 100%; a byte is still to come.
      {tera - 1, tera, 99},
  };
  for (const Case& c : cases)
    EXPECT_EQ(whole_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
  // The heading takes its number from whole_percent, so it shows 99% and not 100%.
  EXPECT_EQ(progress_texts("Compressing", tera - 1, tera, 9, 0, "a").heading, "Compressing — 99%");
}

TEST(JobProgress, RateFollowsTheLastSecondsAndRestartsWithANewPhase) {
  RateMeter meter;
  EXPECT_EQ(meter.rate(), 0);
  meter.add(0.0, 0);
  meter.add(0.5, 500);
  EXPECT_EQ(meter.rate(), 0) << "less than a second of history";
  // Times step by 0.5 s and bytes by 500 per step, which is 1000 B/s from 1.0 s up to 10.0 s.
  for (int i = 2; i <= 20; ++i) meter.add(i * 0.5, uint64_t(i) * 500);  // 1000 B/s for 10 s
  EXPECT_DOUBLE_EQ(meter.rate(), 1000);
  // From t = 10.5 s the bytes grow by 2000 per 0.5 s (12000 up to 50000), which is 4000 B/s. The
  // exact 4000 shows that samples from the slower phase are no longer counted.
  for (int i = 21; i <= 40; ++i) meter.add(i * 0.5, 10000 + uint64_t(i - 20) * 2000);  // 4000 B/s
  EXPECT_DOUBLE_EQ(meter.rate(), 4000) << "the old speed must have left the window";
  // Bytes fall from 50000 to 100, so this sample starts a new phase and the rate goes back to 0.
  meter.add(20.5, 100);  // the next phase counts from 0 again
  EXPECT_EQ(meter.rate(), 0);
}

TEST(JobProgress, WindowTexts) {
  // 3 MiB of 12 MiB gives 25%. At 1 MiB/s the remaining 9 MiB take 9 s, shown as "0:09". The 7.2 s
  // elapsed shows as "0:07".
  ProgressTexts t = progress_texts("Compressing", 3 << 20, 12 << 20, 7.2, 1 << 20, "pics/a.jpg");
  EXPECT_EQ(t.heading, "Compressing — 25%");
  EXPECT_EQ(t.amounts, "3.0 MiB of 12.0 MiB  ·  1.0 MiB/s");
  EXPECT_EQ(t.times, "Elapsed 0:07  ·  about 0:09 left");
  EXPECT_EQ(t.item, "pics/a.jpg");

  // Scanning: no total and no speed yet, so no percentage and no estimate.
  t = progress_texts("Scanning", 0, 0, 0.4, 0, "scanning");
  EXPECT_EQ(t.heading, "Scanning…");
  EXPECT_EQ(t.amounts, "0 B");
  EXPECT_EQ(t.times, "Elapsed 0:00");

  // All read but not yet written: the job is not done.
  EXPECT_EQ(progress_texts("Compressing", 100, 100, 3, 0, "a").heading, "Compressing — finishing…");

  // A long name keeps its end, cut at a character boundary.
  std::string deep = "top/" + std::string(100, 'd') + "/caf\xC3\xA9.txt";
  // The path is 4 + 100 + 1 + 9 = 114 bytes. The item keeps its end, with "café.txt" whole, behind
  // a leading "…" (3 bytes in UTF-8), and the rest is at most 72 bytes.
  t = progress_texts("Extracting", 1, 2, 1, 1, deep);
  EXPECT_EQ(t.item.compare(0, 3, "…"), 0) << t.item;
  EXPECT_EQ(t.item.substr(t.item.size() - 9), "caf\xC3\xA9.txt");
  EXPECT_LE(t.item.size(), 3u + 72u);
}

// Builds an outcome that took 4.24 s, which the reports show as "4.2 s".
JobOutcome outcome(int32_t state, const char* verb = "compressed") {
  JobOutcome o;
  o.state = state;
  o.verb = verb;
  o.seconds = 4.24;
  return o;
}

TEST(JobReport, DoneSaysWhatHappenedAndHowLongItTook) {
  JobOutcome o = outcome(kJobDone);
  o.result.done_lines = {"“pics” → /home/u/pics.zpaq", "4.0 MiB → 1.0 MiB (25.0%)"};
  EXPECT_EQ(result_message(o), "Done in 4.2 s.\n“pics” → /home/u/pics.zpaq\n"
                               "4.0 MiB → 1.0 MiB (25.0%)");
  EXPECT_EQ(result_title(o), "Done");
  EXPECT_EQ(result_kind(o), DialogKind::kMessage);
  EXPECT_EQ(result_details(o), "");
  EXPECT_FALSE(result_is_failure(o));
  // At 125 s the time switches to minutes and seconds: "2:05".
  o.seconds = 125;
  EXPECT_EQ(result_message(o).substr(0, 14), "Done in 2:05.\n");
}

TEST(JobReport, FailureNamesTheItemAndTellsDamageApart) {
  struct Case {
    const char* verb;
    const char* subject;
    qk::ErrorCode code;
    const char* error;
    const char* text;
  };
  // Bad data and checksum errors are reported as damage of the archive. A cannot-create error is
  // not. An empty subject with a kForeign code and no error text falls back to "The job failed:"
  // and "an unexpected error".
  const Case cases[] = {
      {"expanded", "small.zpaq", qk::ErrorCode::kZpaqBadData, "unexpected end of file",
       "“small.zpaq” could not be expanded:\n"
       "the archive is incomplete or damaged: unexpected end of file"},
      {"expanded", "a.zpaq", qk::ErrorCode::kChecksumMismatch, "archive checksum mismatch",
       "“a.zpaq” could not be expanded:\nthe archive is incomplete or damaged: archive checksum mismatch"},
      // Trouble around the archive is no damage of it.
      {"expanded", "a.zpaq", qk::ErrorCode::kCannotCreate, "cannot create /ro/a (Permission denied)",
       "“a.zpaq” could not be expanded:\ncannot create /ro/a (Permission denied)"},
      {"compressed", "pics", qk::ErrorCode::kCannotStat, "cannot stat /home/u/pics",
       "“pics” could not be compressed:\ncannot stat /home/u/pics"},
      {"compressed", "", qk::ErrorCode::kForeign, "", "The job failed:\nan unexpected error"},
  };
  for (const Case& c : cases) {
    JobOutcome o = outcome(kJobFailed, c.verb);
    o.result.subject = c.subject;
    o.code = c.code;
    o.error = c.error;
    EXPECT_EQ(result_message(o), c.text) << c.error;
    EXPECT_TRUE(result_is_failure(o));
    EXPECT_EQ(result_title(o), "Failed");
  }
}

// The report decides by the failure's code: rewording a text changes what
// the user reads, never whether the archive is called damaged.
TEST(JobReport, DamageIsToldByTheCodeNotByTheWords) {
  const char* const damaged = "the archive is incomplete or damaged: ";
  struct Case {
    qk::ErrorCode code;
    const char* error;
    bool blamed;  // told as damage of the archive
  };
  const Case cases[] = {
      {qk::ErrorCode::kChecksumMismatch, "the block's checksum differs", true},
      {qk::ErrorCode::kZpaqBadData, "Bad ZPAQL opcode", true},
      {qk::ErrorCode::kNothingExtracted, "nothing extracted: every member was skipped", true},
      {qk::ErrorCode::kWriteFailed, "write failed: /w/a (No space left on device)", false},
      {qk::ErrorCode::kWriteFailed, "could not write /w/a", false},
      {qk::ErrorCode::kSpoolWriteFailed, "spool write failed in /w (No space left on device)", false},
      {qk::ErrorCode::kZpaqWriteError, "Write error", false},
      {qk::ErrorCode::kZpaqOutOfMemory, "allocx failed", false},
      {qk::ErrorCode::kCannotStartDecodeWorker, "cannot start decode worker: Resource busy", false},
      // Not one of the engine's failures: words that read like ours do not count.
      {qk::ErrorCode::kForeign, "cannot create /x", true},
  };
  for (const Case& c : cases) {
    // The third argument says whether the job reads an archive. Only then are damage codes, and
    // kForeign, prefixed with the damage wording.
    const std::string told = failure_reason(c.code, c.error, true);
    EXPECT_EQ(told, c.blamed ? damaged + std::string(c.error) : std::string(c.error)) << c.error;
    // Compressing reads no archive: every failure is told as it is.
    EXPECT_EQ(failure_reason(c.code, c.error, false), c.error);
  }
}

// The code travels from the engine through the job thread to the report.
TEST(JobReport, AnEngineFailureReachesTheReportWithItsCode) {
  TempTree tree;
  // 64 'x' bytes are not an archive (kNotAnArchive). The missing file gives kCannotOpen, with the
  // system's wording in parentheses. No subject is set here, so both messages begin "The job
  // failed:".
  const std::string not_archive = tree.write("notes.zpaq", std::string(64, 'x'));
  const std::string missing = tree.root + "/missing.zpaq";
  struct Case {
    std::string archive;
    qk::ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {not_archive, qk::ErrorCode::kNotAnArchive,
       "the archive is incomplete or damaged: not a quokka-pack archive"},
      {missing, qk::ErrorCode::kCannotOpen,
       "cannot open " + missing + " (No such file or directory)"},
  };
  for (const Case& c : cases) {
    Job job;
    const std::string out = tree.root + "/out";
    run_on_thread(job, [&](qk::Progress& p, qk::Warnings* w, JobResult&) {
      qk::extract(c.archive, out, qk::ArcOpts(), p, w);
    });
    EXPECT_EQ(job.state.load(), kJobFailed) << c.archive;
    EXPECT_EQ(job.error_code, c.code) << job.error;
    JobOutcome o = outcome(kJobFailed, "expanded");
    o.error = job.error;
    o.code = job.error_code;
    EXPECT_EQ(result_message(o), "The job failed:\n" + c.text);
  }
}

TEST(JobReport, ACutShortJobStillListsWhatWasFinished) {
  JobOutcome o = outcome(kJobCancelled, "expanded");
  o.result.done_lines = {"“a.zpaq” → /w/a (3 files)"};
  // Finished lines follow a blank line and a "Finished before that:" heading. With no finished
  // lines, only the first sentence remains.
  EXPECT_EQ(result_message(o), "Cancelled — temporary files removed.\n\n"
                               "Finished before that:\n“a.zpaq” → /w/a (3 files)");
  EXPECT_FALSE(result_is_failure(o));
  EXPECT_EQ(result_title(o), "Cancelled");
  EXPECT_EQ(result_message(outcome(kJobCancelled)), "Cancelled — temporary files removed.");
}

TEST(JobReport, ADoneJobWithWarningsSaysHowManyAndListsThemAll) {
  JobOutcome o = outcome(kJobDone);
  o.result.done_lines = {"“pics” → /w/pics.zpaq"};
  const std::string deep = "cannot open /w/" + std::string(400, 'd') + "/x";
  o.warnings = {deep};
  // A done job with warnings is titled with the warning count and shown as an alert. The message
  // ends with the count and a colon, and the warnings go to the details.
  EXPECT_EQ(result_title(o), "Done with 1 problem");
  EXPECT_EQ(result_kind(o), DialogKind::kAlert);
  EXPECT_FALSE(result_is_failure(o));
  EXPECT_EQ(result_message(o), "Done in 4.2 s.\n“pics” → /w/pics.zpaq\n\n1 problem:");
  EXPECT_EQ(result_details(o), deep);  // whole: the box wraps it, nothing is cut

  std::string all;
  for (int n = 1; n <= 20; ++n) {
    o.warnings.push_back("cannot open /w/" + std::to_string(n));
    all += "\ncannot open /w/" + std::to_string(n);
  }
  EXPECT_EQ(result_title(o), "Done with 21 problems");
  EXPECT_EQ(result_message(o), "Done in 4.2 s.\n“pics” → /w/pics.zpaq\n\n21 problems:");
  // Details are the warnings joined by line feeds, in the order they were added, with none left
  // out.
  EXPECT_EQ(result_details(o), deep + all);
}

TEST(JobReport, WarningsOfACutShortJobAreCountedButTheTitleSaysWhatEnded) {
  JobOutcome o = outcome(kJobCancelled);
  o.warnings = {"skipped special file: /p"};
  // Warnings are counted in the message, but the title and dialog kind follow how the job ended: a
  // cancel stays a plain message, while a failure becomes an alert.
  EXPECT_EQ(result_message(o), "Cancelled — temporary files removed.\n\n1 problem:");
  EXPECT_EQ(result_details(o), "skipped special file: /p");
  EXPECT_EQ(result_title(o), "Cancelled");
  EXPECT_EQ(result_kind(o), DialogKind::kMessage);
  o.state = kJobFailed;
  EXPECT_EQ(result_title(o), "Failed");
  EXPECT_EQ(result_kind(o), DialogKind::kAlert);
}

TEST(JobReport, SizeRatioReadsAsPeopleExpect) {
  const uint64_t kGiB = uint64_t(1) << 30;
  struct Case {
    uint64_t input, archive;
    const char* text;
  } cases[] = {
      {0, 0, ""},                                   // nothing to compare with
      {0, 312, ""},
      {100, 42, " (42%)"},                          // whole percent from 10% up
      {1000, 425, " (42%)"},                        // rounded down, not up
      {1000, 100, " (10%)"},
      {1000, 99, " (9.9%)"},                        // one decimal below 10%
      {1000, 3, " (0.3%)"},
      {100000, 99, " (under 0.1%)"},                // never "0%" for a real archive
      {1000, 999, " (99%)"},                        // a byte saved is not "100%"
      {1000, 1000, " (100%)"},
      {1000, 1001, " (larger than the input)"},
      {10, 1186, " (larger than the input)"},       // tiny input: no "11860%"
      {200 * kGiB, 50 * kGiB, " (25%)"},            // exact far beyond 32 bits
      {~uint64_t(0), ~uint64_t(0) / 4, " (24%)"},   // 24.99…%: no overflow
  };
  for (const Case& c : cases)
    EXPECT_EQ(size_ratio_text(c.input, c.archive), c.text) << c.input << " → " << c.archive;
  // 4 MiB into 1 MiB gives a whole-percent ratio of 25%.
  EXPECT_EQ(size_line(4 << 20, 1 << 20), "4.0 MiB → 1.0 MiB (25%)");
}

}  // namespace
