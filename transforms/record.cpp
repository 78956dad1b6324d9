/*
 * Packs and unpacks a transform record's head: the magic, a kind byte, then the source size and
 * the metadata length as little-endian u64s at offsets 5 and 13. Decoding refuses a metadata
 * length of 0 or above kMaxRecordMeta; MGet then reads the metadata in order, throwing when a read
 * would pass its end.
 */
#include "transforms/record.h"

#include <cstring>

#include "engine/bytes.h"
#include "engine/error.h"

namespace qk {

std::array<unsigned char, kRecordHead> encode_record_head(const RecordHead& head) {
  std::array<unsigned char, kRecordHead> out{};
  std::memcpy(out.data(), "QKTR", kRecordMagicLen);
  out[4] = head.kind;
  put_le(&out[5], head.src_size, 8);
  put_le(&out[13], head.meta_len, 8);
  return out;
}

// Each exact kind shares its plain kind's name; an unknown kind gives nullptr.
const char* xf_kind_name(uint8_t kind) {
  switch (kind) {
    case kXfZip: return "ZIP";
    case kXfGz: return "gzip";
    case kXfPng: return "PNG";
    case kXfJpeg: return "JPEG";
    case kXfZipExact: return "ZIP";
    case kXfGzExact: return "gzip";
    case kXfPngExact: return "PNG";
    case kXfEmbedded: return "zlib streams";
    default: return nullptr;
  }
}

bool is_record_magic(const unsigned char* p) {
  return std::memcmp(p, "QKTR", kRecordMagicLen) == 0;
}

RecordHead decode_record_head(const unsigned char* after_magic) {
  RecordHead head;
  head.kind = after_magic[0];
  head.src_size = get_le64(after_magic + 1);
  head.meta_len = get_le64(after_magic + 9);
  if (head.meta_len == 0 || head.meta_len > kMaxRecordMeta)
    throw_error(ErrorCode::kBadTransformMetadata);
  return head;
}

const unsigned char* MGet::take(uint64_t n) {
  // Compared as len_ - pos_ so that a huge n cannot wrap pos_ + n past the check.
  if (n > len_ - pos_) throw_error(ErrorCode::kCorruptTransformMetadata);
  const unsigned char* p = data_ + pos_;
  pos_ += n;
  return p;
}

uint64_t MGet::fixed(int width) {
  return get_le(take(uint64_t(width)), width);
}

}  // namespace qk
