// The transformed-member half of qk::Extractor: the record reader fed by
// on_data and the restore run by on_end for members of type 'g'.
//
// The record's layout is transforms/record.h's: a 21-byte head, the
// metadata (held in memory, at most 256 MiB), then the payload, which goes
// to a spool. The file is rebuilt into a fresh temporary beside the member
// and renamed into place only when the inverse has succeeded, so a failed
// restore leaves no partial file under the member's name and never touches
// one that was there.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/bytes.h"
#include "engine/error.h"
#include "extract/extractor.h"
#include "extract/extractor_paths.h"
#include "transforms/record.h"

namespace qk {

namespace {

constexpr size_t kHeadRest = kRecordHead - kRecordMagicLen;  // kind, source size, meta length

// Moves up to `want` - have.size() bytes of the piece into `have`.
void take(std::vector<unsigned char>& have, uint64_t want, const unsigned char*& p, size_t& n) {
  size_t c = size_t(std::min<uint64_t>(n, want - have.size()));
  have.insert(have.end(), p, p + c);
  p += c;
  n -= c;
}

}  // namespace

void Extractor::reset_record() {
  rec_state_ = RecordState::kMagic;
  rec_head_.clear();
  meta_.clear();
  payload_.reset();
}

void Extractor::read_record(const unsigned char* p, size_t n) {
  while (n > 0) {
    switch (rec_state_) {
      case RecordState::kMagic:
        take(rec_head_, kRecordMagicLen, p, n);
        if (rec_head_.size() < kRecordMagicLen) break;
        if (!is_record_magic(rec_head_.data()))
          throw_error(ErrorCode::kBadTransformMagic, out_path_);
        rec_head_.clear();
        rec_state_ = RecordState::kHead;
        break;
      case RecordState::kHead: {
        take(rec_head_, kHeadRest, p, n);
        if (rec_head_.size() < kHeadRest) break;
        const RecordHead head = decode_record_head(rec_head_.data());  // throws on a bad length
        kind_ = head.kind;
        src_size_ = head.src_size;
        meta_len_ = head.meta_len;
        meta_.clear();
        meta_.reserve(size_t(meta_len_));
        rec_head_.clear();
        rec_state_ = RecordState::kMetadata;
        break;
      }
      case RecordState::kMetadata:
        take(meta_, meta_len_, p, n);
        if (meta_.size() < meta_len_) break;
        payload_ = std::make_unique<Spool>(tmpdir_);
        rec_state_ = RecordState::kPayload;
        break;
      case RecordState::kPayload:
        payload_->append(p, n);
        return;
    }
  }
}

void Extractor::restore() {
  if (rec_state_ != RecordState::kPayload || !payload_)
    throw_error(ErrorCode::kTruncatedTransformed, out_path_);

  // Beside the member, in the directory reached link-proof at its entry, so
  // the rename stays within one file system and one directory.
  const int dir = out_dir_.get();
  SparseWriter file(Fd(create_temp(tmp_)), out_path_);

  try {
    ByteSink sink = [&](const unsigned char* b, size_t k) {
      file.write(b, k);
      if (counted_) counted_->restored(k);
      check_cancel(progress_);
    };
    Src source = src_spool(*payload_, 0, payload_->size());
    rebuilt_differently_ = false;
    inverse(kind_, meta_.data(), meta_len_, source, sink, tmpdir_, progress_);
    if (rebuilt_differently_)
      warn("restored with the same content but other bytes (this zlib encodes differently "
           "from the one that archived it): ", out_name_);

    file.finish();
    set_file_attrs(file.fd());
    if (!file.close()) throw_error(ErrorCode::kWriteFailed, out_path_, errno);
    if (put_in_place(dir, tmp_.name(), out_leaf_, out_name_, out_path_)) {
      tmp_.keep();
      placed(out_path_);
      files_[member_key(out_name_)] = out_inode_;
    }
  } catch (...) {
    // Cancellation included: the temporary goes at once and the error passes.
    file.close();
    tmp_.remove();
    throw;
  }
  tmp_.remove();  // still there only when a directory kept its place
  payload_.reset();
  out_dir_.reset();
}

}  // namespace qk
