// The transformed-member half of qk::Extractor: the record reader fed by
// on_data, and the rebuild that follows each member of type 'g'.
//
// The record's layout is transforms/record.h's: a 21-byte head, the
// metadata (held in memory, at most 256 MiB), then the payload, which goes
// to a spool. At the member's end the job thread creates a fresh temporary
// beside the member and hands the rest to a Rebuild: the inverse writes the
// file there (on a rebuild worker, or at once without workers), and the job
// thread renames it into place, in member order, only once the inverse has
// succeeded. A failed rebuild leaves no partial file under the member's
// name and never touches one that was there.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/bytes.h"
#include "engine/error.h"
#include "extract/block_decode.h"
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

  // Room for one more: the oldest is placed first when the ring is full,
  // or when the records already waiting and this one pass the bound.
  const uint64_t spooled = meta_.size() + payload_->size();
  while (rebuilds_queued_ > rebuilds_placed_ &&
         (rebuilds_queued_ - rebuilds_placed_ >= rebuilds_.size() ||
          rebuild_bytes_ + spooled > kRebuildAheadBytes))
    collect_rebuild(true);

  auto r = std::make_unique<Rebuild>();
  // Beside the member, in the directory reached link-proof at its entry, so
  // the rename stays within one file system and one directory.
  r->file.reset(create_temp(r->tmp));
  r->path = out_path_;
  r->name = out_name_;
  r->key = member_key(out_name_);
  r->dir = std::move(out_dir_);
  r->leaf = out_leaf_;
  r->mode = mode_;
  r->mtime = mtime_;
  r->mtime_nsec = mtime_nsec_;
  r->records = records_;
  r->kind = kind_;
  r->meta = std::move(meta_);
  r->payload = std::move(payload_);
  r->spooled = spooled;
  reset_record();

  if (rebuild_workers_ == 0) {
    run_rebuild(*r);
    put_rebuilt(*r);
    return;
  }
  if (!rebuild_pool_) {
    rebuilds_.resize(kRebuildAheadFiles + size_t(rebuild_workers_));
    rebuild_pool_ = std::make_unique<WorkAhead>(
        rebuild_workers_, rebuilds_.size(), progress_,
        [this](size_t i) { run_rebuild(*rebuilds_[i % rebuilds_.size()]); },
        WorkAhead::FailureCodes{ErrorCode::kCannotStartDecodeWorker,
                                ErrorCode::kDecodeWorkerFailed});
  }
  rebuild_bytes_ += spooled;
  rebuild_targets_.insert(r->key);
  rebuilds_[rebuilds_queued_ % rebuilds_.size()] = std::move(r);
  rebuild_pool_->publish(++rebuilds_queued_);
}

// The inverse into the temporary, then the file's attributes; on a worker
// this touches nothing of the Extractor's but what it reads. The record's
// spool is freed as soon as the file is written.
void Extractor::run_rebuild(Rebuild& r) {
  SparseWriter file(std::move(r.file), r.path);
  try {
    ByteSink sink = [&](const unsigned char* b, size_t k) {
      file.write(b, k);
      if (counted_) counted_->restored(k);
      check_cancel(progress_);
      if (abandon_.load(std::memory_order_relaxed)) throw Abandoned();
    };
    Src source = src_spool(*r.payload, 0, r.payload->size());
    try {
      inverse(r.kind, r.meta.data(), r.meta.size(), source, sink, tmpdir_, progress_, &r.differs);
    } catch (const Error& e) {
      // The inverses know no file: say which member could not be rebuilt.
      if (!e.path().empty()) throw;
      throw Error(e.code(), r.path, e.errnum());
    }
    file.finish();
    r.problems = file_attrs(file.fd(), r.mode, r.mtime, r.mtime_nsec, r.records, r.inode);
    if (!file.close()) throw_error(ErrorCode::kWriteFailed, r.path, errno);
  } catch (...) {
    // Cancellation included: the temporary goes at once and the error passes.
    file.close();
    r.tmp.remove();
    throw;
  }
  r.payload.reset();
  r.meta = std::vector<unsigned char>();
}

// On the job thread, in member order: the rebuilt file takes its place.
void Extractor::put_rebuilt(Rebuild& r) {
  warn_meta(r.problems, r.path);
  if (r.differs)
    warn("restored with the same content but other bytes (this zlib encodes differently "
         "from the one that archived it): ", r.name);
  if (put_in_place(r.dir.get(), r.tmp.name(), r.leaf, r.name, r.path)) {
    r.tmp.keep();
    placed(r.path);
    files_[r.key] = r.inode;
  } else {
    r.tmp.remove();  // a directory kept its place
  }
}

// Finishes the oldest queued rebuild: waits for it (`wait`) or only takes
// it when it has ended already. Its failure ends the run, after the others
// were told to stop.
void Extractor::collect_rebuild(bool wait) {
  if (rebuilds_placed_ == rebuilds_queued_) return;
  const size_t i = rebuilds_placed_;
  if (!wait && !rebuild_pool_->ended(i)) return;
  if (std::exception_ptr failure = rebuild_pool_->wait(i)) {
    abandon_.store(true);
    WorkAhead::raise(progress_, failure);
  }
  std::unique_ptr<Rebuild> r = std::move(rebuilds_[i % rebuilds_.size()]);
  rebuild_bytes_ -= r->spooled;
  rebuild_targets_.erase(r->key);
  ++rebuilds_placed_;
  rebuild_pool_->release(i);
  put_rebuilt(*r);
}

void Extractor::finish_rebuilds() {
  while (rebuilds_placed_ < rebuilds_queued_) collect_rebuild(true);
}

// Before member `name` (a hard link to `link` when that is not empty):
// places the rebuilds that have ended, and all of them when this member
// needs one in place first: a hard link to it, or a member of its name or
// below it, which must meet the file as it would in member order.
void Extractor::wait_for_rebuilds_of(const std::string& name, const std::string& link) {
  while (rebuilds_placed_ < rebuilds_queued_ && rebuild_pool_->ended(rebuilds_placed_))
    collect_rebuild(false);
  if (rebuild_targets_.empty()) return;
  bool needed = !link.empty() && rebuild_targets_.count(member_key(link));
  const std::string key = member_key(name);
  for (size_t at = key.find('/'); !needed && at != std::string::npos; at = key.find('/', at + 1))
    needed = rebuild_targets_.count(key.substr(0, at)) > 0;
  if (needed || rebuild_targets_.count(key)) finish_rebuilds();
}

// The workers stop at their next write and are joined; the queued
// members' temporaries go with their Rebuilds.
void Extractor::stop_rebuilds() {
  abandon_.store(true);
  rebuild_pool_.reset();
  rebuilds_.clear();
  rebuild_targets_.clear();
  rebuilds_placed_ = rebuilds_queued_ = 0;
  rebuild_bytes_ = 0;
  abandon_.store(false);  // nothing is left to stop
}

}  // namespace qk
