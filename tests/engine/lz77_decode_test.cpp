// The native LZ77 expansion against libzpaq's own post-processor: the same
// bytes for every LZ77 form our compressor writes, on intact and damaged
// codes alike, and damage that would read before the output's start or
// write past its end refused instead of followed.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libzpaq.h>

#include "engine/block_method.h"
#include "engine/container.h"
#include "engine/error.h"
#include "extract/block_model.h"
#include "extract/lz77_decode.h"
#include "temp_dir.h"

namespace {

// One segment's data as the model decodes it, before any post-processing:
// the post-processor's code (size bytes and program) and the codes after it.
struct RawSegment {
  std::string program;
  std::string codes;
  int h = 0, m = 0;  // the post-processor's memory sizes, from the header
};

RawSegment raw_segment(const std::string& block) {
  qktest::StringIn in(block);
  libzpaq::ZPAQL model;
  libzpaq::Decoder dec(model);
  dec.in = &in;
  for (size_t i = 0; i < sizeof qk::kBlockTag + 2; ++i) dec.get();  // tag, level, type
  model.read(&dec);
  EXPECT_EQ(dec.get(), 1);                   // a segment
  while (dec.get() > 0) {}                   // its name
  while (dec.get() > 0) {}                   // its comment
  EXPECT_EQ(dec.get(), 0);                   // reserved
  dec.init();
  std::string data;
  for (int c; (c = dec.decompress()) >= 0;) data.push_back(char(c));
  RawSegment raw;
  raw.h = model.header[4];
  raw.m = model.header[5];
  EXPECT_EQ(data[0], 1) << "a block with a post-processor";
  const size_t length = 2 + size_t(uint8_t(data[1])) + 256 * size_t(uint8_t(data[2]));
  raw.program = data.substr(1, length);
  raw.codes = data.substr(1 + length);
  return raw;
}

// libzpaq's program run over `codes`; gives up past `limit` bytes, as the
// block decoder's output bound does.
struct Bounded : libzpaq::Writer {
  explicit Bounded(size_t limit) : limit(limit) {}
  void put(int c) override {
    if (s.size() == limit) throw std::length_error("past the bound");
    s.push_back(char(c));
  }
  size_t limit;
  std::string s;
};

std::string libzpaq_expansion(const RawSegment& raw, const std::string& run, const std::string& codes,
                              size_t limit, bool* overran) {
  libzpaq::PostProcessor pp;
  pp.init(raw.h, raw.m);
  Bounded out(limit);
  pp.setOutput(&out);
  *overran = false;
  try {
    pp.write(1);
    for (char c : run) pp.write(uint8_t(c));
    for (char c : codes) pp.write(uint8_t(c));
    pp.write(-1);
  } catch (const std::exception&) {
    *overran = true;
  }
  return out.s;
}

// Ours over the same codes: the output, or "refused" with the error code.
std::string native_expansion(const qk::PostProgram& program, const std::string& codes, size_t capacity,
                             std::optional<qk::ErrorCode>* refused) {
  qk::Lz77Decoder lz77(program.lz77_format, capacity);
  // Fed in uneven pieces: a code cut between pieces must come out whole.
  size_t at = 0;
  for (size_t piece = 1; at < codes.size(); piece = piece * 3 + 1) {
    const size_t n = std::min(piece, codes.size() - at);
    try {
      lz77.decode(reinterpret_cast<const unsigned char*>(codes.data() + at), n);
    } catch (const qk::Error& e) {
      *refused = e.code();
      return {};
    }
    at += n;
  }
  return std::string(reinterpret_cast<const char*>(lz77.data()), size_t(lz77.size()));
}

// One method text for each LZ77 post-processor the compressor may write
// (kind, filter, block size field, shortest match): the first in the
// enumeration's order, which keeps the cheapest model.
std::vector<std::string> lz77_methods() {
  std::map<std::string, std::string> by_program;
  qk::for_each_block_method([&](const std::string& m) {
    const qk::MethodFields post = qk::post_fields(m, 0);
    const int kind = post.base_kind();
    if (kind != qk::kKindLz77Bits && kind != qk::kKindLz77Bytes) return;
    by_program.emplace(std::to_string(post.kind) + "," + std::to_string(post.block_bits) + "," +
                           std::to_string(post.min_match), m);
  });
  std::vector<std::string> methods;
  for (const auto& entry : by_program) methods.push_back(entry.second);
  return methods;
}

// Zero runs, text, x86-like code, and random bytes repeated from far back
// (offsets of three and four bytes), each long enough for long matches.
std::vector<std::string> inputs() {
  std::string far = qktest::pattern_bytes(90000, 7);
  far += qktest::code_like(70000) + far.substr(100, 40000) + std::string(5000, 'a') + far.substr(3, 9);
  return {std::string(300000, '\0'), qktest::code_like(120000), far,
          "x" + std::string(70000, '\0') + "yz" + qktest::pattern_bytes(33, 2) + std::string(9, '\0')};
}

TEST(Lz77Decode, GivesLibzpaqsBytesForEveryFormWeWrite) {
  const std::vector<std::string> methods = lz77_methods();
  ASSERT_FALSE(methods.empty());
  bool bit_codes = false, byte_codes = false;
  for (const std::string& method : methods) {
    for (const std::string& data : inputs()) {
      SCOPED_TRACE(method + " on " + std::to_string(data.size()) + " bytes");
      const RawSegment raw = raw_segment(qktest::block_of(data, method));
      const qk::PostProgram& program = qk::find_post_program(raw.program);
      ASSERT_TRUE(program.lz77);
      bit_codes |= program.lz77_format.bit_codes;
      byte_codes |= !program.lz77_format.bit_codes;
      bool overran = false;
      const std::string theirs = libzpaq_expansion(raw, program.run, raw.codes, data.size(), &overran);
      ASSERT_FALSE(overran);
      std::optional<qk::ErrorCode> refused;
      const std::string ours = native_expansion(program, raw.codes, data.size(), &refused);
      EXPECT_FALSE(refused.has_value());
      // The plain program: E8E9 blocks differ from the input until undone.
      EXPECT_TRUE(ours == theirs);
      if (!program.e8e9) {
        EXPECT_TRUE(ours == data);
      }
    }
  }
  EXPECT_TRUE(bit_codes && byte_codes) << "both code layouts were met";
}

// Damaged codes (bytes flipped, cut short) give libzpaq's bytes where they
// stay within the output, and are refused where a match would reach before
// its start or the output would pass its bound; nothing is read or written
// outside the output either way.
TEST(Lz77Decode, DamagedCodesGiveLibzpaqsBytesOrARefusal) {
  const std::string data = qktest::code_like(20000) + std::string(20000, '\0') + qktest::code_like(3000);
  uint32_t x = 99;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  int same = 0, refused_count = 0;
  for (const std::string& method : lz77_methods()) {
    const RawSegment raw = raw_segment(qktest::block_of(data, method));
    const qk::PostProgram& program = qk::find_post_program(raw.program);
    for (int trial = 0; trial < 40; ++trial) {
      std::string codes = raw.codes;
      for (int flips = 1 + int(next() % 3); flips > 0; --flips)
        codes[next() % codes.size()] ^= char(1 + next() % 255);
      if (trial % 4 == 0) codes.resize(next() % codes.size());
      SCOPED_TRACE(method + " trial " + std::to_string(trial));
      const size_t capacity = data.size();
      std::optional<qk::ErrorCode> refused;
      const std::string ours = native_expansion(program, codes, capacity, &refused);
      if (refused) {
        EXPECT_TRUE(*refused == qk::ErrorCode::kArchiveCorrupted || *refused == qk::ErrorCode::kBlockOverrun);
        ++refused_count;
        continue;
      }
      bool overran = false;
      const std::string theirs = libzpaq_expansion(raw, program.run, codes, capacity, &overran);
      EXPECT_FALSE(overran);
      EXPECT_TRUE(ours == theirs);
      ++same;
    }
  }
  // Both outcomes were met, so neither side of the comparison is idle.
  EXPECT_GT(same, 0);
  EXPECT_GT(refused_count, 0);
}

TEST(Lz77Decode, MatchesBeforeTheStartAndPastTheBoundAreRefused) {
  // Byte codes: a literal run of 2, then a match of min_match bytes at
  // offset `back`; bit codes are met by the damaged trials above.
  const qk::Lz77Format bytes{false, 0, 4};
  auto run = [&](unsigned back, uint64_t capacity) -> std::optional<qk::ErrorCode> {
    qk::Lz77Decoder lz77(bytes, capacity);
    const unsigned char codes[] = {1, 'a', 'b', 64, uint8_t((back - 1) >> 8), uint8_t(back - 1)};
    try {
      lz77.decode(codes, sizeof codes);
    } catch (const qk::Error& e) {
      return e.code();
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lz77.data()), size_t(lz77.size())), back == 1 ? "abbbbb" : "ababab");
    return std::nullopt;
  };
  EXPECT_EQ(run(1, 6), std::nullopt);
  EXPECT_EQ(run(2, 6), std::nullopt);
  EXPECT_EQ(run(3, 6), qk::ErrorCode::kArchiveCorrupted);
  EXPECT_EQ(run(2, 5), qk::ErrorCode::kBlockOverrun);
  EXPECT_EQ(run(2, 1), qk::ErrorCode::kBlockOverrun);
}

}  // namespace
