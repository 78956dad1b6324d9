// ZIP: every entry's data decoded into the payload, the structures kept.
//
// Metadata of kind 1: n (u32), E (u32), the end record (E bytes), then one
// record per entry in central-directory order:
//
//   u16 flags, u16 method (0 stored, 8 deflated), u8 descriptor flag,
//   u8 nested kind (0: not nested), u64 data size (decoded length),
//   u32 L + local header, u32 D + central-directory entry,
//   u64 payload offset, u64 payload length, u64 stored compressed size,
//   u32 N + nested metadata.
//
// Kind 5, written when every entry comes back byte for byte (and the
// entries lie in the file in directory order), stores the descriptor's
// length (0, 12 or 16) in the descriptor byte, and adds to each entry
// record how its data comes back:
//
//   u8 0: as in kind 1 (a stored entry, method 0; a nested record in it is
//         of an exact kind)
//   u8 1: deflated with the zlib settings that follow (4 bytes,
//         deflate_search.h), then the StreamCheck (formats.h) of the entry's
//         compressed bytes as they were
//   u8 2: the payload holds the entry's compressed bytes as they were (their
//         settings were not found and exact records were asked for), then
//         their StreamCheck
//
// The rebuild lays the entries out from offset 0 in central-directory
// order: local header, data (deflated anew at level 9 for method 8 in kind
// 1), a descriptor where the entry had one (kind 1: always the 16-byte
// form); then the central directory and the end record, with every CRC,
// size and offset recomputed. In kind 5 an entry whose data came back as
// recorded keeps its local header as it was (a writer that streams leaves
// zeros there), so the archive comes back byte for byte. Because that
// layout leaves nothing out, the forward side only accepts archives that it
// covers exactly: headers, data, descriptors, central directory and end
// record, without a gap or a byte to spare, every deflate stream filling its
// compressed size, and every entry matching its stored CRC-32.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/deflate_search.h"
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

// How a kind-5 entry's data comes back.
enum EntryData : uint8_t { kAsStored = 0, kFoundSettings = 1, kVerbatim = 2 };

// What the forward side learnt of one entry, written out as kind 1 or 5
// once every entry is known.
struct ScannedEntry {
  uint16_t flags, method;
  uint8_t descriptor;  // its length: 0, 12 or 16
  uint8_t nested_kind;
  uint64_t data_size;
  const unsigned char* local;
  uint64_t local_len;
  const unsigned char* cd;
  uint64_t cd_len;
  uint64_t payload_offset, payload_length, stored_csize;
  Bytes nested_meta;
  EntryData how;
  DeflateParams settings;
  StreamCheck check;
};

void put_entry(Bytes& m, const ScannedEntry& e, bool exact) {
  append_le(m, e.flags, 2);
  append_le(m, e.method, 2);
  m.push_back(exact ? e.descriptor : (e.descriptor ? 1 : 0));
  m.push_back(e.nested_kind);
  append_le(m, e.data_size, 8);
  append_le(m, e.local_len, 4);
  m.insert(m.end(), e.local, e.local + e.local_len);
  append_le(m, e.cd_len, 4);
  m.insert(m.end(), e.cd, e.cd + e.cd_len);
  append_le(m, e.payload_offset, 8);
  append_le(m, e.payload_length, 8);
  append_le(m, e.stored_csize, 8);
  append_le(m, e.nested_meta.size(), 4);
  m.insert(m.end(), e.nested_meta.begin(), e.nested_meta.end());
  if (!exact) return;
  m.push_back(e.how);
  if (e.how == kFoundSettings) append_deflate_params(m, e.settings);
  if (e.how != kAsStored) append_stream_check(m, e.check);
}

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

  // The same checks with the decoded data dropped.
  bool check_only(uint64_t d, uint64_t csize, uint64_t usize, uint64_t crc_want) {
    uint32_t crc = 0;
    uint64_t consumed = 0;
    ByteSink to_crc = [&](const unsigned char* p, size_t n) { crc = crc32_update(crc, p, n); };
    uint64_t total = inflate_stream(MemReader{data + d, data + d + csize, &cx.progress}, to_crc,
                                    kRawDeflate, &consumed, usize);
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
            uint8_t& kind, const XfContext& cx) {
  EndRecord end;
  if (size < 4 || le(data, 4) != kLocalSig || !find_end(data, size, end)) return false;
  const uint64_t end_len = size - end.pos;

  std::vector<Span> spans;
  std::vector<ScannedEntry> entries;
  // Whether every entry comes back byte for byte: then the record is kind 5.
  bool all_exact = true;
  uint64_t meta_size = 8 + end_len;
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
    if (payload_offset + (method == 8 ? usize : csize) > cx.payload_limit) return false;
    ScannedEntry e{flags, method, uint8_t(desc), kXfNone, method == 8 ? usize : csize,
                   data + h, local_len, cd, cd_len, payload_offset, 0, csize, {}, kAsStored,
                   {}, {}};
    // A nested record rebuilds its entry byte for byte only if it is exact.
    auto nest = [&](const unsigned char* p, uint64_t n) {
      if (!try_nested(p, n, spool, e.nested_meta, e.nested_kind, cx)) return false;
      if (!is_exact_kind(e.nested_kind)) all_exact = false;
      return true;
    };
    auto keep_verbatim = [&] {
      e.how = kVerbatim;
      e.data_size = csize;
      e.check = stream_check_of(data + d, csize);
      append_payload(spool, data + d, size_t(csize), cx.payload_limit);
    };
    if (method == 0) {
      if (usize != csize || crc32_update(0, data + d, csize) != crc) return false;
      if (!nest(data + d, csize)) append_payload(spool, data + d, size_t(csize), cx.payload_limit);
    } else if (usize <= kNestMax) {
      Bytes buf;
      if (!decoder.inflate_to(buf, d, csize, usize, crc)) return false;
      const std::optional<DeflateParams> found =
          find_deflate_params(buf.data(), buf.size(), data + d, csize, SearchHints{}, &cx.progress);
      if (found) {
        e.how = kFoundSettings;
        e.settings = *found;
        e.check = stream_check_of(data + d, csize);
      }
      if (!found && cx.exact) {
        keep_verbatim();
      } else {
        if (!found) all_exact = false;
        if (!nest(buf.data(), buf.size()))
          append_payload(spool, buf.data(), buf.size(), cx.payload_limit);
      }
    } else if (cx.exact) {
      // Too large to search: checked against its CRC, then kept as it is.
      if (!decoder.check_only(d, csize, usize, crc)) return false;
      keep_verbatim();
    } else {
      if (!decoder.inflate_to_spool(d, csize, usize, crc)) return false;
      all_exact = false;
    }
    e.payload_length = spool.size() - payload_offset;
    meta_size += kEntryRecordMin + 1 + kDeflateParamsBytes + 12 + local_len + cd_len +
                 e.nested_meta.size();
    if (meta_size > kMaxRecordMeta) return false;
    entries.push_back(std::move(e));
    q += cd_len;
  }

  // Exact cover: entries from offset 0 up to the central directory, which
  // the walk filled completely, then the end record up to the file's end.
  if (q != cd_end || cd_end != end.pos) return false;
  // The rebuild lays entries out in directory order: one stored in another
  // order comes back with other bytes.
  const auto by_start = [](const Span& a, const Span& b) { return a.start < b.start; };
  if (!std::is_sorted(spans.begin(), spans.end(), by_start)) {
    if (cx.exact) return false;
    all_exact = false;
  }
  std::sort(spans.begin(), spans.end(), by_start);
  uint64_t covered = 0;
  for (const Span& s : spans) {
    if (s.start != covered) return false;
    covered = s.end;
  }
  if (covered != end.cd_offset) return false;

  Bytes m;
  append_le(m, end.entries, 4);
  append_le(m, end_len, 4);
  m.insert(m.end(), data + end.pos, data + size);
  for (const ScannedEntry& e : entries) put_entry(m, e, all_exact);
  meta.swap(m);
  kind = all_exact ? kXfZipExact : kXfZip;
  return true;
}

namespace {

struct ZipEntryInfo {
  uint16_t flags = 0, method = 0;
  uint8_t descriptor = 0;  // its length: 0, 12 or 16
  uint8_t nested_kind = 0;
  uint64_t data_size = 0;
  Bytes local, cd, nested_meta;
  uint64_t payload_offset = 0, payload_length = 0, stored_csize = 0;
  EntryData how = kAsStored;  // kind 5
  DeflateParams settings{uint8_t(kRebuildLevel), uint8_t(kRebuildMemLevel), 15, 0};
  StreamCheck check;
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

ZipEntryInfo read_entry(MGet& c, bool exact) {
  ZipEntryInfo e;
  e.flags = c.u16();
  e.method = c.u16();
  const uint8_t descriptor = c.u8();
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
  if (!exact) {
    e.descriptor = descriptor ? 16 : 0;
    return e;
  }
  e.descriptor = descriptor;
  e.how = EntryData(c.u8());
  if (e.how == kFoundSettings) e.settings = read_deflate_params(c);
  if (e.how != kAsStored) e.check = read_stream_check(c);
  const bool fits = (descriptor == 0 || descriptor == 12 || descriptor == 16) &&
                    (e.how == kAsStored ? e.method == 0 : e.method == 8) &&
                    (e.how != kVerbatim || e.nested_kind == kXfNone);
  if (!fits) throw_error(ErrorCode::kCorruptTransformMetadata);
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

namespace {

// Kind 1 (`exact` false) and kind 5.
void rebuild_zip(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx,
                 bool exact) {
  const uint32_t n = cursor.u32();
  Bytes end = cursor.copy(cursor.u32());
  if (end.size() < kEndLen) throw_error(ErrorCode::kZipEocd);
  if (n > cursor.left() / kEntryRecordMin) throw_error(ErrorCode::kCorruptTransformMetadata);
  std::vector<ZipEntryInfo> entries;
  entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) entries.push_back(read_entry(cursor, exact));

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
                      // In kind 1 the file was never going to be identical.
                      InvContext{cx.spool_dir, cx.progress, cx.depth + 1,
                                 exact ? cx.differs : nullptr});
      entry_src = src_spool(*inner, 0, inner->size());
    } else {
      if (e.payload_length != e.data_size) throw_error(ErrorCode::kTransformSizeMismatch);
      entry_src = range;
    }
    // Every value bound for a 32-bit field is checked before any work.
    e.new_offset = field32(out);

    std::unique_ptr<Spool> deflated;
    SrcCrcReader reader{entry_src, cx.progress};
    bool as_recorded = exact;
    if (e.how == kVerbatim) {
      // The compressed bytes as they were: their content CRC is the stored
      // one once they are the recorded bytes.
      StreamCheck got;
      Bytes buf(kStreamPiece);
      while (size_t k = entry_src.next(buf.data(), buf.size())) got.add(buf.data(), k);
      if (got != e.check) throw_error(ErrorCode::kZipIntegrity);
      entry_src.pos = 0;
      e.new_csize = entry_src.size;
      e.new_usize = get_le32(&e.cd[24]);
      e.crc = get_le32(&e.cd[16]);
    } else {
      e.new_usize = field32(entry_src.size);
      if (e.method == 8) {
        deflated = std::make_unique<Spool>(cx.spool_dir);
        Spool* z = deflated.get();
        StreamCheck got;
        deflate_with(std::ref(reader),
                     [z, &got](const unsigned char* p, size_t k) {
                       got.add(p, k);
                       z->append(p, k);
                     },
                     e.settings);
        e.new_csize = deflated->size();
        if (got != e.check) as_recorded = false;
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
    }
    // A nested record that came back with other bytes changes the entry.
    if (e.crc != get_le32(&e.cd[16]) || e.new_csize != e.stored_csize) as_recorded = false;
    if (exact && !as_recorded && cx.differs) *cx.differs = true;

    Bytes local = e.local;
    if (!as_recorded) {
      put_le(&local[14], e.crc, 4);
      put_le(&local[18], field32(e.new_csize), 4);
      put_le(&local[22], e.new_usize, 4);
    }
    send(local.data(), local.size());
    if (deflated) {
      deflated->for_each(send);
    } else {
      Bytes buf(kStreamPiece);
      entry_src.pos = 0;
      while (size_t got = entry_src.next(buf.data(), buf.size())) send(buf.data(), got);
    }
    if (e.descriptor) {
      unsigned char desc[16];
      put_le(desc, kDescSig, 4);
      put_le(desc + 4, e.crc, 4);
      put_le(desc + 8, e.new_csize, 4);
      put_le(desc + 12, e.new_usize, 4);
      send(desc + 16 - e.descriptor, e.descriptor);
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

}  // namespace

void inv_zip(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  rebuild_zip(cursor, source, sink, cx, false);
}

void inv_zip_exact(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  rebuild_zip(cursor, source, sink, cx, true);
}

}  // namespace qk
