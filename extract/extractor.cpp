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

std::pair<uint64_t, uint64_t> inode_of(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Mode and times of the directory `leaf` in `parent`, through a descriptor
// opened without following a link. A directory we may not open for reading
// (someone else's, mode without r) is set by name, still without following.
MetaProblems set_dir_attrs(int parent, const char* leaf, const DirAttr& attr) {
  timespec ts[2];
  both_times(ts, attr.mtime, attr.mtime_nsec);
  const uint32_t mode = attr.mode & 0xfff;
  MetaProblems problems;
  Fd d(::openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.valid()) {
    ::fchmod(d.get(), mode);
    problems = apply_file_meta(d.get(), true, attr.records, mode);
    ::futimens(d.get(), ts);
  } else if (errno == EACCES) {
    ::fchmodat(parent, leaf, mode, AT_SYMLINK_NOFOLLOW);
    ::utimensat(parent, leaf, ts, AT_SYMLINK_NOFOLLOW);
    if (!attr.records.empty()) problems.emplace_back("ACLs and extended attributes", EACCES);
  }
  return problems;
}

}  // namespace

Extractor::Extractor(const std::string& dst, const std::string& tmpdir, Progress& progress,
                     Warnings* warnings, int rebuild_workers)
    : dst_(dst), tmpdir_(tmpdir), progress_(progress),
      warnings_(warnings ? warnings : &own_warnings_),
      rebuild_workers_(rebuild_workers > 0 ? rebuild_workers : 0) {
  root();
}

// The rebuilds still running stop at their next write and are joined
// before their temporaries go.
Extractor::~Extractor() { stop_rebuilds(); }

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
  wait_for_rebuilds_of(e.name, e.type == '1' ? e.link : std::string());
  if (under_created_link(full)) {
    warn("skipped member under symlink: ", e.name);
    return false;
  }
  switch (e.type) {
    case '5': make_directory(e, full); return false;
    case '2': make_link(e, full); return false;
    case '1': make_hard_link(e, full); return false;
    case '0':
    case 'g': return start_file(e, full);
    default: return false;  // devices, FIFOs: not restored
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

// Whether a member of `kind` (S_IFREG, S_IFDIR or S_IFLNK) may take the
// place `leaf` in `dir`: when nothing is there, a symbolic link (replaced,
// never followed) or an entry of the member's own kind (a directory is
// reused, a file or link renamed over). Anything else, a file where a
// directory or link comes or a directory where a file comes, may be what
// the user still wants: it stays, and the member is skipped with a warning.
bool Extractor::place_free(int dir, const std::string& leaf, mode_t kind, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  const mode_t there = st.st_mode & S_IFMT;
  if (there == S_IFLNK || there == kind) return true;
  warn(there == S_IFDIR ? "skipped, directory in the way: " : "skipped, file in the way: ", name);
  return false;
}

// Moves the finished temporary `tmp` over `leaf` in one step, so the entry
// there is either the old one or the complete new one, never a part.
// False (with a warning) when a directory has taken the place since
// place_free looked.
bool Extractor::put_in_place(int dir, const std::string& tmp, const std::string& leaf,
                             const std::string& name, const std::string& full) {
  if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) == 0) return true;
  if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) {
    warn("skipped, directory in the way: ", name);
    return false;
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
  if (!place_free(parent.get(), steps.back(), S_IFDIR, e.name)) return;
  struct stat st;
  if (::fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    // A link where the directory goes is removed, never followed, so its
    // target is not touched.
    if (::unlinkat(parent.get(), leaf, 0) != 0)
      throw_error(ErrorCode::kCannotCreate, full, errno);
  }
  // Created with 0755 and kept writable until the directory pass.
  if (::mkdirat(parent.get(), leaf, 0755) != 0 && errno != EEXIST)
    throw_error(ErrorCode::kCannotCreate, full, errno);
  placed(full);
  dir_attrs.push_back(DirAttr{full, e.mode, e.mtime, e.mtime_nsec, e.records});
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
  if (!place_free(dir.get(), leaf, S_IFLNK, e.name)) return;
  // Made under a fresh name, then renamed over the link that is there.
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
  both_times(ts, e.mtime, e.mtime_nsec);
  ::utimensat(dir.get(), tmp.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  if (!put_in_place(dir.get(), tmp, leaf, e.name, full)) return;
  guard.keep();
  placed(full);
  symlinks_.insert(full);
}

void Extractor::make_hard_link(const TarEntry& e, const std::string& full) {
  // The target must be a file this run extracted, found again by a walk
  // that passes no link, and still the inode put there: never something
  // that was in the target before, nor anything outside it.
  const auto made = unsafe_path(e.link) ? files_.end() : files_.find(member_key(e.link));
  if (made == files_.end()) {
    warn("skipped hard link to a file not extracted: ", e.name + " -> " + e.link);
    return;
  }
  const std::vector<std::string> target = path_steps(e.link);
  Fd target_dir;
  struct stat st;
  if (target.empty() ||
      walk_dirs(root(), target, target.size() - 1, false, target_dir) != Walk::kOk ||
      ::fstatat(target_dir.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || inode_of(st) != made->second) {
    warn("skipped hard link, its target has changed: ", e.name + " -> " + e.link);
    return;
  }
  Fd dir;
  std::string leaf;
  if (!parent_usable(open_parent(root(), e.name, true, dir, leaf), e, full)) return;
  if (leaf.empty() || leaf == ".") {
    warn("skipped, directory in the way: ", e.name);
    return;
  }
  if (!place_free(dir.get(), leaf, S_IFREG, e.name)) return;
  // Extracting over an earlier extraction: the two names are one file
  // already (and rename would leave the temporary name behind).
  struct stat here;
  if (::fstatat(dir.get(), leaf.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
      inode_of(here) == made->second) {
    placed(full);
    files_[member_key(e.name)] = made->second;
    return;
  }
  // linkat without AT_SYMLINK_FOLLOW never follows a link, should one have
  // taken the target's place since the check.
  std::string tmp;
  if (create_unique(leaf, ".qktmp", tmp, [&](const std::string& n) {
        return ::linkat(target_dir.get(), target.back().c_str(), dir.get(), n.c_str(), 0);
      }) != 0) {
    warn("hard link failed: ", full + errno_suffix(errno));
    return;
  }
  TempPath guard;
  guard.set_at(dir.get(), tmp, full);
  if (::fstatat(dir.get(), tmp.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0 ||
      inode_of(here) != made->second) {
    warn("skipped hard link, its target has changed: ", e.name + " -> " + e.link);
    return;
  }
  if (!put_in_place(dir.get(), tmp, leaf, e.name, full)) return;
  guard.keep();
  placed(full);
  files_[member_key(e.name)] = made->second;
}

bool Extractor::start_file(const TarEntry& e, const std::string& full) {
  record_.reset();
  if (!parent_usable(open_parent(root(), e.name, true, out_dir_, out_leaf_), e, full)) return false;
  if (out_leaf_.empty() || out_leaf_ == ".") {
    warn("skipped, directory in the way: ", e.name);
    return false;
  }
  // Checked before any data is written, and again by the final rename.
  if (!place_free(out_dir_.get(), out_leaf_, S_IFREG, e.name)) return false;
  out_path_ = full;
  out_name_ = e.name;
  mode_ = e.mode;
  mtime_ = e.mtime;
  mtime_nsec_ = e.mtime_nsec;
  records_ = e.records;
  out_inode_ = {0, 0};
  transformed_ = e.type == 'g';
  if (transformed_) {
    record_.emplace(tmpdir_, out_path_);
    return true;  // created at the member's end (restore.cpp)
  }

  // Written under a fresh name beside the member and renamed over it when
  // complete: a damaged block, a full disk, a Cancel or a kill leaves the
  // file that was there untouched.
  out_file_.emplace(Fd(create_temp(out_tmp_)), full);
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
    record_->feed(p, n);
  } else if (out_file_) {
    out_file_->write(p, n);
    if (counted_) counted_->restored(n);
  }
}

void Extractor::on_end() {
  check_cancel(progress_);
  if (transformed_)
    restore();
  else if (out_file_)
    finish_file();
  transformed_ = false;
}

void Extractor::finish_file() {
  // A failure here leaves the temporary armed for removal.
  out_file_->finish();
  set_file_attrs(out_file_->fd());
  const bool closed = out_file_->close();
  const int err = errno;
  out_file_.reset();
  if (!closed) throw_error(ErrorCode::kWriteFailed, out_path_, err);
  if (put_in_place(out_dir_.get(), out_tmp_.name(), out_leaf_, out_name_, out_path_)) {
    out_tmp_.keep();
    placed(out_path_);
    files_[member_key(out_name_)] = out_inode_;
  } else {
    out_tmp_.remove();
  }
  out_dir_.reset();
}

// Mode, ACLs, attributes and times of the current file, through its
// descriptor: after the last write (a write would clear set-id bits and
// capabilities and move the time) and before the rename, so the inode
// moves into place finished and no name is followed to reach it. Its
// inode is noted for the hard links that may name it later.
void Extractor::set_file_attrs(int fd) {
  warn_meta(file_attrs(fd, mode_, mtime_, mtime_nsec_, records_, out_inode_), out_path_);
}

// set_file_attrs without the member's fields, for the rebuild workers too:
// what the file system refused comes back for the job thread to warn about.
MetaProblems Extractor::file_attrs(int fd, uint32_t mode, int64_t mtime, uint32_t mtime_nsec,
                                   const PaxRecords& records,
                                   std::pair<uint64_t, uint64_t>& inode) {
  timespec ts[2];
  both_times(ts, mtime, mtime_nsec);
  ::fchmod(fd, mode & 0xfff);
  MetaProblems problems = apply_file_meta(fd, false, records, mode & 0xfff);
  ::futimens(fd, ts);
  struct stat st;
  if (::fstat(fd, &st) == 0) inode = inode_of(st);
  return problems;
}

void Extractor::warn_meta(const MetaProblems& problems, const std::string& path) {
  for (const auto& problem : problems)
    warn("cannot restore ", problem.first + ": " + path + errno_suffix(problem.second));
}

void Extractor::discard_partial() {
  stop_rebuilds();
  out_file_.reset();
  out_tmp_.remove();
  record_.reset();
  out_dir_.reset();
}

void Extractor::apply_dir_attrs() {
  // A rename into a directory would move its time again.
  finish_rebuilds();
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
    warn_meta(set_dir_attrs(parent.get(), steps.empty() ? "." : steps.back().c_str(), d), d.path);
  }
}

}  // namespace qk
