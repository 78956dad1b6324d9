// The forward transforms on arbitrary files, with a round-trip oracle:
// whenever one accepts a file, the inverse must rebuild a file from its
// record, and that file's decoded content (the payload the forward
// transform makes of it) must equal the original's. A rebuild that is
// declined on the second pass is allowed; a different payload is not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/spool.h"
#include "transforms/dispatch.h"

namespace {

std::string scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qkfuzzXXXXXX";
  if (!mkdtemp(&tmpl[0])) std::abort();
  return tmpl;
}

std::string contents(const qk::Spool& s) {
  std::string r;
  s.for_each([&](const unsigned char* p, size_t n) { r.append(reinterpret_cast<const char*>(p), n); });
  return r;
}

struct Forward {
  bool accepted = false;
  uint8_t kind = 0;
  std::vector<unsigned char> meta;
  std::string payload;
};

Forward forward(const unsigned char* data, size_t size, const std::string& dir) {
  Forward f;
  qk::Progress progress;
  qk::Spool spool(dir);
  f.accepted = qk::xf_memory(data, size, spool, f.meta, f.kind, dir, progress);
  if (f.accepted) f.payload = contents(spool);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = scratch_dir();
  if (size < qk::kTransformMin) return 0;
  Forward first = forward(data, size, dir);
  if (!first.accepted) return 0;

  std::string rebuilt;
  {
    qk::Progress progress;
    qk::Spool payload(dir);
    payload.append(first.payload.data(), first.payload.size());
    qk::Src source = qk::src_spool(payload, 0, payload.size());
    // A record the forward transform wrote must rebuild: a throw aborts.
    qk::inv_dispatch(first.kind, first.meta.data(), first.meta.size(), source,
                     [&](const unsigned char* p, size_t n) { rebuilt.append(reinterpret_cast<const char*>(p), n); },
                     dir, progress);
  }
  Forward second = forward(reinterpret_cast<const unsigned char*>(rebuilt.data()), rebuilt.size(), dir);
  if (second.accepted && (second.kind != first.kind || second.payload != first.payload)) std::abort();
  return 0;
}
