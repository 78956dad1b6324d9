#include "extract/extractor_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "engine/paths.h"
#include "extract/extractor.h"

namespace qk {

namespace {

// O_PATH needs only search permission on the parent, so a pre-existing
// directory without read permission can still be walked, and the descriptor
// serves every *at call made relative to it.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

template <typename Fn>
void for_each_component(const std::string& p, Fn fn) {
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    fn(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

bool is_link_at(int dir, const char* name) {
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

int make_dirs(const std::string& path) {
  // Failures do not stop the walk: existing directories are the common
  // case, and a real failure shows up when something is created inside.
  int first_error = 0;
  auto make = [&](const std::string& dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST && first_error == 0)
      first_error = errno;
  };
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') make(path.substr(0, i));
  if (!path.empty() && path.back() != '/') make(path);
  return first_error;
}

bool unsafe_path(const std::string& p) {
  if (p.empty() || p[0] == '/') return true;
  bool climbs = false;
  for_each_component(p, [&](const std::string& c) { climbs = climbs || c == ".."; });
  return climbs;
}

std::vector<std::string> path_steps(const std::string& name) {
  std::vector<std::string> steps;
  for_each_component(name, [&](const std::string& c) {
    if (!c.empty() && c != ".") steps.push_back(c);
  });
  return steps;
}

std::string member_key(const std::string& name) {
  std::string key;
  for (const std::string& step : path_steps(name)) key += (key.empty() ? "" : "/") + step;
  return key;
}

Walk walk_dirs(int root, const std::vector<std::string>& steps, size_t count, bool create,
               Fd& out) {
  Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return Walk::kFailed;
  for (size_t i = 0; i < count; ++i) {
    const char* c = steps[i].c_str();
    int fd = ::openat(cur.get(), c, kStepFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST) return Walk::kFailed;
      fd = ::openat(cur.get(), c, kStepFlags);
    }
    if (fd < 0) {
      // O_NOFOLLOW|O_DIRECTORY on a link fails with ELOOP or ENOTDIR; a
      // regular file in the way fails with ENOTDIR too and is no link.
      int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && is_link_at(cur.get(), c)) return Walk::kUnderLink;
      errno = err;
      return err == ENOTDIR ? Walk::kNotDir : Walk::kFailed;
    }
    cur.reset(fd);
  }
  out = std::move(cur);
  return Walk::kOk;
}

Walk open_parent(int root, const std::string& name, bool create, Fd& dir, std::string& leaf) {
  leaf = leaf_of(name);
  std::vector<std::string> steps = path_steps(dir_of(name));  // "." and "/" give none
  return walk_dirs(root, steps, steps.size(), create, dir);
}

}  // namespace qk
