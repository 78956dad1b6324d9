// One ZPAQ block through the allowlist and the decoder: the models and
// post-processors our compressor writes at every level, context models
// included. Any input is refused with a message or decodes; libFuzzer's
// -timeout is the time oracle, and no spool file may be left behind.
//
// Input: the bytes of one block, from its locator tag on (the seeds are the
// blocks of archives made at levels 2 to 5). fuzz_extract covers the
// container, the block scan, parallel decoding and the member writer on
// cheap stored and LZ77 blocks; this target spends its time where those
// are not: in models that allocate and run for milliseconds per byte.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "engine/posix.h"
#include "engine/spool.h"
#include "extract/block_decode.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = qkfuzz::scratch_dir();
  const std::string path = dir + "/block";
  {
    qk::File f(std::fopen(path.c_str(), "w+b"));
    if (!f || std::fwrite(data, 1, size, f.get()) != size) std::abort();
    qk::Progress progress;
    qk::Spool out(dir);
    try {
      qk::decode_block(f.get(), 0, size, out, progress);
    } catch (const std::exception&) {
      // refused or damaged, with a message: fine
    } catch (const qk::Abandoned&) {
      std::abort();  // nothing here ever asks a decode to stop
    }
  }
  ::unlink(path.c_str());
  qkfuzz::require_empty(dir);
  return 0;
}
