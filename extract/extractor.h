// extractor.h - the member writer behind the tar parser.
//
// qk::Extractor turns the members the parser reports into files, directories,
// symbolic and hard links below the target directory, on the job thread, one
// member at a time: on_entry, any number of on_data, then on_end. Unsafe
// names (empty, absolute, or climbing with "..") and anything below a
// symbolic link are skipped with a warning line and the run goes on;
// failures to create or write are runtime errors that end it. Link targets
// are stored as they are, whatever they point at.
//
// Nothing is ever created, written, chmod'ed or timed through a symbolic
// link below the target, whether this run made it or it was there before,
// and the target directory's own mode and time are never changed. Every
// file and link is made under a fresh exclusive name beside its place
// (name + ".qktmp" + six random characters) and renamed over whatever is
// there only when complete, so a failure at any moment leaves the old entry
// as it was. Something in the way is replaced only when it is of the
// member's own kind (a file by a file, a link by a link; a directory is
// reused) or a symbolic link (removed or renamed over, never followed).
// Anything else, a file where a directory or link comes, a directory where
// a file comes, stays and the member is skipped with a warning naming it.
// Directory modes and times wait for apply_dir_attrs(), so a read-only
// directory still receives its files. ACLs and extended attributes come
// back with the mode; where the file system refuses one, a warning names
// the file, and the mode keeps the narrowed group bits the archive holds
// for a file with an ACL. A file's data goes through qk::SparseWriter:
// zero runs covering whole aligned 64 KiB blocks are left as holes.
//
// A hard-link member (type '1') becomes another name of a file this run
// extracted: its target is reached by the same link-proof walk and must
// still be the very inode this run put there. A target that is anything
// else (never extracted, skipped, outside, or replaced since) leaves the
// member skipped with a warning.
//
// Transformed members (type 'g') are rebuilt by the inverse transforms.
// With rebuild workers, the rebuilds run on a pool of their own, taken in
// member order: the job thread spools a member's record, creates its
// temporary and hands it on, and goes on with the next members while the
// rebuild runs; finished rebuilds are renamed into place by the job thread,
// in member order, as it meets them. At most kRebuildAheadMembers rebuilds
// (and at most kRebuildAheadBytes of their spooled records, beyond the one
// member that alone may be larger) wait at once: the window is wide so that
// one slow rebuild (a large photo or gzip member takes seconds) stops
// neither the decoding nor the other workers a few members later. A member that needs a rebuilt file to
// be in place first (a hard link to it, a later member of the same name or
// below it) waits for the queued rebuilds to finish. A failed rebuild fails
// the run naming its member; the others' temporaries are removed with it.
// Without rebuild workers each member is rebuilt at its end, on the job
// thread.
//
// Failure cleanup is RAII: destruction (or discard_partial) removes the
// temporaries of this run by the names it created, and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/file_meta.h"
#include "engine/posix.h"
#include "engine/progress.h"
#include "engine/progress_credit.h"
#include "engine/sparse_writer.h"
#include "engine/spool.h"
#include "engine/tar.h"
#include "engine/work_ahead.h"
#include "extract/extractor_paths.h"
#include "extract/record_reader.h"
#include "transforms/dispatch.h"

namespace qk {

// mkdir (mode 0755) of every prefix of `path` ending before a '/' (past the
// first character), then of `path` unless it ends in '/'. Failures do not
// stop it; the errno of the first mkdir that failed for a reason other than
// EEXIST comes back (0 if none), so that a caller whose later open fails with
// ENOENT can say why the directory is missing.
int make_dirs(const std::string& path);

// A directory member's deferred attributes; path is target + "/" + name.
struct DirAttr {
  std::string path;
  uint32_t mode;
  int64_t mtime;
  uint32_t mtime_nsec;
  PaxRecords records;  // its ACLs and extended attributes
};

class Extractor {
 public:
  // Rebuilds one transform record into a sink (qk::inv_dispatch's shape);
  // sets *differs when an exact record came back with other bytes.
  using Inverse = std::function<void(uint8_t kind, const unsigned char* meta, uint64_t meta_len,
                                     Src& source, const ByteSink& sink,
                                     const std::string& spool_dir, Progress& progress,
                                     bool* differs)>;

  // Spooled records the queued rebuilds may hold together; one member
  // larger than this is still taken, alone.
  static constexpr uint64_t kRebuildAheadBytes = uint64_t(256) << 20;
  // Members the queued rebuilds may number. Re-deflating one large gzip
  // member or rebuilding a large photo takes seconds; with only a few
  // places behind it the job thread waited for it, the decoding stopped
  // and the other cores idled. Each place holds two open files (the
  // temporary and the record's spool).
  static constexpr size_t kRebuildAheadMembers = 64;

  // `dst` should exist (the driver makes it first); it may be a link.
  // `tmpdir` holds the payload spools of transformed members.
  // `rebuild_workers` threads rebuild transformed members (0: the job
  // thread does, at each member's end).
  Extractor(const std::string& dst, const std::string& tmpdir, Progress& progress,
            Warnings* warnings, int rebuild_workers = 0);
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;
  ~Extractor();

  // True asks for the member's data (honoured for types '0' and 'g').
  bool on_entry(const TarEntry& e);
  void on_data(const unsigned char* p, size_t n);
  void on_end();

  // Failure cleanup: close and remove the temporary of a half-written file
  // and those of every member being restored (their rebuilds stop first).
  void discard_partial();

  // Waits for every queued rebuild and puts its file in place; throws the
  // first failure in member order (a cancellation before it).
  void finish_rebuilds();

  // The final directory pass (after finish_rebuilds): modes (mode & 0xfff), ACLs, extended
  // attributes and mtimes of every extracted directory, deepest first,
  // never through a link.
  void apply_dir_attrs();

  // One row per directory member that passed the rules, in member order.
  std::vector<DirAttr> dir_attrs;

  // Members reported so far, and how many of them are now in the target
  // (files, links and directories, new or reused).
  uint64_t members() const { return members_; }
  uint64_t created() const { return created_; }

  // Counts the bytes of every file written, a rebuilt one included, into
  // `counted` (none counted when null, the default).
  void count_into(RestoredCount* counted) { counted_ = counted; }

  // The inverse transforms; a stand-in can replace it to exercise the
  // record reader and the restore on their own. A record of an exact kind
  // that this machine's zlib rebuilds with other bytes still gives a valid,
  // equivalent file: it is kept, and a warning names it.
  Inverse inverse = [](uint8_t kind, const unsigned char* meta, uint64_t meta_len,
                       Src& source, const ByteSink& sink, const std::string& spool_dir,
                       Progress& progress, bool* differs) {
    inv_dispatch(kind, meta, meta_len, source, sink, spool_dir, progress, differs);
  };

 private:
  // One transformed member between its end and its rename. Filled by the
  // job thread before the job is published; the worker writes `problems`,
  // `inode` and the file, and removes `tmp` when it fails.
  struct Rebuild {
    std::string path;   // target + "/" + name, for messages
    std::string name;   // the member's name, for warnings
    std::string key;    // member_key(name)
    Fd dir;             // its parent, reached link-proof at its entry
    std::string leaf;
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint32_t mtime_nsec = 0;
    PaxRecords records;
    uint8_t kind = 0;
    std::vector<unsigned char> meta;
    std::unique_ptr<Spool> payload;
    uint64_t spooled = 0;  // record bytes held until it is done
    TempPath tmp;          // the temporary beside the member
    Fd file;               // open on it, until the worker takes it
    MetaProblems problems;
    bool differs = false;  // an exact record came back with other bytes
    std::pair<uint64_t, uint64_t> inode{0, 0};
  };

  int root();
  void warn(const char* prefix, const std::string& what);
  bool under_created_link(const std::string& full) const;
  bool parent_usable(Walk w, const TarEntry& e, const std::string& full);
  bool place_free(int dir, const std::string& leaf, mode_t kind, const std::string& name);
  bool put_in_place(int dir, const std::string& tmp, const std::string& leaf,
                    const std::string& name, const std::string& full);
  void placed(const std::string& full);
  int create_temp(TempPath& guard);
  void make_directory(const TarEntry& e, const std::string& full);
  void make_link(const TarEntry& e, const std::string& full);
  void make_hard_link(const TarEntry& e, const std::string& full);
  void set_file_attrs(int fd);
  static MetaProblems file_attrs(int fd, uint32_t mode, int64_t mtime, uint32_t mtime_nsec,
                                 const PaxRecords& records, std::pair<uint64_t, uint64_t>& inode);
  void warn_meta(const MetaProblems& problems, const std::string& path);
  bool start_file(const TarEntry& e, const std::string& full);
  void finish_file();
  void restore();                                        // restore.cpp
  void run_rebuild(Rebuild& r);                          // restore.cpp
  void put_rebuilt(Rebuild& r);                          // restore.cpp
  void collect_rebuild(bool wait);                       // restore.cpp
  void wait_for_rebuilds_of(const std::string& name, const std::string& link);  // restore.cpp
  void stop_rebuilds();                                  // restore.cpp

  std::string dst_;
  std::string tmpdir_;
  Progress& progress_;
  RestoredCount* counted_ = nullptr;
  Warnings* warnings_;
  Warnings own_warnings_;  // when the caller passed none
  Fd root_;                // the target directory, links followed once

  // The current file member.
  bool transformed_ = false;
  std::string out_path_;   // target + "/" + name, for messages
  std::string out_name_;   // the member's name, for warnings
  uint32_t mode_ = 0;
  int64_t mtime_ = 0;
  uint32_t mtime_nsec_ = 0;
  PaxRecords records_;     // its ACLs and extended attributes
  Fd out_dir_;             // its parent, reached link-proof
  std::string out_leaf_;   // its last component, created relative to out_dir_
  TempPath out_tmp_;       // the plain file's temporary, until renamed into place
  std::optional<SparseWriter> out_file_;  // its data, zero runs left as holes

  // The current transformed member's record, as it arrives.
  std::optional<RecordReader> record_;

  // Rebuilds handed on: job i of the pool lives in rebuilds_[i % size]
  // from its queueing to its rename. The pool is declared after what its
  // jobs use, so it is destroyed (its workers joined) first.
  int rebuild_workers_;
  std::vector<std::unique_ptr<Rebuild>> rebuilds_;
  size_t rebuilds_queued_ = 0;   // jobs handed on so far
  size_t rebuilds_placed_ = 0;   // of them, finished with (the oldest not is next)
  uint64_t rebuild_bytes_ = 0;   // spooled record bytes the unfinished ones hold
  std::unordered_set<std::string> rebuild_targets_;  // member keys still to be placed
  std::atomic<bool> abandon_{false};  // the run is failing: running rebuilds stop
  std::unique_ptr<WorkAhead> rebuild_pool_;

  std::unordered_set<std::string> symlinks_;  // full paths of links made here
  // Files this run put in place, by member name (path_steps joined by '/'),
  // with their device and inode: the only targets a hard link may have.
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> files_;
  std::pair<uint64_t, uint64_t> out_inode_{0, 0};  // the current file's, once written
  uint64_t members_ = 0;
  uint64_t created_ = 0;
};

}  // namespace qk
