// posix.h - RAII owners for the operating system's resources.
//
// Unwinding after a failure or a cancellation is what cleans up in this
// program, so descriptors, stdio files, mappings and temporary files are
// each held by an owner whose destructor releases them.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/error.h"

namespace qk {

// A path with a NUL byte in it would reach the system cut short at the NUL,
// naming another file; such a path is refused with `code` and the path.
inline void require_whole_path(const std::string& path, ErrorCode code) {
  if (path.find('\0') != std::string::npos) throw_error(code, path);
}

// A file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept { reset(o.release()); return *this; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A stdio file, closed on destruction (close() reports the result instead).
class File {
 public:
  File() = default;
  explicit File(std::FILE* f) : f_(f) {}
  File(File&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { if (f_) std::fclose(f_); }

  std::FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  // Closes now; false when fclose failed (buffered data may be lost).
  bool close() {
    if (!f_) return true;
    int rc = std::fclose(f_);
    f_ = nullptr;
    return rc == 0;
  }

 private:
  std::FILE* f_ = nullptr;
};

// A read-only private mapping of a whole open file, unmapped on
// destruction. Invalid when the descriptor is not a regular file, is empty,
// or cannot be mapped; the descriptor stays the caller's.
class Mapping {
 public:
  explicit Mapping(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const unsigned char*>(p);
    size_ = size_t(st.st_size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { if (data_) ::munmap(const_cast<unsigned char*>(data_), size_); }

  bool valid() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Anonymous zero-filled memory of `count` elements of T, unmapped on
// destruction, with huge pages asked for (MADV_HUGEPAGE): a walk that
// jumps across tens of MiB (the inverse BWT) otherwise misses the TLB on
// nearly every step. Throws std::bad_alloc, as a vector would, when it
// cannot be mapped.
template <typename T>
class HugeArray {
 public:
  explicit HugeArray(size_t count) : bytes_(count ? count * sizeof(T) : 1) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes_, MADV_HUGEPAGE);  // a hint: without it, the walk is only slower
    data_ = static_cast<T*>(p);
  }
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;
  ~HugeArray() { ::munmap(data_, bytes_); }

  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  size_t bytes_;
  T* data_ = nullptr;
};

// A temporary entry, unlinked on destruction unless keep() was called. It
// is named relative to a directory descriptor of its own (a duplicate of the
// one it was created in), so the removal hits the entry this run created
// even if the path leading to it has been changed since; `path` is only for
// messages (and the fallback when no descriptor could be kept).
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::string path) { set(std::move(path)); }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { remove(); }

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }  // within its directory
  bool armed() const { return !path_.empty(); }
  // A path relative to the working directory (or absolute).
  void set(std::string path) {
    remove();
    name_ = path_ = std::move(path);
  }
  // `name` inside the directory `dir`; `path` is how messages show it, and
  // what is removed should no descriptor be left to keep (EMFILE).
  void set_at(int dir, std::string name, std::string path) {
    remove();
    dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    name_ = std::move(name);
    path_ = std::move(path);
  }
  void keep() {  // the entry has been moved into place
    name_.clear();
    path_.clear();
    dir_.reset();
  }
  void remove() {
    if (dir_.valid())
      ::unlinkat(dir_.get(), name_.c_str(), 0);
    else if (!path_.empty())
      ::unlink(path_.c_str());
    keep();
  }

 private:
  Fd dir_;
  std::string name_;
  std::string path_;
};

// True when something (of any kind, a dangling link too) is at `path`.
inline bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Appends the names in `dir` (not "." and ".."), unsorted; false when it
// cannot be read (errno says why).
bool dir_names(const std::string& dir, std::vector<std::string>& names);

// Removes `path` and, for a folder, everything below it, first giving each
// folder u+rwx so read-only trees go too. Never follows a symbolic link.
void remove_tree(const std::string& path);

// Six random characters from [A-Za-z0-9] for a temporary name.
std::string random_suffix();

// Calls create(name) with names `base` + `marker` + random_suffix() until it
// returns a value >= 0 or fails with anything but EEXIST (errno is kept),
// at most 100 times; `leaf` receives the last name tried. `create` must fail
// with EEXIST on an existing entry (O_CREAT|O_EXCL, symlinkat, mkdirat), so
// the entry it makes is new and this run's alone. `base` is cut so that the
// name fits in one directory entry (NAME_MAX bytes).
template <typename Create>
int create_unique(const std::string& base, const char* marker, std::string& leaf, Create create) {
  const size_t room = 255 - std::strlen(marker) - 6;
  const std::string stem = base.substr(0, base.size() < room ? base.size() : room) + marker;
  int rc = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    leaf = stem + random_suffix();
    rc = create(leaf);
    if (rc >= 0 || errno != EEXIST) break;
  }
  return rc;
}

// A new file `base` + `marker` + six random characters in the directory
// `dir` (AT_FDCWD for the working directory), opened for writing with
// O_CREAT|O_EXCL|O_NOFOLLOW: never an existing file, never through a link.
// Returns the descriptor, or -1 with errno set.
int create_unique_file(int dir, const std::string& base, const char* marker, std::string& leaf);

}  // namespace qk
