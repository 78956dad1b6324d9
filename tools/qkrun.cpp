// qkrun - headless driver of the two engine entry points, for the tests and
// benchmarks (not installed, not a user feature).
//
//   qkrun compress SRC ARCHIVE [--level 0-5] [--threads N] [--no-transforms] [--exact] [--tmpdir DIR]
//   qkrun extract ARCHIVE DIR [--threads N] [--tmpdir DIR]
//
// Exit status: 0 done, 1 failed (message on stderr), 2 usage error, 130 cancelled.
// SIGINT and SIGTERM set the job's cancel flag, so a signal takes the same
// path as the Cancel button, cleanup included.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/entry.h"

namespace {

qk::Progress* g_progress = nullptr;

extern "C" void on_signal(int) {
  if (g_progress) g_progress->cancel.store(true);  // lock-free: safe in a handler
}

int usage() {
  std::fprintf(stderr,
               "usage: qkrun compress SRC ARCHIVE [--level N] [--threads N] [--no-transforms] [--exact] "
               "[--tmpdir DIR]\n"
               "       qkrun extract ARCHIVE DIR [--threads N] [--tmpdir DIR]\n"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string verb = argv[1];
  if (verb != "compress" && verb != "extract") return usage();
  qk::ArcOpts opts;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--level" && has_value && verb == "compress") {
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

  int status = 0;
  try {
    if (verb == "compress")
      qk::compress(argv[2], argv[3], opts, progress, &warnings);
    else
      qk::extract(argv[2], argv[3], opts, progress, &warnings);
    if (progress.cancel.load()) status = 130;
  } catch (const qk::Cancelled&) {
    status = 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  for (const std::string& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  if (status == 130) std::fprintf(stderr, "cancelled\n");
  return status;
}
