#include "transforms/deflate.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace qk {
namespace {

// zlib's stream state, released on every exit.
struct InflateState {
  z_stream zs{};
  explicit InflateState(int window_bits) {
    if (inflateInit2(&zs, window_bits) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  }
  ~InflateState() { inflateEnd(&zs); }
};

struct DeflateState {
  z_stream zs{};
  DeflateState(int window_bits, int level) {
    if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2 failed");
  }
  ~DeflateState() { deflateEnd(&zs); }
};

// Both buffers of one call live on the heap: nested ZIP rebuilds stack calls.
struct Buffers {
  std::vector<unsigned char> in = std::vector<unsigned char>(kStreamPiece);
  std::vector<unsigned char> out = std::vector<unsigned char>(kStreamPiece);
};

}  // namespace

uint64_t inflate_stream(const ByteReader& reader, const ByteSink& writer, int window_bits,
                        uint64_t* consumed, uint64_t max_out) {
  InflateState st(window_bits);
  Buffers b;
  bool eof = false;
  uint64_t total = 0;
  int rc = Z_OK;
  bool refill = true;
  while (rc != Z_STREAM_END) {
    if (refill && st.zs.avail_in == 0 && !eof) {
      uint64_t got = reader(b.in.data(), kStreamPiece);
      st.zs.next_in = b.in.data();
      st.zs.avail_in = uInt(got);
      if (got == 0) eof = true;
    }
    st.zs.next_out = b.out.data();
    st.zs.avail_out = uInt(kStreamPiece);
    rc = inflate(&st.zs, eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw std::runtime_error("corrupt compressed data");
    size_t produced = kStreamPiece - st.zs.avail_out;
    if (produced > max_out - total) throw std::runtime_error("inflated data over limit");
    if (produced > 0) {
      writer(b.out.data(), produced);
      total += produced;
    }
    // Under Z_FINISH a full output buffer may hide more output: go again
    // without reading. No output at all means the input ran out too early.
    refill = true;
    if (rc == Z_BUF_ERROR && eof) {
      if (produced == 0) throw std::runtime_error("truncated compressed data");
      refill = false;
    }
  }
  if (consumed) *consumed = st.zs.total_in;
  return total;
}

uint64_t deflate_stream(const ByteReader& reader, const ByteSink& writer, int window_bits,
                        int level) {
  DeflateState st(window_bits, level);
  Buffers b;
  bool eof = false;
  uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (st.zs.avail_in == 0 && !eof) {
      uint64_t got = reader(b.in.data(), kStreamPiece);
      st.zs.next_in = b.in.data();
      st.zs.avail_in = uInt(got);
      if (got == 0) eof = true;
    }
    st.zs.next_out = b.out.data();
    st.zs.avail_out = uInt(kStreamPiece);
    rc = deflate(&st.zs, eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    size_t produced = kStreamPiece - st.zs.avail_out;
    if (produced > 0) {
      writer(b.out.data(), produced);
      total += produced;
    }
  }
  return total;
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
  std::memcpy(buf, pos, c);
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
