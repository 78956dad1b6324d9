// The forward transforms on arbitrary files, with a round-trip oracle:
// whenever one accepts a file, the inverse must rebuild a file from its
// record, and that file's decoded content (the payload the forward
// transform makes of it) must equal the original's. The rebuilt file is a
// plain one of ours (deflate streams zlib wrote, the same structure), so the
// forward transform must accept it too, as the same format. Where the first
// pass found the rebuild identical, or wrote an exact record (kinds 5 to
// 7), or was asked for exact records only, the rebuild must be the input
// byte for byte (a JPEG record is kept only then, so its rebuild is always
// the input).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/spool.h"
#include "fuzz/scratch.h"
#include "transforms/dispatch.h"
#include "transforms/record.h"

namespace {

std::string contents(const qk::Spool& s) {
  std::string r;
  s.for_each([&](const unsigned char* p, size_t n) { r.append(reinterpret_cast<const char*>(p), n); });
  return r;
}

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "round trip: %s\n", why);
  std::abort();
}

struct Forward {
  bool accepted = false;
  qk::Rebuild rebuild = qk::Rebuild::kUnchecked;
  uint8_t kind = 0;
  std::vector<unsigned char> meta;
  std::string payload;
};

// With `check`, the transform also rebuilds the file once and says whether
// that gave back the input's own bytes.
Forward forward(const unsigned char* data, size_t size, const std::string& dir, bool check,
                bool exact = false) {
  Forward f;
  qk::Progress progress;
  qk::Spool spool(dir);
  f.accepted = qk::xf_memory(data, size, spool, f.meta, f.kind, dir, progress,
                             check ? &f.rebuild : nullptr, exact);
  if (f.accepted) f.payload = contents(spool);
  return f;
}

std::string rebuild(const Forward& f, const std::string& dir) {
  std::string rebuilt;
  qk::Progress progress;
  qk::Spool payload(dir);
  payload.append(f.payload.data(), f.payload.size());
  qk::Src source = qk::src_spool(payload, 0, payload.size());
  // A record the forward transform wrote must rebuild: a throw aborts.
  qk::inv_dispatch(f.kind, f.meta.data(), f.meta.size(), source,
                   [&](const unsigned char* p, size_t n) { rebuilt.append(reinterpret_cast<const char*>(p), n); },
                   dir, progress);
  return rebuilt;
}

// The format of a record kind: its plain kind.
uint8_t format_of(uint8_t kind) {
  switch (kind) {
    case qk::kXfZipExact: return qk::kXfZip;
    case qk::kXfGzExact: return qk::kXfGz;
    case qk::kXfPngExact: return qk::kXfPng;
    default: return kind;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = qkfuzz::scratch_dir();
  if (size < qk::kTransformMin) return 0;
  Forward first = forward(data, size, dir, true);
  if (!first.accepted) return 0;

  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string rebuilt = rebuild(first, dir);
  if (first.rebuild == qk::Rebuild::kIdentical && rebuilt != input)
    fail("a rebuild said to be identical differs from the input");
  if (format_of(first.kind) != first.kind && rebuilt != input)
    fail("an exact record does not give back the input");
  Forward second = forward(reinterpret_cast<const unsigned char*>(rebuilt.data()), rebuilt.size(), dir, false);
  if (!second.accepted) fail("the rebuilt file is declined");
  if (format_of(second.kind) != format_of(first.kind) || second.payload != first.payload)
    fail("the rebuilt file decodes to other content");
  Forward exact = forward(data, size, dir, false, true);
  if (exact.accepted && rebuild(exact, dir) != input)
    fail("a record made in exact mode does not give back the input");
  qkfuzz::require_empty(dir);
  return 0;
}
