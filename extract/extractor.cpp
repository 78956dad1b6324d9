#include "extract/extractor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

#include "engine/job_temps.h"
#include "engine/paths.h"
#include "extract/extractor_paths.h"

namespace qk {

namespace {

// Mode and times of the directory `leaf` in `parent`, through a descriptor
// opened without following a link. A directory we may not open for reading
// (someone else's, mode without r) is set by name, still without following.
void set_dir_attrs(int parent, const char* leaf, uint32_t mode, int64_t mtime) {
  timespec ts[2];
  both_times(ts, mtime);
  Fd d(::openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.valid()) {
    ::fchmod(d.get(), mode);
    ::futimens(d.get(), ts);
  } else if (errno == EACCES) {
    ::fchmodat(parent, leaf, mode, AT_SYMLINK_NOFOLLOW);
    ::utimensat(parent, leaf, ts, AT_SYMLINK_NOFOLLOW);
  }
}

}  // namespace

Extractor::Extractor(const std::string& dst, const std::string& tmpdir, Progress& progress,
                     Warnings* warnings)
    : dst_(dst), tmpdir_(tmpdir), progress_(progress),
      warnings_(warnings ? warnings : &own_warnings_) {
  root();
}

Extractor::~Extractor() = default;

// Opened once so that every member resolves against the same directory even
// if `dst` is a link; retried while it fails, and a failure then shows up as
// the member's own creation failure.
int Extractor::root() {
  if (!root_.valid()) root_.reset(::open(dst_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root_.get();
}

void Extractor::warn(const char* prefix, const std::string& what) {
  warnings_->push_back(prefix + what);
}

// Also caught by the link-proof walk; kept so that a path below a link made
// in this run is refused even when the link has since been replaced.
bool Extractor::under_created_link(const std::string& full) const {
  for (size_t i = full.find('/'); i != std::string::npos; i = full.find('/', i + 1))
    if (symlinks_.count(full.substr(0, i))) return true;
  return false;
}

bool Extractor::on_entry(const TarEntry& e) {
  check_cancel(progress_);
  out_path_.clear();
  transformed_ = false;
  ++members_;
  if (unsafe_path(e.name)) {
    warn("skipped unsafe member: ", e.name);
    return false;
  }
  const std::string full = dst_ + "/" + e.name;
  if (under_created_link(full)) {
    warn("skipped member under symlink: ", e.name);
    return false;
  }
  switch (e.type) {
    case '5': make_directory(e, full); return false;
    case '2': make_link(e, full); return false;
    case '0':
    case 'g': return start_file(e, full);
    default: return false;  // hard links, devices, FIFOs: not restored
  }
}

// Whether the walk to a member's directory may go on; the cases that skip
// the member say why. Anything else (permission, full disk) fails the run.
bool Extractor::parent_usable(Walk w, const TarEntry& e, const std::string& full) {
  switch (w) {
    case Walk::kOk: return true;
    case Walk::kUnderLink: warn("skipped member under symlink: ", e.name); return false;
    case Walk::kNotDir: warn("skipped, file in the way: ", e.name); return false;
    case Walk::kFailed: break;
  }
  throw_error(ErrorCode::kCannotCreate, full, errno);
}

// Makes room for a file or link at `leaf`: files and links are replaced by
// the rename itself; an empty directory is removed; a directory with
// something in it is kept and the member skipped. Returns 0 or the errno
// that kept the directory.
int Extractor::clear_place(int dir, const std::string& leaf) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Moves the finished temporary `tmp` over `leaf` in one step, so the entry
// there is either the old one or the complete new one, never a part.
// False (with a warning) when a directory that is not empty is in the way.
bool Extractor::put_in_place(int dir, const std::string& tmp, const std::string& leaf,
                             const std::string& name, const std::string& full) {
  if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) == 0) return true;
  if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) {
    if (int err = clear_place(dir, leaf)) {
      warn("skipped, directory in the way: ", name + errno_suffix(err));
      return false;
    }
    if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) == 0) return true;
  }
  throw_error(ErrorCode::kRenameFailed, full, errno);
}

// A member now occupies `full`: it is no longer a link made by this run.
void Extractor::placed(const std::string& full) {
  symlinks_.erase(full);
  ++created_;
}

void Extractor::make_directory(const TarEntry& e, const std::string& full) {
  std::vector<std::string> steps = path_steps(e.name);
  // "./" (an archive made from "."): the target itself. This run only
  // writes into it; its own mode and time stay the user's.
  if (steps.empty()) return;
  Fd parent;
  if (!parent_usable(walk_dirs(root(), steps, steps.size() - 1, true, parent), e, full)) return;
  const char* leaf = steps.back().c_str();
  struct stat st;
  if (::fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    // A file or link where the directory goes is replaced; a link is
    // removed, never followed, so its target is not touched.
    if (::unlinkat(parent.get(), leaf, 0) != 0)
      throw_error(ErrorCode::kCannotCreate, full, errno);
  }
  // Created with 0755 and kept writable until the directory pass.
  if (::mkdirat(parent.get(), leaf, 0755) != 0 && errno != EEXIST)
    throw_error(ErrorCode::kCannotCreate, full, errno);
  placed(full);
  dir_attrs.push_back(DirAttr{full, e.mode, e.mtime});
}

void Extractor::make_link(const TarEntry& e, const std::string& full) {
  // Any target is stored as it is, ".." and absolute ones included: no
  // member is ever created through a link (the walks refuse them), so a
  // target only matters to whoever follows the link later.
  Fd dir;
  std::string leaf;
  Walk w = open_parent(root(), e.name, true, dir, leaf);
  if (w == Walk::kFailed) {
    warn("symlink failed: ", full + errno_suffix(errno));
    return;
  }
  if (!parent_usable(w, e, full)) return;
  if (leaf.empty() || leaf == ".") {
    warn("skipped, directory in the way: ", e.name);
    return;
  }
  // Made under a fresh name, then renamed over whatever is there.
  std::string tmp;
  if (create_unique(leaf, kMemberTempMarker, tmp, [&](const std::string& n) {
        return ::symlinkat(e.link.c_str(), dir.get(), n.c_str());
      }) != 0) {
    warn("symlink failed: ", full + errno_suffix(errno));
    return;
  }
  TempPath guard;
  guard.set_at(dir.get(), tmp, full);
  timespec ts[2];
  both_times(ts, e.mtime);
  ::utimensat(dir.get(), tmp.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  if (!put_in_place(dir.get(), tmp, leaf, e.name, full)) return;
  guard.keep();
  placed(full);
  symlinks_.insert(full);
}

bool Extractor::start_file(const TarEntry& e, const std::string& full) {
  reset_record();
  if (!parent_usable(open_parent(root(), e.name, true, out_dir_, out_leaf_), e, full)) return false;
  if (out_leaf_.empty() || out_leaf_ == ".") {
    warn("skipped, directory in the way: ", e.name);
    return false;
  }
  // Checked before any data is written, and again by the final rename.
  if (int err = clear_place(out_dir_.get(), out_leaf_)) {
    warn("skipped, directory in the way: ", e.name + errno_suffix(err));
    return false;
  }
  out_path_ = full;
  out_name_ = e.name;
  mode_ = e.mode;
  mtime_ = e.mtime;
  transformed_ = e.type == 'g';
  if (transformed_) return true;  // created at the member's end (restore.cpp)

  // Written under a fresh name beside the member and renamed over it when
  // complete: a damaged block, a full disk, a Cancel or a kill leaves the
  // file that was there untouched.
  int fd = create_temp(out_tmp_);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    throw_error(ErrorCode::kCannotCreate, full, errno);
  }
  out_file_.emplace(f);
  return true;
}

// A new file beside the current member, created exclusively (O_EXCL, never
// through a link, never another run's file), owned by `guard`.
int Extractor::create_temp(TempPath& guard) {
  std::string leaf;
  int fd = create_unique_file(out_dir_.get(), out_leaf_, kMemberTempMarker, leaf);
  if (fd < 0) throw_error(ErrorCode::kCannotCreate, out_path_, errno);
  guard.set_at(out_dir_.get(), leaf, join_path(dir_of(out_path_), leaf));
  return fd;
}

void Extractor::on_data(const unsigned char* p, size_t n) {
  check_cancel(progress_);
  if (transformed_) {
    read_record(p, n);
  } else if (out_file_ && std::fwrite(p, 1, n, out_file_->get()) != n) {
    throw_error(ErrorCode::kWriteFailed, out_path_, errno);
  }
}

void Extractor::on_end() {
  check_cancel(progress_);
  if (transformed_)
    restore();
  else if (out_file_)
    finish_file();
  transformed_ = false;
  rec_head_.clear();
}

// Mode and times go through the open descriptor, after the last write (a
// write would clear set-id bits and move the time) and before the close.
void Extractor::finish_file() {
  std::FILE* f = out_file_->get();
  bool ok = std::fflush(f) == 0;
  int err = errno;
  if (ok) {
    timespec ts[2];
    both_times(ts, mtime_);
    ::fchmod(fileno(f), mode_ & 0xfff);
    ::futimens(fileno(f), ts);
  }
  if (!out_file_->close() && ok) {
    ok = false;
    err = errno;
  }
  out_file_.reset();
  // A file whose buffered tail was lost stays armed for removal.
  if (!ok) throw_error(ErrorCode::kWriteFailed, out_path_, err);
  if (put_in_place(out_dir_.get(), out_tmp_.name(), out_leaf_, out_name_, out_path_)) {
    out_tmp_.keep();
    placed(out_path_);
  } else {
    out_tmp_.remove();
  }
  out_dir_.reset();
}

void Extractor::discard_partial() {
  out_file_.reset();
  out_tmp_.remove();
  tmp_.remove();
  payload_.reset();
  out_dir_.reset();
}

void Extractor::apply_dir_attrs() {
  // Longest path first: a directory is finished only after everything in
  // it, and a parent losing its search bit cannot hide a child still to do.
  std::stable_sort(dir_attrs.begin(), dir_attrs.end(),
                   [](const DirAttr& a, const DirAttr& b) { return a.path.size() > b.path.size(); });
  const std::string prefix = dst_ + "/";
  for (const DirAttr& d : dir_attrs) {
    if (d.path.compare(0, prefix.size(), prefix) != 0) continue;
    // Walk again: whatever the tree holds now, a link is never followed.
    std::vector<std::string> steps = path_steps(d.path.substr(prefix.size()));
    size_t parents = steps.empty() ? 0 : steps.size() - 1;
    Fd parent;
    if (walk_dirs(root(), steps, parents, false, parent) != Walk::kOk) continue;
    set_dir_attrs(parent.get(), steps.empty() ? "." : steps.back().c_str(), d.mode & 0xfff,
                  d.mtime);
  }
}

}  // namespace qk
