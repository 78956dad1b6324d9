// record.h - the transform record: the bytes a transformed file becomes.
//
// A tar member of type 'g' carries one record:
//
//   offset  width  field
//   0       4      magic "QKTR"
//   4       1      kind (qk::XfKind: 1 ZIP, 2 gzip, 3 PNG; 5, 6, 7 their
//                  exact forms, see formats.h; 8 embedded streams)
//   5       8      source size: the file's size when it was scanned
//   13      8      metadata length M, 1 to kMaxRecordMeta
//   21      M      metadata, kind-specific (zip.cpp, gzip.cpp, png.cpp, jpeg.cpp,
//                  embedded.cpp)
//   21+M    P      payload: the rest of the member
//
// All integers are little-endian. This header is the one place that knows
// the layout: the Producer writes heads with encode_record_head, the restore
// side reads them with decode_record_head, and every inverse reads its
// metadata through a qk::MGet cursor, which refuses to read past the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qk {

enum XfKind : uint8_t {
  kXfNone = 0,
  kXfZip = 1,
  kXfGz = 2,
  kXfPng = 3,
  // JPEG recompressed by libjxl (jpeg.cpp), kept only when exact.
  kXfJpeg = 4,
  // The same formats with every deflate stream rebuilt from its own zlib
  // settings, so the original bytes come back.
  kXfZipExact = 5,
  kXfGzExact = 6,
  kXfPngExact = 7,
  // zlib streams inside PDF files and git objects (embedded.cpp), always
  // rebuilt from their own settings.
  kXfEmbedded = 8,
};

// What a member of this kind was before it was transformed, as a listing
// shows it ("ZIP", "gzip", "JPEG" ...); null for a kind this program does not
// know (a newer writer's, or damage).
const char* xf_kind_name(uint8_t kind);

constexpr size_t kRecordMagicLen = 4;
constexpr size_t kRecordHead = 21;  // magic, kind, source size, metadata length
// The restore side holds the whole metadata in memory; the writer abandons
// any transform whose metadata would pass this.
constexpr uint64_t kMaxRecordMeta = 268435456;

struct RecordHead {
  uint8_t kind = 0;
  uint64_t src_size = 0;
  uint64_t meta_len = 0;
};

std::array<unsigned char, kRecordHead> encode_record_head(const RecordHead& head);

// True when the first four bytes are the record magic.
bool is_record_magic(const unsigned char* p);

// Decodes the 17 bytes that follow the magic. Throws "bad transform
// metadata" for a metadata length of 0 (every kind has a fixed metadata
// part, so such a record was not written by us) or above kMaxRecordMeta.
RecordHead decode_record_head(const unsigned char* after_magic);

// Read cursor over one block of metadata. Every read first checks that it
// stays inside the block; one that would not throws "corrupt transform
// metadata". Nothing requires the cursor to reach the end.
class MGet {
 public:
  MGet(const unsigned char* data, uint64_t len) : data_(data), len_(len) {}

  uint8_t u8() { return uint8_t(fixed(1)); }
  uint16_t u16() { return uint16_t(fixed(2)); }
  uint32_t u32() { return uint32_t(fixed(4)); }
  uint64_t u64() { return fixed(8); }
  // n bytes in place; valid as long as the metadata block is.
  const unsigned char* take(uint64_t n);
  std::vector<unsigned char> copy(uint64_t n) {
    const unsigned char* p = take(n);
    return std::vector<unsigned char>(p, p + n);
  }

  uint64_t pos() const { return pos_; }
  uint64_t left() const { return len_ - pos_; }

 private:
  uint64_t fixed(int width);

  const unsigned char* data_;
  uint64_t len_;
  uint64_t pos_ = 0;
};

}  // namespace qk
