#include "extract/lz77_decode.h"

#include <algorithm>
#include <cstring>

#include "engine/error.h"

namespace qk {

namespace {

uint64_t low_mask(int bits) { return (uint64_t(1) << bits) - 1; }

}  // namespace

Lz77Decoder::Lz77Decoder(const Lz77Format& format, uint64_t capacity)
    : format_(format),
      low_bits_(format.bit_codes && format.block_bits > 4 ? format.block_bits - 4 : 0),
      capacity_(capacity),
      out_(new unsigned char[capacity > 0 ? size_t(capacity) : 1]) {}

void Lz77Decoder::decode(const unsigned char* codes, size_t n) {
  if (format_.bit_codes) {
    for (size_t i = 0; i < n; ++i) decode_bits(codes[i]);
  } else {
    for (size_t i = 0; i < n; ++i) decode_bytes(codes[i]);
  }
}

// One code byte, taken as libzpaq's program takes it: a new code starts
// only on a byte's arrival, each step waits for the bits it reads, and at
// most one literal is written per byte.
void Lz77Decoder::decode_bits(unsigned char c) {
  bits_ |= uint64_t(c) << bit_count_;
  bit_count_ += 8;
  auto take = [&](int k) {
    bits_ >>= k;
    bit_count_ -= k;
  };
  if (state_ == State::kCode) {
    length_ = 1;
    if (bits_ & 3) {  // a match: 5 bits give the offset's length
      offset_bits_ = int((bits_ & 3) - 1) * 8 + int((bits_ >> 2) & 7);
      take(5);
      state_ = State::kMatchLength;
    } else {
      take(2);
      state_ = State::kLiteralLength;
    }
  }
  while (state_ == State::kMatchLength && bit_count_ >= 3) {
    if (bits_ & 1) {
      length_ = 2 * length_ + ((bits_ >> 1) & 1);
      take(2);
    } else {
      length_ = 4 * length_ + ((bits_ >> 1) & 3);
      take(3);
      state_ = low_bits_ ? State::kOffsetLow : State::kOffset;
    }
    check_length();
  }
  if (state_ == State::kOffsetLow && bit_count_ >= low_bits_) {
    offset_low_ = bits_ & low_mask(low_bits_);
    take(low_bits_);
    state_ = State::kOffset;
  }
  if (state_ == State::kOffset && bit_count_ >= offset_bits_) {
    uint64_t offset = (bits_ & low_mask(offset_bits_)) | uint64_t(1) << offset_bits_;
    take(offset_bits_);
    if (low_bits_) offset = (offset << low_bits_) + offset_low_ - low_mask(low_bits_);
    state_ = State::kCode;
    copy(offset, length_);
  }
  while (state_ == State::kLiteralLength && bit_count_ >= 2) {
    if (bits_ & 1) {
      length_ = 2 * length_ + ((bits_ >> 1) & 1);
      take(2);
      check_length();
    } else {
      take(1);
      state_ = State::kLiterals;
    }
  }
  if (state_ == State::kLiterals && bit_count_ >= 8) {
    literal(uint8_t(bits_));
    take(8);
    if (--length_ == 0) state_ = State::kCode;
  }
}

void Lz77Decoder::decode_bytes(unsigned char c) {
  switch (state_) {
    case State::kLiterals:
      literal(c);
      if (--length_ == 0) state_ = State::kCode;
      return;
    case State::kByteOffset:
      offset_ = offset_ << 8 | c;
      if (--offset_bytes_ == 0) {
        state_ = State::kCode;
        copy(offset_ + 1, length_);
      }
      return;
    default:
      if (c >> 6 == 0) {  // 1 to 64 literals
        length_ = uint64_t(c) + 1;
        state_ = State::kLiterals;
      } else {  // a match with 2 to 4 offset bytes
        length_ = uint64_t(c & 63) + uint64_t(format_.min_match);
        offset_ = 0;
        offset_bytes_ = (c >> 6) + 1;
        state_ = State::kByteOffset;
      }
      return;
  }
}

void Lz77Decoder::literal(unsigned char c) {
  if (size_ == capacity_) throw_error(ErrorCode::kBlockOverrun);
  out_[size_++] = c;
}

// A match may overlap what it writes (offset below length): the bytes then
// repeat with the offset's period, so each piece copied doubles the
// distance the next may read from.
void Lz77Decoder::copy(uint64_t offset, uint64_t length) {
  if (offset == 0 || offset > size_) throw_error(ErrorCode::kArchiveCorrupted);
  if (length > capacity_ - size_) throw_error(ErrorCode::kBlockOverrun);
  unsigned char* at = out_.get() + size_;
  size_ += length;
  uint64_t distance = offset;
  while (length > 0) {
    const uint64_t piece = std::min(length, distance);
    std::memcpy(at, at - distance, size_t(piece));
    at += piece;
    length -= piece;
    distance += piece;
  }
}

void Lz77Decoder::check_length() const {
  if (length_ > capacity_) throw_error(ErrorCode::kBlockOverrun);
}

}  // namespace qk
