// bytes.h - fixed-width integer fields in byte buffers.
//
// Our own formats (archive header, transform records) are little-endian;
// tar's base-256 numbers and PNG/ZIP-adjacent code need big-endian too.
// Every such field in the program goes through these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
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

inline uint32_t get_le32(const void* p) { return uint32_t(get_le(static_cast<const unsigned char*>(p), 4)); }
inline uint64_t get_le64(const void* p) { return get_le(static_cast<const unsigned char*>(p), 8); }

// Appends a little-endian field to a growable byte array.
inline void append_le(std::vector<unsigned char>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void append_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace qk
