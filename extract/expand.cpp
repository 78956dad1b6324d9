#include "extract/expand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <libzpaq.h>

#include "engine/adapters.h"
#include "engine/container.h"
#include "engine/entry.h"
#include "engine/error.h"
#include "engine/job_temps.h"
#include "engine/posix.h"
#include "extract/extractor.h"
#include "extract/members.h"

namespace qk {
namespace {

constexpr size_t kMaxRootList = 1 << 20;  // a longer name field is not ours

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (!dir_names(dir, names)) throw_error(ErrorCode::kCannotRead, dir, errno);
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t count_files(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  std::vector<std::string> names;
  if (!S_ISDIR(st.st_mode) || !dir_names(path, names)) return 0;
  uint64_t n = 0;
  for (const std::string& name : names) n += count_files(path + "/" + name);
  return n;
}

// The folder this run extracts into before anything takes its place in the
// destination: owned by this run (job_temps.h) and removed with its
// contents on every exit.
class StagingFolder {
 public:
  explicit StagingFolder(const std::string& dir) {
    Fd parent(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    CreationLock creating(parent.get());
    std::string tmpl = dir + "/" + kStagingPrefix + "XXXXXX";
    // The message names the folder the user chose: the staging folder's
    // name would mean nothing to them.
    if (!::mkdtemp(&tmpl[0])) throw_error(ErrorCode::kCannotCreateFilesIn, dir, errno);
    path_ = tmpl;
    owner_lock_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (owner_lock_.valid()) try_own(owner_lock_.get());
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {  // the lock goes after the folder
    if (!path_.empty()) remove_tree(path_);
  }
  const std::string& path() const { return path_; }

  // Renames the folder to `dir`/`name`, or the first free "name (N)"; it
  // is then the user's and stays. "" when it could not be moved.
  std::string keep_as(const std::string& dir, const std::string& name) {
    std::string placed = name;
    for (int tries = 0; tries < 1000; ++tries) {
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, (dir + "/" + placed).c_str(),
                      RENAME_NOREPLACE) == 0) {
        path_.clear();
        return placed;
      }
      if (errno != EEXIST && errno != ENOTEMPTY) return "";
      placed = free_name(dir, name, true);
    }
    return "";
  }

 private:
  std::string path_;
  Fd owner_lock_;
};

// `text` with the staging folder's path replaced by the destination's, so
// that messages name where the user will look.
std::string as_shown(std::string text, const std::string& staging, const std::string& dir) {
  for (size_t at = 0; (at = text.find(staging, at)) != std::string::npos; at += dir.size())
    text.replace(at, staging.size(), dir);
  return text;
}

// Extracts into `staging` (the members `selection` picked, or all); the
// failure's message and the warnings added name `dir` in place of the
// staging folder.
void extract_staged(const std::string& archive, const std::string& staging, const std::string& dir,
                    const MemberSelection* selection, const ArcOpts& opts, Progress& progress,
                    Warnings* warnings) {
  const size_t first_new = warnings ? warnings->size() : 0;
  struct ShowWarnings {
    Warnings* list;
    size_t from;
    const std::string& staging;
    const std::string& dir;
    ~ShowWarnings() {
      if (list)
        for (size_t i = from; i < list->size(); ++i) (*list)[i] = as_shown((*list)[i], staging, dir);
    }
  } show{warnings, first_new, staging, dir};
  try {
    if (selection)
      extract_members(archive, staging, *selection, opts, progress, warnings);
    else
      extract(archive, staging, opts, progress, warnings);
  } catch (const Error& e) {
    throw Error(e.code(), as_shown(e.path(), staging, dir), e.errnum());
  }
}

bool rename_noreplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Moving a folder to another parent rewrites its ".." entry, which needs
// write permission on the folder itself and bumps its modification time;
// a read-only root from the archive gets both back afterwards.
void move_root(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) throw_error(ErrorCode::kCannotStat, from, errno);
  bool dir = S_ISDIR(st.st_mode);
  if (dir && !(st.st_mode & S_IWUSR)) ::chmod(from.c_str(), (st.st_mode & 07777) | S_IWUSR);
  bool moved = rename_noreplace(from, to);
  int err = errno;
  if (dir) {
    const std::string& now = moved ? to : from;
    ::chmod(now.c_str(), st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, now.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  errno = err;
  if (!moved) throw std::system_error(err, std::generic_category(), to);
}


// Puts the new root at `target`, whose old entry the user agreed to
// replace: the old one is renamed aside in the same folder (so a read-only
// folder moves too) and deleted only once the new one is in place; if that
// fails it is put back.
void replace_root(const std::string& from, const std::string& dir, const std::string& target) {
  std::string aside;
  for (unsigned n = unsigned(::getpid());; ++n) {
    aside = dir + "/" + kAsidePrefix + std::to_string(n);
    if (rename_noreplace(target, aside)) break;
    if (errno != EEXIST) throw_error(ErrorCode::kCannotMoveAside, target, errno);
  }
  try {
    move_root(from, target);
  } catch (...) {
    std::rename(aside.c_str(), target.c_str());
    throw;
  }
  remove_tree(aside);
}

}  // namespace

std::string numbered_name(const std::string& name, int n, bool is_dir) {
  std::string tag = " (" + std::to_string(n) + ")";
  size_t dot = is_dir ? std::string::npos : name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

std::string free_name(const std::string& dir, const std::string& name, bool is_dir) {
  for (int n = 2;; ++n) {
    std::string candidate = numbered_name(name, n, is_dir);
    if (!entry_exists(dir + "/" + candidate)) return candidate;
  }
}

std::vector<std::string> archive_roots(const std::string& archive) {
  struct NameOut : libzpaq::Writer {
    std::string text;
    bool too_long = false;
    void put(int c) override {
      if (text.size() < kMaxRootList) text += char(c);
      else too_long = true;
    }
  } name;
  std::vector<std::string> roots;
  File f(std::fopen(archive.c_str(), "rb"));
  if (!f || std::fseek(f.get(), long(kHeaderSize), SEEK_SET) != 0) return roots;
  Progress unused;
  bool found = false;
  const bool read = succeeds([&] {
    FileIn in(f.get(), unused);
    libzpaq::Decompresser d;
    d.setInput(&in);
    found = d.findBlock() && d.findFilename(&name);
  });
  if (!read || !found) return roots;  // damaged: the extraction itself will say so
  if (name.too_long) return roots;
  // Root names never hold a '/', so the writer joins several with it.
  size_t start = 0;
  for (;;) {
    size_t slash = name.text.find('/', start);
    std::string root = name.text.substr(start, slash - start);
    if (root.empty() || root == "." || root == "..") return {};
    roots.push_back(root);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return roots;
}

std::string incomplete_name(const std::string& archive) {
  std::string name = archive.substr(archive.rfind('/') + 1);
  const std::string ext = ".zpaq";
  if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
    name.resize(name.size() - ext.size());
  return name + " (incomplete)";
}

ExpandResult expand(const std::string& archive, const std::string& dir,
                    const std::vector<std::string>& replace, const ArcOpts& opts,
                    Progress& progress, Warnings* warnings) {
  ExpandResult result;
  expand_into(archive, dir, replace, nullptr, opts, progress, warnings, result);
  return result;
}

void expand_into(const std::string& archive, const std::string& dir,
                 const std::vector<std::string>& replace, const MemberSelection* selection,
                 const ArcOpts& opts, Progress& progress, Warnings* warnings,
                 ExpandResult& result) {
  require_whole_path(dir, ErrorCode::kCannotCreate);
  make_dirs(dir);
  remove_stale_temps(dir);
  StagingFolder staging(dir);
  try {
    extract_staged(archive, staging.path(), dir, selection, opts, progress, warnings);
  } catch (const Error& e) {
    // What the extractor finished before the damage is whole and came from
    // verified blocks only (a half-written member is removed by then):
    // worth keeping, under a name that says it is not all.
    std::vector<std::string> saved;
    if (e.kind() == ErrorKind::kDamaged && dir_names(staging.path(), saved) && !saved.empty()) {
      result.kept = staging.keep_as(dir, incomplete_name(archive));
      if (!result.kept.empty()) {
        // mkdtemp made it private to this run; it is an ordinary folder now.
        ::chmod((dir + "/" + result.kept).c_str(), 0755);
        result.kept_files = count_files(dir + "/" + result.kept);
      }
    }
    throw;
  }
  check_cancel(progress);

  for (const std::string& root : list_dir(staging.path())) {
    std::string from = staging.path() + "/" + root;
    std::string target = dir + "/" + root;
    struct stat st;
    bool is_dir = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::string placed = root;
    try {
      bool agreed = std::find(replace.begin(), replace.end(), root) != replace.end();
      if (agreed && entry_exists(target)) {
        replace_root(from, dir, target);
      } else {
        // Another process may create the name between the check and the
        // rename; the rename itself refuses to replace, so try the next name.
        for (;;) {
          try {
            move_root(from, dir + "/" + placed);
            break;
          } catch (const std::system_error& e) {
            if (e.code().value() != EEXIST) throw;
            placed = free_name(dir, root, is_dir);
          }
        }
      }
    } catch (const std::system_error& e) {
      throw_error(ErrorCode::kCannotMoveIntoPlace, dir + "/" + placed, e.code().value());
    }
    result.files += count_files(dir + "/" + placed);
    result.placed.push_back(placed);
  }
}

}  // namespace qk
