#include "compress/producer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "engine/bytes.h"
#include "engine/file_meta.h"
#include "transforms/dispatch.h"

namespace qk {
namespace {

double thread_cpu_seconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Non-blocking, so that a FIFO put in a file's place after the scan cannot
// hang the job; it is then refused as not regular. open_path also reaches
// files deeper than PATH_MAX.
Fd open_item(const Item& item) {
  return Fd(open_path(item.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// The length of a file's member data once the transforms have had it:
// estimated from the file's headers (xf_estimate), or its size when it
// cannot be opened.
uint64_t estimated_data_size(const Item& item, XfKinds kinds) {
  Fd fd = open_item(item);
  return fd.valid() ? xf_estimate(fd.get(), item.size, kinds) : item.size;
}

}  // namespace

uint64_t estimate_stream_length(const std::vector<Item>& items, bool transform, XfKinds kinds) {
  uint64_t total = 2 * 512;  // the end-of-archive blocks
  for (const Item& item : items) {
    uint64_t size = item.kind == kItemFile ? item.size : 0;  // hard links carry no data
    if (transform && item.kind == kItemFile && item.size >= kTransformMin)
      size = estimated_data_size(item, kinds);
    total += 512 + size + TarWriter::padding(size);
    if (item.mtime_nsec != 0) total += 2 * 512;  // its pax header
  }
  return total;
}

Producer::Producer(const std::vector<Item>& items, std::string temp_dir, bool transform,
                   bool exact, Progress& progress, Warnings* warnings, int transform_workers,
                   XfKinds kinds)
    : items_(items),
      temp_dir_(std::move(temp_dir)),
      transform_(transform),
      exact_(exact),
      kinds_(kinds),
      progress_(progress),
      warnings_(warnings),
      writer_([this](const unsigned char* p, size_t n) { queue(p, n); }),
      transform_workers_(transform && transform_workers > 0 ? transform_workers : 0) {
  if (transform_workers_ == 0) return;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].kind == kItemFile && items_[i].size >= kTransformMin) ahead_items_.push_back(i);
  if (ahead_items_.empty()) return;
  ahead_.resize(std::min(ahead_items_.size(), kTransformAheadFiles + size_t(transform_workers_)));
  ahead_costs_.resize(ahead_.size());
  ahead_pool_ = std::make_unique<WorkAhead>(
      transform_workers_, ahead_.size(), progress_,
      [this](size_t j) { open_file(items_[ahead_items_[j]], *ahead_[j % ahead_.size()]); },
      WorkAhead::FailureCodes{ErrorCode::kCannotStartCompressWorker,
                              ErrorCode::kCompressWorkerFailed});
}

// The running transforms end (a cancellation stops them at once) and are
// joined before the files and spools they hold go.
Producer::~Producer() { ahead_pool_.reset(); }

// Opens the file as start_file needs it and, when it is offered to the
// transforms (regular, not empty at open), transforms it through that
// descriptor. Touches nothing of the Producer's but what it reads, so that
// a transform worker may run it.
void Producer::open_file(const Item& item, Opened& file) const {
  file.fd = open_item(item);
  if (!file.fd.valid() || ::fstat(file.fd.get(), &file.st) != 0) {
    file.open_errno = errno;
    file.fd.reset();
    return;
  }
  if (!transform_ || item.size < kTransformMin || !S_ISREG(file.st.st_mode) ||
      file.st.st_size == 0)
    return;
  const bool debug = std::getenv("QKPACK_DEBUG") != nullptr;
  file.payload = std::make_unique<Spool>(temp_dir_);
  // The rebuild check costs a second deflate pass: only when it is needed.
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  file.transformed = xf_file(file.fd.get(), item.size, *file.payload, file.meta, file.kind,
                             temp_dir_, progress_, exact_ || debug ? &file.rebuild : nullptr, exact_,
                             kinds_);
  file.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  file.cpu_seconds = thread_cpu_seconds() - cpu_start;
  if (!file.transformed) file.payload.reset();
}

// Publishes the next files to the transform workers while there is room:
// fewer than ahead_.size() waiting, and their estimated payloads within
// kTransformAheadBytes unless none waits. The window is wide in files so
// that one slow file (a large photo takes seconds) does not stop the other
// workers a few files later; the bytes bound what the waiting results hold.
void Producer::publish_ahead() {
  if (!ahead_pool_) return;
  const size_t before = ahead_published_;
  while (ahead_published_ < ahead_items_.size() &&
         ahead_published_ - ahead_taken_ < ahead_.size()) {
    const size_t slot = ahead_published_ % ahead_.size();
    if (ahead_costs_[slot] == 0)
      ahead_costs_[slot] = estimated_data_size(items_[ahead_items_[ahead_published_]], kinds_);
    const uint64_t cost = ahead_costs_[slot];
    if (ahead_published_ > ahead_taken_ && ahead_bytes_ + cost > kTransformAheadBytes) break;
    ahead_[slot] = std::make_unique<Opened>();
    ahead_bytes_ += cost;
    ++ahead_published_;
  }
  if (ahead_published_ != before) ahead_pool_->publish(ahead_published_);
}

// The file the workers prepared for items_[item_index], when it is the next
// they took; otherwise (a second name carrying the content) it is opened
// and transformed here.
void Producer::take_ahead(size_t item_index, Opened& file) {
  if (!ahead_pool_ || ahead_taken_ >= ahead_items_.size() ||
      ahead_items_[ahead_taken_] != item_index) {
    open_file(items_[item_index], file);
    return;
  }
  publish_ahead();  // the one wanted is published, whatever the bounds say
  const size_t j = ahead_taken_;
  if (std::exception_ptr failure = ahead_pool_->wait(j)) WorkAhead::raise(progress_, failure);
  const size_t slot = j % ahead_.size();
  file = std::move(*ahead_[slot]);
  ahead_[slot].reset();
  ahead_bytes_ -= ahead_costs_[slot];
  ahead_costs_[slot] = 0;
  ++ahead_taken_;
  ahead_pool_->release(j);
  publish_ahead();
}

void Producer::queue_padding() {
  static const unsigned char zeros[512] = {};
  uint64_t pad = TarWriter::padding(member_size_);
  if (pad) queue(zeros, size_t(pad));
}

int Producer::get() {
  char c;
  return read(&c, 1) == 1 ? static_cast<unsigned char>(c) : -1;
}

int Producer::read(char* buf, int n) {
  size_t want = size_t(n), got = 0;
  while (got < want) {
    size_t room = want - got;
    if (!pending_.empty()) {
      std::vector<unsigned char>& front = pending_.front();
      size_t avail = front.size() - size_t(front_offset_);
      size_t c = avail < room ? avail : room;
      std::memcpy(buf + got, front.data() + front_offset_, c);
      got += c;
      produced_ += c;
      front_offset_ += c;
      if (front_offset_ == front.size()) {
        pending_.pop_front();
        front_offset_ = 0;
      }
    } else if (fd_.valid()) {
      if (file_left_ == 0) {
        finish_file();
        continue;
      }
      size_t c = file_left_ < room ? size_t(file_left_) : room;
      ssize_t r;
      do {
        r = ::read(fd_.get(), buf + got, c);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        int err = errno;
        fd_.reset();
        throw_error(ErrorCode::kReadFailed, current_path_, err);
      }
      if (r == 0) {  // its header already announced more bytes than are left
        fd_.reset();
        throw_error(ErrorCode::kFileShrank, current_path_);
      }
      got += size_t(r);
      produced_ += uint64_t(r);
      file_left_ -= uint64_t(r);
      progress_.done.fetch_add(uint64_t(r));
      if (file_left_ == 0) finish_file();
    } else if (payload_) {
      uint64_t c64 = payload_left_ < room ? payload_left_ : room;
      size_t d = payload_->read_at(payload_pos_, buf + got, size_t(c64));
      if (d == 0) throw_error(ErrorCode::kSpoolUnderrun);
      got += d;
      produced_ += d;
      payload_pos_ += d;
      payload_left_ -= d;
      pay_credit_share();
      if (payload_left_ == 0) {
        payload_.reset();
        queue_padding();
      }
    } else if (finished_) {
      break;
    } else if (!next_item()) {
      writer_.end();
      finished_ = true;
      // After the xf lines, when there were any, for the benchmark.
      if (records_ > 0 && std::getenv("QKPACK_DEBUG"))
        std::fprintf(stderr, "xf time %.3f s, cpu %.3f s\n", transform_seconds_,
                     transform_cpu_seconds_);
    }
  }
  return int(got);
}

// The file is complete as announced; if it no longer looks as it did when
// scanned (size or mtime), what was stored may mix old and new content.
void Producer::finish_file() {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0 || uint64_t(st.st_size) != member_size_ ||
      int64_t(st.st_mtime) != current_mtime_)
    changed_ = true;
  if (changed_ && warnings_) warnings_->push_back("changed while being archived: " + current_path_);
  fd_.reset();
  queue_padding();
}

void Producer::pay_credit_share() {
  progress_.done.fetch_add(credit_.due(payload_pos_, payload_pos_ + payload_left_));
}

bool Producer::start_transformed(const Item& item, Opened& file) {
  transform_seconds_ += file.seconds;
  transform_cpu_seconds_ += file.cpu_seconds;
  if (!file.transformed || (exact_ && file.rebuild != Rebuild::kIdentical)) return false;
  std::unique_ptr<Spool> spool = std::move(file.payload);
  // The record holds the file as the transform read it; if that is no
  // longer what the scan saw, say so as for a file stored plainly.
  struct stat st;
  if (warnings_ && (::fstat(file.fd.get(), &st) != 0 || uint64_t(st.st_size) != item.size ||
                    int64_t(st.st_mtime) != item.mtime))
    warnings_->push_back("changed while being archived: " + item.path);
  if (std::getenv("QKPACK_DEBUG")) {
    std::fprintf(stderr, "xf %s kind=%d %llu->%llu identical=%s\n", item.name.c_str(),
                 int(file.kind), (unsigned long long)item.size, (unsigned long long)spool->size(),
                 file.rebuild == Rebuild::kIdentical ? "yes" : "no");
  }
  const std::vector<unsigned char>& meta = file.meta;
  uint64_t record = kRecordHead + meta.size() + spool->size();
  member_header(item, 'g', record);
  archived_ += item.size;
  ++records_;
  const auto head = encode_record_head({file.kind, item.size, meta.size()});
  queue(head.data(), head.size());
  queue(meta.data(), meta.size());
  payload_left_ = spool->size();
  payload_pos_ = 0;
  payload_ = std::move(spool);
  member_size_ = record;
  credit_ = Credit(item.size);
  if (payload_left_ == 0) {  // nothing to deliver: finish the member now
    payload_.reset();
    pay_credit_share();
    queue_padding();
  }
  return true;
}

// Most regular files that stat as empty are, but those of procfs and sysfs
// (/proc/cpuinfo) have content the kernel cannot size before it is read.
// One read tells them apart; such a file is read to its end into a spool,
// up to kUnsizedMax bytes, and stored as read. One that goes on past that,
// or that cannot be read, is left out with a warning: it is not a file of
// the user's, and its content could not be what it was at any one moment.
Producer::Unsized Producer::start_unsized(const Item& item, int fd) {
  auto spool = std::make_unique<Spool>(temp_dir_);
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    check_cancel(progress_);
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (warnings_) warnings_->push_back("cannot read: " + item.path + errno_suffix(errno));
      return Unsized::kSkipped;
    }
    if (r == 0) break;
    if (spool->size() + uint64_t(r) > kUnsizedMax) {
      if (warnings_)
        warnings_->push_back("skipped, its size is unknown and it reads past " +
                             std::to_string(kUnsizedMax >> 20) + " MiB: " + item.path);
      return Unsized::kSkipped;
    }
    spool->append(buf.data(), size_t(r));
  }
  const uint64_t size = spool->size();
  if (size == 0) return Unsized::kEmpty;
  // The scan counted none of these bytes; they are read already.
  progress_.total.fetch_add(size);
  progress_.done.fetch_add(size);
  member_header(item, '0', size);
  archived_ += size;
  payload_ = std::move(spool);
  payload_left_ = size;
  payload_pos_ = 0;
  member_size_ = size;
  credit_ = Credit();
  return Unsized::kStored;
}

// The records of the file's ACLs and attributes are queued for its header
// (the next one written); `mode` loses the group bits an ACL's mask shows
// but the owning group does not have.
void Producer::read_meta(const Item& item, int fd, bool is_dir, uint32_t& mode) {
  PaxRecords records;
  for (const auto& problem : read_file_meta(fd, is_dir, records, mode))
    if (warnings_)
      warnings_->push_back("cannot read " + problem.first + ": " + item.path +
                           errno_suffix(problem.second));
  for (const auto& record : records) writer_.add_record(record.first, record.second);
}

// The file's later names link to this member: to the first name's, or,
// when the first was left out, to the member of the name that stood in.
void Producer::note_stored(const Item& item) {
  const std::string& first = item.kind == kItemHardLink ? item.link : item.name;
  stored_files_.emplace(first, StoredFile{item.name, member_mode_});
}

void Producer::member_header(const Item& item, char type, uint64_t size) {
  writer_.header(item.name, type, size, member_mode_, item.mtime, std::string(), item.mtime_nsec);
}

bool Producer::next_item() {
  publish_ahead();
  while (next_item_ < items_.size()) {
    check_cancel(progress_);
    const size_t index = next_item_++;
    const Item& item = items_[index];
    progress_.set_current(item.name);
    switch (item.kind) {
      case kItemDir: {
        // Opened only for its ACLs and attributes; one that cannot be read
        // was named by the scan already.
        Fd dir(open_path(item.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        uint32_t mode = item.mode;
        if (dir.valid()) read_meta(item, dir.get(), true, mode);
        writer_.directory_header(item.name, mode, item.mtime, item.mtime_nsec);
        return true;
      }
      case kItemLink:
        writer_.symlink_header(item.name, item.link, item.mtime, item.mtime_nsec);
        return true;
      case kItemHardLink:
        if (auto stored = stored_files_.find(item.link); stored != stored_files_.end()) {
          writer_.hardlink_header(item.name, stored->second.name, stored->second.mode, item.mtime,
                                  item.mtime_nsec);
          return true;
        }
        // Its first name was left out: this name carries the content, whose
        // bytes the scan did not count.
        progress_.total.fetch_add(item.size);
        if (start_file(item, index)) return true;
        continue;
      case kItemFile:
        if (start_file(item, index)) return true;
        continue;
      default:
        continue;
    }
  }
  return false;
}

bool Producer::start_file(const Item& item, size_t item_index) {
  Opened file;
  take_ahead(item_index, file);
  Fd& fd = file.fd;
  const struct stat& st = file.st;
  std::string why;
  if (!fd.valid())
    why = errno_suffix(file.open_errno);
  else if (!S_ISREG(st.st_mode))
    why = " (no longer a regular file)";
  if (!why.empty()) {
    if (warnings_) warnings_->push_back("cannot open: " + item.path + why);
    return false;
  }
  member_mode_ = item.mode;
  read_meta(item, fd.get(), false, member_mode_);
  if (st.st_size == 0) {
    switch (start_unsized(item, fd.get())) {
      case Unsized::kEmpty: break;
      case Unsized::kStored: note_stored(item); return true;
      case Unsized::kSkipped: writer_.drop_records(); return false;
    }
  }
  note_stored(item);
  if (start_transformed(item, file)) return true;
  current_path_ = item.path;
  current_mtime_ = item.mtime;
  // The header carries the size at open; a file that grew is cut there,
  // one that shrank fails the job when its end comes early.
  const uint64_t size = uint64_t(st.st_size);
  changed_ = size != item.size || int64_t(st.st_mtime) != item.mtime;
  member_header(item, '0', size);
  archived_ += size;
  file_left_ = member_size_ = size;
  credit_ = Credit();
  fd_ = std::move(fd);  // an empty file is closed by the next read
  return true;
}

}  // namespace qk
