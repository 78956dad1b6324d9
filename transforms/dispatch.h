// dispatch.h - entry points of the ZIP, gzip, PNG, JPEG and embedded-stream
// (PDF, git) preprocessing.
//
// Forward: qk::xf_file offers one regular file; true means its content was
// replaced by a payload (appended to `spool`), metadata (`meta`) and a kind
// byte, from which qk::inv_dispatch rebuilds the file. Every deflate stream
// is searched for the zlib settings that reproduce it (deflate_search.h).
// When every stream's settings are found, the record is of an exact kind
// (5, 6, 7) and the rebuild gives back the original bytes; otherwise it is
// of a plain kind (1, 2, 3) and the rebuild is equivalent: the same decoded
// content, headers and structure, with deflate streams made anew at level 9.
// With `exact`, only records that rebuild the original bytes are made: a
// gzip or PNG file whose settings are not found is declined, and a ZIP
// entry whose settings are not found keeps its compressed bytes in the
// record as they are.
//
// Forward transforms never fail a job: every problem is a false return and
// the file is stored as it is; only qk::Cancelled leaves them. Every record
// they produce can be restored: a file whose stored checksums (CRC-32s,
// PNG chunk CRCs, the zlib Adler-32, the gzip header CRC) do not match its
// content, or whose structure the rebuild would not reproduce completely, is
// declined, so a damaged file is archived as it is and comes back damaged.
// Embedded zlib streams (PDF, git; kind 8) are always exact: a stream whose
// settings are not found stays as it is, in the container's bytes.
// JPEG files (kind 4) are recompressed by libjxl and kept only when its
// reconstruction gives back the file byte for byte.
//
// Inverse: qk::inv_dispatch rebuilds the file of one record into `sink`,
// throwing a runtime error with a fixed message when it cannot, and never
// delivering content whose CRC-32 does not match. A record of an exact kind
// checks each rebuilt stream against the CRC-32 it recorded; a zlib that
// encodes differently from the one that wrote the archive gives other
// bytes, and then the file is completed as the plain kind would write it
// (valid, the same content) and `*differs` is set: the user gets the file,
// and a warning that it is not byte-identical, rather than nothing.
//
// Both directions also work on plain memory (xf_memory, inv_dispatch), with
// no file involved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/spool.h"
#include "transforms/record.h"

namespace qk {

// Files are offered from this size on (the Producer's test), and accepted
// up to 4 GiB.
constexpr uint64_t kTransformMin = 64;
constexpr uint64_t kTransformAcceptMin = 24;
constexpr uint64_t kTransformAcceptMax = uint64_t(1) << 32;

// The formats a job offers files to: bit (1 << kind) for each XfKind.
using XfKinds = uint32_t;
constexpr XfKinds kAllXfKinds = ~XfKinds(0);

// Levels 0 and 1 are the fast ones: transcoding a JPEG runs at a few MB/s
// per core, which made level 1 about 15 times slower on a folder of photos
// (for 16% less output), so below level 2 JPEG files are stored as they
// are. Every level takes the other formats.
XfKinds xf_kinds_for_level(int level);

// Whether the rebuild of a successful forward transform gives back the
// original bytes; checked only on request, since it costs a full rebuild.
// A record of an exact kind is kIdentical without a second rebuild: its
// forward transform proved it already.
enum class Rebuild { kUnchecked, kIdentical, kDiffers };

// `fd`: the file, open for reading and known to be regular; it is mapped,
// never read, so its offset stays where it was; a file that shrinks while
// it is mapped is declined (false), never a crash. `size`: its size at the scan
// (the expansion limit, 100 x size + 64 MiB, is taken from it). With
// `rebuild` given, a record of a plain kind is rebuilt once and compared
// with the file; one that does not rebuild at all is declined.
// Only the formats in `kinds` are tried, here and inside ZIP entries.
bool xf_file(int fd, uint64_t size, Spool& spool, std::vector<unsigned char>& meta,
             uint8_t& kind, const std::string& spool_dir, Progress& progress,
             Rebuild* rebuild = nullptr, bool exact = false, XfKinds kinds = kAllXfKinds);

// The same over bytes in memory; `size` is both the data's length and the
// scanned size.
bool xf_memory(const unsigned char* data, uint64_t size, Spool& spool,
               std::vector<unsigned char>& meta, uint8_t& kind, const std::string& spool_dir,
               Progress& progress, Rebuild* rebuild = nullptr, bool exact = false,
               XfKinds kinds = kAllXfKinds);

// Roughly how long the record of the file open at `fd` (regular, `size`
// bytes at the scan) would be if its transform accepted it, from the size
// fields its format carries (a PDF or git file: what the streams of its
// first MiB inflate to); `size` for a file no format recognises, whose
// fields do not parse, or that changes meanwhile. Reads a few pages of a
// mapping (up to 1 MiB for PDF and git files). It guides the cutting of the
// stream into blocks before the stream exists; whether the file is
// transformed is decided later. A file of a format outside `kinds` counts
// at its size.
uint64_t xf_estimate(int fd, uint64_t size, XfKinds kinds = kAllXfKinds);

void inv_dispatch(uint8_t kind, const unsigned char* meta, uint64_t meta_len,
                  Src& source, const ByteSink& sink, const std::string& spool_dir,
                  Progress& progress, bool* differs = nullptr);

}  // namespace qk
