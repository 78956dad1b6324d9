// gzip: one member of RFC 1952, its body inflated into the payload.
//
// Metadata: H (u16), the H header bytes verbatim (flags, time, extra field,
// name, comment, header CRC-16 as stored), then the trailer's CRC-32 (u32).
// The rebuild writes the same header, a level-9 body and a trailer of the
// stored CRC and the content length. The forward side checks the trailer's
// CRC against the inflated content, so every record it writes can be
// restored.
#include <cstring>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/formats.h"

namespace qk {
namespace {

constexpr unsigned char kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10;
constexpr uint64_t kTrailer = 8;

// Offset of the first byte past the zero terminator at or after `pos`, or 0.
uint64_t past_zero(const unsigned char* data, uint64_t size, uint64_t pos) {
  const void* z = std::memchr(data + pos, 0, size_t(size - pos));
  return z ? uint64_t(static_cast<const unsigned char*>(z) - data) + 1 : 0;
}

// Length of the header, or 0 when it does not parse or leaves no body byte.
uint64_t header_length(const unsigned char* data, uint64_t size) {
  const unsigned char flags = data[3];
  uint64_t pos = 10;
  if (flags & kFextra) {
    pos = 12 + get_le(data + 10, 2);
    if (pos > size) return 0;
  }
  if (flags & kFname) {
    if (pos >= size || !(pos = past_zero(data, size, pos))) return 0;
  }
  if (flags & kFcomment) {
    if (pos >= size || !(pos = past_zero(data, size, pos))) return 0;
  }
  uint64_t h = (flags & kFhcrc) ? pos + 2 : pos;
  return h < size - kTrailer && h <= 65535 ? h : 0;
}

}  // namespace

bool xf_gz(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
           const XfContext& cx) {
  if (size < 18) return false;
  const uint64_t h = header_length(data, size);
  if (h == 0) return false;
  const uint32_t stored_crc = get_le32(data + size - kTrailer);
  const uint64_t isize = get_le32(data + size - 4);
  if (spool.size() + isize > cx.payload_limit) return false;

  uint32_t crc = 0;
  uint64_t consumed = 0;
  MemReader body{data + h, data + size - kTrailer, &cx.progress};
  ByteSink to_spool = [&](const unsigned char* p, size_t n) {
    crc = crc32_update(crc, p, n);
    append_payload(spool, p, n, cx.payload_limit);
  };
  // Content longer than ISIZE is refused as soon as it shows.
  uint64_t total = inflate_stream(body, to_spool, kRawDeflate, &consumed, isize);
  if (consumed != size - kTrailer - h || total != isize || crc != stored_crc) return false;

  Bytes m;
  append_le(m, h, 2);
  m.insert(m.end(), data, data + h);
  m.insert(m.end(), data + size - kTrailer, data + size - 4);
  meta.swap(m);
  return true;
}

// The trailer's length field: the content's size modulo 4 GiB, of the last
// member only.
uint64_t estimate_gz(const unsigned char* data, uint64_t size) {
  return size >= kTrailer ? get_le(data + size - 4, 4) : 0;
}

void inv_gz(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  const uint16_t h = cursor.u16();
  const unsigned char* header = cursor.take(h);
  const uint32_t stored_crc = cursor.u32();

  sink(header, h);
  SrcCrcReader reader{source, cx.progress};
  deflate_stream(std::ref(reader), sink, kRawDeflate, kRebuildLevel);
  if (reader.crc != stored_crc) throw_error(ErrorCode::kGzipIntegrity);
  unsigned char trailer[kTrailer];
  put_le(trailer, stored_crc, 4);
  put_le(trailer + 4, source.size, 4);
  sink(trailer, sizeof trailer);
}

}  // namespace qk
