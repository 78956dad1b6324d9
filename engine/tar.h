// tar.h - the tar stream inside every archive: writer and push parser.
//
// The stream is POSIX ustar headers in 512-byte blocks, GNU 'L'/'K' records
// for names and link targets over 100 bytes, and one type of our own, 'g':
// a regular file whose data is a transform record. Numeric fields are octal
// below 2^33 and base-256 (0x80, three zeros, 64-bit big-endian) above.
// The stream ends with 1,024 zero bytes; the parser stops at the first
// all-zero header and never looks at anything after it.
//
// What ustar fields cannot hold travels in a POSIX pax extended header
// (type 'x', records "LEN key=value\n") written just before the member it
// describes, and before that member's 'L'/'K' records, so that a reader
// that does not know 'x' skips it as an unknown member without losing a
// pending long name. The writer emits one only where needed: "mtime" with
// nanoseconds when the sub-second part is not zero, plus whatever records
// were queued with add_record(). The parser reads "mtime", "path",
// "linkpath" and "size" (overriding the header and any long record), keeps
// the others in TarEntry::records, and refuses malformed or oversized pax
// data as a damaged stream. In this stream 'g' is never a pax global header.
//
// qk::TarWriter serialises into a byte sink. qk::TarParser is fed decoded
// bytes in arbitrary pieces and reports members through three callbacks;
// member data passes through in the pieces it arrived in, never buffered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/spool.h"

namespace qk {

// Pax records in the order they were written: (key, value).
using PaxRecords = std::vector<std::pair<std::string, std::string>>;

struct TarEntry {
  char type = '0';   // a NUL typeflag is reported as '0'
  std::string name;
  std::string link;  // symbolic links: the target; hard links ('1'): the member linked to
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t mtime = 0;        // seconds, rounded down
  uint32_t mtime_nsec = 0;  // 0..999999999, from a pax "mtime" record
  PaxRecords records;       // pax records other than mtime, path, linkpath, size
};

class TarWriter {
 public:
  explicit TarWriter(ByteSink sink) : sink_(std::move(sink)) {}

  // `mtime_nsec` other than 0, or records queued by add_record(), put a pax
  // header before the member.
  void header(const std::string& name, char type, uint64_t size, uint32_t mode,
              int64_t mtime, const std::string& link, uint32_t mtime_nsec = 0);
  void file_header(const std::string& name, uint64_t size, uint32_t mode, int64_t mtime,
                   uint32_t mtime_nsec = 0);
  void directory_header(const std::string& name, uint32_t mode, int64_t mtime,
                        uint32_t mtime_nsec = 0);
  void symlink_header(const std::string& name, const std::string& target, int64_t mtime,
                      uint32_t mtime_nsec = 0);
  // A second name of a file already in the stream as member `target`.
  void hardlink_header(const std::string& name, const std::string& target, uint32_t mode,
                       int64_t mtime, uint32_t mtime_nsec = 0);
  // A pax record for the next header only.
  void add_record(const std::string& key, const std::string& value);
  // Forgets the records queued for a member that is not written after all.
  void drop_records() { records_.clear(); }
  void write_data(const void* data, size_t n);
  void finish_member();
  void end();

  // Zero bytes that pad a member of `size` data bytes to the block size.
  static uint64_t padding(uint64_t size) { return (512 - size % 512) % 512; }

 private:
  void long_record(char type, const std::string& text);
  void raw_header(const std::string& name, char type, uint64_t size, uint32_t mode,
                  int64_t mtime, const std::string& link);

  ByteSink sink_;
  std::string records_;  // encoded pax records for the next header
  uint64_t remaining_ = 0;
  uint64_t total_ = 0;
};

class TarParser {
 public:
  // Long names and link targets longer than this are refused: real ones are
  // a few KiB at most, and the size field of a damaged archive is not to be
  // trusted with an allocation.
  static constexpr uint64_t kMaxLongName = 64 * 1024;
  // The same for one pax header's data: room for a long path, ACLs and a
  // few extended attributes of the sizes file systems allow.
  static constexpr uint64_t kMaxPaxHeader = 1024 * 1024;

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
  enum State { kHeader = 0, kData = 1, kPadding = 2, kLongName = 4, kPax = 5, kFinished = 6 };
  void parse_header();
  // Appends up to the rest of the current record's data from the piece
  // (advancing it); true once the record is complete.
  bool collect(std::string& record, const unsigned char*& bytes, size_t& n);
  void parse_pax();
  void apply_pax();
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
  // Pax records for the next ordinary member, as parsed so far.
  std::string pax_buf_;
  PaxRecords pax_;
  bool finished_ = false;
};

// Parses one numeric header field (octal, or base-256 when bit 7 is set).
uint64_t tar_number(const unsigned char* field, int width);

// A time as a pax "mtime" value: seconds, then '.' and nine digits when
// `nsec` is not 0 ("-1.500000000" is 1.5 s before the epoch).
std::string pax_time(int64_t sec, uint32_t nsec);

// Reads a pax time back: an optional '-', decimal seconds, optionally '.'
// and decimal digits (those past the ninth are dropped). False when it is
// anything else or the seconds do not fit.
bool parse_pax_time(const std::string& text, int64_t& sec, uint32_t& nsec);

}  // namespace qk
