// The transform record reader and the inverse dispatch on arbitrary
// records: any input either rebuilds a file or fails with a message, within
// libFuzzer's -timeout, and leaves no spool file behind.
//
// Input: a whole record (magic, kind, source size, metadata length,
// metadata, payload), as a tar member of type 'g' carries it.
#include <cstdint>
#include <string>

#include "engine/spool.h"
#include "fuzz/scratch.h"
#include "transforms/dispatch.h"
#include "transforms/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = qkfuzz::scratch_dir();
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
  qkfuzz::require_empty(dir);
  return 0;
}
