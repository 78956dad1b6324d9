// producer.h - the tar stream of an item list, pulled lazily as a
// libzpaq::Reader.
//
// Whoever reads (the block cutter of compress_blocks, block_pipeline.h)
// gets the stream piece by piece; input files are opened,
// transformed and read only when their turn comes, and plain file data goes
// straight from read(2) into the caller's buffer. Each file is opened once,
// without following links and without blocking, and must still be regular;
// files of 64 bytes or more are then offered, through that descriptor, to
// the transforms, and a success becomes a 'g' member carrying a transform
// record. With `exact`, only records whose rebuild gives back the file's own
// bytes are kept. A file that cannot be opened is left out with a warning;
// one that changes while read (size or mtime no longer as scanned) is
// stored with a warning; one that shrinks fails the job. A second name of a
// file becomes a hard-link member to the first, or, when the first was
// left out, carries the content itself. A regular file that stats as empty
// but reads bytes (procfs, sysfs) is read to its end, within a bound,
// before its header is written. The ACLs and extended attributes of files
// and directories travel as pax records before their headers
// (engine/file_meta.h), with a file's mode narrowed to what its ACL
// really grants the owning group.
//
// With transform workers, files are opened and transformed ahead, on a
// pool of their own, in stream order: at most kTransformAheadFiles files
// beyond one per worker, their payloads (estimated from their headers)
// within kTransformAheadBytes (beyond one larger file, taken alone), past
// the one being delivered. The stream itself, its warnings and its
// progress stay the job thread's, in item order, as without workers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include <libzpaq.h>

#include "compress/scan.h"
#include "engine/posix.h"
#include "engine/progress.h"
#include "engine/progress_credit.h"
#include "engine/spool.h"
#include "engine/tar.h"
#include "engine/work_ahead.h"
#include "transforms/dispatch.h"

namespace qk {

// Roughly how long the tar stream of `items` will be: headers, padding and
// contents, with each file a transform would take (`transform` on) counted
// at the record length qk::xf_estimate gives for the formats in `kinds`.
// Opens every regular file of 64 bytes or more, as the Producer will, and
// reads a few pages of each.
uint64_t estimate_stream_length(const std::vector<Item>& items, bool transform,
                                XfKinds kinds = kAllXfKinds);

class Producer : public libzpaq::Reader {
 public:
  // The most a file that stats as empty may read before it is left out.
  static constexpr uint64_t kUnsizedMax = 16u << 20;

  // Estimated payload bytes, and files beyond one per worker, that the
  // transform workers may have taken ahead.
  static constexpr uint64_t kTransformAheadBytes = uint64_t(64) << 20;
  static constexpr size_t kTransformAheadFiles = 32;

  // `transform_workers` threads transform files ahead (0: each file is
  // transformed on the reading thread when its turn comes). `kinds`: the
  // formats files are offered to when `transform` is on.
  Producer(const std::vector<Item>& items, std::string temp_dir, bool transform, bool exact,
           Progress& progress, Warnings* warnings, int transform_workers = 0,
           XfKinds kinds = kAllXfKinds);
  ~Producer() override;

  int get() override;
  int read(char* buf, int n) override;

  uint64_t produced() const { return produced_; }
  // The sizes of the files stored so far (their own bytes, before any
  // transform), leaving out every file that was skipped.
  uint64_t archived() const { return archived_; }

 private:
  // A file opened and, when it is offered to the transforms, transformed:
  // by a transform worker ahead of its turn, or by the reading thread.
  struct Opened {
    Fd fd;
    int open_errno = 0;   // the open or fstat failed
    struct stat st {};
    bool transformed = false;
    std::unique_ptr<Spool> payload;
    std::vector<unsigned char> meta;
    uint8_t kind = 0;
    Rebuild rebuild = Rebuild::kUnchecked;
    double seconds = 0, cpu_seconds = 0;  // in the transform, for QKPACK_DEBUG
  };
  void open_file(const Item& item, Opened& file) const;
  void take_ahead(size_t item_index, Opened& file);
  void publish_ahead();

  bool next_item();
  bool start_file(const Item& item, size_t item_index);  // false: left out with a warning
  void read_meta(const Item& item, int fd, bool is_dir, uint32_t& mode);
  void member_header(const Item& item, char type, uint64_t size);
  void note_stored(const Item& item);
  enum class Unsized { kEmpty, kStored, kSkipped };
  Unsized start_unsized(const Item& item, int fd);
  bool start_transformed(const Item& item, Opened& file);
  void queue(const unsigned char* p, size_t n) { pending_.emplace_back(p, p + n); }
  void queue_padding();
  void finish_file();
  void pay_credit_share();  // brings `done` up to the delivered share of credit_

  uint64_t produced_ = 0;
  uint64_t archived_ = 0;
  const std::vector<Item>& items_;
  std::string temp_dir_;
  bool transform_;
  bool exact_;
  XfKinds kinds_;
  // Time spent in the forward transforms and their rebuild checks, reported
  // under QKPACK_DEBUG: wall clock, and this thread's own processor time,
  // which leaves out the waits for a core the compression workers hold.
  double transform_seconds_ = 0;
  double transform_cpu_seconds_ = 0;
  uint64_t records_ = 0;          // transformed members written
  Progress& progress_;
  Warnings* warnings_;
  TarWriter writer_;
  std::deque<std::vector<unsigned char>> pending_;
  uint64_t front_offset_ = 0;
  size_t next_item_ = 0;
  bool finished_ = false;
  Fd fd_;
  uint64_t file_left_ = 0;
  std::unique_ptr<Spool> payload_;
  uint64_t payload_left_ = 0;
  uint64_t payload_pos_ = 0;
  uint64_t member_size_ = 0;
  // A transformed file's size, counted into `done` in proportion to the
  // record bytes delivered: a large record takes a while to get through.
  Credit credit_;  // a transformed file's size, paid as its record is read
  // Files stored with their content, by their first name: later names of
  // the same file become hard links to the member that carries it.
  struct StoredFile {
    std::string name;  // the member that carries the content
    uint32_t mode;     // the mode written for it
  };
  std::unordered_map<std::string, StoredFile> stored_files_;
  uint32_t member_mode_ = 0;  // the current file's, narrowed by its ACL
  std::string current_path_;
  int64_t current_mtime_ = 0;  // as scanned
  bool changed_ = false;       // differs from the scan already at open

  // Transforms ahead: job j opens and transforms items_[ahead_items_[j]],
  // into ahead_[j % size] from its publishing until the reading thread
  // takes it. The pool is declared last: destroyed first, its workers
  // joined before what they use goes.
  int transform_workers_;
  std::vector<size_t> ahead_items_;  // the files offered to the transforms, in order
  std::vector<std::unique_ptr<Opened>> ahead_;
  size_t ahead_published_ = 0;
  size_t ahead_taken_ = 0;
  std::vector<uint64_t> ahead_costs_;  // estimated payload of the file in ahead_[i], 0: not yet
  uint64_t ahead_bytes_ = 0;           // estimated payloads of the published, not taken
  std::unique_ptr<WorkAhead> ahead_pool_;
};

}  // namespace qk
