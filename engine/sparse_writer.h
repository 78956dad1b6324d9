// sparse_writer.h - writes a file from front to back, leaving its long
// zero runs as holes.
//
// qk::SparseWriter takes a new, empty file's descriptor and the bytes of
// the file in pieces of any size and alignment. It holds one block of
// kSparseBlock bytes, aligned to the file's offsets; a block that is all
// zeros is not written (the offset moves past it), any other block is
// written whole. finish() writes what is held of the last block (left out
// too when it is all zeros) and sets the file's length with ftruncate, so
// the file reads back byte for byte as given. A file system without holes
// stores the zeros instead; the bytes are the same.
//
// A 1 GiB file that is mostly zeros thus comes back occupying about what
// its data does, not 1 GiB. Failures throw qk::Error kWriteFailed naming
// `path` (for messages only) and the errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/posix.h"

namespace qk {

// Large enough that a hole saves whole file-system blocks on any common
// file system, small enough that a short zero run inside data is found.
constexpr size_t kSparseBlock = 64 * 1024;

class SparseWriter {
 public:
  SparseWriter(Fd fd, std::string path);
  SparseWriter(const SparseWriter&) = delete;
  SparseWriter& operator=(const SparseWriter&) = delete;

  int fd() const { return fd_.get(); }
  // Bytes given so far: the length finish() gives the file.
  uint64_t size() const { return offset_ + held_; }

  void write(const unsigned char* p, size_t n);
  // Writes the held tail and sets the length; call once, after the last write.
  void finish();
  // Closes the descriptor now; false when close failed (errno says why).
  bool close();

 private:
  void put_block(const unsigned char* p, size_t n);

  Fd fd_;
  std::string path_;
  std::unique_ptr<unsigned char[]> block_;
  size_t held_ = 0;      // bytes of the current block in block_
  uint64_t offset_ = 0;  // file offset of the current block
};

}  // namespace qk
