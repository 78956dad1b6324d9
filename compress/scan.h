// scan.h - the dropped path as an ordered list of archive items.
//
// scan_root lists directories before their contents, entries of one
// directory in byte order of their names, depth first; order_by_kind then
// gives the list the order of the stream. A root that is a link to a folder or a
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

// The member order of the stream: every directory first (in scan order,
// so each comes before its contents and after its parent), then symbolic
// links, then files: those of git object stores first (in_git_object_store),
// then the others grouped by kind: by extension (ASCII letters folded, no
// extension first), then by name in byte order; hard-link items last, in
// scan order, so each follows the file item of its first name. Files of
// one kind side by side give the context models and the transforms' output
// neighbours alike, which makes the archive smaller. An object store's
// packs and loose objects, inflated by the transforms, hold the text of
// the work tree's files: first in the stream, they share the first block
// with the files that follow them, whose copies the models then find (a
// documents folder holding a source repository: 5% smaller). Extraction
// does not depend on the order.
void order_by_kind(std::vector<Item>& items);

// The extension `order_by_kind` groups by: what follows the last '.' of
// the name's last component, unless that dot opens it (".profile"),
// ASCII letters in lower case; empty when there is none.
std::string kind_of_name(const std::string& name);

// Whether a file's archive name lies in a git object store: below a folder
// whose name ends in ".git" (a work tree's ".git" or a bare repository),
// in its "objects/".
bool in_git_object_store(const std::string& name);

}  // namespace qk
