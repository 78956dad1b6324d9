// PNG: the zlib stream cut across the IDAT chunks, decoded into the payload.
//
// Metadata of kind 3: R (u32), R chunk records, then the CRC-32 of the
// payload (u32). A record is a type byte and a u32 length: type 0 carries a
// whole chunk verbatim (length, type, data, CRC; its length is the chunk's +
// 12), type 1 marks an IDAT chunk (length 0), type 2 carries the bytes after
// IEND. The rebuild writes the signature and the kept chunks in order, and
// at the first IDAT mark a level-9 zlib stream cut into IDAT chunks of
// 256 KiB.
//
// Kind 7 opens with the stream's zlib settings (4 bytes, deflate_search.h),
// its two zlib header bytes as they were, its Adler-32 as stored (4 bytes)
// and the StreamCheck (formats.h) of its raw deflate bytes, then the kind-3
// layout, where an IDAT mark's length is that chunk's data length. Its
// rebuild writes each IDAT chunk where it was, with its length, so the file
// comes back byte for byte.
//
// Chunks other than IDAT are never interpreted, but the forward side checks
// every chunk's CRC (and zlib the stream's Adler-32): a file where one is
// wrong is declined, and so archived as it is.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/deflate_search.h"
#include "transforms/formats.h"

namespace qk {
namespace {

const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kIdatPiece = 262144;
enum ChunkRecord : uint8_t { kKept = 0, kIdatMark = 1, kAfterEnd = 2 };

struct Field {
  const unsigned char* p;
  uint64_t n;
};

// Hands out the IDAT data fields one after another as one input.
struct IdatReader {
  const std::vector<Field>& fields;
  const Progress& progress;
  size_t index = 0;
  uint64_t offset = 0;

  uint64_t operator()(unsigned char* buf, size_t cap) {
    size_t got = 0;
    while (got < cap && index < fields.size()) {
      const Field& f = fields[index];
      size_t c = size_t(std::min<uint64_t>(cap - got, f.n - offset));
      std::memcpy(buf + got, f.p + offset, c);
      got += c;
      offset += c;
      if (offset == f.n) {
        ++index;
        offset = 0;
      }
    }
    check_cancel(progress);
    return got;
  }
};

// Collects the rebuilt zlib stream and sends it as IDAT chunks of 256 KiB.
class IdatChunker {
 public:
  explicit IdatChunker(const ByteSink& sink) : sink_(sink) { buf_.reserve(kIdatPiece); }

  void put(const unsigned char* p, size_t n) {
    while (n > 0) {
      size_t c = std::min(n, kIdatPiece - buf_.size());
      buf_.insert(buf_.end(), p, p + c);
      p += c;
      n -= c;
      if (buf_.size() == kIdatPiece) flush();
    }
  }
  void flush() {
    if (buf_.empty()) return;
    unsigned char head[8];
    put_be(head, buf_.size(), 4);
    std::memcpy(head + 4, "IDAT", 4);
    uint32_t crc = crc32_update(0, head + 4, 4);
    crc = crc32_update(crc, buf_.data(), buf_.size());
    unsigned char tail[4];
    put_be(tail, crc, 4);
    sink_(head, sizeof head);
    sink_(buf_.data(), buf_.size());
    sink_(tail, sizeof tail);
    buf_.clear();
  }

 private:
  const ByteSink& sink_;
  Bytes buf_;
};

void put_record(Bytes& m, uint8_t type, const unsigned char* p, uint64_t n) {
  m.push_back(type);
  append_le(m, n, 4);
  m.insert(m.end(), p, p + n);
}

// Walks the chunk records ahead of `cursor` in file order: kept chunks and
// the bytes after IEND go to `sink` as they are, and each IDAT mark's
// recorded length to `on_idat`, which writes (or counts) the image there.
// Both inverses read the records through this one walk.
void walk_chunk_records(MGet& cursor, const ByteSink& sink,
                        const std::function<void(uint32_t)>& on_idat) {
  const uint32_t records = cursor.u32();
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t type = cursor.u8();
    const uint32_t len = cursor.u32();
    if (type == kKept || type == kAfterEnd)
      sink(cursor.take(len), len);
    else if (type == kIdatMark)
      on_idat(len);
  }
}

// A chunk's CRC covers its type and data.
bool chunk_crc_ok(const unsigned char* chunk, uint64_t data_len) {
  return crc32_update(0, chunk + 4, data_len + 4) == get_be(chunk + 8 + data_len, 4);
}

constexpr size_t kZlibHead = 2, kAdler = 4;

// The decoded image, held in memory (for the settings search) while it
// stays within kNestMax, then moved to the payload as it comes.
struct ImageCollector {
  Spool& spool;
  uint64_t limit;
  Bytes held;
  bool spilled = false;
  uint32_t crc = 0;

  void put(const unsigned char* p, size_t n) {
    crc = crc32_update(crc, p, n);
    if (!spilled && held.size() + n <= kNestMax) {
      held.insert(held.end(), p, p + n);
      return;
    }
    if (!spilled) {
      append_payload(spool, held.data(), held.size(), limit);
      Bytes().swap(held);
      spilled = true;
    }
    append_payload(spool, p, n, limit);
  }
};

}  // namespace

bool xf_png(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
            uint8_t& kind, const XfContext& cx) {
  if (size <= 32 || std::memcmp(data, kSignature, 8) != 0) return false;
  Bytes m(4, 0);
  uint32_t records = 0;
  std::vector<Field> idat;
  std::vector<size_t> idat_marks;  // where each IDAT mark's length sits in `m`
  uint64_t idat_total = 0;
  uint64_t pos = 8;
  for (;;) {
    if (pos + 8 > size) return false;
    const uint64_t n = get_be(data + pos, 4);
    if (n + 12 > size - pos) return false;
    if (!chunk_crc_ok(data + pos, n)) return false;
    const bool is_end = std::memcmp(data + pos + 4, "IEND", 4) == 0;
    // Past 256 MiB of metadata the record could not be restored: give up
    // before copying the chunk.
    if (m.size() + n + 12 + 5 > kMaxRecordMeta) return false;
    if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) {
      idat.push_back({data + pos + 8, n});
      idat_total += n;
      idat_marks.push_back(m.size() + 1);
      put_record(m, kIdatMark, nullptr, 0);
    } else {
      put_record(m, kKept, data + pos, n + 12);
    }
    ++records;
    pos += n + 12;
    if (is_end) break;
  }
  if (idat.empty()) return false;
  if (pos < size) {
    if (m.size() + (size - pos) + 5 + 4 > kMaxRecordMeta) return false;
    put_record(m, kAfterEnd, data + pos, size - pos);
    ++records;
  }

  const uint64_t start = spool.size();
  uint64_t consumed = 0;
  IdatReader reader{idat, cx.progress};
  ImageCollector image{spool, cx.payload_limit, {}, false, 0};
  // zlib checks the header and the Adler-32 as it decodes.
  inflate_stream(std::ref(reader),
                 [&](const unsigned char* p, size_t n) { image.put(p, n); }, kZlibDeflate,
                 &consumed, cx.payload_limit - start);
  if (consumed != idat_total || consumed < kZlibHead + kAdler) return false;

  // The settings search needs the stream in one piece.
  std::optional<DeflateParams> found;
  Bytes stream;
  if (!image.spilled) {
    stream.reserve(size_t(idat_total));
    for (const Field& f : idat) stream.insert(stream.end(), f.p, f.p + f.n);
    SearchHints hints;
    hints.window_bits = (stream[0] >> 4) + 8;
    hints.flevel = stream[1] >> 6;
    hints.filtered_first = true;
    found = find_deflate_params(image.held.data(), image.held.size(), stream.data() + kZlibHead,
                                stream.size() - kZlibHead - kAdler, hints, &cx.progress);
  }
  if (!found && cx.exact) return false;
  if (!image.spilled) append_payload(spool, image.held.data(), image.held.size(), cx.payload_limit);

  put_le(m.data(), records, 4);
  append_le(m, image.crc, 4);
  if (found) {
    for (size_t i = 0; i < idat.size(); ++i) put_le(&m[idat_marks[i]], idat[i].n, 4);
    Bytes head;
    append_deflate_params(head, *found);
    head.insert(head.end(), stream.begin(), stream.begin() + kZlibHead);
    head.insert(head.end(), stream.end() - kAdler, stream.end());
    append_stream_check(head, stream_check_of(stream.data() + kZlibHead,
                                              stream.size() - kZlibHead - kAdler));
    m.insert(m.begin(), head.begin(), head.end());
    if (m.size() > kMaxRecordMeta) return false;
  }
  meta.swap(m);
  kind = found ? kXfPngExact : kXfPng;
  return true;
}

// From the header: one filter byte and the packed samples per row, for
// every row (interlaced images have a few rows more, left out here).
uint64_t estimate_png(const unsigned char* data, uint64_t size) {
  if (size < 29 || std::memcmp(data + 12, "IHDR", 4) != 0) return 0;
  const uint64_t width = get_be(data + 16, 4), height = get_be(data + 20, 4);
  const uint64_t depth = data[24];
  static const uint64_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
  const uint64_t channels = data[25] < 7 ? kChannels[data[25]] : 0;
  // Bounds that keep the product far from overflowing; the caller clamps it.
  if (width > (1u << 24) || height > (1u << 24) || depth > 16) return 0;
  return height * (1 + (width * channels * depth + 7) / 8);
}

void inv_png(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  sink(kSignature, sizeof kSignature);
  uint32_t crc = 0;
  bool image_sent = false;
  // The whole image goes out at the first mark; the others mark nothing.
  walk_chunk_records(cursor, sink, [&](uint32_t) {
    if (image_sent) return;
    IdatChunker chunker(sink);
    SrcCrcReader reader{source, cx.progress};
    deflate_stream(std::ref(reader),
                   [&](const unsigned char* p, size_t n) { chunker.put(p, n); },
                   kZlibDeflate, kRebuildLevel);
    chunker.flush();
    crc = reader.crc;
    image_sent = true;
  });
  if (cursor.u32() != crc) throw_error(ErrorCode::kPngIntegrity);
}

namespace {

// The sum of the IDAT marks' lengths in the records ahead of `cursor` (a
// copy: the caller's stays where it is). Damaged records throw as they
// would when read for the rebuild.
uint64_t recorded_idat_length(MGet cursor) {
  uint64_t total = 0;
  walk_chunk_records(cursor, [](const unsigned char*, size_t) {},
                     [&](uint32_t len) { total += len; });
  return total;
}

// Sends `n` bytes of `stream` from `at` as one IDAT chunk.
void send_idat(const Spool& stream, uint64_t& at, uint64_t n, const ByteSink& sink) {
  unsigned char head[8];
  put_be(head, n, 4);
  std::memcpy(head + 4, "IDAT", 4);
  uint32_t crc = crc32_update(0, head + 4, 4);
  sink(head, sizeof head);
  Bytes buf(kStreamPiece);
  while (n > 0) {
    const size_t got = stream.read_at(at, buf.data(), size_t(std::min<uint64_t>(n, buf.size())));
    if (got == 0) throw_error(ErrorCode::kTransformSizeMismatch);
    crc = crc32_update(crc, buf.data(), got);
    sink(buf.data(), got);
    at += got;
    n -= got;
  }
  unsigned char tail[4];
  put_be(tail, crc, 4);
  sink(tail, sizeof tail);
}

}  // namespace

void inv_png_exact(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  const DeflateParams settings = read_deflate_params(cursor);
  const unsigned char* zlib_head = cursor.take(kZlibHead);
  const unsigned char* adler = cursor.take(kAdler);
  const StreamCheck want = read_stream_check(cursor);
  const uint64_t idat_length = recorded_idat_length(cursor);

  // The whole stream is made before the first IDAT chunk goes out: only
  // then is it known whether it fits the recorded chunk lengths.
  Spool stream(cx.spool_dir);
  stream.append(zlib_head, kZlibHead);
  SrcCrcReader reader{source, cx.progress};
  StreamCheck got;
  deflate_with(std::ref(reader),
               [&](const unsigned char* p, size_t n) {
                 got.add(p, n);
                 stream.append(p, n);
               },
               settings);
  stream.append(adler, kAdler);
  const bool as_recorded = got == want && stream.size() == idat_length;
  if (!as_recorded && cx.differs) *cx.differs = true;

  sink(kSignature, sizeof kSignature);
  uint64_t at = 0;
  bool image_sent = false;
  walk_chunk_records(cursor, sink, [&](uint32_t len) {
    if (as_recorded) {
      send_idat(stream, at, len, sink);
    } else if (!image_sent) {
      // Another zlib made other bytes: they go out as the plain kind cuts
      // them, all at the first mark.
      IdatChunker chunker(sink);
      stream.for_each([&](const unsigned char* p, size_t n) { chunker.put(p, n); });
      chunker.flush();
      image_sent = true;
    }
  });
  if (cursor.u32() != reader.crc) throw_error(ErrorCode::kPngIntegrity);
}

}  // namespace qk
