// extractor_paths.h - name rules and link-proof walks for the member writer.
//
// Member names and link targets come from the archive, which may have been
// crafted. A name is refused when it could climb out of the target directory
// (empty, absolute, or with a ".." component). Everything else is created
// relative to a descriptor of the target directory, reached one component at
// a time with O_NOFOLLOW: a symbolic link below the target, whether this run
// made it or it was there before, is never passed through. The target
// directory itself and its parents may be links; they are followed once,
// when the target is opened.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/posix.h"

namespace qk {

// True when `p` is empty, starts with '/', or has a component "..".
// Components are the pieces between '/' characters, empty ones included.
bool unsafe_path(const std::string& p);

// The directory steps of a safe name: its components without the empty ones
// and "." (which stay where they are), in order.
std::vector<std::string> path_steps(const std::string& name);

// A safe name as one string: its steps joined by '/', so that "./a//b"
// and "a/b", which name the same place, are equal.
std::string member_key(const std::string& name);

enum class Walk { kOk, kUnderLink, kNotDir, kFailed };

// Opens root/steps[0]/.../steps[count-1] as an O_PATH directory descriptor
// into `out`. A component that is a symbolic link gives kUnderLink, one that
// is another kind of file kNotDir; one that is missing is made (mode 0755)
// when `create` is set, else kFailed, like any other error (errno tells
// why). `root` itself is used as it is.
Walk walk_dirs(int root, const std::vector<std::string>& steps, size_t count, bool create,
               Fd& out);

// Opens the directory that holds the last component of `name` (walking and,
// with `create`, making the ones before it) and returns that last component
// in `leaf`, exactly as written: it is empty or "." for a name that ends in
// '/' or "/.", where no file or link can be made.
Walk open_parent(int root, const std::string& name, bool create, Fd& dir, std::string& leaf);

// Access and modification time both set to the member's mtime, as
// futimens/utimensat take them.
inline void both_times(timespec (&ts)[2], int64_t mtime, uint32_t mtime_nsec) {
  ts[0].tv_sec = ts[1].tv_sec = time_t(mtime);
  ts[0].tv_nsec = ts[1].tv_nsec = long(mtime_nsec);
}

}  // namespace qk
