#include "transforms/deflate.h"

#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

#include "engine/error.h"
#include "transforms/gnuzip/gnuzip.h"

namespace qk {
namespace {

// zlib's stream state, released on every exit.
struct InflateState {
  z_stream zs{};
  explicit InflateState(int window_bits) {
    if (inflateInit2(&zs, window_bits) != Z_OK) throw_error(ErrorCode::kInflateInitFailed);
  }
  ~InflateState() { inflateEnd(&zs); }
};

// An encoder's stream state: zlib's, or the GNU gzip encoder's (same
// z_stream, its own functions).
struct DeflateState {
  z_stream zs{};
  int (*step)(z_streamp, int) = deflate;
  int (*end)(z_streamp) = deflateEnd;

  DeflateState(int window_bits, int level, int mem_level, int strategy) {
    if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, mem_level, strategy) != Z_OK)
      throw_error(ErrorCode::kDeflateInitFailed);
  }
  explicit DeflateState(int gnu_level) : step(qk_gnuzip_deflate), end(qk_gnuzip_deflateEnd) {
    if (qk_gnuzip_init(&zs, gnu_level) != Z_OK) throw_error(ErrorCode::kDeflateInitFailed);
  }
  ~DeflateState() { end(&zs); }
};

// Both buffers of one call live on the heap: nested ZIP rebuilds stack
// calls. `eof` is set once the reader has returned 0.
struct Buffers {
  std::vector<unsigned char> in = std::vector<unsigned char>(kStreamPiece);
  std::vector<unsigned char> out = std::vector<unsigned char>(kStreamPiece);
  bool eof = false;

  // Gives the stream the next piece of input once it has used up the last,
  // and the whole output buffer.
  void feed(z_stream& zs, const ByteReader& reader) {
    if (zs.avail_in == 0 && !eof) {
      uint64_t got = reader(in.data(), kStreamPiece);
      zs.next_in = in.data();
      zs.avail_in = uInt(got);
      eof = got == 0;
    }
    zs.next_out = out.data();
    zs.avail_out = uInt(kStreamPiece);
  }
  size_t produced(const z_stream& zs) const { return kStreamPiece - zs.avail_out; }
};

}  // namespace

uint64_t inflate_stream(const ByteReader& reader, const ByteSink& writer, int window_bits,
                        uint64_t* consumed, uint64_t max_out) {
  InflateState st(window_bits);
  Buffers b;
  uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    b.feed(st.zs, reader);
    rc = inflate(&st.zs, b.eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw_error(ErrorCode::kCorruptDeflate);
    const size_t produced = b.produced(st.zs);
    if (produced > max_out - total) throw_error(ErrorCode::kInflateOverLimit);
    if (produced > 0) {
      writer(b.out.data(), produced);
      total += produced;
    }
    // Under Z_FINISH a full output buffer may hide more output, so go
    // again; no output at all means the input ran out too early.
    if (rc == Z_BUF_ERROR && b.eof && produced == 0)
      throw_error(ErrorCode::kTruncatedDeflate);
  }
  if (consumed) *consumed = st.zs.total_in;
  return total;
}

uint64_t deflate_stream(const ByteReader& reader, const ByteSink& writer, int window_bits,
                        int level) {
  return deflate_stream_tuned(reader, writer, window_bits, level, kRebuildMemLevel,
                              Z_DEFAULT_STRATEGY);
}

namespace {

uint64_t deflate_all(DeflateState& st, const ByteReader& reader, const ByteSink& writer) {
  Buffers b;
  uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    b.feed(st.zs, reader);
    rc = st.step(&st.zs, b.eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw_error(ErrorCode::kDeflateFailed);
    const size_t produced = b.produced(st.zs);
    if (produced > 0) {
      writer(b.out.data(), produced);
      total += produced;
    }
  }
  return total;
}

}  // namespace

uint64_t deflate_stream_tuned(const ByteReader& reader, const ByteSink& writer, int window_bits,
                              int level, int mem_level, int strategy) {
  DeflateState st(window_bits, level, mem_level, strategy);
  return deflate_all(st, reader, writer);
}

uint64_t deflate_stream_gnu(const ByteReader& reader, const ByteSink& writer, int level) {
  DeflateState st(level);
  return deflate_all(st, reader, writer);
}

uint32_t crc32_update(uint32_t crc, const unsigned char* p, uint64_t n) {
  uLong c = crc;
  while (n > 0) {
    uInt piece = n > kStreamPiece ? uInt(kStreamPiece) : uInt(n);
    c = crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return uint32_t(c);
}

uint64_t MemReader::operator()(unsigned char* buf, size_t cap) {
  size_t left = size_t(end - pos);
  size_t c = left < cap ? left : cap;
  if (c) std::memcpy(buf, pos, c);  // an empty range may have no address at all
  pos += c;
  if (progress) check_cancel(*progress);
  return c;
}

uint64_t SrcCrcReader::operator()(unsigned char* buf, size_t cap) {
  size_t got = src.next(buf, cap);
  crc = crc32_update(crc, buf, got);
  check_cancel(progress);
  return got;
}

}  // namespace qk
