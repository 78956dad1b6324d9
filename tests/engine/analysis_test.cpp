// Block analysis: what it says about kinds of data users drop (photos and
// archives look random, prose, code, runs, repeats), and the method texts
// it can hand to libzpaq.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compress/analysis.h"
#include "temp_dir.h"

namespace {

using qktest::pattern_bytes;

std::string words(size_t n, uint32_t seed) {
  static const char* const vocab[] = {"archive", "photo", "the", "of", "folder", "quokka",
                                      "and", "compress", "island", "a", "holiday", "data"};
  std::string s;
  uint32_t x = seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += vocab[(x >> 16) % 12];
    s += (x >> 8) % 9 ? ' ' : '\n';
  }
  s.resize(n);
  return s;
}

// Text as it sits in a tar stream: a header block of names, octal fields
// and NUL bytes, the text, and NUL padding.
std::string tar_framed(const std::string& text) {
  std::string header(512, '\0');
  header.replace(0, 9, "notes.txt");
  header.replace(100, 7, "0000644");
  header.replace(124, 11, "00000012345");
  header.replace(257, 5, "ustar");
  std::string s = header + text;
  s.resize((s.size() + 511) / 512 * 512 + 1024, '\0');
  return s;
}

// Up to n bytes of this test program's machine code: its executable
// segment, found through /proc/self/maps (where the file starts with
// data sections depends on the compiler and the sanitizers).
std::string self_code(size_t n) {
  char exe_path[4096];
  ssize_t len = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
  if (len <= 0) return "";
  exe_path[len] = '\0';
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return "";
  unsigned long start = 0, end = 0, offset = 0;
  char perms[8], path[4096], line[8192];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps))
    found = std::sscanf(line, "%lx-%lx %7s %lx %*s %*s %4095s", &start, &end, perms, &offset, path) == 5 &&
            std::string(perms) == "r-xp" && std::string(path) == exe_path;
  std::fclose(maps);
  if (!found) return "";
  std::string exe = qktest::read_file(exe_path);
  if (offset >= exe.size()) return "";
  return exe.substr(offset, std::min<size_t>({n, end - start, exe.size() - offset}));
}

qk::BlockTraits traits(const std::string& s) {
  return qk::analyse_block(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct Sample {
  const char* what;
  std::string data;
  int min_r, max_r;  // expected redundancy range
  int type;          // expected type flags, or -1: only "no text flag"
};

std::vector<Sample> samples() {
  const size_t MiB = 1 << 20;
  std::string one = pattern_bytes(MiB / 2, 7);
  std::string latin1 = words(200000, 5);
  for (size_t i = 0; i < latin1.size(); i += 9) latin1[i] = char(0xE9);  // lone é bytes
  std::string utf8;
  while (utf8.size() < 200000) utf8 += "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC na\xC3\xAFve ";
  std::string records;
  for (uint32_t i = 0; records.size() < MiB; ++i) {
    uint32_t rec[4] = {i, 1700000000u + i * 7, i % 13, 0x40000000u + (i & 0xFF)};
    records.append(reinterpret_cast<const char*>(rec), sizeof rec);
  }
  std::vector<Sample> s = {
      // Level 4 stores below 3, level 3 below 5: random data must land there
      // however small the block, or it is modelled byte by byte for nothing.
      {"random, 1 MiB", pattern_bytes(MiB, 1), 0, 2, qk::kTypeBinary},
      {"random, 3000 bytes", pattern_bytes(3000, 2), 0, 0, qk::kTypeBinary},
      {"random, 1 byte", pattern_bytes(1, 3), 0, 0, qk::kTypeBinary},
      {"empty", std::string(), 0, 0, qk::kTypeBinary},
      {"zeros", std::string(MiB, '\0'), 255, 255, qk::kTypeBinary},
      {"words", words(MiB, 1), 96, 220, qk::kTypeText},
      {"words in tar framing", tar_framed(words(300000, 2)), 96, 230, qk::kTypeText},
      {"UTF-8 text", utf8, 96, 255, qk::kTypeText},
      {"Latin-1 text", latin1, 96, 220, -1},
      {"fixed-size records", records, 64, 255, -1},
      // Orders 0 and 1 see nothing in a repeated photo; the repeat test does.
      {"random half repeated", one + one, 96, 140, qk::kTypeBinary},
  };
  return s;
}

TEST(Analysis, TraitsOfTypicalData) {
  for (const Sample& s : samples()) {
    qk::BlockTraits t = traits(s.data);
    EXPECT_GE(t.redundancy, s.min_r) << s.what;
    EXPECT_LE(t.redundancy, s.max_r) << s.what;
    if (s.type >= 0) {
      EXPECT_EQ(t.type, s.type) << s.what;
    } else {
      EXPECT_EQ(t.type & qk::kTypeText, 0) << s.what;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(Analysis, MachineCodeGetsTheCallFilter) {
  // The start of this very test program is its x86 code.
  std::string code = self_code(2 << 20);
  ASSERT_GT(code.size(), 100000u);
  qk::BlockTraits t = traits(code);
  EXPECT_TRUE(t.type & qk::kTypeX86);
  EXPECT_FALSE(t.type & qk::kTypeText);
  EXPECT_GE(t.redundancy, 32);
}
#endif

TEST(Analysis, CallOpcodesInRandomDataAreNotCode) {
  // E8 bytes followed by displacements of any size: what random data holds.
  std::string s = pattern_bytes(1 << 20, 9);
  for (size_t i = 0; i + 5 < s.size(); i += 64) s[i] = char(0xE8);
  EXPECT_FALSE(traits(s).type & qk::kTypeX86);
}

// A block of the tar stream holds whatever files follow each other in the
// folder: the text flag goes with what most of the block's content is,
// wherever in the block it sits and whatever zeros pad it.
TEST(Analysis, TextFlagFollowsTheShareOfTextInTheBlock) {
  const size_t K = 1024;
  auto text = [](size_t n) { return words(n, uint32_t(n)); };
  auto random = [](size_t n) { return pattern_bytes(n, uint32_t(n) + 11); };
  std::string interleaved, mostly_random, uneven;
  for (int i = 0; i < 4; ++i) interleaved += text(128 * K) + random(128 * K);
  for (int i = 0; i < 8; ++i) mostly_random += random(192 * K) + text(64 * K);
  // Files that do not line up with anything: 100 KiB of text, 90 of random.
  for (int i = 0; i < 10; ++i) uneven += text(100 * K + 7) + random(90 * K + 3);
  struct Case {
    const char* what;
    std::string data;
    bool text;
  };
  const Case cases[] = {
      {"text, then as much random data", text(512 * K) + random(512 * K), true},
      {"random data, then as much text", random(512 * K) + text(512 * K), true},
      {"text and random files taking turns", interleaved, true},
      {"text files a little over half", uneven, true},
      {"a third text", text(256 * K) + random(512 * K), false},
      {"one text file in four", mostly_random, false},
      {"one text file among random data", random(1024 * K) + text(64 * K) + random(1024 * K), false},
      {"text before a long run of zeros", text(128 * K) + std::string(2048 * K, '\0'), true},
      {"text inside tar framing", tar_framed(text(64 * K)) + random(32 * K), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ((traits(c.data).type & qk::kTypeText) != 0, c.text) << c.what;
}

// The counts behind both flags, at their thresholds: one bad byte in
// twenty (control characters; tabs, carriage returns and NULs are fine)
// in every 4 KiB window of text, and one call in four with a near
// displacement. The bytes sit at every offset within a machine word, and
// the last call ends on the block's last byte.
TEST(Analysis, FlagsFlipExactlyAtTheirThresholds) {
  const size_t window = 4096;
  auto text_with_bad = [&](size_t bad) {
    std::string block;
    for (int w = 0; w < 64; ++w) {
      std::string win = words(window, uint32_t(w) + 40);
      for (size_t j = 0; j < 40; ++j) win[j * 97 + 5] = "\t\r\0"[j % 3];
      for (size_t j = 0; j < bad; ++j) win[j * 19 + 2] = char(j % 2 ? 0x01 : 0x7F);
      block += win;
    }
    return block;
  };
  // max_bad is nonzero / 20 per window: 4096 bytes less the 13 NULs.
  const size_t limit = (window - 13) / 20;
  EXPECT_TRUE(traits(text_with_bad(limit)).type & qk::kTypeText);
  EXPECT_FALSE(traits(text_with_bad(limit + 1)).type & qk::kTypeText);

  auto calls = [](size_t near, size_t far) {
    const size_t n = 100000;
    std::string block(n, 'A');
    size_t at = n - 5;  // the last call ends on the last byte
    for (size_t k = 0; k < near + far; ++k, at -= 13) {
      block[at] = char(k % 2 ? 0xE8 : 0xE9);
      block[at + 4] = k < near ? char(k % 2 ? 0x00 : 0xFF) : 'B';
    }
    return block;
  };
  // Near calls must be at least a quarter of all calls (and 64 or more).
  EXPECT_TRUE(traits(calls(100, 300)).type & qk::kTypeX86);
  EXPECT_FALSE(traits(calls(100, 301)).type & qk::kTypeX86);
  EXPECT_FALSE(traits(calls(63, 189)).type & qk::kTypeX86);
}

#if defined(__x86_64__) || defined(__i386__)
TEST(Analysis, ProgramsAmongTextGetBothFlags) {
  // A folder of documents with a program in it: the word model for the
  // text and the call filter for the code.
  std::string code = self_code(1 << 20);
  ASSERT_GT(code.size(), 100000u);
  std::string block = words(3 << 20, 4) + code;
  EXPECT_EQ(traits(block).type, qk::kTypeText | qk::kTypeX86);
}
#endif

// Repeats: blocks that LZ77 reduces to almost nothing, whatever orders 0
// and 1 say of them.
TEST(Analysis, RepeatsAreBlocksNearlyAllCopiesOfEarlierContent) {
  const size_t MiB = 1 << 20;
  const std::string one = pattern_bytes(4096, 7);
  std::string copies, mostly_zeros(MiB, '\0');
  for (int i = 0; i < 256; ++i) copies += one;
  const std::string noise = pattern_bytes(MiB / 20, 8);
  mostly_zeros.replace(MiB / 2, noise.size(), noise);
  struct Case {
    const char* what;
    std::string data;
    bool repeats;
  } cases[] = {
      {"zeros", std::string(MiB, '\0'), true},
      {"256 copies of random bytes", copies, true},
      {"zeros with 5% random bytes", mostly_zeros, false},
      {"random half repeated", copies.substr(0, MiB / 2) + pattern_bytes(MiB / 2, 9), false},
      {"words", words(MiB, 3), false},
      {"empty", std::string(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(traits(c.data).repeats, c.repeats) << c.what;
}

using Pieces = std::vector<std::pair<size_t, size_t>>;  // start, length

Pieces pieces_of(const std::string& block) {
  Pieces got;
  for (const qk::BlockPiece& p :
       qk::block_pieces(reinterpret_cast<const unsigned char*>(block.data()), block.size()))
    got.emplace_back(p.start, p.length);
  return got;
}

TEST(Analysis, ZeroRunsOfAMebibyteArePiecesOfTheirOwn) {
  const size_t run = qk::kZeroRunPiece;
  const std::string data = words(5000, 4), zeros(run, '\0');
  struct Case {
    const char* what;
    std::string block;
    Pieces want;
  } cases[] = {
      {"empty", "", {}},
      {"no run", data, {{0, data.size()}}},
      {"a run one byte short", data + zeros.substr(1) + data, {{0, 2 * data.size() + run - 1}}},
      {"a run between data", data + zeros + data,
       {{0, data.size()}, {data.size(), run}, {data.size() + run, data.size()}}},
      {"zeros first and last", zeros + data + zeros + std::string(3, '\0'),
       {{0, run}, {run, data.size()}, {run + data.size(), run + 3}}},
      {"zeros only", zeros + zeros, {{0, 2 * run}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces_of(c.block), c.want) << c.what;
}

// Bytes a context model still shrinks a little, as it does JPEG photos:
// random, but one byte in 43 drawn from a dozen values, which puts the
// order-0 entropy near 7.98 bits, as high as JPEG photos measure.
std::string jpeg_like(size_t n, uint32_t seed) {
  std::string s = pattern_bytes(n, seed);
  const std::string pick = pattern_bytes(n, seed + 1);
  for (size_t i = 0; i < n; ++i)
    if (uint8_t(pick[i]) < 6) s[i] = char(0xF0 + uint8_t(pick[i]) % 12);
  return s;
}

TEST(Analysis, IncompressibleRunsArePiecesOfTheirOwnWhenTheBlockHoldsOtherData) {
  const size_t KiB = 1024, edge = 4 * KiB;
  const size_t min_run = qk::kIncompressibleRunPiece;
  // Text of lengths that are no multiple of the 64 KiB windows, so the
  // run's edges fall inside them.
  const std::string text = words(150000, 5), more_text = words(270001, 6);
  const std::string noise = pattern_bytes(2 * min_run + 5000, 7);
  struct Case {
    const char* what;
    std::string block;
    size_t run_at, run_length;  // the run that must become a piece; 0: none
    size_t count;               // pieces
  } cases[] = {
      {"random bytes between text", text + noise + more_text, text.size(), noise.size(), 3},
      {"random bytes first", noise + more_text, 0, noise.size(), 2},
      {"random bytes after a zero run", text + std::string(qk::kZeroRunPiece, '\0') + noise + text,
       text.size() + qk::kZeroRunPiece, noise.size(), 4},
      // The random bytes the edge windows leave before the zeros are no
      // piece of their own.
      {"random bytes before a zero run", text + noise + std::string(qk::kZeroRunPiece, '\0') + text,
       text.size(), noise.size(), 4},
      {"random run too short", text + noise.substr(0, min_run - 70 * KiB) + text, 0, 0, 1},
      {"JPEG-like bytes between text", text + jpeg_like(4 * min_run, 8) + text, 0, 0, 1},
      {"text only", text + more_text, 0, 0, 1},
      // Cut, the second copy could not be found from the first's block.
      {"random bytes that occur twice", text + noise + more_text + noise + text, 0, 0, 1},
      // Little else to model: the block is stored whole.
      {"random bytes only", noise + noise.substr(7, 1000), 0, 0, 1},
      {"random bytes and a little text", text.substr(0, min_run - 1) + noise, 0, 0, 1},
      {"random bytes beside JPEG-like bytes", jpeg_like(2 * min_run, 9) + noise, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pieces got = pieces_of(c.block);
    // Whatever the cut, the pieces cover the block in order.
    size_t at = 0;
    for (const auto& piece : got) {
      EXPECT_EQ(piece.first, at);
      EXPECT_GT(piece.second, 0u);
      at += piece.second;
    }
    EXPECT_EQ(at, c.block.size());
    EXPECT_EQ(got.size(), c.count);
    if (!c.run_length) continue;
    // The run's piece lies inside the run and leaves at most an edge
    // window of it on either side to its neighbours.
    bool found = false;
    for (const auto& piece : got) {
      const size_t end = piece.first + piece.second, run_end = c.run_at + c.run_length;
      if (piece.first >= c.run_at && end <= run_end && piece.first < c.run_at + edge &&
          end + edge > run_end)
        found = true;
    }
    EXPECT_TRUE(found) << got.size() << " pieces";
  }
}

TEST(Analysis, EveryMethodMadeIsInTheEnumeratedSet) {
  std::set<std::string> all;
  size_t calls = 0;
  qk::for_each_block_method([&](const std::string& m) {
    all.insert(m);
    ++calls;
  });
  EXPECT_EQ(calls, all.size()) << "an entry was listed twice";
  EXPECT_TRUE(all.count("0,0,0"));
  EXPECT_TRUE(all.count("1,0,0"));
  EXPECT_TRUE(all.count("x4,5,4,12,0,16"));
  EXPECT_TRUE(all.count("x0,3c0"));
  EXPECT_TRUE(all.count("5,255,3"));
  EXPECT_TRUE(all.count("x4,5,4,12,0,16ci1,1,1"));
  EXPECT_FALSE(all.count("4"));
  EXPECT_FALSE(all.count("6,0,0"));
  EXPECT_FALSE(all.count("4,256,0"));

  for (const Sample& s : samples()) {
    for (int level : {-1, 0, 1, 5, 9}) {
      std::string m = qk::block_method(
          level, reinterpret_cast<const unsigned char*>(s.data.data()), s.data.size());
      EXPECT_TRUE(all.count(m)) << s.what << " at level " << level << ": " << m;
    }
  }
}

}  // namespace
