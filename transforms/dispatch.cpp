// The one table of formats, the forward entry points with their limits, one
// level of nesting, and the inverse dispatch.
#include "transforms/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "engine/bytes.h"
#include "engine/error.h"
#include "engine/posix.h"
#include "engine/shrink_guard.h"
#include "transforms/deflate.h"
#include "transforms/formats.h"

namespace qk {
namespace {

constexpr uint64_t kExpansionSlack = 67108864;  // 64 MiB on top of 100 x size

bool is_zip(const unsigned char* p, uint64_t n) {
  return n >= 4 && std::memcmp(p, "PK\x03\x04", 4) == 0;
}
bool is_gz(const unsigned char* p, uint64_t n) {
  return n >= 18 && p[0] == 0x1f && p[1] == 0x8b && p[2] == 0x08;
}
bool is_png(const unsigned char* p, uint64_t n) {
  return n > 32 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0;
}

struct Format {
  XfKind kind, exact_kind;
  bool (*recognise)(const unsigned char*, uint64_t);
  // Sets the kind it wrote: `kind` or `exact_kind`.
  bool (*forward)(const unsigned char*, uint64_t, Spool&, Bytes&, uint8_t&, const XfContext&);
  void (*inverse)(MGet&, Src&, const ByteSink&, const InvContext&);
  void (*exact_inverse)(MGet&, Src&, const ByteSink&, const InvContext&);
  uint64_t (*estimate)(const unsigned char*, uint64_t);
};

// Tried in this order; the first whose signature matches and whose forward
// transform succeeds wins.
const Format kFormats[] = {
    {kXfZip, kXfZipExact, is_zip, xf_zip, inv_zip, inv_zip_exact, estimate_zip},
    {kXfGz, kXfGzExact, is_gz, xf_gz, inv_gz, inv_gz_exact, estimate_gz},
    {kXfPng, kXfPngExact, is_png, xf_png, inv_png, inv_png_exact, estimate_png},
    {kXfEmbedded, kXfEmbedded, recognise_embedded, xf_embedded, inv_embedded, inv_embedded,
     estimate_embedded},
    {kXfJpeg, kXfJpeg, is_jpeg, xf_jpeg, inv_jpeg, inv_jpeg, estimate_jpeg},
};

// A ZIP or gzip member that inflates to more than kMaxInflation times its
// size holds hugely repetitive data (zero-filled images, logs of one line
// over and over). Its deflate stream is then itself little more than the
// same match codes again and again, which the block models shrink further
// at almost no cost, while the transform would hand them the whole inflated
// data and the extraction would deflate all of it anew. A 0.9 MB ZIP that
// inflates to 64 MiB came out at 15.7 KB in 0.7 s untransformed against
// 30.8 KB in 62 s transformed (level 4). PNG images keep their transform:
// their inflated rows were not measured here.
constexpr uint64_t kMaxInflation = 32;

bool inflates_hugely(const Format& f, const unsigned char* data, uint64_t size) {
  if (f.kind != kXfZip && f.kind != kXfGz) return false;
  return f.estimate(data, size) / kMaxInflation >= size;
}

bool debug_on() { return std::getenv("QKPACK_DEBUG") != nullptr; }

// Thrown by the comparing sink at the first byte that differs: the rest of
// the rebuild cannot change the answer. Most rebuilds that differ do so in
// their first deflate block, so this saves nearly all of their cost.
struct RebuildDiffers {};

// Rebuilds the record and compares it, byte by byte, with the original.
Rebuild compare_rebuild(const unsigned char* data, uint64_t size, uint8_t kind,
                        const Bytes& meta, Spool& spool, const std::string& spool_dir,
                        Progress& progress) {
  uint64_t at = 0;
  ByteSink compare = [&](const unsigned char* p, size_t n) {
    if (n > size - at || std::memcmp(data + at, p, n) != 0) throw RebuildDiffers();
    at += n;
  };
  Src source = src_spool(spool, 0, spool.size());
  try {
    inv_dispatch(kind, meta.data(), meta.size(), source, compare, spool_dir, progress);
  } catch (const RebuildDiffers&) {
    return Rebuild::kDiffers;
  }
  return at == size ? Rebuild::kIdentical : Rebuild::kDiffers;
}

}  // namespace

bool is_exact_kind(uint8_t kind) {
  for (const Format& f : kFormats)
    if (f.exact_kind == kind) return true;
  return false;
}

void StreamCheck::add(const unsigned char* p, size_t n) {
  crc = crc32_update(crc, p, n);
  len += n;
}

StreamCheck stream_check_of(const unsigned char* p, uint64_t n) {
  return StreamCheck{crc32_update(0, p, n), n};
}

void append_stream_check(Bytes& meta, const StreamCheck& check) {
  append_le(meta, check.crc, 4);
  append_le(meta, check.len, 8);
}

StreamCheck read_stream_check(MGet& cursor) {
  StreamCheck check;
  check.crc = cursor.u32();
  check.len = cursor.u64();
  return check;
}

void append_payload(Spool& spool, const void* p, size_t n, uint64_t limit) {
  if (n > limit || spool.size() > limit - n) throw_error(ErrorCode::kPayloadOverLimit);
  spool.append(p, n);
}

bool xf_dispatch(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                 uint8_t& kind, const XfContext& cx) {
  for (const Format& f : kFormats) {
    if (!(cx.kinds & (XfKinds(1) << f.kind)) || !f.recognise(data, size)) continue;
    if (inflates_hugely(f, data, size)) return false;
    // Malformed data, a stream error, a limit, an allocation: decline.
    bool accepted = false;
    uint8_t written = kXfNone;
    if (succeeds([&] { accepted = f.forward(data, size, spool, meta, written, cx); }) &&
        accepted) {
      if (meta.size() > kMaxRecordMeta) return false;
      if (written != f.kind && written != f.exact_kind) return false;
      if (cx.exact && written != f.exact_kind) return false;
      kind = written;
      return true;
    }
    // A forward transform may have appended before it gave up; a signature
    // matched, and no other format can start with the same bytes.
    return false;
  }
  return false;
}

bool try_nested(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                uint8_t& kind, const XfContext& cx) {
  if (size < kNestMin || size > kNestMax || cx.depth > 0) return false;
  Spool inner(cx.spool_dir);
  Bytes inner_meta;
  uint8_t inner_kind = kXfNone;
  XfContext inner_cx{cx.spool_dir, cx.progress, cx.payload_limit - spool.size(), cx.depth + 1,
                     cx.kinds, cx.exact};
  if (!xf_dispatch(data, size, inner, inner_meta, inner_kind, inner_cx)) return false;
  if (debug_on()) std::fprintf(stderr, "  nested transform kind=%d\n", int(inner_kind));
  inner.for_each([&](const unsigned char* p, size_t n) {
    append_payload(spool, p, n, cx.payload_limit);
  });
  kind = inner_kind;
  meta.swap(inner_meta);
  return true;
}

bool xf_memory(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
               uint8_t& kind, const std::string& spool_dir, Progress& progress,
               Rebuild* rebuild, bool exact, XfKinds kinds) {
  if (rebuild) *rebuild = Rebuild::kUnchecked;
  if (size < kTransformAcceptMin || size > kTransformAcceptMax) return false;
  XfContext cx{spool_dir, progress, 100 * size + kExpansionSlack, 0, kinds, exact};
  if (!xf_dispatch(data, size, spool, meta, kind, cx)) return false;
  if (!rebuild) return true;
  // An exact kind is identical by construction: its forward transform kept
  // it only after proving it (each deflate stream reproduced by the settings
  // the search found, every other byte kept verbatim; a JPEG reconstructed
  // by libjxl and compared). Rebuilding it again here would double the cost
  // of --exact and prove nothing new; the plain kinds, rebuilt at level 9,
  // are the ones whose bytes only a rebuild can tell.
  if (is_exact_kind(kind)) {
    *rebuild = Rebuild::kIdentical;
    return true;
  }
  if (!succeeds([&] {
        *rebuild = compare_rebuild(data, size, kind, meta, spool, spool_dir, progress);
      })) {
    // A record that does not rebuild must never be written.
    *rebuild = Rebuild::kUnchecked;
    return false;
  }
  return true;
}

bool xf_file(int fd, uint64_t size, Spool& spool, Bytes& meta, uint8_t& kind,
             const std::string& spool_dir, Progress& progress, Rebuild* rebuild, bool exact,
             XfKinds kinds) {
  if (rebuild) *rebuild = Rebuild::kUnchecked;
  if (size < kTransformAcceptMin || size > kTransformAcceptMax) return false;
  Mapping map(fd);
  if (!map.valid()) return false;
  // Another program may truncate the file while it is parsed in place; the
  // pages past its new end then read as zeros, and whatever came of them is
  // dropped here. The file is stored as it is, and reading it for that
  // reports the change.
  ShrinkGuard guard(map.data(), map.size());
  const bool ok =
      xf_memory(map.data(), map.size(), spool, meta, kind, spool_dir, progress, rebuild, exact,
                kinds);
  // A cut inside the last page faults nowhere; the size tells it.
  struct stat now;
  if (guard.input_changed() || ::fstat(fd, &now) != 0 || uint64_t(now.st_size) < map.size()) {
    if (rebuild) *rebuild = Rebuild::kUnchecked;
    return false;
  }
  if (!ok) return false;
  // The limit is the scanned size's, also when the file has grown since.
  return spool.size() <= 100 * size + kExpansionSlack;
}

XfKinds xf_kinds_for_level(int level) {
  return level >= 2 ? kAllXfKinds : kAllXfKinds & ~(XfKinds(1) << kXfJpeg);
}

uint64_t xf_estimate(int fd, uint64_t size, XfKinds kinds) {
  if (size < kTransformMin || size > kTransformAcceptMax) return size;
  Mapping map(fd);
  if (!map.valid()) return size;
  ShrinkGuard guard(map.data(), map.size());
  uint64_t estimate = 0;
  for (const Format& f : kFormats) {
    if (!(kinds & (XfKinds(1) << f.kind)) || !f.recognise(map.data(), map.size())) continue;
    if (!inflates_hugely(f, map.data(), map.size())) estimate = f.estimate(map.data(), map.size());
    break;
  }
  if (guard.input_changed() || estimate == 0) return size;
  // A transform never produces more than its expansion limit allows.
  return estimate < 100 * size + kExpansionSlack ? estimate : 100 * size + kExpansionSlack;
}

void inv_dispatch_at(uint8_t kind, const unsigned char* meta, uint64_t meta_len, Src& source,
                     const ByteSink& sink, const InvContext& cx) {
  for (const Format& f : kFormats) {
    if (f.kind != kind && f.exact_kind != kind) continue;
    MGet cursor(meta, meta_len);
    (kind == f.kind ? f.inverse : f.exact_inverse)(cursor, source, sink, cx);
    return;
  }
  throw_error(ErrorCode::kUnknownTransformKind);
}

void inv_dispatch(uint8_t kind, const unsigned char* meta, uint64_t meta_len, Src& source,
                  const ByteSink& sink, const std::string& spool_dir, Progress& progress,
                  bool* differs) {
  inv_dispatch_at(kind, meta, meta_len, source, sink, InvContext{spool_dir, progress, 0, differs});
}

}  // namespace qk
