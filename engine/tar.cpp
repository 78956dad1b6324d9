#include "engine/tar.h"

#include <cstdio>
#include <cstring>

#include "engine/bytes.h"
#include "engine/error.h"

namespace qk {
namespace {

constexpr uint64_t kOctalLimit = uint64_t(1) << 33;  // 077777777777 + 1
const unsigned char kZeros[1024] = {};

// Octal digits right to left, '0'-filled, then the NUL in the last byte.
void put_octal(unsigned char* field, int width, uint64_t value) {
  for (int i = width - 2; i >= 0; --i) {
    field[i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

void put_number12(unsigned char* field, uint64_t value) {
  if (value < kOctalLimit) {
    put_octal(field, 12, value);
  } else {
    field[0] = 0x80;
    field[1] = field[2] = field[3] = 0;
    put_be(field + 4, value, 8);
  }
}

void copy_field(unsigned char* field, const std::string& text, size_t width) {
  std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string field_text(const unsigned char* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n]) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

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
  header("././@LongLink", type, text.size(), 0644, 0, std::string());
  write_data(text.data(), text.size());
  finish_member();
}

void TarWriter::header(const std::string& name, char type, uint64_t size, uint32_t mode,
                       int64_t mtime, const std::string& link) {
  if (name.size() > 100) long_record('L', name);
  if (link.size() > 100) long_record('K', link);

  unsigned char h[512] = {};
  copy_field(h, name, 100);
  put_octal(h + 100, 8, mode & 07777);
  put_octal(h + 108, 8, 0);
  put_octal(h + 116, 8, 0);
  put_number12(h + 124, size);
  put_number12(h + 136, static_cast<uint64_t>(mtime));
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
  remaining_ = total_ = size;
}

void TarWriter::file_header(const std::string& name, uint64_t size, uint32_t mode, int64_t mtime) {
  header(name, '0', size, mode, mtime, std::string());
}

void TarWriter::directory_header(const std::string& name, uint32_t mode, int64_t mtime) {
  std::string n = name;
  if (n.empty() || n.back() != '/') n += '/';
  header(n, '5', 0, mode, mtime, std::string());
}

void TarWriter::symlink_header(const std::string& name, const std::string& target, int64_t mtime) {
  header(name, '2', 0, 0777, mtime, target);
}

void TarWriter::write_data(const void* data, size_t n) {
  if (n > remaining_) throw_error(ErrorCode::kTarPastSize);
  sink_(static_cast<const unsigned char*>(data), n);
  remaining_ -= n;
}

void TarWriter::finish_member() {
  if (remaining_ != 0) throw_error(ErrorCode::kTarShortMember);
  uint64_t pad = padding(total_);
  if (pad) sink_(kZeros, size_t(pad));
}

void TarWriter::end() { sink_(kZeros, sizeof kZeros); }

// ---------------------------------------------------------------- parser --

TarParser::TarParser(EntryFn on_entry, DataFn on_data, EndFn on_end)
    : on_entry_(std::move(on_entry)), on_data_(std::move(on_data)), on_end_(std::move(on_end)) {}

void TarParser::end_member() {
  if (on_end_) on_end_();
}

void TarParser::parse_header() {
  bool all_zero = true;
  for (unsigned char c : header_) {
    if (c) { all_zero = false; break; }
  }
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
  pad_left_ = TarWriter::padding(entry_.size);

  if (entry_.type == 'L' || entry_.type == 'K') {
    if (entry_.size > kMaxLongName)
      throw_error(ErrorCode::kTarLongNameTooLarge, std::to_string(entry_.size));
    long_type_ = entry_.type;
    long_buf_.clear();
    state_ = kLongName;  // an empty record completes on the next loop turn
    return;
  }
  // Pending long names belong to the next ordinary member. They must survive
  // the other kind of long record: a member with both a long name and a long
  // link target is preceded by an 'L' and then a 'K' record.
  if (have_name_) { entry_.name.swap(pending_name_); pending_name_.clear(); have_name_ = false; }
  if (have_link_) { entry_.link.swap(pending_link_); pending_link_.clear(); have_link_ = false; }
  deliver_ = entry_.type == '0' || entry_.type == 'g';
  bool wanted = on_entry_(entry_);
  deliver_ = deliver_ && wanted;
  if (entry_.size == 0) {
    state_ = kHeader;
    end_member();
  } else {
    state_ = kData;
  }
}

void TarParser::push(const unsigned char* bytes, size_t n) {
  while (!finished_) {
    switch (state_) {
      case kHeader: {
        if (n == 0) return;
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
          state_ = pad_left_ ? kPadding : kHeader;
          end_member();
        }
        break;
      }
      case kPadding: {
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
        size_t c = n < data_left_ ? n : size_t(data_left_);
        long_buf_.append(reinterpret_cast<const char*>(bytes), c);
        bytes += c;
        n -= c;
        data_left_ -= c;
        if (data_left_ == 0) {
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
      case kFinished:
        finished_ = true;
        return;
    }
  }
}

}  // namespace qk
