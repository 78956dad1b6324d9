// lz77_decode.h - native expansion of the LZ77 codes in our blocks.
//
// A block of LZ77 kind carries, at the front of its data, a post-processor
// that libzpaq runs as generated code, one instruction stream per code
// byte: it copies every match byte by byte. On data that is nearly all
// repeats (a sparse file's zero runs) that copying was most of extraction's
// time, far above the model that decoded the codes. This decoder gives the
// same bytes for the two code layouts libzpaq generates (described above
// libzpaq's LZBuffer):
//
//   bit codes (kind 1)   literal runs and matches in variable-length bit
//                        fields, least significant bit first; offsets carry
//                        `block_bits` - 4 extra low bits above field 4
//   byte codes (kind 2)  a byte of two type bits and six length bits, then
//                        the literals or one to three more offset bytes;
//                        match lengths count from `min_match`
//
// Codes are taken as the post-processor takes them, byte by byte with the
// same bit thresholds, so codes cut anywhere give the same output as
// libzpaq's program. The E8E9 filter is not undone here (see E8E9Undo).
//
// Contract: the output, at most `capacity` bytes, is kept whole (matches
// may reach back to its start); decode() appends what the codes make.
// Damaged codes never read or write outside it: a match reaching before the
// output's start throws kArchiveCorrupted, output beyond `capacity` throws
// kBlockOverrun. Codes that stop inside a code leave it unfinished, as the
// post-processor does at the segment's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qk {

struct Lz77Format {
  bool bit_codes = true;  // kind 1; false: kind 2
  int block_bits = 0;     // the method's block size field
  int min_match = 0;      // byte codes only
};

class Lz77Decoder {
 public:
  Lz77Decoder(const Lz77Format& format, uint64_t capacity);

  void decode(const unsigned char* codes, size_t n);

  const unsigned char* data() const { return out_.get(); }
  uint64_t size() const { return size_; }

 private:
  void decode_bits(unsigned char c);
  void decode_bytes(unsigned char c);
  void literal(unsigned char c);
  void copy(uint64_t offset, uint64_t length);
  void check_length() const;

  enum class State { kCode, kMatchLength, kOffsetLow, kOffset, kLiteralLength, kLiterals, kByteOffset };

  const Lz77Format format_;
  const int low_bits_;  // bit codes: the offset's extra low bits
  const uint64_t capacity_;
  std::unique_ptr<unsigned char[]> out_;
  uint64_t size_ = 0;

  State state_ = State::kCode;
  uint64_t bits_ = 0;  // bit codes: pending bits, the next one lowest
  int bit_count_ = 0;
  uint64_t length_ = 0;  // of the match or literal run
  int offset_bits_ = 0;  // bit codes: the offset's high bits to come
  uint64_t offset_low_ = 0;
  uint64_t offset_ = 0;  // byte codes: the offset read so far
  int offset_bytes_ = 0;  // byte codes: offset bytes still to come
};

}  // namespace qk
