#include "extract/extractor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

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

void Extractor::make_directory(const TarEntry& e, const std::string& full) {
  std::vector<std::string> steps = path_steps(e.name);
  Fd dir;
  // A path that is a link (or runs through one) is refused whole: reusing
  // it would hand its target the archived mode in the directory pass.
  if (walk_dirs(root(), steps, steps.size(), true, dir) == Walk::kUnderLink) {
    warn("skipped member under symlink: ", e.name);
    return;
  }
  // Created with 0755 and kept writable until the pass; a failed creation
  // is left to show up when something is created inside.
  dir_attrs.push_back(DirAttr{full, e.mode, e.mtime});
}

void Extractor::make_link(const TarEntry& e, const std::string& full) {
  if (unsafe_path(e.link)) {
    warn("skipped unsafe link target: ", e.link);
    return;
  }
  Fd dir;
  std::string leaf;
  Walk w = open_parent(root(), e.name, true, dir, leaf);
  if (w == Walk::kUnderLink) {
    warn("skipped member under symlink: ", e.name);
    return;
  }
  if (w != Walk::kOk || leaf.empty() || leaf == ".") {
    warn("symlink failed: ", full);
    return;
  }
  // Replace whatever is there rather than write through it.
  ::unlinkat(dir.get(), leaf.c_str(), 0);
  if (::symlinkat(e.link.c_str(), dir.get(), leaf.c_str()) != 0) {
    warn("symlink failed: ", full);
    return;
  }
  timespec ts[2];
  both_times(ts, e.mtime);
  ::utimensat(dir.get(), leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  symlinks_.insert(full);
}

bool Extractor::start_file(const TarEntry& e, const std::string& full) {
  reset_record();
  Walk w = open_parent(root(), e.name, true, out_dir_, out_leaf_);
  if (w == Walk::kUnderLink) {
    warn("skipped member under symlink: ", e.name);
    return false;
  }
  if (w != Walk::kOk || out_leaf_.empty() || out_leaf_ == ".")
    throw std::runtime_error("cannot create " + full);
  out_path_ = full;
  mode_ = e.mode;
  mtime_ = e.mtime;
  transformed_ = e.type == 'g';
  if (transformed_) return true;  // created at the member's end (restore.cpp)

  // Unlink first so an existing link or hard link is replaced, never written
  // through; O_NOFOLLOW closes the window in between.
  ::unlinkat(out_dir_.get(), out_leaf_.c_str(), 0);
  int fd = ::openat(out_dir_.get(), out_leaf_.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot create " + full);
  out_tmp_.set(full);
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    throw std::runtime_error("cannot create " + full);
  }
  out_file_.emplace(f);
  return true;
}

void Extractor::on_data(const unsigned char* p, size_t n) {
  check_cancel(progress_);
  if (transformed_) {
    read_record(p, n);
  } else if (out_file_ && std::fwrite(p, 1, n, out_file_->get()) != n) {
    throw std::runtime_error("write failed");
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
  if (ok) {
    timespec ts[2];
    both_times(ts, mtime_);
    ::fchmod(fileno(f), mode_ & 0xfff);
    ::futimens(fileno(f), ts);
  }
  ok = out_file_->close() && ok;
  out_file_.reset();
  // A file whose buffered tail was lost stays armed for removal.
  if (!ok) throw std::runtime_error("close failed");
  out_tmp_.keep();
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
