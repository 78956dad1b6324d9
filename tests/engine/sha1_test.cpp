// Block checksums: libcrypto's SHA-1 (engine/sha1.h) is the SHA-1 every
// ZPAQ reader checks, and the blocks we write with it are byte for byte
// those libzpaq writes with its own.
#include <gtest/gtest.h>

#include <string>

#include <libzpaq.h>

#include "engine/sha1.h"
#include "temp_dir.h"

namespace {

std::string hex(const qk::Sha1::Digest& d) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

std::string libzpaq_sha1(const std::string& data) {
  libzpaq::SHA1 sha;
  sha.write(data.data(), int64_t(data.size()));
  return std::string(sha.result(), 20);
}

std::string as_string(const qk::Sha1::Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(Sha1, PublishedVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  qk::Sha1 sha;  // one object throughout: every digest starts the next one afresh
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 16));
    // In uneven pieces, as the decoder hands its output over.
    for (size_t at = 0; at < c.message.size();) {
      const size_t piece = std::min(c.message.size() - at, size_t(1) + at % 997);
      sha.write(c.message.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(hex(sha.digest()), c.digest);
  }
}

TEST(Sha1, AgreesWithLibzpaqAtEveryLengthAndSplit) {
  // Lengths at and around the 64-byte block and the 56-byte padding limit,
  // and a block-sized one; each cut at a few places. Zeros are counted
  // rather than hashed until other bytes come, so blocks of zeros, with a
  // byte of data first or last, are among the contents.
  const size_t lengths[] = {1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 4095, (1u << 20) + 7};
  for (size_t n : lengths) {
    std::string zeros_then_data(n, '\0'), data_then_zeros(n, '\0');
    zeros_then_data.back() = 1;
    data_then_zeros.front() = 1;
    const std::string contents[] = {qktest::pattern_bytes(n, uint32_t(n)), std::string(n, '\0'),
                                    zeros_then_data, data_then_zeros};
    for (const std::string& data : contents) {
      const std::string want = libzpaq_sha1(data);
      for (size_t cut : {size_t(0), size_t(1), n / 2, n - 1, n}) {
        SCOPED_TRACE("length " + std::to_string(n) + " cut at " + std::to_string(cut) +
                     ", first and last byte " + std::to_string(int(data.front())) + " " +
                     std::to_string(int(data.back())));
        qk::Sha1 sha;
        sha.write(data.data(), cut);
        sha.write(data.data() + cut, n - cut);
        EXPECT_EQ(as_string(sha.digest()), want);
        // The same object again, after a digest, and its kept digest of zeros.
        sha.write(data.data(), n);
        EXPECT_EQ(as_string(sha.digest()), want);
      }
    }
  }
}

TEST(BlockChecksum, BlocksAreThoseLibzpaqWritesWithItsOwnSha1) {
  // Every family of method text the compressor hands libzpaq: stored, the
  // "L,R,t" texts it expands (LZ77, BWT, context models, E8E9), level 2's
  // expert BWT and LZ77. Blocks written before the SHA-1 came from
  // libcrypto must be what we write now.
  const std::string data = qktest::code_like(50000) + std::string(20000, '\0') +
                           qktest::pattern_bytes(30000) + qktest::code_like(10000);
  const char* const methods[] = {"0,0,0",   "1,60,2",  "2,100,0", "x2,3c0", "x2,6,8,0,6,23,1c0,0,511",
                                 "3,120,1", "4,78,1",  "4,5,0",   "5,140,2"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    libzpaq::StringBuffer theirs_in;
    theirs_in.write(data.data(), int(data.size()));
    qktest::StringOut theirs;
    libzpaq::compressBlock(&theirs_in, &theirs, method, "x", nullptr, true);
    const std::string ours = qktest::block_of(data, method);
    EXPECT_TRUE(ours == theirs.s) << "ours " << ours.size() << " bytes, libzpaq's "
                                  << theirs.s.size();
  }
}

TEST(BlockChecksum, OurLz77ParseEndsWithTheSha1OfTheInput) {
  // Level 1 and the blocks of repeats are parsed by our own LZ77, so their
  // codes differ from libzpaq's; the segment still ends in 253, the SHA-1
  // of the input as libzpaq computes it, and the block's end 255.
  const std::string data = qktest::code_like(100000) + qktest::pattern_bytes(30000);
  for (const char* method : {"x4,1,4,12,0,16", "x4,5,4,12,0,16", "x4,1,4,12,0,16ci1,1,1"}) {
    SCOPED_TRACE(method);
    const std::string block = qktest::block_of(data, method);
    ASSERT_GT(block.size(), 22u);
    EXPECT_EQ(uint8_t(block[block.size() - 22]), 253);
    EXPECT_TRUE(block.substr(block.size() - 21, 20) == libzpaq_sha1(data));
    EXPECT_EQ(uint8_t(block.back()), 255);
  }
}

}  // namespace
