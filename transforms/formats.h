// formats.h - what the dispatch and the formats share (internal to
// transforms/).
//
// Each format file (gzip.cpp, zip.cpp, png.cpp, jpeg.cpp, embedded.cpp)
// holds its forward transform and its inverses side by side. A forward
// transform works on the whole input in memory, appends its payload to the caller's spool, and fills `meta` and
// `kind` only when it succeeds; it returns false (or throws a runtime error,
// which the dispatch turns into false) for anything it does not accept.
//
// ZIP, gzip and PNG have two record kinds each. The exact kind (5 ZIP,
// 6 gzip, 7 PNG) carries the zlib settings that reproduce every deflate
// stream of the file (deflate_search.h) and the CRC-32 and length each rebuilt stream must
// have, and keeps every header byte; its inverse gives back the original
// file. The plain kind (1, 2, 3) rebuilds the streams at level 9: the same
// content in other bytes. A forward transform writes the exact kind when it
// found every stream's settings, else the plain kind, or, when asked for
// exact records only (XfContext::exact), declines.
//
// An inverse reads its metadata through a qk::MGet, its payload through a
// qk::Src, and writes the rebuilt file to a sink, throwing on any
// inconsistency. When the zlib at hand encodes a stream of an exact record
// other than the one that wrote it, the stream no longer matches its
// recorded CRC-32; the inverse then writes the file as the plain kind would
// (valid, the same content) and sets InvContext::differs, so the restore can
// say that this file came back equivalent rather than identical.
//
// JPEG (kind 4) and embedded streams (kind 8) have only an exact kind: a stream whose
// settings are not found stays in the container's verbatim bytes, and a
// JPEG libjxl does not reconstruct identically is not transformed.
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
  XfKinds kinds = kAllXfKinds;  // the formats tried, nested ones included
  // Only records whose rebuild gives back the input byte for byte.
  bool exact = false;
};

struct InvContext {
  std::string spool_dir;
  Progress& progress;
  int depth;  // 0 for a record, 1 for a nested entry inside it
  // Set when a stream of an exact record was rebuilt with other bytes than
  // recorded (see above); may be null.
  bool* differs = nullptr;
};

// Whether records of this kind rebuild the original bytes.
bool is_exact_kind(uint8_t kind);

// What a deflate stream rebuilt from found settings must come to: the CRC-32
// and length of its raw deflate bytes as they were in the file. In exact
// metadata as u32 CRC then u64 length.
struct StreamCheck {
  uint32_t crc = 0;
  uint64_t len = 0;

  void add(const unsigned char* p, size_t n);
  bool operator==(const StreamCheck& o) const { return crc == o.crc && len == o.len; }
  bool operator!=(const StreamCheck& o) const { return !(*this == o); }
};
StreamCheck stream_check_of(const unsigned char* p, uint64_t n);
void append_stream_check(Bytes& meta, const StreamCheck& check);
StreamCheck read_stream_check(MGet& cursor);

// Appends to a payload spool; "payload over limit" once it would pass `limit`.
void append_payload(Spool& spool, const void* p, size_t n, uint64_t limit);

// Forward dispatch by signature, first match wins (ZIP, gzip, PNG, JPEG,
// embedded streams). Errors below are false; only qk::Cancelled leaves it.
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

bool xf_zip(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta, uint8_t& kind,
            const XfContext& cx);
bool xf_gz(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta, uint8_t& kind,
           const XfContext& cx);
bool xf_png(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta, uint8_t& kind,
            const XfContext& cx);
bool xf_embedded(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
                 uint8_t& kind, const XfContext& cx);

// PDF, git pack file or git loose object: the containers whose zlib
// streams embedded.cpp stores inflated.
bool recognise_embedded(const unsigned char* data, uint64_t size);
bool xf_jpeg(const unsigned char* data, uint64_t size, Spool& spool, Bytes& meta,
             uint8_t& kind, const XfContext& cx);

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
uint64_t estimate_embedded(const unsigned char* data, uint64_t size);
uint64_t estimate_jpeg(const unsigned char* data, uint64_t size);

void inv_zip(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_gz(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_png(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_zip_exact(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_gz_exact(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_png_exact(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_embedded(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);
void inv_jpeg(MGet& cursor, Src& source, const ByteSink& sink, const InvContext& cx);

}  // namespace qk
