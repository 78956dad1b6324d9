// The transform record reader and the inverse dispatch on arbitrary
// records: any input either rebuilds a file or fails with a message, within
// libFuzzer's -timeout, and leaves no spool file behind.
//
// Input: a whole record (magic, kind, source size, metadata length,
// metadata, payload), as a tar member of type 'g' carries it.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/spool.h"
#include "transforms/dispatch.h"
#include "transforms/record.h"

namespace {

std::string scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qkfuzzXXXXXX";
  if (!mkdtemp(&tmpl[0])) std::abort();
  return tmpl;
}

void require_empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) std::abort();
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") {
      std::fprintf(stderr, "left behind: %s/%s\n", dir.c_str(), n.c_str());
      std::abort();
    }
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = scratch_dir();
  if (size < qk::kRecordHead || !qk::is_record_magic(data)) return 0;
  {
    qk::Progress progress;
    qk::Spool payload(dir);
    try {
      qk::RecordHead head = qk::decode_record_head(data + qk::kRecordMagicLen);
      if (head.meta_len > size - qk::kRecordHead) return 0;  // the reader would wait for more
      const uint8_t* meta = data + qk::kRecordHead;
      const uint8_t* rest = meta + head.meta_len;
      payload.append(rest, size_t(data + size - rest));
      qk::Src source = qk::src_spool(payload, 0, payload.size());
      uint64_t rebuilt = 0;
      qk::inv_dispatch(head.kind, meta, head.meta_len, source,
                       [&](const unsigned char*, size_t n) { rebuilt += n; }, dir, progress);
    } catch (const std::runtime_error&) {
      // refused with a message: fine
    }
  }
  require_empty(dir);
  return 0;
}
