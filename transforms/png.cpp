// PNG: the zlib stream cut across the IDAT chunks, decoded into the payload.
//
// Metadata: R (u32), R chunk records, then the CRC-32 of the payload (u32).
// A record is a type byte and a u32 length: type 0 carries a whole chunk
// verbatim (length, type, data, CRC; its length is the chunk's + 12), type 1
// marks an IDAT chunk (length 0), type 2 carries the bytes after IEND. The
// rebuild writes the signature and the kept chunks in order, and at the
// first IDAT mark a level-9 zlib stream cut into IDAT chunks of 256 KiB.
// Chunks other than IDAT are never interpreted.
#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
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

}  // namespace

bool xf_png(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
            const XfContext& cx) {
  if (size <= 32 || std::memcmp(data, kSignature, 8) != 0) return false;
  Bytes m(4, 0);
  uint32_t records = 0;
  std::vector<Field> idat;
  uint64_t idat_total = 0;
  uint64_t pos = 8;
  for (;;) {
    if (pos + 8 > size) return false;
    const uint64_t n = get_be(data + pos, 4);
    if (n + 12 > size - pos) return false;
    const bool is_end = std::memcmp(data + pos + 4, "IEND", 4) == 0;
    // Past 256 MiB of metadata the record could not be restored: give up
    // before copying the chunk.
    if (m.size() + n + 12 + 5 > kMaxRecordMeta) return false;
    if (std::memcmp(data + pos + 4, "IDAT", 4) == 0) {
      idat.push_back({data + pos + 8, n});
      idat_total += n;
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
  uint32_t crc = 0;
  uint64_t consumed = 0;
  IdatReader reader{idat, cx.progress};
  ByteSink to_spool = [&](const unsigned char* p, size_t n) {
    crc = crc32_update(crc, p, n);
    append_payload(spool, p, n, cx.payload_limit);
  };
  inflate_stream(std::ref(reader), to_spool, kZlibDeflate, &consumed,
                 cx.payload_limit - start);
  if (consumed != idat_total) return false;

  put_le(m.data(), records, 4);
  append_le(m, crc, 4);
  meta.swap(m);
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
  const uint32_t records = cursor.u32();
  uint32_t crc = 0;
  bool image_sent = false;
  for (uint32_t i = 0; i < records; ++i) {
    const uint8_t type = cursor.u8();
    const uint32_t len = cursor.u32();
    if (type == kKept || type == kAfterEnd) {
      sink(cursor.take(len), len);
    } else if (type == kIdatMark && !image_sent) {
      IdatChunker chunker(sink);
      SrcCrcReader reader{source, cx.progress};
      deflate_stream(std::ref(reader),
                     [&](const unsigned char* p, size_t n) { chunker.put(p, n); },
                     kZlibDeflate, kRebuildLevel);
      chunker.flush();
      crc = reader.crc;
      image_sent = true;
    }
  }
  if (cursor.u32() != crc) throw_error(ErrorCode::kPngIntegrity);
}

}  // namespace qk
