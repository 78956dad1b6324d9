// The one table of formats, the forward entry points with their limits, one
// level of nesting, and the inverse dispatch.
#include "transforms/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "engine/error.h"
#include "engine/posix.h"
#include "engine/shrink_guard.h"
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
  XfKind kind;
  bool (*recognise)(const unsigned char*, uint64_t);
  bool (*forward)(const unsigned char*, uint64_t, Spool&, Bytes&, const XfContext&);
  void (*inverse)(MGet&, Src&, const ByteSink&, const InvContext&);
  uint64_t (*estimate)(const unsigned char*, uint64_t);
};

// Tried in this order; the first whose signature matches and whose forward
// transform succeeds wins.
const Format kFormats[] = {
    {kXfZip, is_zip, xf_zip, inv_zip, estimate_zip},
    {kXfGz, is_gz, xf_gz, inv_gz, estimate_gz},
    {kXfPng, is_png, xf_png, inv_png, estimate_png},
    {kXfJpeg, is_jpeg, xf_jpeg, inv_jpeg, estimate_jpeg},
};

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

void append_payload(Spool& spool, const void* p, size_t n, uint64_t limit) {
  if (n > limit || spool.size() > limit - n) throw_error(ErrorCode::kPayloadOverLimit);
  spool.append(p, n);
}

bool xf_dispatch(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                 uint8_t& kind, const XfContext& cx) {
  for (const Format& f : kFormats) {
    if (!(cx.kinds & (XfKinds(1) << f.kind)) || !f.recognise(data, size)) continue;
    // Malformed data, a stream error, a limit, an allocation: decline.
    bool accepted = false;
    if (succeeds([&] { accepted = f.forward(data, size, spool, meta, cx); }) && accepted) {
      if (meta.size() > kMaxRecordMeta) return false;
      kind = f.kind;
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
                     cx.kinds};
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
               Rebuild* rebuild, XfKinds kinds) {
  if (rebuild) *rebuild = Rebuild::kUnchecked;
  if (size < kTransformAcceptMin || size > kTransformAcceptMax) return false;
  XfContext cx{spool_dir, progress, 100 * size + kExpansionSlack, 0, kinds};
  if (!xf_dispatch(data, size, spool, meta, kind, cx)) return false;
  if (!rebuild) return true;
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
             const std::string& spool_dir, Progress& progress, Rebuild* rebuild,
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
      xf_memory(map.data(), map.size(), spool, meta, kind, spool_dir, progress, rebuild, kinds);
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
    estimate = f.estimate(map.data(), map.size());
    break;
  }
  if (guard.input_changed() || estimate == 0) return size;
  // A transform never produces more than its expansion limit allows.
  return estimate < 100 * size + kExpansionSlack ? estimate : 100 * size + kExpansionSlack;
}

void inv_dispatch_at(uint8_t kind, const unsigned char* meta, uint64_t meta_len, Src& source,
                     const ByteSink& sink, const InvContext& cx) {
  for (const Format& f : kFormats) {
    if (f.kind != kind) continue;
    MGet cursor(meta, meta_len);
    f.inverse(cursor, source, sink, cx);
    return;
  }
  throw_error(ErrorCode::kUnknownTransformKind);
}

void inv_dispatch(uint8_t kind, const unsigned char* meta, uint64_t meta_len, Src& source,
                  const ByteSink& sink, const std::string& spool_dir, Progress& progress) {
  inv_dispatch_at(kind, meta, meta_len, source, sink, InvContext{spool_dir, progress, 0});
}

}  // namespace qk
