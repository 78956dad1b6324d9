// The tar parser fed in random pieces must report exactly what it reports
// when fed the whole stream at once: the same members with the same fields,
// the same data per member, the same ends, the same finish or failure.
//
// Input: two bytes seeding the piece sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "engine/tar.h"

namespace {

// One line per callback; data pieces of a member are joined, since where
// the pieces end is the one thing allowed to differ.
std::string parse(const unsigned char* data, size_t size, uint32_t seed) {
  std::string log, pending_data;
  uint64_t expected = 0, delivered = 0;
  bool wanted = false;
  auto flush_data = [&] {
    if (!pending_data.empty()) log += "data " + pending_data + "\n";
    pending_data.clear();
  };
  qk::TarParser parser(
      [&](const qk::TarEntry& e) {
        flush_data();
        log += "entry " + std::string(1, e.type) + " " + e.name + " -> " + e.link + " " +
               std::to_string(e.size) + " " + std::to_string(e.mode) + " " + std::to_string(e.mtime) + "." + std::to_string(e.mtime_nsec) + " " +
               std::to_string(e.records.size()) + "\n";
        expected = e.size;
        delivered = 0;
        wanted = e.name.size() % 3 != 0;  // refuse some members' data
        return wanted;
      },
      [&](const unsigned char* p, size_t n) {
        // Data only for a member that asked for it, never past its size.
        if (!wanted || n == 0 || delivered + n > expected) std::abort();
        delivered += n;
        pending_data.append(reinterpret_cast<const char*>(p), n);
      },
      [&] {
        flush_data();
        log += "end\n";
      });
  try {
    size_t at = 0;
    while (at < size && !parser.done()) {
      size_t piece = size - at;
      if (seed) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        piece = std::min<size_t>(piece, 1 + (seed & 7 ? seed % 16 : seed % 1500));
      }
      parser.push(data + at, piece);
      at += piece;
    }
  } catch (const std::runtime_error& e) {
    flush_data();
    log += std::string("failed: ") + e.what() + "\n";
  }
  flush_data();
  log += parser.done() ? "done\n" : "open\n";
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = 0x9E3779B9u ^ (uint32_t(data[0]) << 8 | data[1]);
  if (parse(data + 2, size - 2, 0) != parse(data + 2, size - 2, seed)) std::abort();
  return 0;
}
