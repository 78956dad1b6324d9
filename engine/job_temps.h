// job_temps.h - the temporaries a job leaves in the user's folders while it
// runs, each carrying its owner, and the sweep that removes those whose
// owner is gone.
//
// A compression writes its archive as "<archive name>.qkpart" + six random
// characters beside the archive; an expansion extracts into a staging
// folder ".qkexpand-" + six random characters inside the destination. The
// job that made one holds an exclusive flock(2) on it for as long as it
// exists; the kernel drops the lock when the process ends, however it ends
// (SIGKILL, a crash, a lost display). A later job in the same folder calls
// remove_stale_temps(), which removes every such entry that nobody holds a
// lock on: left by a job that died, or by a version that did not lock.
//
// A running job's entry is never touched: it is locked from before its name
// is visible to a sweep until after it is gone or renamed into place. The
// gap between creating an entry and locking it is covered by the folder's
// creation lock, a flock on the folder itself that creators hold shared
// (CreationLock) and a sweep holds exclusive.
//
// Where the folder cannot be opened for reading, nothing is locked or swept
// there: the job works as before and only the clean-up of older leftovers
// is lost.
#pragma once

#include <string>

#include "engine/posix.h"

namespace qk {

// The temporary archive beside the archive: archive name + marker + 6 chars.
inline constexpr char kPartMarker[] = ".qkpart";
// The staging folder inside the destination: prefix + 6 chars.
inline constexpr char kStagingPrefix[] = ".qkexpand-";
// A member being written or restored: member name + marker + 6 chars.
inline constexpr char kMemberTempMarker[] = ".qktmp";
// A spool's file where the file system has no O_TMPFILE (unlinked at once).
inline constexpr char kSpoolPrefix[] = "qkspool";
// An expansion's old entry, renamed aside while "Replace" puts the new one
// in its place: prefix + a number.
inline constexpr char kAsidePrefix[] = ".qkreplace-";

// The folder's creation lock, held shared from before a temporary is created
// until it is locked by its owner (try_own). Holds nothing when the
// folder cannot be opened.
class CreationLock {
 public:
  explicit CreationLock(int dir_fd);
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;
  ~CreationLock();

 private:
  Fd dir_;
};

// Takes the owner's exclusive lock on a temporary (a regular file or a
// folder) without waiting; false when another process holds it. The lock
// lasts until the last descriptor of that open file is closed. A creator
// calls it on its fresh temporary, which nobody else can hold yet.
bool try_own(int fd);

// Removes, directly inside `dir`, the temporary archives and staging
// folders that no running job owns. Silent: what cannot be removed stays.
void remove_stale_temps(const std::string& dir);

}  // namespace qk
