// qkrun - headless driver of the two engine entry points, for the tests and
// benchmarks (not installed, not a user feature).
//
//   qkrun compress SRC ARCHIVE [--level 0-5] [--threads N] [--no-transforms] [--exact] [--tmpdir DIR] [--watch]
//   qkrun extract ARCHIVE DIR [MEMBER...] [--threads N] [--tmpdir DIR] [--watch] [-- MEMBER...]
//   qkrun expand ARCHIVE DIR [--threads N] [--tmpdir DIR] [--watch]
//   qkrun list ARCHIVE [--threads N] [--tmpdir DIR]
//   qkrun test ARCHIVE [--threads N] [--tmpdir DIR]
//
// extract writes the members straight into DIR, all of them or the MEMBERs
// named (a directory with its contents; names that match nothing are
// reported and make the exit status 1, the others are extracted); expand
// does what the desktop's EXPAND does: extracts into a staging folder
// inside DIR and moves each top-level entry into place, beside (never over)
// what is there; of a damaged archive it keeps what decoded before the
// damage in "NAME (incomplete)" and says so on stderr.
//
// list prints one line per member: kind, restored size, modification time
// (local), name, and for links " -> " and the target, separated by tabs. A
// backslash, a tab, a newline or another control byte in a name is printed
// as a backslash and three octal digits, so that one line is one member.
// test decodes and checks everything and writes nothing: exit 0 when the
// archive is intact, else 1 with one line per damaged block or member.
//
// --watch samples the progress record as the desktop's progress window does
// (every 0.08 s) and prints, at the end, the longest time the figures stood
// still while the job ran (and what the record showed then) and the longest
// time the bar stood full.
//
// Exit status: 0 done, 1 failed (message on stderr), 2 usage error, 130 cancelled.
// SIGINT and SIGTERM set the job's cancel flag, so a signal takes the same
// path as the Cancel button, cleanup included.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <ctime>
#include <vector>

#include "engine/entry.h"
#include "engine/error.h"
#include "extract/expand.h"
#include "extract/members.h"

namespace {

qk::Progress* g_progress = nullptr;

extern "C" void on_signal(int) {
  if (g_progress) g_progress->cancel.store(true);  // lock-free: safe in a handler
}

// Polls `progress` until `stop` is set; see --watch. `where` says what the
// record showed during the longest stillness, to tell what held it up.
struct Watch {
  double frozen = 0, full = 0;
  int samples = 0;
  std::string where;
  void run(qk::Progress& progress, const std::atomic<bool>& stop) {
    using clock = std::chrono::steady_clock;
    auto seconds = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
    uint64_t last_done = ~uint64_t(0), last_total = 0;
    int32_t last_phase = -1;
    auto changed = clock::now(), full_since = clock::now();
    bool was_full = false;
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(80));
      auto now = clock::now();
      uint64_t done = progress.done.load(), total = progress.total.load();
      int32_t phase = progress.phase.load();
      ++samples;
      if (done != last_done || total != last_total || phase != last_phase) changed = now;
      last_done = done, last_total = total, last_phase = phase;
      if (seconds(now - changed) > frozen) {
        frozen = seconds(now - changed);
        where = std::string(qk::phase_name(phase)) + " " + std::to_string(done) + " of " +
                std::to_string(total) + ", item " + progress.current_copy();
      }
      bool is_full = total && done >= total;
      if (is_full && !was_full) full_since = now;
      if (is_full && seconds(now - full_since) > full) full = seconds(now - full_since);
      was_full = is_full;
    }
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: qkrun compress SRC ARCHIVE [--level N] [--threads N] [--no-transforms] [--exact] "
               "[--tmpdir DIR] [--watch]\n"
               "       qkrun extract ARCHIVE DIR [MEMBER...] [--threads N] [--tmpdir DIR] [--watch]\n"
               "       qkrun expand ARCHIVE DIR [--threads N] [--tmpdir DIR] [--watch]\n"
               "       qkrun list|test ARCHIVE [--threads N] [--tmpdir DIR]\n"
               "--level takes %d to %d, --threads 1 to %d\n",
               int(qk::ArcOpts::kMinLevel), int(qk::ArcOpts::kMaxLevel),
               int(qk::ArcOpts::kMaxThreads));
  return 2;
}

// A whole decimal number in [lo, hi]; anything else (empty, trailing
// characters, out of range) is refused rather than read as 0 or wrapped.
bool parse_int(const char* text, int lo, int hi, int32_t& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  out = int32_t(v);
  return true;
}

// A member name as one line of the listing shows it.
std::string shown_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out;
}

void print_member(const qk::ListedMember& m) {
  char when[32] = "?";
  std::time_t t = std::time_t(m.mtime);
  std::tm local;
  if (localtime_r(&t, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = qk::member_kind_text(m) + "\t" + std::to_string(m.size) + "\t" + when +
                     "\t" + shown_name(m.name);
  if (m.type == '1' || m.type == '2') line += "\t-> " + shown_name(m.link);
  std::printf("%s\n", line.c_str());
}

// Extracts the named members only; the names that match nothing are
// reported. False when there were any.
bool extract_named(const char* archive, const char* dir, const std::vector<std::string>& names,
                   const qk::ArcOpts& opts, qk::Progress& progress, qk::Warnings& warnings) {
  qk::MemberSelection selection(qk::list_members(archive, opts, progress), names);
  for (const std::string& name : selection.unknown())
    std::fprintf(stderr, "%s\n", qk::error_message(qk::ErrorCode::kNoSuchMember, name).c_str());
  if (selection.picked() > 0) qk::extract_members(archive, dir, selection, opts, progress, &warnings);
  return selection.unknown().empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string verb = argv[1];
  const bool reads_only = verb == "list" || verb == "test";
  if (verb != "compress" && verb != "extract" && verb != "expand" && !reads_only) return usage();
  if (!reads_only && argc < 4) return usage();
  qk::ArcOpts opts;
  bool watch = false;
  std::vector<std::string> members;
  for (int i = reads_only ? 3 : 4; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (verb == "extract" && a == "--") {
      members.insert(members.end(), argv + i + 1, argv + argc);
      break;
    } else if (verb == "extract" && a.compare(0, 2, "--") != 0) {
      members.push_back(a);
    } else if (a == "--level" && has_value && verb == "compress") {
      if (!parse_int(argv[++i], qk::ArcOpts::kMinLevel, qk::ArcOpts::kMaxLevel, opts.level))
        return usage();
    } else if (a == "--threads" && has_value) {
      if (!parse_int(argv[++i], 1, qk::ArcOpts::kMaxThreads, opts.threads)) return usage();
    } else if (a == "--tmpdir" && has_value) {
      opts.tmpdir = argv[++i];
    } else if (a == "--no-transforms" && verb == "compress") {
      opts.transforms = false;
    } else if (a == "--exact" && verb == "compress") {
      opts.exact = true;
    } else if (a == "--watch" && !reads_only) {
      watch = true;
    } else {
      return usage();
    }
  }

  qk::Progress progress;
  qk::Warnings warnings;
  g_progress = &progress;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::atomic<bool> stop{false};
  Watch watcher;
  std::thread watching;
  if (watch) watching = std::thread([&] { watcher.run(progress, stop); });

  int status = 0;
  try {
    if (verb == "compress") {
      qk::compress(argv[2], argv[3], opts, progress, &warnings);
    } else if (verb == "extract" && !members.empty()) {
      if (!extract_named(argv[2], argv[3], members, opts, progress, warnings)) status = 1;
    } else if (verb == "extract") {
      qk::extract(argv[2], argv[3], opts, progress, &warnings);
    } else if (verb == "list") {
      qk::list_members(argv[2], opts, progress, print_member);
    } else if (verb == "test") {
      qk::TestReport report = qk::test_archive(argv[2], opts, progress);
      for (const std::string& problem : report.problems)
        std::fprintf(stderr, "damaged: %s\n", problem.c_str());
      std::fprintf(report.intact() ? stdout : stderr,
                   "%s: %llu members read whole, %llu blocks verified\n",
                   report.intact() ? "intact" : "damaged", (unsigned long long)report.members,
                   (unsigned long long)report.blocks);
      if (!report.intact()) status = 1;
    } else {
      qk::ExpandResult result;
      try {
        qk::expand_into(argv[2], argv[3], {}, nullptr, opts, progress, &warnings, result);
      } catch (...) {
        if (!result.kept.empty())
          std::fprintf(stderr, "kept %llu file%s that decoded before the damage in %s/%s\n",
                       (unsigned long long)result.kept_files, result.kept_files == 1 ? "" : "s", argv[3],
                       result.kept.c_str());
        throw;
      }
    }
    // A job that returns has done all of its work (the archive renamed into
    // place, every member written): a signal after its last cancellation
    // point came too late, and reporting "cancelled" would hide a finished
    // result.
  } catch (const qk::Cancelled&) {
    status = 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  if (watching.joinable()) {
    stop.store(true);
    watching.join();
    std::fprintf(stderr, "progress: longest still %.2f s, longest full bar %.2f s, %d samples\n",
                 watcher.frozen, watcher.full, watcher.samples);
    if (!watcher.where.empty())
      std::fprintf(stderr, "progress: longest still at %s\n", watcher.where.c_str());
  }
  for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  if (status == 130) std::fprintf(stderr, "cancelled\n");
  return status;
}
