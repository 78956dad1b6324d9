/*
 * Recognises the job temporaries by name, opens each one without following links, and removes
 * those whose owner lock can be taken. The sweep holds an exclusive flock on the folder, which
 * waits until no creator holds a shared CreationLock. A name matches only with exactly six letters
 * or digits after its prefix or marker, so ".qkpart1" or a name with a seventh character is left
 * alone.
 */
#include "engine/job_temps.h"

#include <sys/file.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace qk {
namespace {

constexpr size_t kRandomChars = 6;  // random_suffix() and mkdtemp's XXXXXX

bool random_tail(const std::string& name, size_t from) {
  if (name.size() != from + kRandomChars) return false;
  for (size_t i = from; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

enum class TempKind { kNone, kPart, kStaging };

// "a.tar.qkpartAb3xY9" matches as a part, but ".qkpartAb3xY9" does not: its size 13 is not above 7
// + 6, so an archive name before the marker is required.
TempKind kind_of(const std::string& name) {
  const size_t prefix = std::strlen(kStagingPrefix);
  if (name.compare(0, prefix, kStagingPrefix) == 0 && random_tail(name, prefix))
    return TempKind::kStaging;
  const size_t marker = std::strlen(kPartMarker);
  if (name.size() > marker + kRandomChars) {
    const size_t at = name.size() - kRandomChars - marker;
    if (name.compare(at, marker, kPartMarker) == 0 && random_tail(name, at + marker))
      return TempKind::kPart;
  }
  return TempKind::kNone;
}

// Opens the entry `name` of `dir` as the kind it claims to be, never
// through a link; -1 for anything else.
int open_as(int dir, const std::string& name, TempKind kind) {
  // O_NONBLOCK keeps the open of a FIFO bearing a part's name from waiting; the S_ISREG check then
  // refuses it, as O_DIRECTORY refuses a staging name that is no folder.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (kind == TempKind::kStaging ? O_DIRECTORY : 0);
  Fd fd(::openat(dir, name.c_str(), flags));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return -1;
  if (kind == TempKind::kPart && !S_ISREG(st.st_mode)) return -1;
  return fd.release();
}

}  // namespace

CreationLock::CreationLock(int dir_fd)
    : dir_(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // A failed flock drops the descriptor, so the lock holds nothing and the destructor has nothing
  // to unlock.
  if (dir_.valid() && ::flock(dir_.get(), LOCK_SH) != 0) dir_.reset();
}

CreationLock::~CreationLock() {
  if (dir_.valid()) ::flock(dir_.get(), LOCK_UN);
}

bool try_own(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void remove_stale_temps(const std::string& dir) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The exclusive lock waits out every creator's shared lock, so no entry is met between its
  // creation and its owner's lock.
  if (!folder.valid() || ::flock(folder.get(), LOCK_EX) != 0) return;
  std::vector<std::string> names;
  dir_names(dir, names);
  for (const std::string& name : names) {
    const TempKind kind = kind_of(name);
    if (kind == TempKind::kNone) continue;
    Fd entry(open_as(folder.get(), name, kind));
    // A lock held elsewhere means a running job: leave it alone.
    if (!entry.valid() || !try_own(entry.get())) continue;
    if (kind == TempKind::kPart)
      ::unlinkat(folder.get(), name.c_str(), 0);
    else
      remove_tree(dir + "/" + name);
  }
  ::flock(folder.get(), LOCK_UN);
}

}  // namespace qk
