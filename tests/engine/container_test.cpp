// Archive container: the 24-byte header, archive recognition, and the block
// start rule with the file scan that applies it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/container.h"
#include "temp_dir.h"

namespace {

// The 16 bytes that the tests put before a level byte and a type byte to form an 18-byte block
// signature. The length argument keeps all 16 bytes whatever their values are.
const std::string kTag("\x37\x6B\x53\x74\xA0\x31\x83\xD3\x8C\xB2\x28\xB0\xD3\x7A\x50\x51", 16);

// Builds `width` little-endian bytes of `v`. For example, le(1, 4) gives 01 00 00 00. Positions 8
// and up are written as zero rather than shifted, because shifting a 64-bit value by 64 or more is
// undefined.
std::string le(uint64_t v, int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s += char(i < 8 ? v >> (8 * i) : 0);  // zeros past 64 bits
  return s;
}

// Builds 24 bytes: 4 magic bytes, a 4-byte version of 1, then tar_size and input_size as 8 bytes
// each, all little-endian, as the HeaderBytes test pins down.
std::string valid_header(uint64_t tar_size = 0, uint64_t input_size = 0) {
  return "QKZ1" + le(1, 4) + le(tar_size, 8) + le(input_size, 8);
}

// Lets the byte-pointer API read a string's bytes without copying them.
const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The fixture supplies path() and dir_ inside a temporary directory for the tests that touch
// files.
class ContainerTest : public qktest::TempDirTest {};

// Pins the exact encoding. 0x1122334455667788 must be stored as 88 77 66 55 44 33 22 11, after the
// magic and a little-endian version of 1.
TEST(Container, HeaderBytes) {
  qk::ArcHeader h;
  h.tar_size = 0x1122334455667788ULL;
  h.input_size = 0x0102030405060708ULL;
  unsigned char out[qk::kHeaderSize];
  qk::encode_header(h, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
            "QKZ1" + std::string("\x01\0\0\0", 4) + "\x88\x77\x66\x55\x44\x33\x22\x11" +
                "\x08\x07\x06\x05\x04\x03\x02\x01");

  qk::ArcHeader back;
  // Starting from 0 shows that decode_header fills the version from the bytes rather than leaving
  // a default in place.
  back.version = 0;
  ASSERT_TRUE(qk::decode_header(out, back));
  EXPECT_EQ(std::string(back.magic, 4), "QKZ1");
  EXPECT_EQ(back.version, 1u);
  EXPECT_EQ(back.tar_size, h.tar_size);
  EXPECT_EQ(back.input_size, h.input_size);
}

// One table serves both decode_header and is_archive, so the two checks are compared on the same
// inputs.
struct HeaderCase {
  const char* what;
  std::string bytes;  // written to the file as they are
  bool header_ok;     // 24-byte header check (when at least 24 bytes)
  bool archive;       // is_archive
};

// `tail` is 16 zero bytes, so every case is at least 24 bytes long. The cases show that the
// version must be exactly 1 in little-endian order, the magic is case-sensitive, and the sizes may
// take any value.
std::vector<HeaderCase> header_cases() {
  const std::string tail = le(0, 16);
  return {
      {"valid", valid_header(), true, true},
      {"valid with sizes", valid_header(12345, 678), true, true},
      {"any sizes", valid_header(~0ULL, ~0ULL), true, true},
      {"valid, followed by data", valid_header() + kTag + "\x01\x01", true, true},
      {"version 01 00 00 01", "QKZ1" + std::string("\x01\0\0\x01", 4) + tail, false, false},
      {"version 02 00 00 00", "QKZ1" + std::string("\x02\0\0\0", 4) + tail, false, false},
      {"version 0", "QKZ1" + le(0, 4) + tail, false, false},
      {"version big-endian 1", "QKZ1" + std::string("\0\0\0\x01", 4) + tail, false, false},
      {"other magic", "QKZ2" + le(1, 4) + tail, false, false},
      {"lower-case magic", "qkz1" + le(1, 4) + tail, false, false},
      {"zeros", std::string(24, '\0'), false, false},
  };
}

// The ASSERT guards the fixed 24-byte read that decode_header does from the pointer.
TEST(Container, DecodeHeaderCases) {
  for (const HeaderCase& c : header_cases()) {
    ASSERT_GE(c.bytes.size(), qk::kHeaderSize);
    qk::ArcHeader h;
    EXPECT_EQ(qk::decode_header(u(c.bytes), h), c.header_ok) << c.what;
  }
}

TEST_F(ContainerTest, IsArchiveCases) {
  std::vector<HeaderCase> cases = header_cases();
  // Only the first eight bytes count for recognition.
  cases.push_back({"eight bytes", "QKZ1" + le(1, 4), false, true});
  // Seven bytes leave the version field incomplete, so the file is not recognized.
  cases.push_back({"seven bytes", "QKZ1" + le(1, 3), false, false});
  cases.push_back({"magic only", "QKZ1", false, false});
  cases.push_back({"empty file", "", false, false});
  int i = 0;
  for (const HeaderCase& c : cases) {
    std::string p = path("case" + std::to_string(i++));
    qktest::write_file(p, c.bytes);
    EXPECT_EQ(qk::is_archive(p), c.archive) << c.what;
  }
  EXPECT_FALSE(qk::is_archive(path("missing")));
  EXPECT_FALSE(qk::is_archive(dir_));  // a directory opens but cannot be read
}

// A signature is the tag, then a level byte at offset 16 and a type byte at offset 17. Only levels
// 1 and 2 with type 1 are accepted. Every other level, every other type and any change to the tag
// is rejected.
TEST(Container, BlockStartRule) {
  struct Case {
    std::string bytes;
    bool start;
  };
  // Flipping a single bit in the middle of the tag must already be enough for rejection.
  std::string bent = kTag;
  bent[7] ^= 1;
  // Changing only the last tag byte shows that the comparison covers the whole tag.
  std::string last_off = kTag;
  last_off[15] = 'Q' + 1;
  const Case cases[] = {
      {kTag + "\x01\x01", true},   {kTag + "\x02\x01", true},
      {kTag + std::string("\0\x01", 2), false}, {kTag + "\x03\x01", false},
      {kTag + "\x01\x02", false},  {kTag + std::string("\x01\0", 2), false},
      {kTag + "\x02\x02", false},  {kTag + "\xFF\x01", false},
      {bent + "\x01\x01", false},  {last_off + "\x01\x01", false},
  };
  for (const Case& c : cases) {
    // is_block_start reads kBlockSigSize bytes from the pointer, so each case must be exactly that
    // long.
    ASSERT_EQ(c.bytes.size(), qk::kBlockSigSize);
    EXPECT_EQ(qk::is_block_start(u(c.bytes)), c.start)
        << "level " << int(u(c.bytes)[16]) << " type " << int(u(c.bytes)[17]);
  }
}

// Scans `bytes` as an archive file.
std::vector<uint64_t> scan(const std::string& path, const std::string& bytes) {
  qktest::write_file(path, bytes);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  // Returning empty after the failed check lets the test report the failure instead of passing a
  // null FILE to the scanner.
  if (!f) return {};
  std::vector<uint64_t> starts = qk::find_block_starts(f);
  std::fclose(f);
  return starts;
}

// Overwrites bytes in place. The size check keeps the file's length, and so every planned offset,
// unchanged.
void put(std::string& file, uint64_t at, const std::string& bytes) {
  ASSERT_LE(at + bytes.size(), file.size());
  file.replace(size_t(at), bytes.size(), bytes);
}

TEST_F(ContainerTest, FindBlockStartsAcrossReadBoundaries) {
  // With the 24-byte header, the boundary falls at 1048600.
  const uint64_t boundary = qk::kHeaderSize + (1u << 20);  // where the second read begins
  const std::string sig1 = kTag + "\x01\x01", sig2 = kTag + "\x02\x01";
  // Signatures starting this many bytes before the boundary: wholly inside
  // the first read, or split across the two reads by 1 .. 17 bytes.
  for (uint64_t before : {18u, 17u, 16u, 9u, 1u}) {
    SCOPED_TRACE("signature starts " + std::to_string(before) + " bytes before the boundary");
    // The file holds the header plus 3 MiB of zeros, so three reads are needed.
    std::string file = valid_header() + std::string(3u << 20, '\0');
    put(file, qk::kHeaderSize, sig1);
    // With before = 1, one tag byte lies in the first read and the other 17 signature bytes lie in
    // the second.
    put(file, boundary - before, sig2);
    put(file, boundary + 5000, sig1);
    // 2 * boundary is 2097200, which is 24 bytes past where the third read begins (24 + 2 MiB =
    // 2097176).
    put(file, 2 * boundary, sig2);  // into the third read
    EXPECT_EQ(scan(path("split"), file),
              (std::vector<uint64_t>{qk::kHeaderSize, boundary - before, boundary + 5000,
                                     2 * boundary}));
  }
  // Right after the boundary too.
  std::string file = valid_header() + std::string(2u << 20, '\0');
  // The signature starts on the first byte of the second read.
  put(file, boundary, sig1);
  EXPECT_EQ(scan(path("after"), file), std::vector<uint64_t>{boundary});
}

// The cases show that a start needs all 18 bytes inside the file, the first 24 bytes are never
// scanned, and the scanner does not require a valid header.
TEST_F(ContainerTest, FindBlockStartsAtTheEndsOfTheFile) {
  const std::string sig = kTag + "\x01\x01";
  struct Case {
    const char* what;
    std::string file;
    std::vector<uint64_t> starts;
  };
  const std::string h = valid_header();
  std::vector<Case> cases = {
      {"header only", h, {}},
      {"shorter than the header", "QKZ1", {}},
      {"empty", "", {}},
      {"one signature right after the header", h + sig, {24}},
      {"signature is the last 18 bytes", h + std::string(1000, 'x') + sig, {1024}},
      {"tag and level as the last 17 bytes", h + std::string(1000, 'x') + kTag + "\x01", {}},
      {"tag as the last 16 bytes", h + sig + kTag, {24}},
      {"back to back", h + sig + sig + sig, {24, 42, 60}},
      {"tag with a bad type byte", h + kTag + "\x01\x07" + sig, {42}},
      {"inside the header is not looked at", std::string(6, 'Q') + sig + sig, {24}},
  };
  // A file whose data is exactly one read long, with the signature at its end,
  // and one a single byte longer, whose last 17 bytes cannot hold one.
  std::string exact = h + std::string((1u << 20) - 18, '\0') + sig;
  // The signature starts at 24 + 1048576 - 18 = 1048582 and ends on the file's last byte.
  cases.push_back({"exactly one read, signature at the end", exact, {24 + (1u << 20) - 18}});
  // Here the tag starts one byte later, at 24 + 2^20 - 17. It has a level byte but no type byte
  // after it, so it yields no start.
  std::string over = h + std::string((1u << 20) - 17, '\0') + kTag + "\x01";
  cases.push_back({"one read and a byte, tag in the last 17 bytes", over, {}});
  int i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(scan(path("end" + std::to_string(i++)), c.file), c.starts) << c.what;
  }
}

// With probing on, a signature survives only when the bytes that follow it form a block header
// that a decoder could accept. The cases show that level 1 needs at least one component, level 2
// may have none, oversized memory sizes are refused, an unknown component type is refused, and a
// header cut short by the file's end is refused.
TEST_F(ContainerTest, ProbingDropsSignaturesNoDecoderCouldAccept) {
  const std::string h = valid_header();
  // signature, header size, hh hm ph pm, component count, first component type
  auto block = [](const char* level, const std::string& sizes, char count, char type) {
    return kTag + level + "\x01" + std::string("\x10\x00", 2) + sizes + count + type;
  };
  // These are the four size bytes hh hm ph pm from the lambda's layout. The two nonzero values are
  // small enough to pass the probe.
  const std::string ok_sizes("\x04\x06\x00\x00", 4), zeros(4, '\0');
  struct Case {
    const char* what;
    std::string file;
    std::vector<uint64_t> starts;
  };
  const std::vector<Case> cases = {
      {"level 1 with one CM", h + block("\x01", ok_sizes, 1, 2), {24}},
      {"level 2 without components", h + block("\x02", zeros, 0, 0), {24}},
      {"level 1 without components", h + block("\x01", zeros, 0, 0), {}},
      {"H of 2^33 entries", h + block("\x01", std::string("\x21\x00\x00\x00", 4), 1, 2), {}},
      {"PCOMP memory of 2^40 bytes", h + block("\x01", std::string("\x00\x00\x00\x28", 4), 1, 2), {}},
      {"unknown component type", h + block("\x01", ok_sizes, 1, 10), {}},
      {"signatures back to back", h + kTag + "\x01\x01" + kTag + "\x01\x01" + kTag + "\x02\x01", {}},
      {"too close to the end", h + block("\x01", ok_sizes, 1, 2).substr(0, qk::kBlockProbeSize - 1), {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string p = path("probe" + std::to_string(i++));
    qktest::write_file(p, c.file);
    std::FILE* f = std::fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Passing true turns on probing. Each surviving offset is still one that the plain scan would
    // also report.
    EXPECT_EQ(qk::find_block_starts(f, true), c.starts) << c.what;
    std::fclose(f);
  }
}

}  // namespace
