/*
 * Builds random temporary names, creates unique files with them, and lists and removes directory
 * trees by path. create_unique_file gives create_unique an openat with O_EXCL, so a name that is
 * already taken fails with EEXIST and another suffix is tried.
 */
#include "engine/posix.h"

#include <atomic>
#include <dirent.h>
#include <ctime>
#include <sys/random.h>

namespace qk {

std::string random_suffix() {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  if (::getrandom(r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r)) {
    // No entropy yet (early boot): the clock, the process and a counter
    // still differ between runs, and O_EXCL catches any collision.
    static std::atomic<uint64_t> counter{0};
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The fallback mixes the clock's nanoseconds, the process id shifted left by 20 and a counter
    // that moves on with each call, then draws each byte from a 64-bit state stepped once per
    // byte.
    uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(::getpid()) << 20) ^ counter.fetch_add(7919);
    for (unsigned char& c : r) {
      c = static_cast<unsigned char>(x);
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c ^= static_cast<unsigned char>(x >> 56);
    }
  }
  std::string s(6, 'A');
  // Each byte picks one of the 62 letters and digits, the characters kind_of in job_temps.cpp
  // accepts through isalnum.
  for (size_t i = 0; i < 6; ++i) s[i] = kChars[r[i] % 62];
  return s;
}

int create_unique_file(int dir, const std::string& base, const char* marker, std::string& leaf) {
  return create_unique(base, marker, leaf, [dir](const std::string& name) {
    return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
}

bool dir_names(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);  // one handle open at a time, however deep the caller recurses
  return true;
}

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat rather than stat, so a link to a folder is unlinked as a link and the folder it points
  // to stays.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  std::vector<std::string> names;
  dir_names(path, names);
  for (const std::string& n : names) remove_tree(path + "/" + n);
  ::rmdir(path.c_str());
}

}  // namespace qk
