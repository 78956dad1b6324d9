// dispatch.h - entry points of the ZIP, gzip, PNG and JPEG preprocessing.
//
// Forward: qk::xf_file offers one regular file; true means its content was
// replaced by a payload (appended to `spool`), metadata (`meta`) and a kind
// byte, from which qk::inv_dispatch rebuilds an equivalent file: the same
// decoded content, headers and structure, with deflate streams made anew at
// level 9 (a JPEG comes back byte for byte). Forward transforms never fail a job: every problem is a false
// return and the file is stored as it is; only qk::Cancelled leaves them.
// Every record they produce can be restored: a file whose stored CRCs do not
// match its content, or whose structure the rebuild would not reproduce
// completely, is declined.
//
// Inverse: qk::inv_dispatch rebuilds the file of one record into `sink`,
// throwing a runtime error with a fixed message when it cannot, and never
// delivering content whose CRC-32 does not match.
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
enum class Rebuild { kUnchecked, kIdentical, kDiffers };

// `fd`: the file, open for reading and known to be regular; it is mapped,
// never read, so its offset stays where it was; a file that shrinks while
// it is mapped is declined (false), never a crash. `size`: its size at the scan
// (the expansion limit, 100 x size + 64 MiB, is taken from it). With
// `rebuild` given, the record is rebuilt once and compared with the file.
// Only the formats in `kinds` are tried, here and inside ZIP entries.
bool xf_file(int fd, uint64_t size, Spool& spool, std::vector<unsigned char>& meta,
             uint8_t& kind, const std::string& spool_dir, Progress& progress,
             Rebuild* rebuild = nullptr, XfKinds kinds = kAllXfKinds);

// The same over bytes in memory; `size` is both the data's length and the
// scanned size.
bool xf_memory(const unsigned char* data, uint64_t size, Spool& spool,
               std::vector<unsigned char>& meta, uint8_t& kind, const std::string& spool_dir,
               Progress& progress, Rebuild* rebuild = nullptr, XfKinds kinds = kAllXfKinds);

// Roughly how long the record of the file open at `fd` (regular, `size`
// bytes at the scan) would be if its transform accepted it, from the size
// fields its format carries; `size` for a file no format recognises, whose
// fields do not parse, or that changes meanwhile. Reads a few pages of a
// mapping. It guides the cutting of the stream into blocks before the
// stream exists; whether the file is transformed is decided later. A file
// of a format outside `kinds` counts at its size.
uint64_t xf_estimate(int fd, uint64_t size, XfKinds kinds = kAllXfKinds);

void inv_dispatch(uint8_t kind, const unsigned char* meta, uint64_t meta_len,
                  Src& source, const ByteSink& sink, const std::string& spool_dir,
                  Progress& progress);

}  // namespace qk
