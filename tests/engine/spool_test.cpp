// Spool: the in-memory limit and the spill to a temporary file, reads at and
// across the end, the whole-content walk, and the sources built over it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/spool.h"
#include "temp_dir.h"

namespace {

using qktest::list_dir;
using qktest::pattern_bytes;

constexpr uint64_t kLimit = 16777216;  // 16 MiB

class SpoolTest : public qktest::TempDirTest {
 protected:
  // Appends `bytes` in pieces of at most `piece` bytes.
  static void append_pieces(qk::Spool& s, const std::string& bytes, size_t piece) {
    for (size_t off = 0; off < bytes.size(); off += piece) {
      size_t n = std::min(piece, bytes.size() - off);
      s.append(bytes.data() + off, n);
    }
  }
  static std::string read_all(const qk::Spool& s) {
    std::string out(s.size(), '\0');
    size_t got = s.read_at(0, &out[0], out.size());
    EXPECT_EQ(got, out.size());
    return out;
  }
  // The bytes of a file-backed spool's temporary file, read through its
  // descriptor (the file has no name).
  static std::string file_bytes(const qk::Spool& s) {
    std::string out;
    std::string path = "/proc/self/fd/" + std::to_string(s.fd());
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }
};

TEST_F(SpoolTest, ExactlyTheLimitStaysInMemoryOneMoreByteSpills) {
  std::string bytes = pattern_bytes(kLimit + 1, 7);
  qk::Spool s(dir_);
  append_pieces(s, bytes.substr(0, kLimit), 1 << 20);
  s.append("", 0);  // an empty append at the limit changes nothing
  EXPECT_EQ(s.size(), kLimit);
  EXPECT_FALSE(s.file_backed());
  EXPECT_EQ(s.fd(), -1);

  s.append(bytes.data() + kLimit, 1);
  EXPECT_EQ(s.size(), kLimit + 1);
  ASSERT_TRUE(s.file_backed());
  // The whole content lives in the file from offset 0.
  EXPECT_TRUE(file_bytes(s) == bytes);
  EXPECT_TRUE(read_all(s) == bytes);
}

TEST_F(SpoolTest, TheTemporaryFileNeverHasANameInTheDirectory) {
  // A process killed while a spool is file-backed must leave nothing that
  // the next compression of the folder would pick up: the file is in `dir`
  // (same file system) but has no directory entry there at any time.
  qk::Spool s(dir_);
  std::string bytes = pattern_bytes(kLimit + 10, 4);
  s.append(bytes.data(), bytes.size());
  ASSERT_TRUE(s.file_backed());
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{});
  struct stat st, d;
  ASSERT_EQ(::fstat(s.fd(), &st), 0);
  ASSERT_EQ(::stat(dir_.c_str(), &d), 0);
  EXPECT_EQ(st.st_dev, d.st_dev);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(uint64_t(st.st_size), bytes.size());
}

TEST_F(SpoolTest, OneLargeAppendToAnEmptySpoolGoesToTheFile) {
  std::string bytes = pattern_bytes(kLimit + 4096, 3);
  {
    qk::Spool s(dir_);
    s.append(bytes.data(), bytes.size());
    ASSERT_TRUE(s.file_backed());
    EXPECT_EQ(s.size(), bytes.size());
    EXPECT_TRUE(file_bytes(s) == bytes);
    EXPECT_TRUE(read_all(s) == bytes);

    // Later appends go to the end of the file.
    s.append("tail", 4);
    EXPECT_EQ(s.size(), bytes.size() + 4);
    EXPECT_TRUE(file_bytes(s) == bytes + "tail");
  }
  EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(SpoolTest, SmallSpoolNeverTouchesTheDisk) {
  {
    qk::Spool s(dir_);
    s.append("abc", 3);
    s.append("defg", 4);
    EXPECT_EQ(s.size(), 7u);
    EXPECT_FALSE(s.file_backed());
    EXPECT_EQ(read_all(s), "abcdefg");
  }
  EXPECT_TRUE(list_dir(dir_).empty());
}

TEST_F(SpoolTest, ForEachPieces) {
  // Empty: no call at all.
  {
    qk::Spool s(dir_);
    int calls = 0;
    s.for_each([&](const unsigned char*, size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
  }
  // In memory: one call with the whole content.
  {
    qk::Spool s(dir_);
    std::string bytes = pattern_bytes(100000, 5);
    append_pieces(s, bytes, 777);
    std::vector<size_t> sizes;
    std::string seen;
    s.for_each([&](const unsigned char* p, size_t n) {
      sizes.push_back(n);
      seen.append(reinterpret_cast<const char*>(p), n);
    });
    EXPECT_EQ(sizes, std::vector<size_t>{100000});
    EXPECT_TRUE(seen == bytes);
  }
  // File-backed, 16 MiB + 100,000 bytes: 64 KiB pieces, the last 100,000
  // bytes arriving as 65,536 + 34,464.
  {
    qk::Spool s(dir_);
    std::string bytes = pattern_bytes(kLimit + 100000, 9);
    s.append(bytes.data(), bytes.size());
    ASSERT_TRUE(s.file_backed());
    std::vector<size_t> sizes;
    std::string seen;
    s.for_each([&](const unsigned char* p, size_t n) {
      sizes.push_back(n);
      seen.append(reinterpret_cast<const char*>(p), n);
    });
    ASSERT_EQ(sizes.size(), 256u + 2u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], 65536u) << "piece " << i;
    EXPECT_EQ(sizes.back(), 34464u);
    EXPECT_TRUE(seen == bytes);
  }
}

TEST_F(SpoolTest, ForEachEndsQuietlyWhereTheFileEnds) {
  // The temporary file cut back to 100,000 bytes behind the spool's back:
  // the walk delivers what is there, 65,536 + 34,464 bytes, and stops.
  qk::Spool s(dir_);
  std::string bytes = pattern_bytes(kLimit + 100000, 19);
  s.append(bytes.data(), bytes.size());
  ASSERT_TRUE(s.file_backed());
  ASSERT_EQ(::ftruncate(s.fd(), 100000), 0);
  std::vector<size_t> sizes;
  std::string seen;
  EXPECT_NO_THROW(s.for_each([&](const unsigned char* p, size_t n) {
    sizes.push_back(n);
    seen.append(reinterpret_cast<const char*>(p), n);
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 34464}));
  EXPECT_TRUE(seen == bytes.substr(0, 100000));
}

TEST_F(SpoolTest, ReadAtTheEndAndAcrossIt) {
  struct Case {
    uint64_t pos;
    size_t n;
    size_t expect;  // bytes returned
  };
  for (bool file_backed : {false, true}) {
    SCOPED_TRACE(file_backed ? "file-backed" : "in memory");
    qk::Spool s(dir_);
    std::string bytes = pattern_bytes(file_backed ? kLimit + 1000 : 5000, 11);
    s.append(bytes.data(), bytes.size());
    ASSERT_EQ(s.file_backed(), file_backed);
    const uint64_t size = bytes.size();
    const Case cases[] = {
        {0, 100, 100},
        {size - 10, 100, 10},   // crosses the end: only what is there
        {size - 1, 1, 1},
        {size, 1, 0},           // at the end
        {size, 0, 0},
        {size + 1, 50, 0},      // past the end
        {size + (uint64_t(1) << 40), 50, 0},
        {17, 0, 0},
        {size - 4096, 4096, 4096},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("pos " + std::to_string(c.pos) + " n " + std::to_string(c.n));
      std::vector<unsigned char> buf(c.n + 16, 0xEE);
      size_t got = s.read_at(c.pos, buf.data(), c.n);
      ASSERT_EQ(got, c.expect);
      if (got) {
        EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + c.pos, got));
      }
      for (size_t i = got; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " overwritten";
    }
  }
}

TEST_F(SpoolTest, MissingDirectoryFailsOnlyWhenTheLimitIsFirstCrossed) {
  const std::string missing = path("no-such-dir");
  std::string bytes = pattern_bytes(kLimit, 13);

  qk::Spool s(missing);  // construction does not look at the directory
  s.append(bytes.data(), bytes.size());
  EXPECT_FALSE(s.file_backed());
  try {
    s.append("x", 1);
    FAIL() << "spill into a missing directory did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create temp file in " + missing + " (No such file or directory)");
  }
  // The failed spill left the spool as it was.
  EXPECT_FALSE(s.file_backed());
  EXPECT_EQ(s.size(), kLimit);
  std::string back(16, '\0');
  ASSERT_EQ(s.read_at(kLimit - 16, &back[0], 16), 16u);
  EXPECT_EQ(back, bytes.substr(kLimit - 16));

  // A single oversized append to an empty spool fails the same way.
  qk::Spool t(missing);
  std::string big = pattern_bytes(kLimit + 1, 2);
  try {
    t.append(big.data(), big.size());
    FAIL() << "oversized append into a missing directory did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot create temp file in " + missing + " (No such file or directory)");
  }
  EXPECT_EQ(t.size(), 0u);
}

TEST_F(SpoolTest, SourcesMapPositionsThroughEveryLevel) {
  qk::Spool s(dir_);
  std::string bytes = pattern_bytes(10000, 17);
  s.append(bytes.data(), bytes.size());

  qk::Src whole = qk::src_spool(s, 0, s.size());
  EXPECT_EQ(whole.size, bytes.size());
  EXPECT_EQ(whole.pos, 0u);
  qk::Src shifted = qk::src_spool(s, 1000, 500);
  qk::Src outer = qk::src_sub(whole, 300, 4000);
  qk::Src inner = qk::src_sub(outer, 250, 200);  // bytes 550 .. 749
  EXPECT_EQ(inner.size, 200u);
  EXPECT_EQ(inner.pos, 0u);

  struct Case {
    qk::Src* src;
    uint64_t base;  // where its position 0 lies in the spool
    const char* what;
  };
  Case cases[] = {{&whole, 0, "src_spool"},
                  {&shifted, 1000, "src_spool with offset"},
                  {&outer, 300, "src_sub"},
                  {&inner, 550, "src_sub of src_sub"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char buf[40];
    ASSERT_EQ(c.src->read(7, buf, sizeof buf), sizeof buf);
    EXPECT_EQ(0, std::memcmp(buf, bytes.data() + c.base + 7, sizeof buf));
  }

  // Sequential reading stops at the source's own size, not the spool's.
  std::string seq;
  unsigned char buf[64];
  size_t n;
  while ((n = inner.next(buf, sizeof buf)) > 0) seq.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(seq, bytes.substr(550, 200));
  EXPECT_EQ(inner.pos, 200u);
  EXPECT_EQ(inner.next(buf, sizeof buf), 0u);

  // The raw read callable does not clamp to the window.
  ASSERT_EQ(inner.read(190, buf, 20), 20u);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data() + 740, 20));
}

}  // namespace
