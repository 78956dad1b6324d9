// scan.h - the dropped path as an ordered list of archive items.
//
// Directories come before their contents, entries of one directory in byte
// order of their names, depth first. A root that is a link to a folder or a
// file is followed (its contents under the link's name); links below the
// root are stored as links and never followed. Special files and unreadable
// entries below the root become warning lines naming the reason. A root
// that cannot be stored or read is an error.
//
// A regular file with several names in the scanned trees is a file item
// at its first name and a hard-link item at each later one, which the
// producer stores as a link to the first (tar type '1'), so its bytes
// travel once. Hard-link items do not count in the total size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"

namespace qk {

enum ItemKind : uint8_t { kItemDir = 0, kItemFile = 1, kItemLink = 2, kItemHardLink = 3 };

struct Item {
  uint8_t kind = kItemDir;
  std::string name;   // path inside the archive: root name, then "/" components
  std::string path;   // files, hard links and directories: the path to open
  std::string link;   // symbolic links: the target; hard links: the first name's `name`
  uint32_t mode = 0;  // st_mode & 07777; 0777 for links
  uint64_t size = 0;  // regular files and hard links
  int64_t mtime = 0;
  uint32_t mtime_nsec = 0;
  // Regular files with more than one name: the inode, to find its others.
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Last component of the dropped path, trailing '/' ignored; for ".", ".."
// or "dir/" the last component of the resolved path; "archive" for "/".
std::string root_name(const std::string& path);

// open(2) that also takes paths of PATH_MAX bytes and more (files deep in
// a tree), reaching them in pieces. Returns the descriptor or -1 (errno).
int open_path(const std::string& path, int flags);

// Scans `path` into `items` (which may hold the items of roots scanned
// before, whose files the new ones may be hard links to); returns the
// total size of its regular files.
uint64_t scan_root(const std::string& path, std::vector<Item>& items,
                   Progress& progress, Warnings& warnings);

}  // namespace qk
