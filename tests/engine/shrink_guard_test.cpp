// A mapped input file truncated while it is read: the guarded thread reads
// zeros past the new end and learns that the input changed; every SIGBUS the
// guard does not cover still ends the process; and a forward transform whose
// file shrinks under it declines instead of crashing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <climits>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "engine/posix.h"
#include "engine/progress.h"
#include "engine/shrink_guard.h"
#include "engine/spool.h"
#include "temp_dir.h"
#include "transforms/dispatch.h"

namespace {

class ShrinkGuardTest : public qktest::TempDirTest {
 protected:
  // A file of `n` bytes of a known pattern, open for reading.
  qk::Fd make_file(const std::string& name, size_t n) {
    content_ = qktest::pattern_bytes(n, 3);
    qktest::write_file(path(name), content_);
    return qk::Fd(::open(path(name).c_str(), O_RDONLY));
  }

  std::string content_;
};

TEST_F(ShrinkGuardTest, ReadsPastTheNewEndGiveZerosAndReportTheChange) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const size_t size = 4 * page;
  // New ends: inside the first page, on a page boundary, mid-file, nothing
  // left, inside the last page; and the length itself.
  for (size_t new_end :
       {size_t(100), page, 2 * page + page / 2, size_t(0), size - 10, size}) {
    SCOPED_TRACE(new_end);
    qk::Fd fd = make_file("in", size);
    ASSERT_TRUE(fd.valid());
    qk::Mapping map(fd.get());
    ASSERT_TRUE(map.valid());
    qk::ShrinkGuard guard(map.data(), map.size());
    // The first page is in memory before the file shrinks.
    EXPECT_EQ(map.data()[0], static_cast<unsigned char>(content_[0]));
    ASSERT_EQ(::truncate(path("in").c_str(), off_t(new_end)), 0);

    std::string seen(reinterpret_cast<const char*>(map.data()), map.size());
    EXPECT_EQ(seen.substr(0, new_end), content_.substr(0, new_end));
    EXPECT_EQ(seen.substr(new_end), std::string(size - new_end, '\0'));
    // Past the end inside the last page, any mapping shows zeros without a
    // fault: the guard cannot see that (xf_file checks the size afterwards).
    EXPECT_EQ(guard.input_changed(), new_end <= 3 * page);
  }
}

TEST_F(ShrinkGuardTest, NestedGuardsReportOnlyTheRangeThatFaulted) {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  qk::Fd a_fd = make_file("a", 2 * page);
  qk::Fd b_fd = make_file("b", 2 * page);
  qk::Mapping a(a_fd.get()), b(b_fd.get());
  ASSERT_TRUE(a.valid() && b.valid());
  qk::ShrinkGuard outer(a.data(), a.size());
  {
    qk::ShrinkGuard inner(b.data(), b.size());
    ASSERT_EQ(::truncate(path("a").c_str(), 0), 0);
    EXPECT_EQ(a.data()[page], 0);
    EXPECT_TRUE(outer.input_changed());
    EXPECT_FALSE(inner.input_changed());
  }
}

// Death tests: the handler is installed by a guard made first, so these show
// that it passes on what it does not cover.
using ShrinkGuardDeathTest = ShrinkGuardTest;

TEST_F(ShrinkGuardDeathTest, UncoveredFaultsAndSentSignalsStillKill) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QK_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QK_UNDER_ASAN)
  // AddressSanitizer installs its own SIGBUS handler before ours, so an
  // uncovered fault is passed on to it and ends in its report (exit 1)
  // instead of the signal this test looks for.
  GTEST_SKIP() << "AddressSanitizer handles SIGBUS itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  qk::Fd fd = make_file("in", 2 * page);
  qk::Fd other_fd = make_file("other", 2 * page);

  // A mapping no guard covers.
  EXPECT_EXIT(
      {
        qk::Mapping map(fd.get());
        qk::Mapping other(other_fd.get());
        qk::ShrinkGuard guard(other.data(), other.size());
        if (::truncate(path("in").c_str(), 0) != 0) std::_Exit(2);
        volatile unsigned char c = map.data()[page];
        (void)c;
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");

  // A range guarded by another thread.
  EXPECT_EXIT(
      {
        qk::Mapping map(fd.get());
        qk::ShrinkGuard guard(map.data(), map.size());
        if (::truncate(path("in").c_str(), 0) != 0) std::_Exit(2);
        std::thread reader([&] {
          volatile unsigned char c = map.data()[page];
          (void)c;
        });
        reader.join();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");

  // A SIGBUS sent to the process while a guard is active.
  EXPECT_EXIT(
      {
        qk::Mapping map(fd.get());
        qk::ShrinkGuard guard(map.data(), map.size());
        ::raise(SIGBUS);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// True once this process holds a file open in `dir` (spool files have no
// name there, so only /proc shows them).
bool file_open_in(const std::string& dir) {
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) return false;
  const std::string prefix = std::string(real) + "/";
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)).compare(0, prefix.size(), prefix) == 0)
      found = true;
  }
  ::closedir(fds);
  return found;
}

// Waits for the transform's spool to move into a file in `spool_dir`,
// which it does once 16 MiB of output are in; then, after `delay`, cuts
// `victim` to `new_size`. The wait gives up only after 120 s: the settings
// search before the spill takes seconds of CPU, and many times that on a
// machine busy with other builds.
void truncate_after_spill(const std::string& spool_dir, std::chrono::milliseconds delay,
                          const std::string& victim, off_t new_size, bool* truncated) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!file_open_in(spool_dir)) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(delay);
  *truncated = ::truncate(victim.c_str(), new_size) == 0;
}

TEST_F(ShrinkGuardTest, ForwardTransformOfAFileTruncatedMidwayDeclines) {
  // 20 MiB in a gzip: more output than a spool keeps in memory, and a
  // rebuild check (a level 9 deflate) that takes far longer than what
  // follows the forward pass. Made at level 9 itself, so that the rebuild
  // matches byte for byte and the check, which stops at the first byte
  // that differs, runs nearly to the end; a full flush 64 KiB before the
  // end, which no zlib setting writes of itself, makes the record a plain
  // one (an exact record is identical by construction and not rebuilt).
  // Random bytes laced with text: the text's matches part the zlib levels
  // within the first block, which keeps the settings search to about one
  // pass, and the random half keeps the file from inflating hugely.
  const std::string noise = qktest::pattern_bytes(10u << 20, 7);
  const std::string words = qktest::code_like(10u << 20);
  std::string text;
  for (size_t at = 0; at < noise.size(); at += 256)
    text.append(noise, at, 256).append(words, at, 256);
  std::string gz(compressBound(uLong(text.size())) + 64, '\0');
  {
    z_stream zs{};
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    zs.next_in = reinterpret_cast<unsigned char*>(text.data());
    zs.avail_in = uInt(text.size() - 65536);
    zs.next_out = reinterpret_cast<unsigned char*>(gz.data());
    zs.avail_out = uInt(gz.size());
    ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    zs.avail_in = 65536;
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    gz.resize(zs.total_out);
    deflateEnd(&zs);
  }

  const struct {
    const char* when;
    std::chrono::milliseconds delay;
    off_t new_size;
  } cases[] = {
      // The rest of the input then reads as zeros and the inflate fails.
      {"in the forward pass", std::chrono::milliseconds(0), 0},
      // The forward pass has finished (the last 4 MiB inflate in a few
      // milliseconds): the record is complete, and only the report of the
      // changed input keeps it out.
      {"in the rebuild check", std::chrono::milliseconds(100), off_t(gz.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const std::string file = path("big.gz"), spool_dir = path("spool");
    qktest::write_file(file, gz);
    qktest::remove_tree(spool_dir);
    ASSERT_EQ(::mkdir(spool_dir.c_str(), 0700), 0);
    qk::Fd fd(::open(file.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    bool truncated = false;
    std::thread saboteur(truncate_after_spill, spool_dir, c.delay, file, c.new_size,
                         &truncated);
    bool ok;
    qk::Rebuild rebuild = qk::Rebuild::kIdentical;
    {
      qk::Spool spool(spool_dir);
      std::vector<unsigned char> meta;
      uint8_t kind = 0;
      qk::Progress progress;
      ok = qk::xf_file(fd.get(), gz.size(), spool, meta, kind, spool_dir, progress, &rebuild);
    }
    saboteur.join();
    ASSERT_TRUE(truncated) << "the spool never spilled";
    EXPECT_FALSE(ok);
    EXPECT_EQ(rebuild, qk::Rebuild::kUnchecked);
  }
}

}  // namespace
