// posix.h - RAII owners for the operating system's resources.
//
// Unwinding after a failure or a cancellation is what cleans up in this
// program, so descriptors, stdio files, mappings and temporary files are
// each held by an owner whose destructor releases them.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qk {

// " (No such file or directory)" for a non-zero errno, else "".
inline std::string errno_suffix(int err) {
  return err ? std::string(" (") + std::strerror(err) + ")" : std::string();
}

// A path with a NUL byte in it would reach the system cut short at the NUL,
// naming another file; such a path is refused with `message` + path.
inline void require_whole_path(const std::string& path, const char* message) {
  if (path.find('\0') != std::string::npos) throw std::runtime_error(message + path);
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

// A path that is unlinked on destruction unless keep() was called.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { remove(); }

  const std::string& path() const { return path_; }
  bool armed() const { return !path_.empty(); }
  void set(std::string path) { remove(); path_ = std::move(path); }
  void keep() { path_.clear(); }  // the file has been moved into place
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  std::string path_;
};

}  // namespace qk
