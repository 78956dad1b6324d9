// ZIP: every entry's data decoded into the payload, the structures kept.
//
// Metadata: n (u32), E (u32), the end record (E bytes), then one record per
// entry in central-directory order:
//
//   u16 flags, u16 method (0 stored, 8 deflated), u8 descriptor flag,
//   u8 nested kind (0: not nested), u64 data size (decoded length),
//   u32 L + local header, u32 D + central-directory entry,
//   u64 payload offset, u64 payload length, u64 stored compressed size,
//   u32 N + nested metadata.
//
// The rebuild lays the entries out from offset 0 in central-directory
// order: local header, data (deflated anew at level 9 for method 8), a
// 16-byte descriptor where the entry had one; then the central directory and
// the end record, with every CRC, size and offset recomputed. Because that
// layout leaves nothing out, the forward side only accepts archives that it
// covers exactly: headers, data, descriptors, central directory and end
// record, without a gap or a byte to spare, every deflate stream filling its
// compressed size, and every entry matching its stored CRC-32.
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/formats.h"

namespace qk {
namespace {

constexpr uint32_t kEndSig = 0x06054b50, kCdSig = 0x02014b50, kLocalSig = 0x04034b50,
                   kDescSig = 0x08074b50;
constexpr uint64_t kEndLen = 22, kCdLen = 46, kLocalLen = 30;
constexpr uint64_t kEndSearch = 66000;  // end record plus the longest comment
constexpr uint64_t kFieldMax = 0xffffffff;
constexpr uint16_t kEncrypted = 0x0001, kHasDescriptor = 0x0008;
// The fixed part of an entry record: the table guard of the inverse.
constexpr uint64_t kEntryRecordMin = 2 + 2 + 1 + 1 + 8 + 4 + 4 + 8 + 8 + 8 + 4;

struct EndRecord {
  uint64_t pos = 0;
  uint64_t entries = 0;
  uint64_t cd_size = 0;
  uint64_t cd_offset = 0;
};

uint64_t le(const unsigned char* p, int width) { return get_le(p, width); }

// The highest end record whose comment ends exactly at the end of the file.
bool find_end(const unsigned char* data, uint64_t size, EndRecord& end) {
  if (size < kEndLen) return false;
  const uint64_t low = size > kEndSearch ? size - kEndSearch : 0;
  for (uint64_t p = size - kEndLen;; --p) {
    if (le(data + p, 4) == kEndSig && le(data + p + 20, 2) == size - kEndLen - p) {
      end.pos = p;
      end.entries = le(data + p + 10, 2);
      end.cd_size = le(data + p + 12, 4);
      end.cd_offset = le(data + p + 16, 4);
      const bool single_disk = le(data + p + 4, 2) == 0 && le(data + p + 6, 2) == 0 &&
                               le(data + p + 8, 2) == end.entries;
      return single_disk && end.entries >= 1 && end.entries <= 65534 &&
             end.cd_size != kFieldMax && end.cd_offset != kFieldMax &&
             end.cd_offset + end.cd_size <= p && end.cd_offset + kCdLen <= size;
    }
    if (p == low) return false;
  }
}

// Length of the data descriptor at `pos` (16 with its signature, 12
// without), or 0 when none there repeats the entry's CRC and sizes.
uint64_t descriptor_length(const unsigned char* data, uint64_t size, uint64_t pos,
                           uint64_t crc, uint64_t csize, uint64_t usize) {
  auto repeats = [&](uint64_t at) {
    return at + 12 <= size && le(data + at, 4) == crc && le(data + at + 4, 4) == csize &&
           le(data + at + 8, 4) == usize;
  };
  if (pos + 16 <= size && le(data + pos, 4) == kDescSig && repeats(pos + 4)) return 16;
  return repeats(pos) ? 12 : 0;
}

struct Span {
  uint64_t start, end;
};

// Decoded data of one entry, inflated into memory (to be offered for
// nesting) or, beyond the nesting bound, straight into the spool.
struct EntryDecoder {
  const unsigned char* data;
  Spool& spool;
  const XfContext& cx;

  // False when the stream does not fill its compressed size exactly or does
  // not decode to the declared size and CRC.
  bool inflate_to(Bytes& buf, uint64_t d, uint64_t csize, uint64_t usize, uint64_t crc_want) {
    buf.reserve(size_t(usize));
    uint32_t crc = 0;
    uint64_t consumed = 0;
    ByteSink to_buf = [&](const unsigned char* p, size_t n) {
      crc = crc32_update(crc, p, n);
      buf.insert(buf.end(), p, p + n);
      check_cancel(cx.progress);
    };
    uint64_t total = inflate_stream(MemReader{data + d, data + d + csize}, to_buf, kRawDeflate,
                                    &consumed, usize);
    return consumed == csize && total == usize && crc == crc_want;
  }

  bool inflate_to_spool(uint64_t d, uint64_t csize, uint64_t usize, uint64_t crc_want) {
    uint32_t crc = 0;
    uint64_t consumed = 0;
    ByteSink to_spool = [&](const unsigned char* p, size_t n) {
      crc = crc32_update(crc, p, n);
      append_payload(spool, p, n, cx.payload_limit);
    };
    uint64_t total = inflate_stream(MemReader{data + d, data + d + csize, &cx.progress},
                                    to_spool, kRawDeflate, &consumed, usize);
    return consumed == csize && total == usize && crc == crc_want;
  }
};

}  // namespace

bool xf_zip(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
            const XfContext& cx) {
  EndRecord end;
  if (size < 4 || le(data, 4) != kLocalSig || !find_end(data, size, end)) return false;
  const uint64_t end_len = size - end.pos;
  Bytes m;
  append_le(m, end.entries, 4);
  append_le(m, end_len, 4);
  m.insert(m.end(), data + end.pos, data + size);

  std::vector<Span> spans;
  EntryDecoder decoder{data, spool, cx};
  const uint64_t cd_end = end.cd_offset + end.cd_size;
  uint64_t q = end.cd_offset;
  for (uint64_t i = 0; i < end.entries; ++i) {
    if (q + kCdLen > cd_end || le(data + q, 4) != kCdSig) return false;
    const unsigned char* cd = data + q;
    const uint64_t cd_len = kCdLen + le(cd + 28, 2) + le(cd + 30, 2) + le(cd + 32, 2);
    if (q + cd_len > cd_end) return false;
    const uint16_t flags = uint16_t(le(cd + 8, 2));
    const uint16_t method = uint16_t(le(cd + 10, 2));
    const uint64_t crc = le(cd + 16, 4), csize = le(cd + 20, 4), usize = le(cd + 24, 4);
    const uint64_t h = le(cd + 42, 4);
    if ((flags & kEncrypted) || (method != 0 && method != 8)) return false;
    if (csize == kFieldMax || usize == kFieldMax || h == kFieldMax) return false;  // ZIP64
    if (h + kLocalLen > size || le(data + h, 4) != kLocalSig) return false;
    const uint64_t local_len = kLocalLen + le(data + h + 26, 2) + le(data + h + 28, 2);
    const uint64_t d = h + local_len;
    if (d + csize > size) return false;
    uint64_t desc = 0;
    if (flags & kHasDescriptor) {
      desc = descriptor_length(data, size, d + csize, crc, csize, usize);
      if (desc == 0) return false;
    }
    spans.push_back({h, d + csize + desc});

    check_cancel(cx.progress);
    const uint64_t payload_offset = spool.size();
    const uint64_t data_size = method == 8 ? usize : csize;
    if (payload_offset + data_size > cx.payload_limit) return false;
    uint8_t nested_kind = kXfNone;
    Bytes nested_meta;
    if (method == 0) {
      if (usize != csize || crc32_update(0, data + d, csize) != crc) return false;
      if (!try_nested(data + d, csize, spool, nested_meta, nested_kind, cx))
        append_payload(spool, data + d, size_t(csize), cx.payload_limit);
    } else if (usize <= kNestMax) {
      Bytes buf;
      if (!decoder.inflate_to(buf, d, csize, usize, crc)) return false;
      if (!try_nested(buf.data(), buf.size(), spool, nested_meta, nested_kind, cx))
        append_payload(spool, buf.data(), buf.size(), cx.payload_limit);
    } else if (!decoder.inflate_to_spool(d, csize, usize, crc)) {
      return false;
    }

    append_le(m, flags, 2);
    append_le(m, method, 2);
    m.push_back((flags & kHasDescriptor) ? 1 : 0);
    m.push_back(nested_kind);
    append_le(m, data_size, 8);
    append_le(m, local_len, 4);
    m.insert(m.end(), data + h, data + d);
    append_le(m, cd_len, 4);
    m.insert(m.end(), cd, cd + cd_len);
    append_le(m, payload_offset, 8);
    append_le(m, spool.size() - payload_offset, 8);
    append_le(m, csize, 8);
    append_le(m, nested_meta.size(), 4);
    m.insert(m.end(), nested_meta.begin(), nested_meta.end());
    if (m.size() > kMaxRecordMeta) return false;
    q += cd_len;
  }

  // Exact cover: entries from offset 0 up to the central directory, which
  // the walk filled completely, then the end record up to the file's end.
  if (q != cd_end || cd_end != end.pos) return false;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  uint64_t covered = 0;
  for (const Span& s : spans) {
    if (s.start != covered) return false;
    covered = s.end;
  }
  if (covered != end.cd_offset) return false;
  meta.swap(m);
  return true;
}

namespace {

struct ZipEntryInfo {
  uint16_t flags = 0, method = 0;
  bool has_descriptor = false;
  uint8_t nested_kind = 0;
  uint64_t data_size = 0;
  Bytes local, cd, nested_meta;
  uint64_t payload_offset = 0, payload_length = 0, stored_csize = 0;
  // Filled by the rebuild.
  uint64_t new_offset = 0;
  uint32_t crc = 0;
  uint64_t new_csize = 0, new_usize = 0;
};

// A value bound for one of the rebuilt archive's 32-bit fields.
uint32_t field32(uint64_t v) {
  if (v > kFieldMax) throw_error(ErrorCode::kZipTooLarge);
  return uint32_t(v);
}

ZipEntryInfo read_entry(MGet& c) {
  ZipEntryInfo e;
  e.flags = c.u16();
  e.method = c.u16();
  e.has_descriptor = c.u8() != 0;
  e.nested_kind = c.u8();
  e.data_size = c.u64();
  e.local = c.copy(c.u32());
  e.cd = c.copy(c.u32());
  e.payload_offset = c.u64();
  e.payload_length = c.u64();
  e.stored_csize = c.u64();
  const uint32_t nested_len = c.u32();
  if (nested_len > 0) e.nested_meta = c.copy(nested_len);
  if (e.local.size() < kLocalLen) throw_error(ErrorCode::kZipLocalHeader);
  if (e.cd.size() < kCdLen) throw_error(ErrorCode::kZipCdEntry);
  return e;
}

}  // namespace

// The entries' decoded sizes from the central directory, plus the headers
// and directory that the metadata carries.
uint64_t estimate_zip(const unsigned char* data, uint64_t size) {
  EndRecord end;
  if (!find_end(data, size, end)) return 0;
  uint64_t total = 2 * end.cd_size + (size - end.pos);
  uint64_t pos = end.cd_offset;
  for (uint64_t i = 0; i < end.entries; ++i) {
    if (pos + kCdLen > end.cd_offset + end.cd_size || le(data + pos, 4) != kCdSig) return 0;
    total += le(data + pos + 24, 4);
    pos += kCdLen + le(data + pos + 28, 2) + le(data + pos + 30, 2) + le(data + pos + 32, 2);
  }
  return total;
}

void inv_zip(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  const uint32_t n = cursor.u32();
  Bytes end = cursor.copy(cursor.u32());
  if (end.size() < kEndLen) throw_error(ErrorCode::kZipEocd);
  if (n > cursor.left() / kEntryRecordMin) throw_error(ErrorCode::kCorruptTransformMetadata);
  std::vector<ZipEntryInfo> entries;
  entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) entries.push_back(read_entry(cursor));

  uint64_t out = 0;
  auto send = [&](const unsigned char* p, size_t k) {
    sink(p, k);
    out += k;
    check_cancel(cx.progress);
  };
  for (ZipEntryInfo& e : entries) {
    if (e.payload_offset > source.size || e.payload_length > source.size - e.payload_offset)
      throw_error(ErrorCode::kTransformSizeMismatch);
    Src range = src_sub(source, e.payload_offset, e.payload_length);
    std::unique_ptr<Spool> rebuilt_inner;
    Src entry_src;
    if (e.nested_kind != kXfNone) {
      if (cx.depth > 0) throw_error(ErrorCode::kCorruptTransformMetadata);
      rebuilt_inner = std::make_unique<Spool>(cx.spool_dir);
      Spool* inner = rebuilt_inner.get();
      inv_dispatch_at(e.nested_kind, e.nested_meta.data(), e.nested_meta.size(), range,
                      [inner](const unsigned char* p, size_t k) { inner->append(p, k); },
                      InvContext{cx.spool_dir, cx.progress, cx.depth + 1});
      entry_src = src_spool(*inner, 0, inner->size());
    } else {
      if (e.payload_length != e.data_size) throw_error(ErrorCode::kTransformSizeMismatch);
      entry_src = range;
    }
    // Every value bound for a 32-bit field is checked before any work.
    e.new_usize = field32(entry_src.size);
    e.new_offset = field32(out);

    std::unique_ptr<Spool> deflated;
    SrcCrcReader reader{entry_src, cx.progress};
    if (e.method == 8) {
      deflated = std::make_unique<Spool>(cx.spool_dir);
      Spool* z = deflated.get();
      deflate_stream(std::ref(reader), [z](const unsigned char* p, size_t k) { z->append(p, k); },
                     kRawDeflate, kRebuildLevel);
      e.new_csize = deflated->size();
    } else {
      Bytes buf(kStreamPiece);
      while (reader(buf.data(), buf.size()) > 0) {
      }
      if (entry_src.pos != entry_src.size) throw_error(ErrorCode::kTransformSizeMismatch);
      e.new_csize = entry_src.size;
    }
    e.crc = reader.crc;
    if (e.nested_kind == kXfNone && get_le32(&e.cd[16]) != e.crc)
      throw_error(ErrorCode::kZipIntegrity);

    Bytes local = e.local;
    put_le(&local[14], e.crc, 4);
    put_le(&local[18], field32(e.new_csize), 4);
    put_le(&local[22], e.new_usize, 4);
    send(local.data(), local.size());
    if (deflated) {
      deflated->for_each(send);
    } else {
      Bytes buf(kStreamPiece);
      entry_src.pos = 0;
      while (size_t got = entry_src.next(buf.data(), buf.size())) send(buf.data(), got);
    }
    if (e.has_descriptor) {
      unsigned char desc[16];
      put_le(desc, kDescSig, 4);
      put_le(desc + 4, e.crc, 4);
      put_le(desc + 8, e.new_csize, 4);
      put_le(desc + 12, e.new_usize, 4);
      send(desc, sizeof desc);
    }
  }

  const uint64_t cd_start = out;
  for (const ZipEntryInfo& e : entries) {
    Bytes cd = e.cd;
    put_le(&cd[16], e.crc, 4);
    put_le(&cd[20], e.new_csize, 4);
    put_le(&cd[24], e.new_usize, 4);
    put_le(&cd[42], e.new_offset, 4);
    send(cd.data(), cd.size());
  }
  put_le(&end[12], field32(out - cd_start), 4);
  put_le(&end[16], field32(cd_start), 4);
  send(end.data(), end.size());
}

}  // namespace qk
