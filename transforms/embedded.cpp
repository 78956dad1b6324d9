// Embedded zlib streams: PDF files and git's pack files and loose objects,
// containers we do not rebuild, whose offsets and lengths (a PDF's
// cross-reference table, a pack's index) fix every byte in place.
//
// Each zlib stream whose encoder settings are found (deflate_search.h) is
// stored inflated; every other byte of the file (the container's own
// bytes, each kept stream's zlib header and Adler-32, streams that are too
// small, too large or not reproduced) is stored as it is. The inverse
// writes the file back byte for byte, and checks it against the file's
// CRC-32 and size.
//
// Metadata: N (u32), the file's size (u64), its CRC-32 (u32), then one
// 16-byte record per kept stream, in file order:
//
//   u32 gap: verbatim bytes between the end of the previous kept stream's
//       deflate data (or the file's start) and the start of this one's
//   u32 raw length: the stream's deflate data in the file
//   u32 plain length: its inflated length
//   4 bytes: the zlib settings that reproduce it (deflate_search.h)
//
// Payload: the N streams inflated, in file order, then the verbatim bytes
// in file order. Keeping the container's bytes apart from the inflated
// content puts like with like for the models (measured with zpaq -m4 over
// ten Debian PDF manuals: 0.4% smaller than the file's own order).
//
// Where the streams are looked for:
// - PDF (`%PDF-`): after every `stream` keyword followed by CRLF or LF
//   whose next bytes are a zlib header. /Length is not read: inflating
//   finds each stream's end, and a `stream` that is not followed by a
//   complete zlib stream (inside a string, a truncated stream) is skipped.
//   Object streams and incremental updates are streams like any other.
// - git pack (`PACK`, version 2 or 3): each object's header, then its zlib
//   stream, object by object; the walk stops at the first object that does
//   not parse, and the trailing SHA-1 stays verbatim.
// - git loose object: a zlib stream from the first byte, inflating to
//   "blob ", "tree ", "commit " or "tag ".
//
// Limits: streams under kMinRaw bytes are left (their record would cost
// what they gain); one stream is held in memory up to kMaxStreamPlain, and
// all kept streams and the verbatim bytes within the payload limit;
// inflating stops once kWorkFactor x the file's size + kWorkSlack bytes
// went in and came out in all (a bomb costs a bounded time); at most kMaxOffers
// streams are inflated and kMaxKept kept; searching stops once misses pass
// kMissSlack + 4 x hits (a writer other than zlib is given up on early).
#include <algorithm>
#include <cstring>
#include <functional>

#include <zlib.h>

#include "engine/bytes.h"
#include "engine/error.h"
#include "transforms/deflate.h"
#include "transforms/deflate_search.h"
#include "transforms/formats.h"

namespace qk {
namespace {

constexpr uint64_t kMinRaw = 32;
constexpr uint64_t kMaxStreamPlain = 134217728;  // 128 MiB
constexpr uint64_t kWorkFactor = 16;
constexpr uint64_t kWorkSlack = 268435456;  // 256 MiB
constexpr uint64_t kMaxOffers = 262144;
constexpr uint64_t kMaxKept = 65536;
constexpr uint64_t kMissSlack = 16;
constexpr uint64_t kStreamRecord = 4 + 4 + 4 + kDeflateParamsBytes;
constexpr uint64_t kFixedMeta = 4 + 8 + 4;
constexpr uint64_t kPackTrailer = 20;  // the pack's SHA-1
// The estimate inflates the streams of the first 1 MiB, and at most 64 MiB.
constexpr uint64_t kEstimateWindow = 1048576;
constexpr uint64_t kEstimateWork = 67108864;

enum class Container { kNone, kPdf, kGitPack, kGitLoose };

// A zlib header (RFC 1950) without a preset dictionary: deflate, a window
// of at most 32 KiB, the check bits right.
bool zlib_header(const unsigned char* p) {
  return (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && (p[1] & 0x20) == 0 &&
         (unsigned(p[0]) << 8 | p[1]) % 31 == 0;
}

// The first bytes a zlib stream at the start of the file inflates to.
bool starts_as_git_object(const unsigned char* data, uint64_t size) {
  if (size < 8 || !zlib_header(data)) return false;
  z_stream zs{};
  if (inflateInit2(&zs, kRawDeflate) != Z_OK) return false;
  unsigned char head[8] = {};
  zs.next_in = const_cast<unsigned char*>(data + 2);
  zs.avail_in = uInt(std::min<uint64_t>(size - 2, 4096));
  zs.next_out = head;
  zs.avail_out = sizeof head;
  const int rc = inflate(&zs, Z_SYNC_FLUSH);
  const size_t got = sizeof head - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END) return false;
  for (const char* type : {"blob ", "tree ", "commit ", "tag "}) {
    const size_t n = std::strlen(type);
    if (got >= n && std::memcmp(head, type, n) == 0) return true;
  }
  return false;
}

Container container_of(const unsigned char* data, uint64_t size) {
  if (size >= 8 && std::memcmp(data, "%PDF-", 5) == 0) return Container::kPdf;
  if (size >= 12 + kPackTrailer && std::memcmp(data, "PACK", 4) == 0) {
    const uint64_t version = get_be(data + 4, 4);
    return version == 2 || version == 3 ? Container::kGitPack : Container::kNone;
  }
  return starts_as_git_object(data, size) ? Container::kGitLoose : Container::kNone;
}

struct KeptStream {
  uint32_t gap, raw_len, plain_len;
  DeflateParams params;
};

// Offered the places where a zlib stream may start, in file order, it
// inflates each, keeps those zlib reproduces (their inflated bytes go to
// the payload) and, at the end, appends the verbatim bytes and writes the
// metadata. As a sampler (kSample) it only counts what every complete
// stream inflates to, for the estimate; it then never touches the spool.
class StreamCollector {
 public:
  enum Mode { kKeep, kSample };

  StreamCollector(const unsigned char* data, uint64_t size, Spool& spool, const XfContext& cx,
                  Mode mode = kKeep, uint64_t work = 0)
      : data_(data), size_(size), spool_(spool), cx_(cx), mode_(mode),
        work_left_(work ? work : kWorkFactor * size + kWorkSlack) {
    ok_ = inflateInit2(&zs_, kRawDeflate) == Z_OK;
  }
  ~StreamCollector() {
    if (ok_) inflateEnd(&zs_);
  }
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  // False once a limit ends the walk: what comes after stays verbatim.
  bool open() const {
    return ok_ && !exhausted_ && offers_ < kMaxOffers && kept_.size() < kMaxKept;
  }

  // Looks at a zlib stream starting at `at`. Returns the offset just past
  // its deflate data (where the Adler-32 is) whether it was kept or not,
  // or 0 when no complete zlib stream starts there.
  uint64_t offer(uint64_t at) {
    if (!open() || at < last_end_ || size_ - at < 2 + 4 || !zlib_header(data_ + at)) return 0;
    ++offers_;
    const uint64_t raw_at = at + 2;
    uint64_t raw_len = 0;
    bool held = false;
    if (!inflate_at(raw_at, raw_len, held)) return 0;
    const uint64_t end = raw_at + raw_len;
    if (mode_ == kSample) {
      sampled_raw_ += raw_len;
      sampled_plain_ += inflated_;
      return end;
    }
    if (!held || raw_len < kMinRaw || misses_ > kMissSlack + 4 * hits_) return end;

    SearchHints hints;
    hints.window_bits = (data_[at] >> 4) + 8;
    hints.flevel = data_[at + 1] >> 6;
    const std::optional<DeflateParams> found = find_deflate_params(
        plain_.data(), plain_.size(), data_ + raw_at, raw_len, hints, &cx_.progress);
    if (!found) {
      ++misses_;
      return end;
    }
    ++hits_;
    append_payload(spool_, plain_.data(), plain_.size(), cx_.payload_limit);
    kept_.push_back({uint32_t(raw_at - last_end_), uint32_t(raw_len), uint32_t(plain_.size()),
                     *found});
    last_end_ = end;
    return end;
  }

  uint64_t sampled_raw() const { return sampled_raw_; }
  uint64_t sampled_plain() const { return sampled_plain_; }

  // Appends the verbatim bytes and fills `meta`; false when nothing was kept.
  bool finish(Bytes& meta) {
    if (kept_.empty()) return false;
    uint64_t from = 0;
    for (const KeptStream& k : kept_) {
      append_payload(spool_, data_ + from, k.gap, cx_.payload_limit);
      from += uint64_t(k.gap) + k.raw_len;
      check_cancel(cx_.progress);
    }
    append_payload(spool_, data_ + from, size_t(size_ - from), cx_.payload_limit);

    Bytes m;
    m.reserve(size_t(kFixedMeta + kept_.size() * kStreamRecord));
    append_le(m, kept_.size(), 4);
    append_le(m, size_, 8);
    append_le(m, crc32_update(0, data_, size_), 4);
    for (const KeptStream& k : kept_) {
      append_le(m, k.gap, 4);
      append_le(m, k.raw_len, 4);
      append_le(m, k.plain_len, 4);
      append_deflate_params(m, k.params);
    }
    meta.swap(m);
    return true;
  }

 private:
  // Inflates the raw deflate data at `raw_at` up to its end. `held` says
  // whether all of it is in plain_ (it is not once it passes what one
  // stream may hold or what the payload has room for; inflating goes on
  // then only to find the end). False for corrupt or truncated data, and
  // when the work bound runs out (the walk ends there).
  bool inflate_at(uint64_t raw_at, uint64_t& raw_len, bool& held) {
    if (inflateReset(&zs_) != Z_OK) return false;
    plain_.clear();
    // The verbatim bytes (at most the file's size) need room too.
    const uint64_t room = cx_.payload_limit - std::min(cx_.payload_limit, spool_.size() + size_);
    const uint64_t hold_max = std::min(kMaxStreamPlain, room);
    held = mode_ == kKeep;
    inflated_ = 0;
    zs_.next_in = const_cast<unsigned char*>(data_ + raw_at);
    zs_.avail_in = uInt(size_ - raw_at);  // the file is under 4 GiB
    unsigned char* piece = piece_.data();
    for (;;) {
      zs_.next_out = piece;
      zs_.avail_out = uInt(piece_.size());
      const uInt in_before = zs_.avail_in;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t got = piece_.size() - zs_.avail_out;
      // Input read counts too: empty blocks cost time and give nothing.
      const uint64_t work = got + (in_before - zs_.avail_in);
      if (work > work_left_) {
        exhausted_ = true;
        return false;
      }
      work_left_ -= work;
      inflated_ += got;
      if (held && got > hold_max - plain_.size()) {
        held = false;
        plain_.clear();
      }
      if (held) plain_.insert(plain_.end(), piece, piece + got);
      check_cancel(cx_.progress);
      if (rc == Z_STREAM_END) break;
      // Out of input (truncated: no progress is possible), or a data or
      // memory error.
      if (rc != Z_OK) return false;
    }
    raw_len = zs_.total_in;
    return true;
  }

  const unsigned char* data_;
  uint64_t size_;
  Spool& spool_;
  const XfContext& cx_;
  const Mode mode_;
  z_stream zs_{};
  bool ok_ = false;
  bool exhausted_ = false;  // the work bound ran out
  Bytes piece_ = Bytes(kStreamPiece);
  Bytes plain_;
  std::vector<KeptStream> kept_;
  uint64_t last_end_ = 0;
  uint64_t work_left_;
  uint64_t offers_ = 0, hits_ = 0, misses_ = 0;
  uint64_t inflated_ = 0;  // by the last inflate_at, held or not
  uint64_t sampled_raw_ = 0, sampled_plain_ = 0;
};

void walk_pdf(const unsigned char* data, uint64_t size, StreamCollector& streams) {
  static const char kKeyword[] = "stream";
  constexpr uint64_t kKeywordLen = sizeof kKeyword - 1;
  uint64_t pos = 0;
  while (streams.open() && pos < size) {
    const void* hit = memmem(data + pos, size_t(size - pos), kKeyword, kKeywordLen);
    if (!hit) return;
    const uint64_t keyword = uint64_t(static_cast<const unsigned char*>(hit) - data);
    uint64_t at = keyword + kKeywordLen;
    if (at + 2 <= size && data[at] == '\r' && data[at + 1] == '\n')
      at += 2;
    else if (at < size && data[at] == '\n')
      at += 1;
    else
      at = 0;
    const uint64_t end = at ? streams.offer(at) : 0;
    pos = end ? end : keyword + kKeywordLen;
  }
}

// Objects as git's pack format lays them out: a header of type (3 bits)
// and size in a little-endian base-128 number, for an offset delta (type 6)
// the base's distance in git's own base-128 form, for a reference delta
// (type 7) the base's 20-byte name; then the zlib stream and its Adler-32.
void walk_pack(const unsigned char* data, uint64_t size, StreamCollector& streams) {
  const uint64_t objects = get_be(data + 8, 4);
  const uint64_t limit = size - kPackTrailer;
  uint64_t pos = 12;
  for (uint64_t i = 0; i < objects && streams.open(); ++i) {
    if (pos >= limit) return;
    const unsigned type = (data[pos] >> 4) & 7;
    if (type == 0 || type == 5) return;
    while (data[pos] & 0x80)
      if (++pos >= limit) return;
    ++pos;
    if (type == 6) {
      while (pos < limit && (data[pos] & 0x80)) ++pos;
      ++pos;
    } else if (type == 7) {
      pos += 20;
    }
    if (pos >= limit) return;
    const uint64_t end = streams.offer(pos);
    if (end == 0 || end + 4 > limit) return;
    pos = end + 4;
  }
}

// Offers every place where the container has a zlib stream; false for a
// file that is none of these containers.
bool walk(const unsigned char* data, uint64_t size, StreamCollector& streams) {
  switch (container_of(data, size)) {
    case Container::kPdf: walk_pdf(data, size, streams); return true;
    case Container::kGitPack: walk_pack(data, size, streams); return true;
    case Container::kGitLoose: streams.offer(0); return true;
    case Container::kNone: return false;
  }
  return false;
}

}  // namespace

bool recognise_embedded(const unsigned char* data, uint64_t size) {
  return container_of(data, size) != Container::kNone;
}

bool xf_embedded(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                 uint8_t& kind, const XfContext& cx) {
  // Every offset and length in the record is a u32.
  if (size > 0xffffffffu) return false;
  StreamCollector streams(data, size, spool, cx);
  if (!walk(data, size, streams) || !streams.finish(meta)) return false;
  kind = kXfEmbedded;
  return true;
}

// Nothing in these containers tells how far their streams inflate without
// inflating them: the streams that lie within the first kEstimateWindow
// bytes are inflated (not searched), and their ratio taken for the whole
// file. A PDF manual's streams inflate some fourfold, which, left out,
// would cut the stream into four times the blocks.
uint64_t estimate_embedded(const unsigned char* data, uint64_t size) {
  const uint64_t window = std::min(size, kEstimateWindow);
  Progress progress;  // an estimate is not cancelled: it is bounded instead
  Spool unused(std::string{});
  const XfContext cx{std::string{}, progress, kEstimateWork, 0};
  StreamCollector sample(data, window, unused, cx, StreamCollector::kSample, kEstimateWork);
  if (!walk(data, window, sample) || sample.sampled_raw() == 0) return 0;
  const uint64_t sampled = window - sample.sampled_raw() + sample.sampled_plain();
  return sampled / window * size + sampled % window * size / window;
}

void inv_embedded(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx) {
  const uint32_t n = cursor.u32();
  const uint64_t file_size = cursor.u64();
  const uint32_t file_crc = cursor.u32();
  if (n > cursor.left() / kStreamRecord) throw_error(ErrorCode::kCorruptTransformMetadata);
  std::vector<KeptStream> kept;
  kept.reserve(n);
  uint64_t plain_total = 0, gap_total = 0, raw_total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    KeptStream k;
    k.gap = cursor.u32();
    k.raw_len = cursor.u32();
    k.plain_len = cursor.u32();
    k.params = read_deflate_params(cursor);
    plain_total += k.plain_len;
    gap_total += k.gap;
    raw_total += k.raw_len;
    kept.push_back(k);
  }
  // The payload is the streams, then the verbatim bytes: what is left of
  // the file once the kept deflate data is taken out.
  if (plain_total > source.size || gap_total + raw_total > file_size ||
      source.size - plain_total != file_size - raw_total)
    throw_error(ErrorCode::kTransformSizeMismatch);
  Src plains = src_sub(source, 0, plain_total);
  Src verbatim = src_sub(source, plain_total, source.size - plain_total);

  uint32_t crc = 0;
  uint64_t written = 0;
  ByteSink out = [&](const unsigned char* p, size_t len) {
    crc = crc32_update(crc, p, len);
    written += len;
    sink(p, len);
  };
  Bytes buf(kStreamPiece);
  auto copy_verbatim = [&](uint64_t len) {
    while (len > 0) {
      const size_t got = verbatim.next(buf.data(), size_t(std::min<uint64_t>(len, buf.size())));
      if (got == 0) throw_error(ErrorCode::kTransformSizeMismatch);
      out(buf.data(), got);
      len -= got;
      check_cancel(cx.progress);
    }
  };
  uint64_t plain_at = 0;
  for (const KeptStream& k : kept) {
    copy_verbatim(k.gap);
    Src plain = src_sub(plains, plain_at, k.plain_len);
    plain_at += k.plain_len;
    SrcCrcReader reader{plain, cx.progress};
    const uint64_t raw = deflate_with(std::ref(reader), out, k.params);
    if (raw != k.raw_len) throw_error(ErrorCode::kEmbeddedIntegrity);
  }
  copy_verbatim(verbatim.size - verbatim.pos);
  if (written != file_size || crc != file_crc) throw_error(ErrorCode::kEmbeddedIntegrity);
}

}  // namespace qk
