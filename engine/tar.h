// tar.h - the tar stream inside every archive: writer and push parser.
//
// The stream is POSIX ustar headers in 512-byte blocks, GNU 'L'/'K' records
// for names and link targets over 100 bytes, and one type of our own, 'g':
// a regular file whose data is a transform record. Numeric fields are octal
// below 2^33 and base-256 (0x80, three zeros, 64-bit big-endian) above.
// The stream ends with 1,024 zero bytes; the parser stops at the first
// all-zero header and never looks at anything after it.
//
// qk::TarWriter serialises into a byte sink. qk::TarParser is fed decoded
// bytes in arbitrary pieces and reports members through three callbacks;
// member data passes through in the pieces it arrived in, never buffered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/spool.h"

namespace qk {

struct TarEntry {
  char type = '0';   // a NUL typeflag is reported as '0'
  std::string name;
  std::string link;
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;
};

class TarWriter {
 public:
  explicit TarWriter(ByteSink sink) : sink_(std::move(sink)) {}

  void header(const std::string& name, char type, uint64_t size, uint32_t mode,
              int64_t mtime, const std::string& link);
  void file_header(const std::string& name, uint64_t size, uint32_t mode, int64_t mtime);
  void directory_header(const std::string& name, uint32_t mode, int64_t mtime);
  void symlink_header(const std::string& name, const std::string& target, int64_t mtime);
  void write_data(const void* data, size_t n);
  void finish_member();
  void end();

  // Zero bytes that pad a member of `size` data bytes to the block size.
  static uint64_t padding(uint64_t size) { return (512 - size % 512) % 512; }

 private:
  void long_record(char type, const std::string& text);

  ByteSink sink_;
  uint64_t remaining_ = 0;
  uint64_t total_ = 0;
};

class TarParser {
 public:
  // Long names and link targets longer than this are refused: real ones are
  // a few KiB at most, and the size field of a damaged archive is not to be
  // trusted with an allocation.
  static constexpr uint64_t kMaxLongName = 64 * 1024;

  using EntryFn = std::function<bool(const TarEntry&)>;
  using DataFn = std::function<void(const unsigned char*, size_t)>;
  using EndFn = std::function<void()>;

  TarParser(EntryFn on_entry, DataFn on_data, EndFn on_end = nullptr);

  void push(const unsigned char* bytes, size_t n);
  void push(const char* bytes, size_t n) {
    push(reinterpret_cast<const unsigned char*>(bytes), n);
  }
  bool done() const { return finished_; }

 private:
  enum State { kHeader = 0, kData = 1, kPadding = 2, kLongName = 4, kFinished = 6 };
  void parse_header();
  void end_member();

  EntryFn on_entry_;
  DataFn on_data_;
  EndFn on_end_;
  State state_ = kHeader;
  unsigned char header_[512];
  size_t fill_ = 0;
  TarEntry entry_;
  uint64_t data_left_ = 0;
  uint64_t pad_left_ = 0;
  bool deliver_ = false;
  std::string long_buf_;
  char long_type_ = 0;
  std::string pending_name_;
  std::string pending_link_;
  bool have_name_ = false;
  bool have_link_ = false;
  bool finished_ = false;
};

// Parses one numeric header field (octal, or base-256 when bit 7 is set).
uint64_t tar_number(const unsigned char* field, int width);

}  // namespace qk
