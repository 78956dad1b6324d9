/*
 * Writes and reads the tar stream of ustar headers, GNU long records and pax headers.
 * TarWriter::header() emits any queued pax records as an 'x' member, then 'L'/'K' records for long
 * texts, then the ustar block from raw_header(), which arms remaining_ and total_; the caller then
 * feeds write_data(), must close with finish_member(), and calls end() once after the last member.
 * TarParser::push() is a state machine fed pieces of any size: it fills a 512-byte header, and
 * parse_header() chooses the next state. Long and pax records are buffered and held until the next
 * ordinary member, where they replace the header's fields before on_entry_ sees it.
 */
#include "engine/tar.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/bytes.h"
#include "engine/error.h"

namespace qk {
namespace {

// Eleven octal digits plus the NUL fill a 12-byte field exactly; put_number12 switches to base-256
// at this value.
constexpr uint64_t kOctalLimit = uint64_t(1) << 33;  // 077777777777 + 1
// Sized for end()'s 1,024-byte trailer; member padding never exceeds 511 bytes, so the same buffer
// serves both.
const unsigned char kZeros[1024] = {};

// Octal digits right to left, '0'-filled, then the NUL in the last byte.
void put_octal(unsigned char* field, int width, uint64_t value) {
  // Only width-1 digits are written, so callers keep values in range: mode is masked to 07777 and
  // large numbers go through put_number12. Example: width 8 with 0644 gives "0000644" and a NUL.
  for (int i = width - 2; i >= 0; --i) {
    field[i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

// Past the octal range, byte 0 carries the 0x80 marker that tar_number tests, and the value
// occupies the last 8 bytes.
void put_number12(unsigned char* field, uint64_t value) {
  if (value < kOctalLimit) {
    put_octal(field, 12, value);
  } else {
    field[0] = 0x80;
    field[1] = field[2] = field[3] = 0;
    put_be(field + 4, value, 8);
  }
}

// Writes no terminator: the header is zero-filled first, so a shorter text ends in NULs and a text
// of exactly `width` bytes fills the field completely.
void copy_field(unsigned char* field, const std::string& text, size_t width) {
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// Stops at the first NUL or after `width` bytes, so an unterminated 100-byte name is read whole.
std::string field_text(const unsigned char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n]) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// "LEN key=value\n", where LEN counts the whole record, its own digits too.
std::string pax_record(const std::string& key, const std::string& value) {
  const size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // Starts at one digit and grows until adding its own digit count changes nothing. Example:
  // "mtime" with "1.500000000" gives body 19; 20 has two digits, giving 21, and 21 stays 21, so
  // the record is "21 mtime=1.500000000\n".
  size_t len = body + 1;
  for (;;) {
    const size_t next = body + std::to_string(len).size();
    if (next == len) break;
    len = next;
  }
  return std::to_string(len) + ' ' + key + '=' + value + '\n';
}

// Nine digits, zeros on the left.
std::string nine_digits(uint32_t n) {
  char buf[16];
  // Zero-padding keeps the place value: 5,000,000 ns becomes ".005000000", not ".5000000".
  std::snprintf(buf, sizeof buf, "%09u", unsigned(n));
  return buf;
}

bool parse_decimal(const std::string& text, size_t& pos, uint64_t limit, uint64_t& value) {
  const size_t start = pos;
  value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    const unsigned d = unsigned(text[pos] - '0');
    // Rejects overflow before it happens, since value > (limit - d) / 10 means value * 10 + d >
    // limit; d > limit covers limits below 9. The result is false when no digit was read.
    if (d > limit || value > (limit - d) / 10) return false;
    value = value * 10 + d;
  }
  return pos > start;
}

[[noreturn]] void bad_pax(const std::string& what) {
  throw_error(ErrorCode::kTarPaxMalformed, what);
}

}  // namespace

std::string pax_time(int64_t sec, uint32_t nsec) {
  // Whole seconds need no fraction: (-2, 0) gives "-2".
  if (nsec == 0) return std::to_string(sec);
  // A time before the epoch with a fraction, -2 s + 0.5 s, is written as
  // the decimal number it is: -1.5.
  if (sec < 0) return "-" + std::to_string(-(sec + 1)) + "." + nine_digits(1000000000u - nsec);
  // Non-negative seconds take the fraction as it is: (1, 250000000) gives "1.250000000".
  return std::to_string(sec) + "." + nine_digits(nsec);
}

bool parse_pax_time(const std::string& text, int64_t& sec, uint32_t& nsec) {
  size_t pos = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++pos;
  uint64_t whole;
  // The sign is consumed first, and capping at INT64_MAX keeps the negation and the -1 below from
  // overflowing.
  if (!parse_decimal(text, pos, uint64_t(INT64_MAX), whole)) return false;
  uint32_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The first fraction digit is worth 100,000,000 ns; after the ninth digit, scale reaches 0 and
    // further digits add nothing.
    uint32_t scale = 100000000;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      frac += uint32_t(text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  // Trailing text, or a missing seconds part as in ".5" or "-", refuses the value.
  if (pos != text.size()) return false;
  if (!negative) {
    sec = int64_t(whole);
    nsec = frac;
  } else if (frac == 0) {
    sec = -int64_t(whole);
    nsec = 0;
  } else {
    // Mirrors pax_time: "-1.5" gives whole 1 and frac 500000000, hence sec -2 and nsec 500000000.
    sec = -int64_t(whole) - 1;
    nsec = 1000000000u - frac;
  }
  return true;
}

uint64_t tar_number(const unsigned char* field, int width) {
  if (field[0] & 0x80) {
    uint64_t v = field[0] & 0x7F;
    for (int i = 1; i < width; ++i) v = (v << 8) + field[i];
    return v;
  }
  int i = 0;
  while (i < width && (field[i] & ~0x10) == 0x20) ++i;  // spaces and '0'
  uint64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) v = (v << 3) + (field[i] - '0');
  return v;
}

// ---------------------------------------------------------------- writer --

void TarWriter::long_record(char type, const std::string& text) {
  // Written through raw_header, so it never gets a pax header or a long record of its own. The
  // text carries no trailing NUL, and the parser strips any such NULs, so both forms read back the
  // same.
  raw_header("././@LongLink", type, text.size(), 0644, 0, std::string());
  write_data(text.data(), text.size());
  finish_member();
}

void TarWriter::add_record(const std::string& key, const std::string& value) {
  // Records accumulate already encoded until the next header() takes them all, so they must be
  // queued before the header they describe.
  records_ += pax_record(key, value);
}

void TarWriter::header(const std::string& name, char type, uint64_t size, uint32_t mode,
                       int64_t mtime, const std::string& link, uint32_t mtime_nsec) {
  // The mtime record goes in front, and the parser lets later records win, so a queued "mtime"
  // overrides this one.
  if (mtime_nsec != 0) records_ = pax_record("mtime", pax_time(mtime, mtime_nsec)) + records_;
  if (!records_.empty()) {
    // First, ahead of the long records: see the header's contract.
    std::string data;
    // The swap leaves records_ empty, so these records belong to this member only.
    data.swap(records_);
    raw_header("././@PaxHeader", 'x', data.size(), 0644, mtime, std::string());
    write_data(data.data(), data.size());
    finish_member();
  }
  // A name of exactly 100 bytes still fits its field without a terminator; longer ones are cut by
  // copy_field below, and the full text travels in this record.
  if (name.size() > 100) long_record('L', name);
  if (link.size() > 100) long_record('K', link);
  raw_header(name, type, size, mode, mtime, link);
}

void TarWriter::raw_header(const std::string& name, char type, uint64_t size, uint32_t mode,
                           int64_t mtime, const std::string& link) {
  unsigned char h[512] = {};
  copy_field(h, name, 100);
  put_octal(h + 100, 8, mode & 07777);
  // The uid and gid fields are always 0.
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_number12(h + 124, size);
  put_number12(h + 136, static_cast<uint64_t>(mtime));
  // The checksum is summed with its own field as spaces. The largest sum, 512 * 255 = 130,560,
  // fits in six octal digits.
  std::memset(h + 148, ' ', 8);
  h[156] = static_cast<unsigned char>(type);
  copy_field(h + 157, link, 100);
  std::memcpy(h + 257, "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  std::memcpy(h + 148, chk, 6);
  h[154] = 0;
  h[155] = ' ';
  sink_(h, sizeof h);
  // Set for every header, including 'x' and 'L'/'K', so write_data and finish_member police those
  // members too.
  remaining_ = total_ = size;
}

void TarWriter::file_header(const std::string& name, uint64_t size, uint32_t mode, int64_t mtime,
                            uint32_t mtime_nsec) {
  header(name, '0', size, mode, mtime, std::string(), mtime_nsec);
}

void TarWriter::directory_header(const std::string& name, uint32_t mode, int64_t mtime,
                                 uint32_t mtime_nsec) {
  std::string n = name;
  // An empty name becomes "/".
  if (n.empty() || n.back() != '/') n += '/';
  header(n, '5', 0, mode, mtime, std::string(), mtime_nsec);
}

void TarWriter::symlink_header(const std::string& name, const std::string& target, int64_t mtime,
                               uint32_t mtime_nsec) {
  header(name, '2', 0, 0777, mtime, target, mtime_nsec);
}

void TarWriter::hardlink_header(const std::string& name, const std::string& target, uint32_t mode,
                                int64_t mtime, uint32_t mtime_nsec) {
  header(name, '1', 0, mode, mtime, target, mtime_nsec);
}

void TarWriter::write_data(const void* data, size_t n) {
  // Checked before anything reaches the sink, so an overlong write leaves the stream unchanged.
  if (n > remaining_) throw_error(ErrorCode::kTarPastSize);
  sink_(static_cast<const unsigned char*>(data), n);
  remaining_ -= n;
}

void TarWriter::finish_member() {
  if (remaining_ != 0) throw_error(ErrorCode::kTarShortMember);
  // Example: 700 data bytes need (512 - 188) % 512 = 324 bytes of padding.
  uint64_t pad = padding(total_);
  if (pad) sink_(kZeros, size_t(pad));
}

void TarWriter::end() { sink_(kZeros, sizeof kZeros); }

// ---------------------------------------------------------------- parser --

TarParser::TarParser(EntryFn on_entry, DataFn on_data, EndFn on_end)
    : on_entry_(std::move(on_entry)), on_data_(std::move(on_data)), on_end_(std::move(on_end)) {}

void TarParser::end_member() {
  // on_end_ is optional (the constructor's default is nullptr).
  if (on_end_) on_end_();
}

void TarParser::parse_header() {
  bool all_zero = true;
  for (unsigned char c : header_) {
    if (c) { all_zero = false; break; }
  }
  // The first all-zero block ends the parse; finished_ makes push() return at once and ignore
  // every later byte.
  if (all_zero) {
    state_ = kFinished;
    finished_ = true;
    return;
  }
  entry_ = TarEntry();
  entry_.mode = static_cast<uint32_t>(tar_number(header_ + 100, 8));
  entry_.size = tar_number(header_ + 124, 12);
  entry_.mtime = static_cast<int64_t>(tar_number(header_ + 136, 12));
  entry_.type = header_[156] ? char(header_[156]) : '0';
  entry_.name = field_text(header_, 100);
  entry_.link = field_text(header_ + 157, 100);
  data_left_ = entry_.size;
  // Used as they stand for 'L', 'K' and 'x' records; ordinary members recompute them after
  // apply_pax().
  pad_left_ = TarWriter::padding(entry_.size);

  if (entry_.type == 'L' || entry_.type == 'K') {
    // Checked before any byte is buffered, so a damaged size field cannot force a large
    // allocation.
    if (entry_.size > kMaxLongName)
      throw_error(ErrorCode::kTarLongNameTooLarge, std::to_string(entry_.size));
    long_type_ = entry_.type;
    long_buf_.clear();
    state_ = kLongName;  // an empty record completes on the next loop turn
    return;
  }
  if (entry_.type == 'x') {
    if (entry_.size > kMaxPaxHeader)
      throw_error(ErrorCode::kTarPaxTooLarge, std::to_string(entry_.size));
    pax_buf_.clear();
    state_ = kPax;
    return;
  }
  // Pending long names belong to the next ordinary member. They must survive
  // the other kind of long record: a member with both a long name and a long
  // link target is preceded by an 'L' and then a 'K' record.
  if (have_name_) { entry_.name.swap(pending_name_); pending_name_.clear(); have_name_ = false; }
  if (have_link_) { entry_.link.swap(pending_link_); pending_link_.clear(); have_link_ = false; }
  apply_pax();
  // A pax "size" may have replaced the header's size.
  data_left_ = entry_.size;
  pad_left_ = TarWriter::padding(entry_.size);
  // Only '0' and 'g' data reaches on_data_, and only if on_entry_ returned true; other data is
  // still consumed, then dropped.
  deliver_ = entry_.type == '0' || entry_.type == 'g';
  bool wanted = on_entry_(entry_);
  deliver_ = deliver_ && wanted;
  // A zero-size member has no data and no padding, so it ends here.
  if (entry_.size == 0) {
    state_ = kHeader;
    end_member();
  } else {
    state_ = kData;
  }
}

// Splits the pax header's data into records; a damaged one fails the run
// like any other damaged header would.
void TarParser::parse_pax() {
  const std::string& buf = pax_buf_;
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t at = pos;
    uint64_t len;
    // Capping len at the bytes left keeps end inside the buffer. Example: "21 mtime=1.500000000\n"
    // gives len 21, a space at byte 2, '=' at byte 8 and '\n' at byte 20.
    if (!parse_decimal(buf, at, buf.size() - pos, len) || at >= buf.size() || buf[at] != ' ')
      bad_pax("record length at byte " + std::to_string(pos));
    const size_t end = pos + size_t(len);
    const size_t key_start = at + 1;
    const size_t eq = buf.find('=', key_start);
    if (end <= key_start || buf[end - 1] != '\n' || eq == std::string::npos || eq >= end ||
        eq == key_start)
      bad_pax("record at byte " + std::to_string(pos));
    // The value runs from the first '=' to before the '\n', so it may contain '='. Records from
    // several consecutive 'x' members accumulate in pax_ until apply_pax().
    pax_.emplace_back(buf.substr(key_start, eq - key_start), buf.substr(eq + 1, end - 1 - (eq + 1)));
    pos = end;
  }
  pax_buf_.clear();
}

// Pax records override the header and the long records; later ones win.
// Records with an empty value (a pax "unset") leave the header's field.
void TarParser::apply_pax() {
  for (auto& rec : pax_) {
    const std::string& key = rec.first;
    std::string& value = rec.second;
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string::npos) bad_pax(key + " with a NUL byte");
      // Swapping moves the value into the entry without a copy; pax_ is cleared afterwards anyway.
      if (!value.empty()) (key == "path" ? entry_.name : entry_.link).swap(value);
    } else if (key == "size") {
      size_t pos = 0;
      uint64_t size;
      // A "size" or "mtime" with an empty value fails to parse and is refused here.
      if (!parse_decimal(value, pos, UINT64_MAX, size) || pos != value.size())
        bad_pax("size \"" + value + "\"");
      entry_.size = size;
    } else if (key == "mtime") {
      if (!parse_pax_time(value, entry_.mtime, entry_.mtime_nsec))
        bad_pax("mtime \"" + value + "\"");
    } else {
      entry_.records.push_back(std::move(rec));
    }
  }
  pax_.clear();
}

bool TarParser::collect(std::string& record, const unsigned char*& bytes, size_t& n) {
  // A zero-size record is complete at once, even when n is 0.
  const size_t c = n < data_left_ ? n : size_t(data_left_);
  record.append(reinterpret_cast<const char*>(bytes), c);
  bytes += c;
  n -= c;
  data_left_ -= c;
  return data_left_ == 0;
}

void TarParser::push(const unsigned char* bytes, size_t n) {
  while (!finished_) {
    switch (state_) {
      case kHeader: {
        if (n == 0) return;
        // A header may arrive split over several pieces; fill_ keeps its place between calls.
        size_t c = n < 512 - fill_ ? n : 512 - fill_;
        std::memcpy(header_ + fill_, bytes, c);
        fill_ += c;
        bytes += c;
        n -= c;
        if (fill_ == 512) {
          fill_ = 0;
          parse_header();
        }
        break;
      }
      case kData: {
        if (n == 0) return;
        size_t c = n < data_left_ ? n : size_t(data_left_);
        if (deliver_) on_data_(bytes, c);
        bytes += c;
        n -= c;
        data_left_ -= c;
        if (data_left_ == 0) {
          // The member ends for the callback before its padding is consumed.
          state_ = pad_left_ ? kPadding : kHeader;
          end_member();
        }
        break;
      }
      case kPadding: {
        // Padding may also span pieces.
        if (n < pad_left_) {
          pad_left_ -= n;
          return;
        }
        bytes += pad_left_;
        n -= size_t(pad_left_);
        pad_left_ = 0;
        state_ = kHeader;
        break;
      }
      case kLongName: {
        if (collect(long_buf_, bytes, n)) {
          while (!long_buf_.empty() && long_buf_.back() == '\0') long_buf_.pop_back();
          if (long_type_ == 'L') {
            pending_name_.swap(long_buf_);
            have_name_ = true;
          } else {
            pending_link_.swap(long_buf_);
            have_link_ = true;
          }
          long_buf_.clear();
          state_ = pad_left_ ? kPadding : kHeader;
        } else if (n == 0) {
          return;
        }
        break;
      }
      case kPax: {
        if (collect(pax_buf_, bytes, n)) {
          // Records stay in pax_ until the next ordinary member's header applies them.
          parse_pax();
          state_ = pad_left_ ? kPadding : kHeader;
        } else if (n == 0) {
          return;
        }
        break;
      }
      case kFinished:
        finished_ = true;
        return;
    }
  }
}

}  // namespace qk
