// formats.h - what the dispatch and the four formats share (internal to
// transforms/).
//
// Each format file (gzip.cpp, zip.cpp, png.cpp, jpeg.cpp) holds its forward transform
// and its inverse side by side. A forward transform works on the whole input
// in memory, appends its payload to the caller's spool, and fills `meta` only
// when it succeeds; it returns false (or throws a runtime error, which the
// dispatch turns into false) for anything it does not accept. An inverse
// reads its metadata through a qk::MGet, its payload through a qk::Src, and
// writes the rebuilt file to a sink, throwing on any inconsistency.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/spool.h"
#include "transforms/dispatch.h"
#include "transforms/record.h"

namespace qk {

using Bytes = std::vector<unsigned char>;

// Data up to this size is decoded into memory and offered for nesting.
constexpr uint64_t kNestMax = 134217728;
constexpr uint64_t kNestMin = 64;

struct XfContext {
  std::string spool_dir;
  Progress& progress;
  // The spool a transform appends to may not grow past this size (the
  // expansion limit, less what nesting levels above already used).
  uint64_t payload_limit;
  int depth;  // 0 for a file, 1 for the data of a ZIP entry
  XfKinds kinds;  // the formats tried, nested ones included
};

struct InvContext {
  std::string spool_dir;
  Progress& progress;
  int depth;  // 0 for a record, 1 for a nested entry inside it
};

// Appends to a payload spool; "payload over limit" once it would pass `limit`.
void append_payload(Spool& spool, const void* p, size_t n, uint64_t limit);

// Forward dispatch by signature, first match wins (ZIP, gzip, PNG, JPEG). Errors
// below are false; only qk::Cancelled leaves it.
bool xf_dispatch(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                 uint8_t& kind, const XfContext& cx);

// One level of nesting for the decoded data of a ZIP entry: on success the
// nested payload is appended to `spool`, `meta` is the nested metadata and
// `kind` its kind; on failure nothing was appended.
bool try_nested(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                uint8_t& kind, const XfContext& cx);

// Inverse dispatch at a nesting depth; nesting deeper than one level is
// refused as "corrupt transform metadata".
void inv_dispatch_at(uint8_t kind, const unsigned char* meta, uint64_t meta_len, Src& source,
                     const ByteSink& sink, const InvContext& cx);

bool xf_zip(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
            const XfContext& cx);
bool xf_gz(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
           const XfContext& cx);
bool xf_png(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
            const XfContext& cx);
bool xf_jpeg(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
             const XfContext& cx);

// SOI, then marker segments that lead to a frame header of any kind; the
// forward transform decides whether libjxl can take that frame.
bool is_jpeg(const unsigned char* data, uint64_t size);

// What the payload and metadata of a record of this file would roughly
// come to, from the format's own size fields (a few pages of the file are
// read); 0 when the fields do not parse. Only a guide for cutting the
// stream into blocks: the forward transform may still decline the file.
uint64_t estimate_zip(const unsigned char* data, uint64_t size);
uint64_t estimate_gz(const unsigned char* data, uint64_t size);
uint64_t estimate_png(const unsigned char* data, uint64_t size);
uint64_t estimate_jpeg(const unsigned char* data, uint64_t size);

void inv_zip(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_gz(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_png(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_jpeg(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);

}  // namespace qk
