#include "compress/scan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>
#include <utility>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/paths.h"
#include "engine/posix.h"

namespace qk {
namespace {

constexpr size_t kLinkMax = 4095;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool read_link_at(int dir, const char* name, std::string& target) {
  char buf[kLinkMax];
  ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  if (n < 0) return false;
  target.assign(buf, size_t(n));
  return true;
}

Item make_item(uint8_t kind, const std::string& name, const struct stat& st) {
  Item it;
  it.kind = kind;
  it.name = name;
  it.mode = kind == kItemLink ? 0777 : st.st_mode & 07777;
  it.size = kind == kItemFile ? uint64_t(st.st_size) : 0;
  it.mtime = int64_t(st.st_mtim.tv_sec);
  it.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
  if (kind == kItemFile && st.st_nlink > 1) {
    it.dev = uint64_t(st.st_dev);
    it.ino = uint64_t(st.st_ino);
  }
  return it;
}

// Turns every file item from `first` on whose inode an earlier item already
// has into a hard-link item naming that one; returns the bytes they no
// longer add to the total.
uint64_t link_second_names(std::vector<Item>& items, size_t first) {
  std::map<std::pair<uint64_t, uint64_t>, size_t> first_name;
  uint64_t saved = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (it.kind != kItemFile || it.ino == 0) continue;
    auto found = first_name.emplace(std::make_pair(it.dev, it.ino), i);
    if (found.second || i < first) continue;
    it.kind = kItemHardLink;
    it.link = items[found.first->second].name;
    saved += it.size;
  }
  return saved;
}

// The names below one directory, in byte order (std::string compares as
// unsigned char): no locale, no case folding, directories not grouped.
bool list_names(int dir, std::vector<std::string>& names) {
  DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!d) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

// The entries `names` of the open directory `dir`, already listed.
static void scan_names(int dir, const std::string& dir_path, const std::string& prefix,
                const std::vector<std::string>& names, std::vector<Item>& items, uint64_t& total,
                Progress& progress, Warnings& warnings);

std::string root_name(const std::string& path) {
  std::string name = leaf_of(without_trailing_slashes(path));
  if (name.empty() || name == "." || name == ".." || name == "/") {
    // "proj/", ".", "..": the name the directory really has, so that no
    // member starts with "./" or "../" (which extraction would refuse).
    char* real = ::realpath(path.c_str(), nullptr);
    name = real ? leaf_of(without_trailing_slashes(real)) : std::string();
    std::free(real);
  }
  return name.empty() || name == "/" ? "archive" : name;
}

int open_path(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
  // Longer than the kernel takes in one call: reach it in pieces below the
  // limit, each relative to the directory the one before reached.
  Fd dir;
  int at = AT_FDCWD;
  size_t pos = 0;
  while (path.size() - pos >= PATH_MAX) {
    size_t cut = path.rfind('/', pos + PATH_MAX - 1);
    if (cut == std::string::npos || cut <= pos) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = ::openat(at, path.substr(pos, cut - pos).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    dir.reset(fd);
    at = fd;
    pos = cut + 1;
  }
  return ::openat(at, path.c_str() + pos, flags);
}

uint64_t scan_root(const std::string& path, std::vector<Item>& items, Progress& progress,
                   Warnings& warnings) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    throw_error(ErrorCode::kCannotStat, path, errno);
  std::string name = root_name(path);
  // What the user chose is what they mean to keep: a root that is a link to
  // a folder or a file is followed and its contents archived under the
  // link's name, or deleting the original after "Done" would lose it. Links
  // below the root stay links; a link to nothing we can store stays a link.
  std::string file_path = path;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (::stat(path.c_str(), &target) == 0 && (S_ISDIR(target.st_mode) || S_ISREG(target.st_mode))) {
      st = target;
      // Files and folders are opened with O_NOFOLLOW: name what the link
      // leads to.
      char* real = ::realpath(path.c_str(), nullptr);
      if (!real) throw_error(ErrorCode::kCannotStat, path, errno);
      file_path = real;
      std::free(real);
    }
  }
  uint64_t total = 0;
  const size_t first = items.size();
  if (S_ISDIR(st.st_mode)) {
    // What was dropped must be readable: an archive of an empty shell would
    // look like success. Below the root, unreadable entries are warnings.
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (!dir.valid() || !list_names(dir.get(), names))
      throw_error(ErrorCode::kCannotReadDir, path, errno);
    items.push_back(make_item(kItemDir, name, st));
    items.back().path = file_path;
    check_cancel(progress);
    scan_names(dir.get(), path, name, names, items, total, progress, warnings);
  } else if (S_ISREG(st.st_mode)) {
    Fd f(::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid()) throw_error(ErrorCode::kCannotOpenInput, path, errno);
    items.push_back(make_item(kItemFile, name, st));
    items.back().path = file_path;
    total = uint64_t(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    Item it = make_item(kItemLink, name, st);
    if (!read_link_at(AT_FDCWD, path.c_str(), it.link))
      throw_error(ErrorCode::kBadSymlink, path, errno);
    items.push_back(std::move(it));
  } else {
    throw_error(ErrorCode::kUnsupportedInput, path);
  }
  return total - link_second_names(items, first);
}

// Everything is reached relative to the directory's descriptor, so no call
// ever sees the whole path: trees deeper than PATH_MAX bytes scan like any
// other. One descriptor per level is open while its subtree is walked.
static void scan_dir(int dir, const std::string& dir_path, const std::string& prefix,
              std::vector<Item>& items, uint64_t& total, Progress& progress, Warnings& warnings) {
  check_cancel(progress);
  std::vector<std::string> names;
  if (!list_names(dir, names)) {
    warnings.push_back("cannot read dir: " + dir_path + errno_suffix(errno));
    return;
  }
  scan_names(dir, dir_path, prefix, names, items, total, progress, warnings);
}

static void scan_names(int dir, const std::string& dir_path, const std::string& prefix,
                const std::vector<std::string>& names, std::vector<Item>& items, uint64_t& total,
                Progress& progress, Warnings& warnings) {
  for (const std::string& n : names) {
    std::string full = dir_path + "/" + n;
    std::string rel = prefix + "/" + n;
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      warnings.push_back("stat failed: " + full + errno_suffix(errno));
    } else if (S_ISDIR(st.st_mode)) {
      items.push_back(make_item(kItemDir, rel, st));
      items.back().path = full;
      Fd sub(::openat(dir, n.c_str(), kDirFlags));
      if (!sub.valid()) {
        warnings.push_back("cannot read dir: " + full + errno_suffix(errno));
        continue;
      }
      scan_dir(sub.get(), full, rel, items, total, progress, warnings);
    } else if (S_ISREG(st.st_mode)) {
      items.push_back(make_item(kItemFile, rel, st));
      items.back().path = full;
      total += uint64_t(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      Item it = make_item(kItemLink, rel, st);
      if (read_link_at(dir, n.c_str(), it.link)) {
        items.push_back(std::move(it));
      } else {
        warnings.push_back("bad symlink: " + full + errno_suffix(errno));
      }
    } else {
      warnings.push_back("skipped special file: " + full);
    }
  }
}

std::string kind_of_name(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t leaf = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= leaf) return std::string();
  std::string kind = name.substr(dot + 1);
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return kind;
}

bool in_git_object_store(const std::string& name) {
  return name.find(".git/objects/") != std::string::npos;
}

void order_by_kind(std::vector<Item>& items) {
  // Rank by what an item is; within a rank, directories, links and hard
  // links keep the scan's order (stable sort); files go object stores
  // first, then by kind, then by name.
  auto rank = [](const Item& it) {
    switch (it.kind) {
      case kItemDir: return 0;
      case kItemLink: return 1;
      case kItemFile: return 2;
      default: return 3;  // hard links: after every first name
    }
  };
  std::vector<std::string> kinds(items.size());
  std::vector<char> object_store(items.size(), 0);
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    order[i] = i;
    if (items[i].kind != kItemFile) continue;
    kinds[i] = kind_of_name(items[i].name);
    object_store[i] = in_git_object_store(items[i].name);
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int ra = rank(items[a]), rb = rank(items[b]);
    if (ra != rb) return ra < rb;
    if (ra != 2) return false;
    if (object_store[a] != object_store[b]) return object_store[a] > object_store[b];
    if (kinds[a] != kinds[b]) return kinds[a] < kinds[b];
    return items[a].name < items[b].name;
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace qk
