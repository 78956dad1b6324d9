// bytes.h - fixed-width integer fields in byte buffers.
//
// Our own formats (archive header, transform records) are little-endian;
// tar's base-256 numbers and PNG/ZIP-adjacent code need big-endian too.
// Every such field in the program goes through these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qk {

inline uint64_t get_le(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get_be(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}
inline void put_le(unsigned char* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_be(unsigned char* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
}

// The fixed widths load in one instruction: hashing and match search
// read them at every byte of a block.
template <typename Uint>
inline Uint load_le(const void* p) {
  Uint v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = Uint(get_le(static_cast<const unsigned char*>(p), int(sizeof v)));
#endif
  return v;
}
inline uint32_t get_le32(const void* p) { return load_le<uint32_t>(p); }
inline uint64_t get_le64(const void* p) { return load_le<uint64_t>(p); }

// Appends a little-endian field to a growable byte array.
inline void append_le(std::vector<unsigned char>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void append_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace qk
