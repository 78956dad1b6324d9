// dispatch.h - entry points of the ZIP, gzip and PNG preprocessing.
//
// Forward: qk::xf_file offers one regular file; true means its content was
// replaced by a payload (appended to `spool`), metadata (`meta`) and a kind
// byte, from which the inverse rebuilds an equivalent file. Forward
// transforms never fail a job: every problem is a false return; only
// qk::Cancelled leaves them.
//
// Inverse: qk::inv_dispatch rebuilds the file of one record into `sink`,
// throwing a runtime error with a fixed message when it cannot, and never
// delivering content whose CRC-32 does not match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/spool.h"

namespace qk {

enum XfKind : uint8_t { kXfNone = 0, kXfZip = 1, kXfGz = 2, kXfPng = 3 };

// Length of a transform record's head: "QKTR", kind, source size, meta length.
constexpr size_t kRecordHead = 21;

bool xf_file(const std::string& path, uint64_t size, Spool& spool,
             std::vector<unsigned char>& meta, uint8_t& kind,
             const std::string& spool_dir, Progress& progress);

void inv_dispatch(uint8_t kind, const unsigned char* meta, uint64_t meta_len,
                  Src& source, const ByteSink& sink, const std::string& spool_dir,
                  Progress& progress);

}  // namespace qk
