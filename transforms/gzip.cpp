// gzip: one member of RFC 1952, its body inflated into the payload.
//
// Metadata of kind 2: H (u16), the H header bytes verbatim (flags, time,
// extra field, name, comment, header CRC-16 as stored), then the trailer's
// CRC-32 (u32). Kind 6 adds the body's encoder settings (4 bytes,
// deflate_search.h: zlib's or GNU gzip's) and its StreamCheck (formats.h).
// The rebuild writes the same header, the body deflated with those settings
// (kind 6) or at level 9 (kind 2), and a trailer of the stored CRC and the
// content length. The
// forward side checks the header CRC-16 and the trailer's CRC against the
// file, so every record it writes can be restored and a damaged file is
// left as it is.
#include <cstring>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/deflate_search.h"
#include "transforms/formats.h"

namespace qk {
namespace {

constexpr unsigned char kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10;
constexpr unsigned char kOsUnix = 3;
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
  if (h >= size - kTrailer || h > 65535) return 0;
  // The header CRC-16 is the low half of the CRC-32 of the bytes before it.
  if ((flags & kFhcrc) && get_le(data + pos, 2) != (crc32_update(0, data, pos) & 0xffff))
    return 0;
  return h;
}

}  // namespace

bool xf_gz(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
           uint8_t& kind, const XfContext& cx) {
  if (size < 18) return false;
  const uint64_t h = header_length(data, size);
  if (h == 0) return false;
  const uint32_t stored_crc = get_le32(data + size - kTrailer);
  const uint64_t isize = get_le32(data + size - 4);
  if (spool.size() + isize > cx.payload_limit) return false;

  // A body that fits in memory is held there for the settings search.
  const bool searched = isize <= kNestMax;
  Bytes plain;
  uint32_t crc = 0;
  uint64_t consumed = 0;
  MemReader body{data + h, data + size - kTrailer, &cx.progress};
  ByteSink to_payload = [&](const unsigned char* p, size_t n) {
    crc = crc32_update(crc, p, n);
    if (searched)
      plain.insert(plain.end(), p, p + n);
    else
      append_payload(spool, p, n, cx.payload_limit);
  };
  // Content longer than ISIZE is refused as soon as it shows.
  uint64_t total = inflate_stream(body, to_payload, kRawDeflate, &consumed, isize);
  if (consumed != size - kTrailer - h || total != isize || crc != stored_crc) return false;

  std::optional<DeflateParams> found;
  if (searched) {
    // zlib's writers set the XFL byte loosely, so the search's own order
    // serves them; GNU gzip writes OS 3 (Unix) and an XFL that names the
    // level, and most .gz files on a Linux system are its own.
    SearchHints hints;
    if (data[9] == kOsUnix) hints.gnu_xfl = data[8];
    found = find_deflate_params(plain.data(), plain.size(), data + h, consumed, hints,
                                &cx.progress);
    if (!found && cx.exact) return false;
    append_payload(spool, plain.data(), plain.size(), cx.payload_limit);
  } else if (cx.exact) {
    return false;
  }

  Bytes m;
  append_le(m, h, 2);
  m.insert(m.end(), data, data + h);
  m.insert(m.end(), data + size - kTrailer, data + size - 4);
  if (found) {
    append_deflate_params(m, *found);
    append_stream_check(m, stream_check_of(data + h, consumed));
  }
  meta.swap(m);
  kind = found ? kXfGzExact : kXfGz;
  return true;
}

// The trailer's length field: the content's size modulo 4 GiB, of the last
// member only.
uint64_t estimate_gz(const unsigned char* data, uint64_t size) {
  return size >= kTrailer ? get_le(data + size - 4, 4) : 0;
}

namespace {

// Both kinds: the stored header, the body deflated with the recorded
// settings (kind 6) or at level 9 (kind 2), the trailer. Fails when the content's CRC-32 is not the stored one.
void rebuild_gz(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx,
                bool exact) {
  const uint16_t h = cursor.u16();
  const unsigned char* header = cursor.take(h);
  const uint32_t stored_crc = cursor.u32();
  DeflateParams settings{uint8_t(kRebuildLevel), uint8_t(kRebuildMemLevel), 15, 0};
  StreamCheck want;
  if (exact) {
    settings = read_deflate_params(cursor);
    want = read_stream_check(cursor);
  }

  sink(header, h);
  SrcCrcReader reader{source, cx.progress};
  StreamCheck got;
  deflate_with(std::ref(reader),
               [&](const unsigned char* p, size_t n) {
                 got.add(p, n);
                 sink(p, n);
               },
               settings);
  if (reader.crc != stored_crc) throw_error(ErrorCode::kGzipIntegrity);
  if (exact && got != want && cx.differs) *cx.differs = true;
  unsigned char trailer[kTrailer];
  put_le(trailer, stored_crc, 4);
  put_le(trailer + 4, source.size, 4);
  sink(trailer, sizeof trailer);
}

}  // namespace

void inv_gz(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  rebuild_gz(cursor, source, sink, cx, false);
}

void inv_gz_exact(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  rebuild_gz(cursor, source, sink, cx, true);
}

}  // namespace qk
