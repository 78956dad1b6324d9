#include "extract/block_decode.h"

#include <cstring>
#include <stdexcept>

#include <libzpaq.h>

#include "engine/adapters.h"

namespace qk {
namespace {

// RangeIn that also gives up as soon as the consumer no longer wants this
// block. The check rides on libzpaq's 64 KiB reads, so it costs nothing.
class BlockIn : public libzpaq::Reader {
 public:
  BlockIn(std::FILE* f, uint64_t count, Progress& p, const std::atomic<bool>* abandon)
      : range_(f, count, p), abandon_(abandon) {}
  int get() override { check(); return range_.get(); }
  int read(char* buf, int n) override { check(); return range_.read(buf, n); }
  uint64_t left() const { return range_.left(); }

 private:
  void check() const {
    if (abandon_ && abandon_->load(std::memory_order_relaxed)) throw Abandoned();
  }
  RangeIn range_;
  const std::atomic<bool>* abandon_;
};

}  // namespace

namespace {

uint64_t decode_verified(std::FILE* f, uint64_t start, uint64_t count, Spool& out,
                         Progress& progress, const std::atomic<bool>* abandon) {
  if (std::fseek(f, long(start), SEEK_SET) != 0) throw std::runtime_error("seek failed");
  BlockIn in(f, count, progress, abandon);
  CountSpoolOut sink(out, progress);
  libzpaq::Decompresser d;
  d.setInput(&in);
  d.setOutput(&sink);
  if (!d.findBlock()) throw std::runtime_error("truncated archive");
  while (d.findFilename()) {
    d.readComment();
    libzpaq::SHA1 sha;
    d.setSHA1(&sha);
    try {
      d.decompress();
    } catch (const std::exception&) {
      if (sink.failure()) std::rethrow_exception(sink.failure());  // not "Write error"
      throw;
    }
    char stored[21];
    d.readSegmentEnd(stored);
    if (stored[0] != 1) throw std::runtime_error("archive checksum missing");
    if (std::memcmp(stored + 1, sha.result(), 20) != 0)
      throw std::runtime_error("archive checksum mismatch");
  }
  // The decoder reads ahead in 64 KiB pieces; what it holds unread lies
  // beyond the block's end marker.
  return start + (count - in.left()) - uint64_t(d.buffered());
}

}  // namespace

uint64_t decode_block(std::FILE* f, uint64_t start, uint64_t count, Spool& out,
                      Progress& progress, const std::atomic<bool>* abandon) {
  try {
    return decode_verified(f, start, count, out, progress, abandon);
  } catch (const Cancelled&) {
    throw;
  } catch (const Abandoned&) {
    throw;
  } catch (const std::exception&) {
    // libzpaq runs a block's post-processing program as generated machine
    // code that cannot pass exceptions on: a cancellation raised by our
    // writer inside it comes back as the library's "Write error". While a
    // cancellation is pending, any failure is that cancellation.
    if (progress.cancel.load()) throw Cancelled();
    throw;
  }
}

}  // namespace qk
