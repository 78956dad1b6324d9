#include "compress/scan.h"

#include <algorithm>
#include <dirent.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qk {
namespace {

constexpr size_t kLinkMax = 4095;

bool read_link(const std::string& path, std::string& target) {
  char buf[kLinkMax];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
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
  it.mtime = int64_t(st.st_mtime);
  return it;
}

}  // namespace

std::string root_name(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "archive" : name;
}

uint64_t scan_root(const std::string& path, std::vector<Item>& items, Progress& progress,
                   Warnings& warnings) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  std::string name = root_name(path);
  uint64_t total = 0;
  if (S_ISDIR(st.st_mode)) {
    items.push_back(make_item(kItemDir, name, st));
    scan_dir(path, name, items, total, progress, warnings);
  } else if (S_ISREG(st.st_mode)) {
    items.push_back(make_item(kItemFile, name, st));
    items.back().path = path;
    total = uint64_t(st.st_size);
  } else if (S_ISLNK(st.st_mode)) {
    Item it = make_item(kItemLink, name, st);
    if (!read_link(path, it.link)) throw std::runtime_error("bad symlink: " + path);
    items.push_back(std::move(it));
  } else {
    throw std::runtime_error("unsupported input type: " + path);
  }
  return total;
}

void scan_dir(const std::string& dir, const std::string& prefix, std::vector<Item>& items,
              uint64_t& total, Progress& progress, Warnings& warnings) {
  check_cancel(progress);
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      warnings.push_back("cannot read dir: " + dir);
      return;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);  // one handle open at a time, however deep the tree
  }
  std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned char

  for (const std::string& n : names) {
    std::string full = dir + "/" + n;
    std::string rel = prefix + "/" + n;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      warnings.push_back("stat failed: " + full);
    } else if (S_ISDIR(st.st_mode)) {
      items.push_back(make_item(kItemDir, rel, st));
      scan_dir(full, rel, items, total, progress, warnings);
    } else if (S_ISREG(st.st_mode)) {
      items.push_back(make_item(kItemFile, rel, st));
      items.back().path = full;
      total += uint64_t(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      Item it = make_item(kItemLink, rel, st);
      if (read_link(full, it.link)) {
        items.push_back(std::move(it));
      } else {
        warnings.push_back("bad symlink: " + full);
      }
    } else {
      warnings.push_back("skipped special file: " + full);
    }
  }
}

}  // namespace qk
