// Level 1's own LZ77 parse: every block it writes must come back exactly
// through libzpaq's reader, whatever the data, the parameters and the block
// size field, and it must actually find the matches (a parse of literals
// only would round-trip too).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <libzpaq.h>

#include "compress/lz77_parser.h"
#include "engine/block_method.h"
#include "temp_dir.h"

namespace {

using qktest::block_of;
using qktest::code_like;
using qktest::pattern_bytes;

// What libzpaq's own reader makes of a block (it checks the SHA-1 too).
std::string expanded(const std::string& block) {
  libzpaq::StringBuffer in, out;
  in.write(block.data(), int(block.size()));
  libzpaq::decompress(&in, &out);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::string log_lines(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i)
    s += "2026-12-17 host job[" + std::to_string(i % 613) + "]: step " + std::to_string(i % 37) + " done\n";
  s.resize(n);
  return s;
}

TEST(Lz77Parser, EveryBlockExpandsToItsInput) {
  struct Case {
    const char* what;
    std::string data;
    size_t most_bytes;  // the block must be at most this large (0: no bound)
  };
  const std::string text = log_lines(300000);
  const Case cases[] = {
      {"empty", "", 0},
      {"one byte", "q", 0},
      {"shorter than the tail left unparsed", text.substr(0, 31), 0},
      {"just past it", text.substr(0, 40), 0},
      // Runs longer than one match code can say, and literal runs longer
      // than one literal code can say.
      {"zeros", std::string(200000, '\0'), 2000},
      {"random", pattern_bytes(20000, 3), 20000 + 1000},
      {"text", text, text.size() / 4},
      {"a copy of random bytes", pattern_bytes(50000, 4) + pattern_bytes(50000, 4), 51000},
      {"random, a repeat ending at the last byte",
       pattern_bytes(30000, 5) + pattern_bytes(30000, 6) + pattern_bytes(30000, 5), 61000},
  };
  // Minimum match, long order, ways and table size at their limits, and
  // block size fields 0 (offsets in whole bits), 4 (ours) and 5 (low
  // offset bits coded apart).
  const char* const methods[] = {"x0,1,4,12,0,12", "x4,1,4,12,1,16", "x4,1,8,16,3,10",
                                 "x4,1,5,0,2,22",  "x5,1,4,12,0,16", "x4,5,4,12,0,16"};
  for (const Case& c : cases) {
    for (const char* method : methods) {
      SCOPED_TRACE(std::string(c.what) + ", " + method);
      std::string block = block_of(c.data, method);
      EXPECT_TRUE(expanded(block) == c.data);
      if (c.most_bytes) {
        EXPECT_LE(block.size(), c.most_bytes);
      }
    }
  }
}

TEST(Lz77Parser, CodeThroughTheE8e9FilterExpandsToItsInput) {
  const std::string code = code_like(100000);
  for (const char* method : {"x4,5,4,12,0,16", "x0,5,4,0,1,12"}) {
    SCOPED_TRACE(method);
    std::string block = block_of(code, method);
    EXPECT_TRUE(expanded(block) == code);
    EXPECT_LT(block.size(), code.size() / 2);
  }
}

TEST(Lz77Parser, FindsAtLeastWhatLibzpaqsOwnParseFinds) {
  // The same method through libzpaq's parser, as a yardstick: ours may
  // probe fewer places but looks one byte ahead.
  const std::string data = log_lines(400000) + code_like(100000) + log_lines(200000);
  libzpaq::StringBuffer in;
  in.write(data.data(), int(data.size()));
  qktest::StringOut theirs;
  libzpaq::compressBlock(&in, &theirs, "x4,1,4,12,0,16", "x", nullptr, true);
  EXPECT_LE(block_of(data, "x4,1,4,12,0,16").size(), theirs.s.size());
}

TEST(Lz77Parser, FindsAFileThatReappearsMegabytesLater) {
  // Two photos and a copy of the first, as a tar stream of a folder with a
  // duplicate has them: the copy must cost next to nothing at level 1.
  const std::string photo = pattern_bytes(3 << 20, 8);
  const std::string data = photo + pattern_bytes(3 << 20, 9) + photo;
  const std::string method = qk::method_text(1, qk::BlockTraits{150, qk::kTypeBinary}, data.size());
  std::string block = block_of(data, method);
  EXPECT_TRUE(expanded(block) == data);
  EXPECT_LT(block.size(), (6u << 20) + (64u << 10));
}

TEST(Lz77Parser, RefusesParametersItCannotHonour) {
  const unsigned char data[1] = {0};
  struct Case {
    const char* what;
    int block_bits;
    qk::Lz77Params params;
  };
  const Case cases[] = {
      {"match shorter than a code says", 4, {3, 12, 0, 16}},
      {"match hashed past 8 bytes", 4, {9, 12, 0, 16}},
      {"long order not above the minimum", 4, {6, 6, 0, 16}},
      {"long order past 16 bytes", 4, {4, 17, 0, 16}},
      {"too many ways", 4, {4, 12, 4, 16}},
      {"fewer than one way", 4, {4, 12, -1, 16}},
      {"tables too small", 4, {4, 12, 0, 9}},
      {"tables too large", 4, {4, 12, 0, 23}},
      {"block size field", 12, {4, 12, 0, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(qk::Lz77Parser(data, 1, c.block_bits, c.params), std::invalid_argument);
  }
}

}  // namespace
