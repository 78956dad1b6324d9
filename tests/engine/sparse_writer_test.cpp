// SparseWriter: files built of zero runs and data, given in pieces of many
// sizes and alignments, read back byte for byte; long zero runs become
// holes; a failed write names the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/sparse_writer.h"
#include "temp_dir.h"

namespace {

using qk::kSparseBlock;
using qktest::pattern_bytes;
using qktest::read_file;
using qktest::write_file;

constexpr size_t B = kSparseBlock;

// A file's layout: runs of zeros ('z') and of data ('d'), in order.
struct Stretch {
  char kind;
  size_t length;
};

std::string build(const std::vector<Stretch>& stretches) {
  std::string s;
  uint32_t seed = 1;
  for (const Stretch& r : stretches) {
    if (r.kind == 'z') {
      s.append(r.length, '\0');
    } else {
      // Data that starts and ends with a nonzero byte, so a run of one byte
      // is not a zero by chance.
      std::string d = pattern_bytes(r.length, seed++);
      for (char& c : d)
        if (c == 0) c = 1;
      s += d;
    }
  }
  return s;
}

class SparseWriterTest : public qktest::TempDirTest {
 protected:
  // Writes `bytes` through a SparseWriter into a new file `name`, in pieces
  // of `piece` bytes (0: sizes varying from 1 to 64 KiB).
  void write_through(const std::string& name, const std::string& bytes, size_t piece) {
    qk::Fd fd(::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    qk::SparseWriter w(std::move(fd), path(name));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    uint32_t x = 7;
    for (size_t off = 0; off < bytes.size();) {
      size_t n = piece;
      if (n == 0) {
        x = x * 1103515245 + 12345;
        n = 1 + (x >> 8) % B;
      }
      n = std::min(n, bytes.size() - off);
      w.write(p + off, n);
      off += n;
    }
    EXPECT_EQ(w.size(), bytes.size());
    w.finish();
    EXPECT_TRUE(w.close());
  }

  // True when this file system keeps a file extended by ftruncate as a hole.
  bool holes_supported() {
    qk::Fd fd(::open(path("probe").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct stat st;
    return fd.valid() && ::ftruncate(fd.get(), 16 * B) == 0 && ::fstat(fd.get(), &st) == 0 &&
           st.st_blocks == 0;
  }

  off_t blocks_of(const std::string& name) {
    struct stat st;
    EXPECT_EQ(::stat(path(name).c_str(), &st), 0);
    return off_t(st.st_blocks) * 512;
  }
};

TEST_F(SparseWriterTest, EveryLayoutReadsBackInAnyPieces) {
  const struct {
    const char* what;
    std::vector<Stretch> layout;
  } cases[] = {
      {"empty", {}},
      {"data under a block", {{'d', 1000}}},
      {"zeros under a block", {{'z', 1000}}},
      {"one zero block", {{'z', B}}},
      {"all zeros with a tail", {{'z', 3 * B + 5}}},
      {"zeros first", {{'z', 2 * B}, {'d', 300}}},
      {"zeros last, unaligned", {{'d', 300}, {'z', 3 * B}}},
      {"zero run mid-file, unaligned", {{'d', 1000}, {'z', 3 * B}, {'d', 1000}}},
      {"zero run just short of a block", {{'d', B}, {'z', B - 1}, {'d', 1}}},
      {"one byte ends a zero block", {{'z', B - 1}, {'d', 1}, {'z', B}}},
      {"one byte starts a zero block", {{'z', B}, {'d', 1}, {'z', B - 1}, {'d', 2}}},
      {"data, zeros, data, zeros", {{'d', 5 * B + 17}, {'z', 4 * B}, {'d', B}, {'z', 2 * B + 3}}},
  };
  const size_t pieces[] = {1, 4099, B, B + 1, 3 * B, 0};
  int file = 0;
  for (const auto& c : cases) {
    const std::string bytes = build(c.layout);
    for (size_t piece : pieces) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const std::string name = "f" + std::to_string(file++);
      write_through(name, bytes, piece);
      EXPECT_TRUE(read_file(path(name)) == bytes);
    }
  }
}

TEST_F(SparseWriterTest, LongZeroRunsBecomeHoles) {
  if (!holes_supported()) GTEST_SKIP() << "no holes on this file system";
  // 8 MiB: a block of data in the middle, zeros around it, in odd pieces.
  const std::string bytes = build({{'z', 64 * B}, {'d', B}, {'z', 63 * B}});
  write_through("sparse", bytes, 4099);
  EXPECT_TRUE(read_file(path("sparse")) == bytes);
  EXPECT_LE(blocks_of("sparse"), off_t(2 * B));
  // All zeros: no data block at all.
  write_through("zeros", std::string(32 * B, '\0'), B + 1);
  EXPECT_EQ(blocks_of("zeros"), 0);
}

TEST_F(SparseWriterTest, FailedWriteNamesTheFile) {
  write_file(path("ro"), "");
  qk::SparseWriter w(qk::Fd(::open(path("ro").c_str(), O_RDONLY | O_CLOEXEC)), path("ro"));
  const std::string data(B, 'x');
  try {
    w.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    FAIL() << "a write to a read-only descriptor went through";
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), qk::ErrorCode::kWriteFailed);
    EXPECT_NE(std::string(e.what()).find(path("ro")), std::string::npos) << e.what();
  }
}

}  // namespace
