// scan.h - the dropped path as an ordered list of archive items.
//
// Directories come before their contents, entries of one directory in byte
// order of their names, depth first. Links are stored as links and never
// followed; special files and unreadable entries below the root become
// warning lines. Only a root that cannot be stored is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"

namespace qk {

enum ItemKind : uint8_t { kItemDir = 0, kItemFile = 1, kItemLink = 2 };

struct Item {
  uint8_t kind = kItemDir;
  std::string name;   // path inside the archive: root name, then "/" components
  std::string path;   // regular files: the path to open
  std::string link;   // symbolic links: the target
  uint32_t mode = 0;  // st_mode & 07777; 0777 for links
  uint64_t size = 0;  // regular files only
  int64_t mtime = 0;
};

// Last component of the dropped path; "archive" when that is empty.
std::string root_name(const std::string& path);

// Scans `path` into `items`; returns the total size of its regular files.
uint64_t scan_root(const std::string& path, std::vector<Item>& items,
                   Progress& progress, Warnings& warnings);

void scan_dir(const std::string& dir, const std::string& prefix, std::vector<Item>& items,
              uint64_t& total, Progress& progress, Warnings& warnings);

}  // namespace qk
