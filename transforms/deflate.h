// deflate.h - the deflate plumbing every transform shares.
//
// inflate_stream decodes one raw (windowBits -15) or zlib-wrapped (15)
// stream; deflate_stream encodes one with the caller's level (rebuilds whose
// original settings are unknown use level 9, memory level 8, the default
// strategy, so the same content always gives the same bytes;
// deflate_stream_tuned takes every setting, for streams whose settings
// deflate_search.h found; deflate_stream_gnu encodes as GNU gzip does).
// They move data in 64 KiB pieces through a reader (fills a buffer, returns
// the count, 0 at the end) and a writer (qk::ByteSink: must take every
// byte). Runtime errors carry fixed messages:
// "inflateInit2 failed", "corrupt compressed data", "truncated compressed
// data", "deflateInit2 failed", "deflate failed"; qk::Cancelled thrown by a
// reader or writer passes unchanged. All are reentrant.
//
// The readers below are the two shapes the transforms need: a range of the
// mapped input file (forward) and a qk::Src that takes a CRC-32 of what it
// hands out (inverse).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

#include "engine/progress.h"
#include "engine/spool.h"

namespace qk {

using ByteReader = std::function<uint64_t(unsigned char* buf, size_t cap)>;

constexpr size_t kStreamPiece = 65536;
constexpr int kRebuildLevel = 9;
constexpr int kRebuildMemLevel = 8;
constexpr int kRawDeflate = -15;
constexpr int kZlibDeflate = 15;

// Decodes one stream and returns its decoded length. `consumed`, when given,
// receives the input bytes that belonged to the stream (bytes the reader
// handed out past its end are not an error here). Decoding stops with
// "inflated data over limit" as soon as the output would pass `max_out`, so
// a small stream that claims to expand without end costs neither memory nor
// time.
uint64_t inflate_stream(const ByteReader& reader, const ByteSink& writer, int window_bits,
                        uint64_t* consumed = nullptr,
                        uint64_t max_out = std::numeric_limits<uint64_t>::max());

// Encodes everything the reader delivers; returns the compressed length. An
// empty input still gives a complete stream.
uint64_t deflate_stream(const ByteReader& reader, const ByteSink& writer, int window_bits,
                        int level);

// The same with every zlib encoder setting chosen by the caller (memory
// level 1 to 9, strategy Z_DEFAULT_STRATEGY or Z_FILTERED): the rebuild of
// a stream whose original settings are known.
uint64_t deflate_stream_tuned(const ByteReader& reader, const ByteSink& writer, int window_bits,
                              int level, int mem_level, int strategy);

// The same as GNU gzip 1.12 (and Info-ZIP's zip) encode at `level`, 1 to
// 9: a raw stream at window bits 15 (transforms/gnuzip/gnuzip.h).
uint64_t deflate_stream_gnu(const ByteReader& reader, const ByteSink& writer, int level);

// CRC-32 (gzip, ZIP and PNG all use this one), extended from `crc`.
uint32_t crc32_update(uint32_t crc, const unsigned char* p, uint64_t n);

// Hands out [start, end) of a memory range; polls the cancel flag after
// every call when given a progress record.
struct MemReader {
  const unsigned char* pos;
  const unsigned char* end;
  const Progress* progress = nullptr;

  uint64_t operator()(unsigned char* buf, size_t cap);
};

// Reads a qk::Src sequentially from its current position, extends `crc`
// with what it returns and polls the cancel flag after every call.
struct SrcCrcReader {
  Src& src;
  const Progress& progress;
  uint32_t crc = 0;

  uint64_t operator()(unsigned char* buf, size_t cap);
};

}  // namespace qk
