// deflate_search.h - finding the zlib settings that reproduce a deflate
// stream byte for byte, and rebuilding a stream with them.
//
// Most deflate streams in real files were written by zlib: PDF writers,
// libpng, Java's jar tool, Python's zipfile, office suites. zlib's output is
// a pure function of the input and four settings (level, memory level,
// window size, strategy), so a stream whose settings are found can be stored
// inflated and rebuilt exactly. find_deflate_params tries candidates, most
// likely first, each fed the decoded data in pieces; zlib under Z_NO_FLUSH
// emits a prefix of its final stream, so a candidate is dropped at its first
// byte that differs from the original, usually within its first deflate
// block. zlib ends a block only when its symbol buffer (sized by the memory
// level) is full, so the symbol count of a stream's first block, when more
// follow, names the one memory level worth trying, or shows that no zlib
// setting wrote the stream at all.
//
// GNU gzip (and Info-ZIP's zip, whose deflate it shares) is the other
// common writer; its encoder departs from every zlib setting on inputs
// longer than a block or so, so its levels are one more family of
// candidates (transforms/gnuzip): first for a gzip member whose header GNU
// gzip could have written, after zlib's for any other stream. The total
// input fed to candidates is bounded (kSearchFeedFactor x the decoded
// length + kSearchFeedSlack), so a stream no candidate reproduces costs a
// bounded amount of work.
//
// The rebuild depends on zlib giving the same bytes for the same settings;
// a record built on them should carry a checksum of what it expects so that
// a zlib that encodes differently is noticed rather than trusted.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/progress.h"
#include "engine/spool.h"
#include "transforms/deflate.h"

namespace qk {

class MGet;

// The strategy value that names GNU gzip's encoder rather than zlib's; it
// goes with memory level 8 and window bits 15 only, and archives written
// before it existed never hold it.
constexpr uint8_t kGnuGzipStrategy = 0x80;

// zlib's four encoder settings. `window_bits` is 9 to 15 (zlib writes a
// window of 8 as 9); `strategy` is Z_DEFAULT_STRATEGY (0) or Z_FILTERED (1),
// or kGnuGzipStrategy for GNU gzip's encoder at `level`.
struct DeflateParams {
  uint8_t level = 9;
  uint8_t mem_level = 8;
  uint8_t window_bits = 15;
  uint8_t strategy = 0;

  bool operator==(const DeflateParams& o) const {
    return level == o.level && mem_level == o.mem_level && window_bits == o.window_bits &&
           strategy == o.strategy;
  }
};

// The settings travel as these 4 bytes in transform metadata:
// level, memory level, window bits, strategy.
constexpr size_t kDeflateParamsBytes = 4;
void append_deflate_params(std::vector<unsigned char>& meta, const DeflateParams& p);
// Reads and validates them; settings zlib would refuse (or that the search
// never records) throw "corrupt transform metadata".
DeflateParams read_deflate_params(MGet& cursor);

// What the caller knows that orders the candidates.
struct SearchHints {
  // From a zlib header: the window size (CINFO + 8) and FLEVEL (0 fastest,
  // 1 fast, 2 default, 3 maximum), which limits the levels tried to the
  // ones zlib writes it for; -1 when the stream has no header.
  int window_bits = 15;
  int flevel = -1;
  // libpng encodes with Z_FILTERED by default.
  bool filtered_first = false;
  // From a gzip header that GNU gzip could have written (OS 3, Unix): its
  // XFL byte, which GNU gzip sets to 2 at level 9, 4 at level 1 and 0 at the
  // others; -1 otherwise. GNU gzip's levels are then tried first.
  int gnu_xfl = -1;
};

constexpr uint64_t kSearchFeedFactor = 8;
constexpr uint64_t kSearchFeedSlack = 4u << 20;

// Searches for settings under which zlib encodes `plain` (the stream's
// decoded bytes) as exactly `raw` (the raw deflate bytes: no zlib header
// or trailer). Returns nothing when no candidate reproduces it within the
// work bound. Polls the cancel flag of `progress` when given; qk::Cancelled
// is the only exception that leaves (a zlib setup failure counts as no
// match).
std::optional<DeflateParams> find_deflate_params(const unsigned char* plain, uint64_t plain_len,
                                                 const unsigned char* raw, uint64_t raw_len,
                                                 const SearchHints& hints,
                                                 const Progress* progress = nullptr);

// Encodes everything the reader delivers as a raw deflate stream with the
// given settings; returns the compressed length. Errors as deflate_stream's.
uint64_t deflate_with(const ByteReader& reader, const ByteSink& writer, const DeflateParams& p);

}  // namespace qk
