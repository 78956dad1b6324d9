/*
 * Parses a transform record from pieces of any size with a state machine that goes magic, head,
 * metadata, payload; partial magic or head bytes wait in have_ for the next piece. A reader with
 * no spool directory stops once the head is decoded; otherwise metadata collects in memory and
 * every later byte goes to the payload spool.
 */
#include "extract/record_reader.h"

#include <algorithm>

#include "engine/error.h"

namespace qk {
namespace {

// Moves up to `want` - have.size() bytes of the piece into `have`.
void take(std::vector<unsigned char>& have, uint64_t want, const unsigned char*& p, size_t& n) {
  // For want 4, one byte held and a 10-byte piece, 3 bytes move and 7 remain for the next state.
  size_t c = size_t(std::min<uint64_t>(n, want - have.size()));
  have.insert(have.end(), p, p + c);
  p += c;
  n -= c;
}

}  // namespace

RecordReader::RecordReader(std::string spool_dir, std::string name)
    : spool_dir_(std::move(spool_dir)), name_(std::move(name)) {}

void RecordReader::feed(const unsigned char* p, size_t n) {
  while (n > 0) {
    switch (state_) {
      case State::kMagic:
        take(have_, kRecordMagicLen, p, n);
        // A short count means the piece ran out, so the loop ends and the next feed resumes here.
        if (have_.size() < kRecordMagicLen) break;
        if (!is_record_magic(have_.data())) throw_error(ErrorCode::kBadTransformMagic, name_);
        have_.clear();
        state_ = State::kHead;
        break;
      case State::kHead:
        take(have_, kRecordHead - kRecordMagicLen, p, n);
        if (have_.size() < kRecordHead - kRecordMagicLen) break;
        try {
          head_ = decode_record_head(have_.data());
        } catch (const Error& e) {
          // Keeps the code and errno but names this reader's member.
          throw Error(e.code(), name_, e.errnum());
        }
        have_.clear();
        state_ = State::kMetadata;
        if (spool_dir_.empty()) return;  // the head is all a listing wants
        meta_.reserve(size_t(head_.meta_len));
        break;
      case State::kMetadata:
        // A head-only reader drops every later piece here.
        if (spool_dir_.empty()) return;
        take(meta_, head_.meta_len, p, n);
        if (meta_.size() < head_.meta_len) break;
        payload_ = std::make_unique<Spool>(spool_dir_);
        state_ = State::kPayload;
        break;
      case State::kPayload:
        payload_->append(p, n);
        return;
    }
  }
}

}  // namespace qk
