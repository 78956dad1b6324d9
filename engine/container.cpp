#include "engine/container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/bytes.h"
#include "engine/entry.h"
#include "engine/posix.h"

namespace qk {

void encode_header(const ArcHeader& h, unsigned char out[kHeaderSize]) {
  std::memcpy(out, h.magic, 4);
  put_le(out + 4, h.version, 4);
  put_le(out + 8, h.tar_size, 8);
  put_le(out + 16, h.input_size, 8);
}

bool decode_header(const unsigned char in[kHeaderSize], ArcHeader& h) {
  std::memcpy(h.magic, in, 4);
  h.version = get_le32(in + 4);
  h.tar_size = get_le64(in + 8);
  h.input_size = get_le64(in + 16);
  return std::memcmp(in, kArcMagic, 4) == 0 && h.version == kArcVersion;
}

bool is_archive(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  unsigned char b[8];
  if (std::fread(b, 1, 8, f.get()) != 8) return false;
  return std::memcmp(b, kArcMagic, 4) == 0 && get_le32(b + 4) == kArcVersion;
}

bool is_other_zpaq(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  unsigned char b[13];
  const size_t n = std::fread(b, 1, sizeof b, f.get());
  constexpr size_t kLocatorSize = sizeof kBlockTag - 3;  // the tag before "zPQ"
  static_assert(kLocatorSize == sizeof b, "reads exactly the locator");
  return (n == kLocatorSize && std::memcmp(b, kBlockTag, kLocatorSize) == 0) ||
         (n >= 3 && std::memcmp(b, kBlockTag + kLocatorSize, 3) == 0);
}

bool archive_input_size(const std::string& path, uint64_t& size) {
  File f(std::fopen(path.c_str(), "rb"));
  unsigned char b[kHeaderSize];
  ArcHeader h;
  if (!f || std::fread(b, 1, sizeof b, f.get()) != sizeof b || !decode_header(b, h)) return false;
  size = h.input_size;
  return true;
}

bool is_block_start(const unsigned char* p) {
  return std::memcmp(p, kBlockTag, 16) == 0 && (p[16] == 1 || p[16] == 2) && p[17] == 1;
}

bool could_hold_block(const unsigned char* p) {
  if (!is_block_start(p)) return false;
  const unsigned char* sizes = p + kBlockSigSize + 2;  // hh hm ph pm
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] > 32) return false;
  }
  const unsigned components = p[kBlockSigSize + 6];
  if (components == 0) return p[16] == 2;
  const unsigned first_type = p[kBlockSigSize + 7];
  return first_type >= 1 && first_type <= 9;
}

std::vector<uint64_t> find_block_starts(std::FILE* f, bool probe) {
  std::vector<uint64_t> starts;
  if (std::fseek(f, long(kHeaderSize), SEEK_SET) != 0) return starts;
  const size_t need = probe ? kBlockProbeSize : kBlockSigSize;
  const size_t carry = need - 1;
  // Pieces of 1 MiB, or the whole archive when it is smaller: a buffer
  // of a megabyte for an archive of a few kilobytes cost more than the scan
  // itself (a fresh mapping each time, under a sanitizer a fresh shadow).
  size_t piece = 1 << 20;
  struct stat st;
  if (::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    const uint64_t rest = uint64_t(st.st_size) > kHeaderSize ? uint64_t(st.st_size) - kHeaderSize : 0;
    piece = size_t(std::min<uint64_t>(piece, rest + 1));  // one short read ends the scan
  }
  // Not zeroed: every byte tested was read first.
  std::unique_ptr<unsigned char[]> buf(new unsigned char[carry + piece]);
  uint64_t base = kHeaderSize;  // file offset of buf[0]
  size_t filled = 0;
  for (;;) {
    size_t got = std::fread(buf.get() + filled, 1, piece, f);
    size_t end = filled + got;
    // Positions before `filled` were carried over and not tested yet.
    // memchr finds the tag's first byte far faster than a loop of ours
    // (and without a coverage hook per byte in the fuzzing build).
    const unsigned char* const data = buf.get();
    for (size_t p = 0; p + need <= end; ++p) {
      const void* first = std::memchr(data + p, kBlockTag[0], end - need + 1 - p);
      if (!first) break;
      p = size_t(static_cast<const unsigned char*>(first) - data);
      if (probe ? could_hold_block(data + p) : is_block_start(data + p)) starts.push_back(base + p);
    }
    if (got < piece) break;
    size_t keep = end < carry ? end : carry;
    std::memmove(buf.get(), buf.get() + end - keep, keep);
    base += end - keep;
    filled = keep;
  }
  return starts;
}

}  // namespace qk
